// kivo-nmh: the native-messaging host the browser starts for the KIVO extensions. It tells an
// extension where its edition's receiver is, starting that edition when a button press needs it.
// The browser names the calling extension in the first argument; that picks the edition.
// Standard output carries only protocol frames; messages for people go to standard error.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "editions/edition.h"
#include "core/text_util.h"
#include "nmh/host.h"
#include "nmh/manifest_installer.h"
#include "nmh/native_messaging.h"
#include "platform/platform.h"

namespace {

constexpr const char* kUsage =
    "Usage: kivo-nmh [--install | --uninstall]\n"
    "The browser starts this program for the KIVO extensions; run it yourself only to register it.\n"
    "  --install    register this program with Chrome, Chromium, Edge and Brave for this user,\n"
    "               for every KIVO edition\n"
    "  --uninstall  remove those registrations\n";

int serve(const std::string& origin) {
  using namespace kivo::nmh;
  // Started by hand, without a caller: the ChatGPT edition, as before there were others.
  const kivo::editions::Edition* edition =
      origin.empty() ? &kivo::editions::chatgpt() : kivo::editions::by_extension_origin(origin);
  if (!edition) {
    write_frame(stdout, kivo::Json{{"ok", false}, {"error", "unknown extension"}}.dump());
    return 1;
  }
  kivo::editions::register_edition(*edition);
  const HostEnvironment env = default_environment(edition->program);
  while (true) {
    const Frame frame = read_frame(stdin);
    if (frame.status == ReadStatus::EndOfInput) return 0;
    if (frame.status == ReadStatus::TooLarge) {
      // The stream cannot be resynchronised after an oversized frame: answer and leave.
      write_frame(stdout, kivo::Json{{"ok", false}, {"error", "message too large"}}.dump());
      std::fprintf(stderr, "kivo-nmh: refused a %u-byte message (limit %u)\n", frame.declared_length, kMaxRequestBytes);
      return 1;
    }
    if (frame.status == ReadStatus::Truncated) {
      std::fprintf(stderr, "kivo-nmh: the browser closed the stream in the middle of a message\n");
      return 1;
    }
    const kivo::Json request = kivo::Json::parse(frame.body, nullptr, false);
    const kivo::Json answer = request.is_discarded()
                                  ? kivo::Json{{"ok", false}, {"error", "malformed request"}}
                                  : handle_request(request, env);
    if (!write_frame(stdout, answer.dump(-1, ' ', false, kivo::Json::error_handler_t::replace))) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string origin;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--install" || arg == "--uninstall") {
      auto& platform = kivo::platform::current();
      try {
        const auto files = arg == "--install"
                               ? kivo::nmh::install_host_manifests(platform, std::filesystem::read_symlink("/proc/self/exe"))
                               : kivo::nmh::uninstall_host_manifests(platform);
        for (const auto& f : files) std::printf("%s %s\n", arg == "--install" ? "registered:" : "removed:", f.c_str());
        if (files.empty()) std::printf("nothing to remove\n");
        return 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kivo-nmh: %s failed: %s\n", arg.c_str(), e.what());
        return 1;
      }
    }
    if (arg.starts_with("chrome-extension://")) {
      origin = arg;
    } else if (!arg.starts_with("--parent-window")) {
      std::fprintf(stderr, "kivo-nmh: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  return serve(origin);
}
