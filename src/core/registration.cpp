/*
 * Keeps the edition's registration record in a mutex-guarded global that register_tool writes and
 * the accessors read. A second call to register_tool replaces the whole record.
 */
#include "core/registration.h"

#include <mutex>
#include <stdexcept>

namespace kivo {

namespace {
std::mutex g_mutex;
ToolConfig g_config;
bool g_registered = false;
}  // namespace

void register_tool(const std::string& tool_id, const std::string& app_url,
                   const std::string& default_title, int default_port,
                   const std::string& package_name) {
  std::lock_guard lock(g_mutex);
  g_config = ToolConfig{tool_id, app_url, default_title, default_port, package_name};
  g_registered = true;
}

bool tool_registered() {
  std::lock_guard lock(g_mutex);
  return g_registered;
}

const std::string& tool_id() {
  std::lock_guard lock(g_mutex);
  // An empty tool id counts as unregistered, so register_tool("", ...) still leaves tool_id()
  // throwing.
  if (!g_registered || g_config.tool_id.empty()) {
    throw std::logic_error("tool_id() used before register_tool()");
  }
  // The record is written once at start and never again, so the reference stays valid.
  return g_config.tool_id;
}

ToolConfig tool_config() {
  std::lock_guard lock(g_mutex);
  // Returned by value, so the caller holds no reference into the guarded record.
  return g_config;
}

std::string APP_URL() {
  std::lock_guard lock(g_mutex);
  return g_config.app_url;
}

}  // namespace kivo
