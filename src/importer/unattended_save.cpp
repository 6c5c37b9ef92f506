/*
 * Saves one imported conversation without any window, after checking the import ledger to see
 * whether a save is needed. save_imported_conversation first calls import_already_saved. It then
 * copies the caller's save context with the dialog hooks removed, resolves the title, tags,
 * project and base name through the save helpers, renders the outputs and records only the files
 * actually written. The time helpers turn export timestamps into file-name and display times,
 * using the current time when a value is unusable. planned_output_paths previews file paths from
 * the same settings without writing anything.
 */
#include "importer/unattended_save.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>

#include "core/logging.h"
#include "core/runtime_config.h"
#include "core/text_util.h"
#include "save/output_writer.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"
#include "save/title_tags.h"

namespace kivo::importer {

namespace {

fs::path save_root_of(const save::SaveContext& ctx) {
  // A folder function supplied by the context takes precedence over the configured save directory.
  return ctx.current_save_dir ? ctx.current_save_dir() : save::current_save_dir(SAVE_DIRECTORY());
}

std::string local_time_text(std::time_t when) {
  std::tm tm{};
  // localtime_r fills the caller's tm rather than a shared static buffer.
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<std::time_t> usable_export_time(std::optional<double> seconds) {
  // Far outside any export's lifetime (or not a number): not a time to show.
  constexpr double kLatest = 32503680000.0;  // year 3000
  // Zero, negative, NaN, infinite and far-future values are all rejected; an accepted value is
  // truncated to whole seconds.
  if (seconds && std::isfinite(*seconds) && *seconds > 0 && *seconds < kLatest) {
    return static_cast<std::time_t>(*seconds);
  }
  return std::nullopt;
}

std::string import_display_timestamp(std::optional<double> timestamp) {
  // A missing or unusable timestamp shows the current local time instead.
  return local_time_text(usable_export_time(timestamp).value_or(std::time(nullptr)));
}

bool import_already_saved(const ImportLedger* ledger, const save::VendorSpec& vendor, const std::string& conv_id,
                          std::optional<std::set<std::string>>* missing) {
  // Takes a fresh settings snapshot on every call. The four-argument overload lets a caller
  // checking many conversations read the settings once.
  return import_already_saved(ledger, vendor.vendor_name, conv_id, save::current_output_set(save::settings_snapshot()),
                              missing);
}

bool import_already_saved(const ImportLedger* ledger, const std::string& vendor_name, const std::string& conv_id,
                          const std::set<std::string>& formats, std::optional<std::set<std::string>>* missing) {
  const std::set<std::string> present = ledger_formats_present(ledger, vendor_name, conv_id);
  // No recorded file left (or a record from before paths were kept, judged by name).
  if (present.empty()) return ledger_has(ledger, vendor_name, conv_id);
  // Example: with {html, md, pdf} selected and {html} present, {md, pdf} is left, so the result is
  // false and missing receives those two. If the present formats cover every selected one, the
  // result is true.
  std::set<std::string> still = formats;
  for (const std::string& fmt : present) still.erase(fmt);
  if (still.empty()) return true;
  if (missing) *missing = std::move(still);
  return false;
}

std::vector<fs::path> planned_output_paths(const std::string& base, const save::SaveContext& save_ctx,
                                           const save::VendorSpec& vendor,
                                           const std::optional<std::string>& project) {
  (void)vendor;
  std::vector<fs::path> out;
  const Json settings = save::settings_snapshot();
  fs::path save_dir;
  try {
    // If the save root cannot be worked out, the result is an empty list rather than an exception.
    save_dir = save_root_of(save_ctx);
  } catch (...) {
    return out;
  }
  save::ChatPlacement chat;
  chat.project = project;
  for (const std::string& fmt : save::current_output_set(settings)) {  // std::set: sorted
    try {
      // One path per format. A format whose folder lookup throws is logged once and skipped, so
      // the list can be shorter than the format set.
      out.push_back(save::output_dir_for(fmt, save_dir, chat, settings) / (base + "." + fmt));
    } catch (...) {
      log_swallowed_exception_once("import.planned_path." + fmt, "Planned output folder unknown", {{"fmt", fmt}});
    }
  }
  return out;
}

ImportSaveResult save_imported_conversation(const save::SaveContext& save_ctx, const save::VendorSpec& vendor,
                                            std::vector<ChatMessage> messages, const std::string& raw_title,
                                            const std::string& source_url, const std::string& conv_id,
                                            std::optional<double> timestamp, ImportLedger* ledger, bool force,
                                            const ImportSaveOptions& options) {
  ImportSaveResult result;
  // A raw title that is empty after trimming is replaced by the vendor default, or by
  // "Conversation" when that default is empty too.
  const std::string fallback = vendor.default_title.empty() ? "Conversation" : vendor.default_title;
  const std::string title = save::sanitize_title(trim(raw_title).empty() ? fallback : raw_title, fallback);
  result.base = title;
  // With no messages, the result carries only the cleaned title and saved stays false.
  if (messages.empty()) return result;
  // Formats still missing: a format whose file the ledger knows (and which still exists) is done.
  std::optional<std::set<std::string>> only_formats;
  // For a partly saved conversation, only_formats receives the missing formats so that rendering
  // writes just those. With force, it stays empty.
  if (!force && import_already_saved(ledger, vendor, conv_id, &only_formats)) {
    result.skipped_existing = true;
    return result;
  }

  // Nobody watches: no dialog may appear, and a missing PDF renderer is only noted.
  auto pdf_missing = std::make_shared<std::atomic<bool>>(false);
  save::SaveContext ctx = save_ctx;
  ctx.show_pdf_dependency_warning = [pdf_missing] { pdf_missing->store(true); };
  // With these hooks cleared, no title prompt, message box or saving dialog can appear.
  ctx.confirm_title_prompt = nullptr;
  ctx.show_tk_messagebox = nullptr;
  ctx.run_with_saving_dialog = nullptr;

  save::TitleInputs in;
  in.raw_title = raw_title;
  in.title = title;
  in.message_count = static_cast<long long>(messages.size());
  if (save::settings_or_env_truthy(save::settings_snapshot(), "IMPORT_NAMES_USE_CONVERSATION_TIME", true))
    in.name_time = usable_export_time(options.created);
  // If title resolution yields nothing, the cleaned title is used as it is.
  std::optional<save::TitleResolution> res = save::resolve_title_with_confirm(in, ctx, /*force_no_confirm=*/true);
  if (!res) {
    res.emplace();
    res->title = title;
  }
  const std::optional<std::string> body_tags = save::resolve_body_tags(ctx);
  const save::CleanTitle clean = save::compute_confirm_clean_title(res->title, body_tags, res->title_confirm_used_full);
  auto [project, base0] = save::resolve_project_and_basename(in, *res, ctx);
  auto [base, render_title] = save::apply_tags_to_basename(base0, *res, body_tags, clean);

  save::SaveRequest request;
  request.render_title = render_title;
  request.url = source_url;
  request.ts = import_display_timestamp(timestamp);
  request.messages = std::move(messages);
  request.tags_for_body = body_tags;
  request.base = base;
  request.chat.project = project;
  request.defer_sync = options.defer_sync;
  const save::SaveOutcome outcome = save::render_save_outputs_impl(ctx, std::move(request), vendor, only_formats);

  // Only files that are on disk are recorded: a planned name may belong to another conversation.
  for (const auto& p : outcome.written) result.paths.push_back(p.string());
  // Deferred saves are left for the caller to sync and record.
  if (outcome.any_written() && !options.defer_sync)
    ledger_record(ledger, vendor.vendor_name, conv_id, base, format_local_time("%Y-%m-%d %H:%M:%S"), &result.paths);
  result.saved = outcome.any_written();
  result.partial = outcome.partial();
  result.failed = outcome.failed;
  // The base is replaced by the final base name, which can differ from the cleaned title once tags
  // and project resolution have been applied.
  result.base = base;
  result.pdf_unavailable = pdf_missing->load();
  return result;
}

}  // namespace kivo::importer
