/*
 * Builds one browser host manifest per edition and writes or removes it in each per-user
 * native-messaging folder the platform reports. Installing and uninstalling derive the same file
 * name from the edition's host name plus .json, so they address the same files. Each manifest
 * names this program by absolute path and allows only one extension origin.
 */
#include "nmh/manifest_installer.h"

#include "core/fs_util.h"

namespace kivo::nmh {

Json host_manifest(const fs::path& host_program, const editions::Edition& edition) {
  return Json{
      {"name", edition.nmh_host},
      {"description", edition.display_name},
      {"path", fs::absolute(host_program).lexically_normal().string()},
      {"type", "stdio"},
      {"allowed_origins", Json::array({"chrome-extension://" + edition.extension_id + "/"})}};
}

std::vector<fs::path> install_host_manifests(platform::Platform& platform,
                                             const fs::path& host_program) {
  std::vector<fs::path> written;
  for (const editions::Edition* edition : editions::all()) {
    const std::string text = host_manifest(host_program, *edition).dump(2) + "\n";
    for (const auto& [browser, dir] : platform.native_messaging_user_dirs()) {
      // With two editions and four browser folders, this writes eight files, and the returned list
      // holds eight paths.
      const fs::path target = dir / (edition->nmh_host + ".json");
      write_file_atomic(target, text, 0644);
      written.push_back(target);
    }
  }
  return written;
}

std::vector<fs::path> uninstall_host_manifests(platform::Platform& platform) {
  std::vector<fs::path> removed;
  for (const editions::Edition* edition : editions::all()) {
    for (const auto& [browser, dir] : platform.native_messaging_user_dirs()) {
      const fs::path target = dir / (edition->nmh_host + ".json");
      std::error_code ec;
      // Files that are absent or cannot be removed are left out of the result without an error.
      if (fs::remove(target, ec)) removed.push_back(target);
    }
  }
  return removed;
}

}  // namespace kivo::nmh
