// Finding an edition (ChatGPT, Claude, Gemini) that can serve the import page: running, or
// installed through its browser native-messaging host and started on demand; waiting for its
// receiver; building its page address. Used by the hand-over route and by the kivo-import
// launcher, which runs without a registered edition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"
#include "importer/export_zip.h"

namespace kivo::importer::launcher {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

inline constexpr Seconds kHealthTimeout{1.5};
inline constexpr Seconds kStartTimeout{40.0};
inline constexpr Seconds kPollInterval{0.5};

struct EditionInfo {
  ExportKind kind;
  std::string tool_id;    // "ChatGPT_KIVO"
  std::string host_name;  // "com.kivo.chatgpt_nmh"
  std::string program;    // "kivo": the edition's program beside its helper
};
// nullopt for unknown.
std::optional<EditionInfo> edition_for(ExportKind kind);

struct HandoffTarget {
  ExportKind kind = ExportKind::unknown;
  std::string tool_id;
  std::optional<fs::path> app_exe;  // absent when only a running instance was found
};

struct BridgeInfo {
  std::string host;
  int port = 0;
  std::string token;
};

// The edition's program for a native-messaging helper at `helper`: the first executable of the
// usual installation layouts around it.
std::optional<fs::path> find_edition_program(const fs::path& helper, const EditionInfo& edition);
std::optional<HandoffTarget> find_target(ExportKind kind);

// The edition's connection file, when it names a loopback host, a port and a token.
std::optional<BridgeInfo> read_bridge_info(const std::string& tool_id);
// GET /health answers 200, and names `expect_tool` (compared lower-cased) when one is given.
bool is_alive(const BridgeInfo& info, const std::optional<std::string>& expect_tool = std::nullopt,
              Seconds timeout = kHealthTimeout);
// "http://<host>:<port>/import?token=<token>[&zip=<path>]", both values percent-encoded
// ("/" kept in the path).
std::string page_url(const BridgeInfo& info, const std::string& zip_path = "");

// This process's environment for a started edition: without KIVO_LOCAL_RECEIVER_* (its port
// would become the child's preferred port) and with KIVO_STARTED_FOR_IMPORT=1.
std::map<std::string, std::string> child_env();

// Starts an edition's program; throws std::runtime_error when it cannot be started.
using Starter = std::function<void()>;
// Starts `program` in its own folder with child_env().
Starter starter_for(const fs::path& program);

std::optional<BridgeInfo> wait_until_ready(const std::string& tool_id, Seconds timeout = kStartTimeout);
// (info, "") once alive, starting the edition when needed; (nullopt, message) otherwise.
std::pair<std::optional<BridgeInfo>, std::string> ready_info(const std::string& tool_id,
                                                             const Starter& start_app = {},
                                                             Seconds timeout = kStartTimeout);

struct HandoffResult {
  bool ok = false;
  std::string reason;  // "not_installed", or a message
  std::string url;
};
// Passes an archive to the edition for `kind`, starting it when it is installed but not running.
HandoffResult handoff(ExportKind kind, const std::string& zip_path = "", Seconds timeout = kStartTimeout);

// Opens the edition's import page in the default browser, starting it first when needed.
std::pair<bool, std::string> open_import_page(const std::string& tool_id, const Starter& start_app = {},
                                              Seconds timeout = kStartTimeout, const std::string& zip_path = "");
// Opens the import page of the first available edition (`preferred` first).
std::pair<bool, std::string> open_any(std::optional<ExportKind> preferred = std::nullopt,
                                      Seconds timeout = kStartTimeout);

// "ja" or "en": this process's edition, else the edition's stored LANGUAGE, else the system's.
std::string ui_lang(const std::optional<std::string>& tool_id = std::nullopt);
// The text of "import.launcher.<key>" in that language with the values filled in.
std::string message(const std::string& key, const std::optional<std::string>& tool_id = std::nullopt,
                    const std::map<std::string, std::string>& values = {});

// Everything percent-encoded except unreserved characters and those in `keep`.
using kivo::percent_encode;

}  // namespace kivo::importer::launcher
