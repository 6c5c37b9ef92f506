// What a child process is started with: its environment and its argument arrays.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// "NAME=value" strings, ordered by name: this process's environment with `changes` applied
// (a value of nullopt removes the variable).
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes);

// A NUL-terminated pointer array over `strings`, as exec and posix_spawn take it; `strings` must
// outlive it.
std::vector<char*> c_string_array(std::vector<std::string>& strings);

}  // namespace kivo::platform
