/*
 * Locates and reaches an edition's local receiver for the import page. find_target maps an export
 * kind to an edition and searches the platform's native-messaging hosts for a helper with the
 * edition's program nearby. read_bridge_info and is_alive then decide whether a receiver already
 * answers on loopback. When none does, starter_for launches the program through env(1) without the
 * receiver variables, and wait_until_ready polls until the connection file and /health agree.
 * handoff, open_import_page and open_any build the page address from the ready info, and message
 * localizes each failure reason.
 */
#include "importer/launcher.h"

#include <curl/curl.h>
#include <unistd.h>

#include <thread>

#include "bridge/local_receiver.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/text_util.h"
#include "platform/platform.h"

// child_env and starter_for read this process's variables from here.
extern char** environ;

namespace kivo::importer::launcher {

namespace {

// A /health body larger than this ends the transfer with a write error, so is_alive returns false.
constexpr std::size_t kHealthBodyMax = 64 * 1024;
constexpr const char* kReceiverVarPrefix = "KIVO_LOCAL_RECEIVER_";

// The host is trimmed and lower-cased first, so " LocalHost " matches; any other name or address
// does not.
bool is_loopback_host(const std::string& host) {
  const std::string h = to_lower_ascii(trim(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

// Errors from the status call count as not executable.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Unreadable files and text that does not parse both give nullopt; the parse runs without
// exceptions.
std::optional<Json> read_json_file(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The bytes of one call number size*count, and returning 0 instead makes curl abort. With 60 KiB
// already held, a further 8 KiB piece would pass 64 KiB, so the transfer stops.
std::size_t collect_bounded(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  const std::size_t n = size * count;
  if (body->size() + n > kHealthBodyMax) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

std::optional<fs::path> edition_data_root() { return local_app_data_root(); }

}  // namespace

std::optional<EditionInfo> edition_for(ExportKind kind) {
  switch (kind) {
    case ExportKind::chatgpt: return EditionInfo{kind, "ChatGPT_KIVO", "com.kivo.chatgpt_nmh", "kivo"};
    case ExportKind::claude: return EditionInfo{kind, "Claude_KIVO", "com.kivo.claude_nmh", "kivo-claude"};
    case ExportKind::gemini: return EditionInfo{kind, "Gemini_KIVO", "com.kivo.gemini_nmh", "kivo-gemini"};
    case ExportKind::unknown: break;
  }
  return std::nullopt;
}

// For each name in turn (the tool id, its lower-cased form, the program name), four places are
// tried: the helper's parent folder, a tool-named folder there, that folder's
// build_exe/dist/<tool> tree, and the helper's own folder. The first executable wins. For a helper
// at /a/b/host and tool T, /a/T is tried first.
std::optional<fs::path> find_edition_program(const fs::path& helper, const EditionInfo& edition) {
  const fs::path dir = helper.parent_path();
  const fs::path parent = dir.parent_path();
  const std::string& tool = edition.tool_id;
  std::vector<std::string> names = {tool, to_lower_ascii(tool), edition.program};
  std::vector<fs::path> candidates;
  for (const auto& name : names) {
    candidates.push_back(parent / name);
    candidates.push_back(parent / tool / name);
    candidates.push_back(parent / tool / "build_exe" / "dist" / tool / name);
    candidates.push_back(dir / name);
  }
  for (const auto& c : candidates) {
    if (is_executable_file(c)) return c;
  }
  return std::nullopt;
}

// A helper that exists and has a program nearby supplies app_exe. Without one, the target is still
// returned when the edition's connection file is readable, so a running instance can be reached.
// Errors while listing hosts are logged and count as no host found.
std::optional<HandoffTarget> find_target(ExportKind kind) {
  const auto edition = edition_for(kind);
  if (!edition) return std::nullopt;
  HandoffTarget target{kind, edition->tool_id, std::nullopt};
  try {
    for (const auto& host : platform::current().native_messaging_hosts(edition->host_name)) {
      std::error_code ec;
      if (!fs::is_regular_file(host.host_path, ec)) continue;
      if (auto program = find_edition_program(host.host_path, *edition)) {
        target.app_exe = program;
        break;
      }
    }
  } catch (...) {
    log_swallowed_exception("Native-messaging hosts could not be read", {{"host", edition->host_name}});
  }
  if (!target.app_exe && !read_bridge_info(edition->tool_id)) return std::nullopt;
  return target;
}

// Host and token are trimmed. A port is kept only when it is an integer from 1 to 65535; otherwise
// it stays 0 and the record is rejected.
std::optional<BridgeInfo> read_bridge_info(const std::string& tool_id) {
  try {
    const auto dir = bridge::receiver_files_dir(tool_id);
    if (!dir) return std::nullopt;
    const auto doc = read_json_file(*dir / bridge::kConnectionFileName);
    if (!doc || !doc->is_object()) return std::nullopt;
    BridgeInfo info;
    if (auto h = doc->find("host"); h != doc->end() && h->is_string()) info.host = trim(h->get<std::string>());
    if (auto t = doc->find("token"); t != doc->end() && t->is_string()) info.token = trim(t->get<std::string>());
    if (auto p = doc->find("port"); p != doc->end() && p->is_number_integer()) {
      const long long port = p->get<long long>();
      if (port > 0 && port < 65536) info.port = static_cast<int>(port);
    }
    // Only a receiver on this machine is ever contacted or handed a page address.
    if (info.host.empty() || info.token.empty() || info.port == 0 || !is_loopback_host(info.host)) return std::nullopt;
    return info;
  } catch (...) {
    return std::nullopt;
  }
}

// An IPv6 literal such as ::1 is bracketed for the URL. One timeout bounds both connecting and the
// whole request, at least 1 ms, so 1.5 s becomes 1500. Proxies, redirects and protocols other than
// http are all turned off.
bool is_alive(const BridgeInfo& info, const std::optional<std::string>& expect_tool, Seconds timeout) {
  if (!is_loopback_host(info.host) || info.port <= 0) return false;
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string host = info.host.find(':') != std::string::npos ? "[" + info.host + "]" : info.host;
  const std::string url = "http://" + host + ":" + std::to_string(info.port) + "/health";
  const long ms = std::max(1L, static_cast<long>(timeout.count() * 1000));
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_bounded);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Any transfer error, including the abort from collect_bounded, or any status other than 200
  // means not alive.
  if (rc != CURLE_OK || status != 200) return false;
  // Without an expected tool any 200 answer is enough. Otherwise the body must be a JSON object
  // whose "tool" string matches without regard to case.
  if (!expect_tool) return true;
  const Json doc = Json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  auto tool = doc.find("tool");
  return tool != doc.end() && tool->is_string() &&
         to_lower_ascii(tool->get<std::string>()) == to_lower_ascii(*expect_tool);
}

// The token is always included; zip is added only for a non-empty path.
std::string page_url(const BridgeInfo& info, const std::string& zip_path) {
  const std::string host = info.host.find(':') != std::string::npos ? "[" + info.host + "]" : info.host;
  std::string url = "http://" + host + ":" + std::to_string(info.port) + "/import?token=" + percent_encode(info.token);
  if (!zip_path.empty()) url += "&zip=" + percent_encode(zip_path, "/");
  return url;
}

// Entries without '=' or with an empty name are dropped, as is each KIVO_LOCAL_RECEIVER_ variable.
// The import flag is set last, so it replaces any inherited value.
std::map<std::string, std::string> child_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = kv.substr(0, eq);
    if (name.rfind(kReceiverVarPrefix, 0) == 0) continue;
    env[name] = kv.substr(eq + 1);
  }
  env["KIVO_STARTED_FOR_IMPORT"] = "1";
  return env;
}

// The checks run when the Starter is called, not when it is made, so a program removed in between
// throws at start time.
Starter starter_for(const fs::path& program) {
  return [program] {
    const fs::path exe = fs::absolute(program);
    // env(1) would take a name holding "=" for a variable assignment.
    if (exe.string().find('=') != std::string::npos) throw std::runtime_error("unusable program path");
    if (!is_executable_file(exe)) throw std::runtime_error("not an executable file: " + exe.string());
    // The platform starts programs with this environment plus additions; env(1) takes the
    // receiver variables away and enters the program's folder.
    std::vector<std::string> argv = {"/usr/bin/env", "-C", exe.parent_path().string()};
    // Each inherited receiver variable becomes an --unset=<name> option. The argv ends as
    // /usr/bin/env -C <folder> --unset=... <program>.
    for (char** e = environ; e && *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind(kReceiverVarPrefix, 0) == 0) argv.push_back("--unset=" + kv.substr(0, kv.find('=')));
    }
    argv.push_back(exe.string());
    if (!platform::current().start_detached(argv, {{"KIVO_STARTED_FOR_IMPORT", "1"}})) {
      throw std::runtime_error("the program could not be started");
    }
    log_info("import: edition started", {{"program", exe.string()}});
  };
}

// Polls every kPollInterval until the connection file is valid and /health names tool_id. The
// deadline is checked after each try, so at least one check happens even with a zero timeout.
std::optional<BridgeInfo> wait_until_ready(const std::string& tool_id, Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  while (true) {
    if (auto info = read_bridge_info(tool_id); info && is_alive(*info, tool_id)) return info;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval));
  }
}

// A receiver that already answers is used without starting anything. With no starter the reason is
// not_running, a throwing starter gives start_failed with its text, and a start that never answers
// gives no_response.
std::pair<std::optional<BridgeInfo>, std::string> ready_info(const std::string& tool_id, const Starter& start_app,
                                                             Seconds timeout) {
  if (auto info = read_bridge_info(tool_id); info && is_alive(*info, tool_id)) return {info, ""};
  if (!start_app) return {std::nullopt, message("not_running", tool_id)};
  try {
    start_app();
  } catch (const std::exception& e) {
    return {std::nullopt, message("start_failed", tool_id, {{"error", e.what()}})};
  }
  if (auto info = wait_until_ready(tool_id, timeout)) return {info, ""};
  return {std::nullopt, message("no_response", tool_id)};
}

// A running receiver is used even when no program was found; otherwise only a target with app_exe
// can be started. reason is either the key "not_installed" or a localized message from ready_info.
HandoffResult handoff(ExportKind kind, const std::string& zip_path, Seconds timeout) {
  const auto target = find_target(kind);
  if (!target) return {false, "not_installed", ""};
  if (auto info = read_bridge_info(target->tool_id); info && is_alive(*info, target->tool_id)) {
    return {true, "", page_url(*info, zip_path)};
  }
  if (!target->app_exe) return {false, "not_installed", ""};
  auto [info, reason] = ready_info(target->tool_id, starter_for(*target->app_exe), timeout);
  if (!info) return {false, reason, ""};
  return {true, "", page_url(*info, zip_path)};
}

namespace {

// Opens the page in the default browser; on failure the message says what is missing and gives
// the address, so the user can still reach the page.
std::pair<bool, std::string> open_in_browser(const std::string& tool_id, const std::string& url) {
  if (platform::current().open_url(url)) return {true, ""};
  // The user's message carries the address. The log records only the tool and a fixed error,
  // without the address or its token.
  const std::string why = message("no_url_opener", tool_id, {{"url", url}});
  log_warning("import: could not open the import page",
              {{"tool", tool_id}, {"error", "no program opens web addresses"}});
  return {false, message("browser_failed", tool_id, {{"error", why}})};
}

}  // namespace

std::pair<bool, std::string> open_import_page(const std::string& tool_id, const Starter& start_app, Seconds timeout,
                                              const std::string& zip_path) {
  auto [info, reason] = ready_info(tool_id, start_app, timeout);
  if (!info) return {false, reason};
  return open_in_browser(tool_id, page_url(*info, zip_path));
}

// The order is the preferred kind when it has an edition, then the three kinds in fixed order
// without repeats. The first found edition whose receiver is alive is opened, and its browser
// result is returned even on failure. Only when none is alive are installed programs started one
// by one until a page opens. The final message names the first found edition.
std::pair<bool, std::string> open_any(std::optional<ExportKind> preferred, Seconds timeout) {
  std::vector<ExportKind> order;
  if (preferred && edition_for(*preferred)) order.push_back(*preferred);
  for (ExportKind k : {ExportKind::chatgpt, ExportKind::claude, ExportKind::gemini}) {
    if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
  }
  std::vector<HandoffTarget> found;
  for (ExportKind k : order) {
    if (auto t = find_target(k)) found.push_back(*t);
  }
  if (found.empty()) return {false, message("not_installed")};
  for (const auto& t : found) {
    auto info = read_bridge_info(t.tool_id);
    if (!info || !is_alive(*info, t.tool_id)) continue;
    return open_in_browser(t.tool_id, page_url(*info));
  }
  for (const auto& t : found) {
    if (!t.app_exe) continue;
    if (open_import_page(t.tool_id, starter_for(*t.app_exe), timeout).first) return {true, ""};
  }
  return {false, message("start_failed_any", found.front().tool_id)};
}

// The edition's settings.json comes first, then test/settings.json. LANGUAGE is cut at '-' and
// '_', so "ja-JP" gives ja and "en_US" gives en, and any other code is passed over. For the system
// language, anything starting with "ja" or "japanese" gives ja and anything else gives en. An
// empty or failing lookup gives ja.
std::string ui_lang(const std::optional<std::string>& tool_id) {
  if (tool_registered()) return get_lang();
  if (tool_id && !tool_id->empty()) {
    if (const auto root = edition_data_root()) {
      for (const fs::path& file : {*root / *tool_id / "settings.json", *root / *tool_id / "test" / "settings.json"}) {
        const auto doc = read_json_file(file);
        if (!doc || !doc->is_object()) continue;
        auto v = doc->find("LANGUAGE");
        if (v == doc->end() || !v->is_string()) continue;
        std::string code = v->get<std::string>();
        code = code.substr(0, code.find('-'));
        code = to_lower_ascii(trim(code.substr(0, code.find('_'))));
        if (code == "ja" || code == "en") return code;
      }
    }
  }
  std::string locale;
  try {
    locale = to_lower_ascii(trim(platform::current().ui_language()));
  } catch (...) {
  }
  if (locale.empty()) return "ja";
  return locale.rfind("ja", 0) == 0 || locale.rfind("japanese", 0) == 0 ? "ja" : "en";
}

// Shared translations are registered first when none are. If filling the placeholders throws, the
// unfilled text is returned.
std::string message(const std::string& key, const std::optional<std::string>& tool_id,
                    const std::map<std::string, std::string>& values) {
  register_shared_translations_if_empty();
  const std::string text = t("import.launcher." + key, std::nullopt, ui_lang(tool_id));
  if (values.empty()) return text;
  try {
    return fill_placeholders(text, values);
  } catch (...) {
    return text;
  }
}

}  // namespace kivo::importer::launcher
