// Registers kivo-nmh with the browsers of the current user: one host manifest per browser that
// names this program and allows only our extension.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"

namespace kivo::nmh {

namespace fs = std::filesystem;

inline constexpr const char* kHostName = "com.kivo.chatgpt_nmh";

Json host_manifest(const fs::path& host_program, const std::string& extension_id);

// Writes the manifest into every browser's user folder; returns the files written.
std::vector<fs::path> install_host_manifests(platform::Platform& platform, const fs::path& host_program,
                                             const std::string& extension_id);
// Removes our manifests again; returns the files removed.
std::vector<fs::path> uninstall_host_manifests(platform::Platform& platform);

}  // namespace kivo::nmh
