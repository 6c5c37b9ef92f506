// The records the save pipeline shares: what differs per edition (VendorSpec) and the functions a
// save calls (SaveContext). Plain values; a caller that needs a variant copies and replaces one field.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/message.h"

namespace kivo::save {

namespace fs = std::filesystem;

// Raised by a PDF renderer when PDF support is not installed.
class PdfSupportMissing : public std::runtime_error {
 public:
  PdfSupportMissing() : std::runtime_error("PDF support is required for PDF output") {}
};

using TextRenderer = std::function<std::string(
    const std::string& title, const std::string& url, const std::string& ts,
    const std::vector<ChatMessage>& messages, const std::optional<std::string>& tags, bool is_temporary_chat)>;
using PdfRenderer = std::function<void(
    const std::string& title, const std::string& url, const std::string& ts,
    const std::vector<ChatMessage>& messages, const fs::path& out_path,
    const std::optional<std::string>& tags, bool is_temporary_chat)>;

// A save that is on disk but could not be noted in the ledger of saved conversations: why
// ("disk_full", ...), and the folder the ledger lives in.
struct RecordFailure {
  std::string reason;
  fs::path folder;
};

struct SaveContext {
  std::function<bool(const std::string& url)> is_temporary_chat_url;
  std::function<std::optional<std::string>(const std::string& title)> detect_project_from_title;
  std::function<void()> show_pdf_dependency_warning;
  TextRenderer render_markdown;
  TextRenderer render_html;
  TextRenderer render_text;
  PdfRenderer render_pdf;  // empty when PDF output is unavailable
  bool have_pdf = false;
  // Normalises the images of the messages once per save, before any format is rendered.
  std::function<void(std::vector<ChatMessage>&)> apply_image_embed_policy;
  std::function<fs::path()> current_save_dir;

  // Dialog hooks of the save flow (the caller replaces them for unattended saves).
  // Runs `work` on the save worker behind the delayed progress window with these text keys.
  std::function<void(const std::function<void()>& work, const std::string& title_key, const std::string& body_key)>
      run_with_saving_dialog;
  // The title dialog: (go on?, edited title); counts unknown as nullopt.
  std::function<std::pair<bool, std::optional<std::string>>(const std::string& preview,
                                                            std::optional<long long> message_count,
                                                            std::optional<long long> image_captured,
                                                            std::optional<long long> image_total)>
      confirm_title_prompt;
  std::function<std::optional<std::string>()> get_last_selected_tags_formatted;
  // (kind, title, message) with kind "showinfo", "showwarning" or "showerror".
  std::function<void(const std::string& kind, const std::string& title, const std::string& message)> show_tk_messagebox;
  // Records a saved conversation in the ledger of `save_root`; says so when it could not.
  std::function<std::optional<RecordFailure>(const fs::path& save_root, const std::string& vendor,
                                             const std::string& conv_id, const std::string& base,
                                             const std::vector<fs::path>& paths)>
      record_saved_conversation;
};

// The edition's identity as the save pipeline sees it.
struct VendorSpec {
  std::string vendor_name;  // also the ledger's vendor name
  std::string default_title;
  std::set<std::string> generic_title_set;  // lower-cased titles meaning "untitled"
  std::string conv_id_regex;                // first capture group: the conversation id of a URL
  std::string crash_buffer_subdir;          // under the app-data root
  std::string crash_buffer_name;            // platform name in journal file names
};

}  // namespace kivo::save
