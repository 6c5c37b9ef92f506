// Registers kivo-nmh with the browsers of the current user: for every edition, one host manifest
// per browser that names this program and allows only that edition's extension.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "editions/edition.h"
#include "platform/platform.h"

namespace kivo::nmh {

namespace fs = std::filesystem;

Json host_manifest(const fs::path& host_program, const editions::Edition& edition);

// Writes every edition's manifest into every browser's user folder; returns the files written.
std::vector<fs::path> install_host_manifests(platform::Platform& platform,
                                             const fs::path& host_program);
// Removes our manifests again; returns the files removed.
std::vector<fs::path> uninstall_host_manifests(platform::Platform& platform);

}  // namespace kivo::nmh
