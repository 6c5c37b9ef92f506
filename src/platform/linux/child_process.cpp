/*
 * Builds what a spawned child receives. The current environment is copied into a name-ordered map
 * and the requested changes are applied. The resulting strings are exposed as NUL-terminated char*
 * arrays that point into caller-owned strings.
 */
#include "platform/linux/child_process.h"

extern char** environ;

namespace kivo::platform {

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Entries without '=' are dropped; for a repeated name, the later entry wins.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  return env_strings;
}

std::vector<char*> c_string_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers refer to the strings' own buffers, so changing or destroying the strings
  // invalidates them.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace kivo::platform
