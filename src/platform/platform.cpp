/*
 * Keeps one process-wide platform backend behind a mutex; the first call to current() creates the
 * Linux backend unless a test has installed another.
 */
#include "platform/platform.h"

#include <mutex>

namespace kivo::platform {

namespace {
std::mutex g_mutex;
std::unique_ptr<Platform> g_backend;
}  // namespace

Platform& current() {
  std::lock_guard lock(g_mutex);
  if (!g_backend) g_backend = make_linux_platform();
  return *g_backend;
}

void install_for_tests(std::unique_ptr<Platform> backend) {
  std::lock_guard lock(g_mutex);
  g_backend = std::move(backend);
}

}  // namespace kivo::platform
