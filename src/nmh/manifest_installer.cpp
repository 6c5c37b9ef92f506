#include "nmh/manifest_installer.h"

#include "core/fs_util.h"

namespace kivo::nmh {

Json host_manifest(const fs::path& host_program, const std::string& extension_id) {
  return Json{{"name", kHostName},
              {"description", "KIVO for ChatGPT"},
              {"path", fs::absolute(host_program).lexically_normal().string()},
              {"type", "stdio"},
              {"allowed_origins", Json::array({"chrome-extension://" + extension_id + "/"})}};
}

std::vector<fs::path> install_host_manifests(platform::Platform& platform, const fs::path& host_program,
                                             const std::string& extension_id) {
  const std::string text = host_manifest(host_program, extension_id).dump(2) + "\n";
  std::vector<fs::path> written;
  for (const auto& [browser, dir] : platform.native_messaging_user_dirs()) {
    const fs::path target = dir / (std::string(kHostName) + ".json");
    write_file_atomic(target, text, 0644);
    written.push_back(target);
  }
  return written;
}

std::vector<fs::path> uninstall_host_manifests(platform::Platform& platform) {
  std::vector<fs::path> removed;
  for (const auto& [browser, dir] : platform.native_messaging_user_dirs()) {
    const fs::path target = dir / (std::string(kHostName) + ".json");
    std::error_code ec;
    if (fs::remove(target, ec)) removed.push_back(target);
  }
  return removed;
}

}  // namespace kivo::nmh
