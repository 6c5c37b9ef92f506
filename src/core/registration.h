// The edition's identity, registered once at the very start of the process.
#pragma once

#include <string>

namespace kivo {

struct ToolConfig {
  std::string tool_id;        // names per-user folders, files, the instance lock and the logger
  std::string app_url;        // origin of the chat service's web application
  std::string default_title;  // title used when the page gives none
  int default_port = 0;       // preferred local-receiver port
  std::string package_name;   // the edition's module set
};

void register_tool(const std::string& tool_id, const std::string& app_url,
                   const std::string& default_title, int default_port,
                   const std::string& package_name);

// True once register_tool has run.
bool tool_registered();

// The registered tool id. Throws std::logic_error when called before registration.
const std::string& tool_id();

// A copy of the whole registration record (empty fields before registration).
ToolConfig tool_config();

// The registered service origin, or "" when none is registered.
std::string APP_URL();

}  // namespace kivo
