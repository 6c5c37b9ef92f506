/*
 * Turns journals left behind by an unfinished live capture into saved documents. recovery_rows
 * asks the manager for orphaned journals, restores each one and builds a dialog row from its
 * metadata and messages. process_recovery_decision then saves, purges or leaves each path as the
 * user chose, and it purges a saved journal only after the save function returns true.
 * run_startup_recovery applies the auto-delete setting and shows the dialog only when the crash
 * buffer setting is on. run_recovery_now always scans and shows an information box when nothing is
 * found.
 */
#include "journal/recovery.h"

#include <ctime>

#include "core/localization.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/image_files.h"
#include "save/output_writer.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"

namespace kivo::journal {

namespace {

std::string local_minutes(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The UTC start of a journal name ("2025-01-31T101500Z") in local time; the raw text otherwise.
std::string start_display(const std::string& started_at) {
  std::tm tm{};
  // The whole text must match the pattern, or the raw text is shown. timegm reads the fields as
  // UTC, so "2025-01-31T101500Z" shows as "2025-01-31 11:15" in a zone one hour ahead.
  const char* end = strptime(started_at.c_str(), "%Y-%m-%dT%H%M%SZ", &tm);
  if (!end || *end != '\0') return started_at;
  return local_minutes(timegm(&tm));
}

// Only metadata records count, and a later non-empty value replaces an earlier one, so the newest
// title or URL wins. Blank values never overwrite, and the result is empty when no record has the
// key.
std::string last_meta(const std::vector<Json>& records, const char* key) {
  std::string value;
  for (const auto& r : records) {
    if (!r.contains("_meta") || !r.contains(key) || !r[key].is_string()) continue;
    const std::string v = trim(r[key].get<std::string>());
    if (!v.empty()) value = v;
  }
  return value;
}

BufferManager recovery_manager(const std::string& platform) {
  // The manager is built enabled, with no auto-delete days and the default logger. It uses the
  // lower-cased platform name that journals carry.
  return BufferManager(to_lower_ascii(platform), crash_buffer_dir(), true);
}

}  // namespace

fs::path crash_buffer_dir() {
  // Falls back from the local app data root to the home directory, then to the system temp
  // directory.
  const fs::path base = local_app_data_root().value_or(home_dir().value_or(fs::temp_directory_path()));
  return base / tool_id() / "buffer";
}

std::vector<RecoveryRow> recovery_rows(BufferManager& manager) {
  std::vector<RecoveryRow> rows;
  for (const auto& info : manager.scan_orphans()) {
    const auto records = manager.restore(info.path);
    RecoveryRow row;
    row.path = info.path;
    row.title = last_meta(records, "title");
    // Only a pending journal gets the "untitled" label; any other journal without a title shows
    // its conversation id.
    if (row.title.empty()) row.title = info.pending ? t("recovery.untitled") : info.conversation_id;
    int count = 0;
    for (const auto& r : records) {
      // Metadata records are neither counted nor used for the excerpt.
      if (r.contains("_meta")) continue;
      ++count;
      const std::string role = to_lower_ascii(r.value("role", ""));
      if (row.excerpt.empty() && role == "user" && r.contains("content") && r["content"].is_string()) {
        const std::string content = r["content"].get<std::string>();
        // The excerpt comes from the first user message with string content. A 150-character
        // message becomes its first 100 characters plus "…".
        row.excerpt = utf8_length(content) > 100 ? utf8_truncate(content, 100) + "…" : content;
      }
    }
    row.message_count = count;
    // A modification time of zero or less leaves the "last update" part blank.
    const auto mtime = static_cast<std::time_t>(info.mtime);
    row.detail = fill_placeholders(t("recovery.meta_template"), {{"start", start_display(info.started_at)},
                                                                 {"mtime", mtime > 0 ? local_minutes(mtime) : ""},
                                                                 {"count", std::to_string(count)}});
    rows.push_back(std::move(row));
  }
  return rows;
}

void process_recovery_decision(BufferManager& manager, const RecoveryDecision& decision,
                               const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn, RecoveryCounts& counts) {
  auto log = [&](const std::string& m, const LogContext& c) {
    if (log_fn) log_fn(m, c);
  };
  // Without a save function, the save list is skipped and those journals stay on disk.
  if (!decision.save.empty() && save_fn) {
    for (const auto& path : decision.save) {
      const auto records = manager.restore(path);
      const auto parts = split(path.stem().string(), '_');
      // The conversation id is the third underscore-separated part of the file stem, so "a_b_c_d"
      // gives "c". A stem with fewer than three parts gives "unknown".
      const std::string conv = parts.size() >= 3 ? parts[2] : "unknown";
      bool ok = false;
      try {
        ok = save_fn(conv, last_meta(records, "title"), last_meta(records, "url"), restored_messages(records));
      } catch (const std::exception& e) {
        // A throwing save function counts as a failed save, so the journal is kept.
        log("recovery save_fn failed", {{"error", e.what()}, {"conv", conv}});
      }
      // A path is counted as saved only when both the save and the purge succeed. If the purge
      // fails, the journal shows up again at the next scan.
      if (ok && manager.purge_path(path)) ++counts.saved;
    }
  }
  for (const auto& path : decision.discard)
    if (manager.purge_path(path)) ++counts.discarded;
  // Journals deferred for later are left untouched, so the next scan lists them again.
  counts.deferred = static_cast<int>(decision.later.size());
}

RecoveryCounts run_startup_recovery(const std::string& platform, const RecoveryDialogFn& dialog,
                                    const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn) {
  RecoveryCounts counts;
  // The manager is held in an optional so it can be rebuilt once the auto-delete days are read.
  std::optional<BufferManager> manager;
  try {
    manager.emplace(recovery_manager(platform));
  } catch (...) {
    return counts;
  }
  bool enabled = false;
  try {
    const Json s = load_settings();
    // Only a setting equal to true enables recovery; a missing or non-boolean value leaves it off.
    enabled = s.value("CRASH_BUFFER_ENABLED", Json(false)) == true;
    const Json& days = s["CRASH_BUFFER_AUTO_DELETE_DAYS"];
    // Auto-delete runs even when recovery is disabled. The days must be a positive integer and are
    // capped at 1,000,000 before the int cast.
    if ((days.is_number_integer() || days.is_number_unsigned()) && days.get<long long>() > 0) {
      manager.emplace(to_lower_ascii(platform), crash_buffer_dir(), true,
                      static_cast<int>(std::min<long long>(days.get<long long>(), 1000000)));
      counts.purged = manager->auto_purge();
    }
  } catch (...) {
  }
  if (!enabled) return counts;
  try {
    const auto rows = recovery_rows(*manager);
    // No dialog is shown when no orphans are found.
    if (rows.empty()) return counts;
    const RecoveryDecision decision = dialog(rows);
    process_recovery_decision(*manager, decision, save_fn, log_fn, counts);
  } catch (const std::exception& e) {
    if (log_fn) log_fn("recovery dialog failed", {{"error", e.what()}});
  }
  return counts;
}

RecoveryCounts run_recovery_now(const std::string& platform, const RecoveryDialogFn& dialog, const InfoBoxFn& info_box,
                                const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn) {
  RecoveryCounts counts;
  std::optional<BufferManager> manager;
  try {
    manager.emplace(recovery_manager(platform));
  } catch (const std::exception& e) {
    // Unlike start-up recovery, a failure to build the manager is logged here.
    if (log_fn) log_fn("recovery manager build failed", {{"error", e.what()}});
    return counts;
  }
  try {
    const auto rows = recovery_rows(*manager);
    if (rows.empty()) {
      if (info_box) info_box(t("recovery.no_orphans_title"), t("recovery.no_orphans_body"));
      return counts;
    }
    process_recovery_decision(*manager, dialog(rows), save_fn, log_fn, counts);
  } catch (const std::exception& e) {
    if (log_fn) log_fn("recovery dialog failed", {{"error", e.what()}});
  }
  return counts;
}

RecoveryLogFn make_recovery_log_fn() {
  return [](const std::string& message, const LogContext& context) {
    try {
      // Any exception from the log is swallowed, so logging can never end a recovery.
      log_warning(message, context);
    } catch (...) {
    }
  };
}

RecoverySaveFn make_recovery_save_fn(const fs::path& default_save_directory, RecoveryRenderers renderers,
                                     RecoveryLogFn log_fn) {
  return [default_save_directory, renderers = std::move(renderers), log_fn](
             const std::string& conv_id, const std::string& title, const std::string& url,
             const std::vector<ChatMessage>& messages) -> bool {
    // An empty conversation reports failure, so its journal is kept.
    if (messages.empty()) return false;
    auto log = [&](const std::string& m, const LogContext& c) {
      if (log_fn) log_fn(m, c);
    };
    Json settings = Json::object();
    try {
      settings = load_settings();
    } catch (...) {
    }
    std::string file_title;
    try {
      file_title = save::sanitize_title(title, "");
    } catch (...) {
    }
    // A blank title, or one that sanitizes to nothing, gives "recovered_<conv_id>" as the file
    // title.
    if (trim(title).empty() || file_title.empty()) file_title = "recovered_" + conv_id;
    // The display stamp goes into the rendered document; the compact stamp goes into the file
    // name.
    const std::string display_ts = format_local_time("%Y-%m-%d %H:%M:%S");
    const std::string stamp = format_local_time("%Y%m%d_%H%M%S");

    std::vector<std::string> formats;
    auto add = [&](const std::string& raw) {
      const std::string f = to_lower_ascii(trim(raw));
      // Only these four formats are accepted, trimmed, lower-cased and de-duplicated. The setting
      // " PDF,md,pdf" gives pdf, then md.
      if ((f == "pdf" || f == "md" || f == "txt" || f == "html") && std::find(formats.begin(), formats.end(), f) == formats.end())
        formats.push_back(f);
    };
    if (settings.contains("OUTPUT_FORMAT") && settings["OUTPUT_FORMAT"].is_array()) {
      for (const auto& item : settings["OUTPUT_FORMAT"])
        if (item.is_string()) add(item.get<std::string>());
    } else if (settings.contains("OUTPUT_FORMAT") && settings["OUTPUT_FORMAT"].is_string()) {
      for (const auto& piece : split(settings["OUTPUT_FORMAT"].get<std::string>(), ',')) add(piece);
    }
    // HTML is the format when the setting names no usable format.
    if (formats.empty()) formats.push_back("html");

    fs::path base = default_save_directory;
    if (settings.contains("SAVE_DIRECTORY") && settings["SAVE_DIRECTORY"].is_string() &&
        !trim(settings["SAVE_DIRECTORY"].get<std::string>()).empty())
      base = expand_user(trim(settings["SAVE_DIRECTORY"].get<std::string>()));

    const bool temporary = renderers.is_temporary_chat_url && renderers.is_temporary_chat_url(url);
    // The time stamp stays whole; a long title gives way so the name fits in 255 bytes.
    const std::string base_name =
        save::edge_trim(save::utf8_cut_bytes(file_title, save::kBaseMaxBytes - stamp.size() - 1)) + "_" + stamp;
    bool any = false;
    bool all = true;
    for (const auto& fmt : formats) {
      // Without PDF support that format cannot be written now or later; the others decide.
      if (fmt == "pdf" && !renderers.render_pdf) continue;
      std::string upper = fmt;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      fs::path dir = base;
      // A per-format folder, such as PDF_SAVE_DIRECTORY, replaces the base folder when it is
      // non-blank.
      if (auto it = settings.find(upper + "_SAVE_DIRECTORY"); it != settings.end() && it->is_string() &&
                                                              !trim(it->get<std::string>()).empty())
        dir = expand_user(trim(it->get<std::string>()));
      bool sub = true;
      // The subfolder is on unless its setting is falsy, giving for example "<base>/md".
      if (auto it = settings.find("USE_" + upper + "_SUBFOLDER"); it != settings.end()) sub = save::json_truthiness(*it);
      if (sub) dir /= fmt;
      std::error_code ec;
      fs::create_directories(dir, ec);
      // A folder that cannot be created marks the save incomplete, but the other formats are still
      // tried.
      if (ec) {
        log("recovery dir create failed", {{"error", ec.message()}, {"fmt", fmt}});
        all = false;
        continue;
      }
      try {
        // Rendered under a temporary name and renamed into place: a kill never leaves a partial
        // or empty file under the final name.
        if (fmt == "pdf") {
          save::write_new_document(dir, base_name, fmt, [&](const fs::path& tmp) {
            renderers.render_pdf(file_title, url, display_ts, messages, tmp, std::nullopt, temporary);
          });
        } else if (fmt == "md" && renderers.render_markdown && save::markdown_images_as_files(settings)) {
          save::write_markdown_with_image_files(dir, base_name, messages, [&](const std::vector<ChatMessage>& m) {
            return renderers.render_markdown(file_title, url, display_ts, m, std::nullopt, temporary);
          });
        } else {
          const save::TextRenderer& render =
              fmt == "html" ? renderers.render_html : fmt == "md" ? renderers.render_markdown : renderers.render_text;
          // A missing renderer is thrown into the handler below, so that format counts as failed.
          if (!render) throw std::runtime_error("no renderer");
          const std::string text = render(file_title, url, display_ts, messages, std::nullopt, temporary);
          save::write_new_document(dir, base_name, fmt,
                                   [&](const fs::path& tmp) { save::write_document_file(tmp, text); });
        }
        any = true;
      } catch (const std::exception& e) {
        log("recovery render failed", {{"error", e.what()}, {"fmt", fmt}, {"folder", dir.string()}});
        all = false;
      }
    }
    // Kept for the next start unless every format is on disk: the log is the only full copy.
    return any && all;
  };
}

}  // namespace kivo::journal
