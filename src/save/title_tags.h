// The title and tag steps of a save, shared by the normal save and the unattended import.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "save/save_context.h"

namespace kivo::save {

// A tag setting stored as text is false only for "0", "no", "false" and "off".
bool tag_flag(const Json& settings, const std::string& key, bool fallback);
// "head", or "tail" for anything else.
std::string tag_position(const Json& settings);

// The enabled tags written with TAG_PATTERN and concatenated; nullopt when there is none.
std::optional<std::string> build_tag_string(const Json& settings);

struct TitleResolution {
  std::string title;
  bool title_confirm_used_full = false;
  std::optional<std::string> pending_tag_str;  // tag text for the file name (no dialog shown)
  std::string pending_tag_position = "tail";
  bool pending_apply_to_filename = true;
  bool pending_apply_to_body_title = false;
};

struct TitleInputs {
  std::string raw_title;
  std::string title;
  std::optional<std::string> snapshot_project;
  std::optional<long long> message_count;
  std::optional<long long> image_captured;
  std::optional<long long> image_total;
  // The moment the date and time parts of the file name show; the time of saving when unset.
  std::optional<std::time_t> name_time;
};

// nullopt when the user cancelled the title dialog.
std::optional<TitleResolution> resolve_title_with_confirm(const TitleInputs& in, const SaveContext& ctx,
                                                          bool force_no_confirm = false);
// The tag text for the document body, or nullopt.
std::optional<std::string> resolve_body_tags(const SaveContext& ctx);

struct CleanTitle {
  std::optional<std::string> clean_title;
  bool apply_to_filename = true;
  bool apply_to_body_title = false;
  std::string position = "tail";
};
CleanTitle compute_confirm_clean_title(const std::string& title, const std::optional<std::string>& body_tags,
                                       bool title_confirm_used_full);

// (project, base name).
std::pair<std::optional<std::string>, std::string> resolve_project_and_basename(const TitleInputs& in,
                                                                                const TitleResolution& res,
                                                                                const SaveContext& ctx);
// (base name, title for the document).
std::pair<std::string, std::string> apply_tags_to_basename(std::string base, const TitleResolution& res,
                                                           const std::optional<std::string>& body_tags,
                                                           const CleanTitle& clean);

}  // namespace kivo::save
