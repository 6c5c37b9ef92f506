#include "importer/ledger.h"

#include <algorithm>
#include <random>

#include "core/fs_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"

namespace kivo::importer {

namespace {

constexpr const char* kLedgerName = "import_index.json";

std::recursive_mutex& ledger_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::string unique_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out += kHex[rng() & 15];
  return out;
}

std::optional<Json> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_document(const fs::path& p) {
  const std::string ext = to_lower_ascii(p.extension().string());
  return ext == ".html" || ext == ".txt" || ext == ".pdf" || ext == ".md";
}

std::set<std::string> collect_stems(const fs::path& root) {
  std::set<std::string> stems;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && is_document(it->path())) stems.insert(it->path().stem().string());
  }
  return stems;
}

std::string path_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

fs::path store_path() {
  try {
    return data_dir() / kLedgerName;
  } catch (const std::exception&) {
    return fs::temp_directory_path() / kLedgerName;
  }
}

std::string root_key(const fs::path& save_root) {
  std::string text;
  try {
    text = fs::weakly_canonical(fs::absolute(save_root)).string();
  } catch (const std::exception&) {
    text = save_root.string();
  }
  text = replace_all(text, "\\", "/");
  while (!text.empty() && text.back() == '/') text.pop_back();
  return to_lower_ascii(text);
}

std::string ledger_key(std::string_view vendor, std::string_view conv_id) {
  return to_lower_ascii(trim(vendor)) + ":" + trim(conv_id);
}

LedgerLock lock_ledger() { return LedgerLock(ledger_mutex()); }

ImportLedger load_ledger(const fs::path& save_root) {
  LedgerLock lock = lock_ledger();
  ImportLedger ledger;
  ledger.path = store_path();
  ledger.root_key = root_key(save_root);
  if (auto file = read_json(ledger.path); file && file->is_object()) {
    if (auto it = file->find("roots"); it != file->end() && it->is_object()) ledger.roots = std::move(*it);
  }
  if (auto it = ledger.roots.find(ledger.root_key); it != ledger.roots.end() && it->is_object()) {
    ledger.entries = *it;
  }

  const fs::path legacy = save_root / kLegacyLedgerName;
  std::error_code ec;
  if (fs::is_regular_file(legacy, ec)) {
    if (auto old = read_json(legacy)) {
      Json taken = Json::object();
      if (old->is_object()) {
        if (auto it = old->find("entries"); it != old->end() && it->is_object()) taken = *it;
      }
      fs::remove(legacy, ec);
      if (!taken.empty()) {
        for (auto& [key, record] : ledger.entries.items()) taken[key] = record;  // current records win
        ledger.entries = std::move(taken);
        save_ledger(ledger);
      }
    }
  }
  ledger.present_stems = collect_stems(save_root);
  return ledger;
}

bool ledger_has(const ImportLedger* ledger, std::string_view vendor, std::string_view conv_id) {
  if (!ledger || trim(conv_id).empty()) return false;
  const auto it = ledger->entries.find(ledger_key(vendor, conv_id));
  if (it == ledger->entries.end() || !it->is_object()) return false;
  const Json& record = *it;
  if (auto paths = record.find("paths"); paths != record.end() && paths->is_array() && !paths->empty()) {
    for (const auto& p : *paths) {
      std::error_code ec;
      if (fs::exists(fs::path(path_text(p)), ec)) return true;
    }
    return false;
  }
  const auto base = record.find("base");
  if (base == record.end() || !base->is_string()) return false;
  const std::string stem = base->get<std::string>();
  return !stem.empty() && ledger->present_stems.count(stem) > 0;
}

std::set<std::string> ledger_formats_present(const ImportLedger* ledger, std::string_view vendor,
                                             std::string_view conv_id) {
  std::set<std::string> out;
  if (!ledger || trim(conv_id).empty()) return out;
  const auto it = ledger->entries.find(ledger_key(vendor, conv_id));
  if (it == ledger->entries.end() || !it->is_object()) return out;
  if (auto paths = it->find("paths"); paths != it->end() && paths->is_array()) {
    for (const auto& p : *paths) {
      const fs::path path(path_text(p));
      std::error_code ec;
      if (path.has_extension() && fs::exists(path, ec)) out.insert(path.extension().string().substr(1));
    }
  }
  return out;
}

void ledger_record(ImportLedger* ledger, std::string_view vendor, std::string_view conv_id, const std::string& base,
                   const std::string& saved_at, const std::vector<std::string>* paths) {
  if (!ledger || trim(conv_id).empty()) return;
  const std::string key = ledger_key(vendor, conv_id);
  std::vector<std::string> merged;
  if (auto it = ledger->entries.find(key); it != ledger->entries.end() && it->is_object()) {
    if (auto old = it->find("paths"); old != it->end() && old->is_array()) {
      for (const auto& p : *old) merged.push_back(path_text(p));
    }
  }
  if (paths) {
    for (const auto& p : *paths) {
      if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
    }
  }
  ledger->entries[key] = Json{{"base", base}, {"saved_at", saved_at}, {"paths", merged}};
}

bool save_ledger(const ImportLedger& ledger, std::string* reason) {
  LedgerLock lock = lock_ledger();
  try {
    Json roots = ledger.roots.is_object() ? ledger.roots : Json::object();
    roots[ledger.root_key] = ledger.entries;
    const Json doc = {{"version", 2}, {"roots", std::move(roots)}};
    const fs::path tmp = ledger.path.parent_path() / ("import_index." + unique_part() + ".tmp");
    write_file_atomic(ledger.path, doc.dump(1) + "\n", tmp);
    return true;
  } catch (const std::exception& e) {
    const auto* fe = dynamic_cast<const FileError*>(&e);
    if (reason) *reason = fe ? file_error_reason(fe->error) : "io_error";
    log_warning("Import ledger not written", {{"path", ledger.path.string()}, {"reason", e.what()}});
    return false;
  }
}

void update_ledger(const fs::path& save_root, const std::function<bool(ImportLedger&)>& change) {
  LedgerLock lock = lock_ledger();
  ImportLedger ledger = load_ledger(save_root);
  if (change(ledger)) save_ledger(ledger);
}

void record_saved_conversation(const fs::path& save_root, std::string_view vendor, std::string_view conv_id,
                               const std::string& base, const std::vector<std::string>& paths) {
  if (trim(conv_id).empty()) return;
  try {
    update_ledger(save_root, [&](ImportLedger& ledger) {
      ledger_record(&ledger, vendor, conv_id, base, format_local_time("%Y-%m-%d %H:%M:%S"), &paths);
      return true;
    });
  } catch (const std::exception& e) {
    log_swallowed_exception("Saved conversation not recorded", {{"reason", e.what()}});
  }
}

}  // namespace kivo::importer
