// A save context like the program's (the edition's renderers, the save folder fixed to a test
// folder) for tests of the import save and its routes.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/edition_renderers.h"
#include "save/save_context.h"
#include "save/title_names.h"

namespace kivo::test {

// Bundles a save context whose render hooks forward to the edition renderers and whose save folder
// is the given root, a vendor spec with a default title and generic titles, and a counter of PDF
// warning requests. make_import_test_context fills all three: each renderer lambda passes its six
// arguments through unchanged, and the PDF warning hook counts instead of opening a window.
// chat_message builds a message from a role and text only.
struct ImportTestContext {
  save::SaveContext save_ctx;
  save::VendorSpec vendor;
  // Set when anything tried to show the PDF warning window.
  std::shared_ptr<std::atomic<int>> pdf_warnings = std::make_shared<std::atomic<int>>(0);
};

inline ImportTestContext make_import_test_context(const std::filesystem::path& save_root) {
  ImportTestContext t;
  using Messages = std::vector<ChatMessage>;
  using Tags = std::optional<std::string>;
  t.save_ctx.render_html = [](const std::string& title, const std::string& url, const std::string& ts,
                              const Messages& m, const Tags& tags, bool temporary) {
    return render::edition::render_html(title, url, ts, m, tags, temporary);
  };
  t.save_ctx.render_markdown = [](const std::string& title, const std::string& url, const std::string& ts,
                                  const Messages& m, const Tags& tags, bool temporary) {
    return render::edition::render_markdown(title, url, ts, m, tags, temporary);
  };
  t.save_ctx.render_text = [](const std::string& title, const std::string& url, const std::string& ts,
                              const Messages& m, const Tags& tags, bool temporary) {
    return render::edition::render_text(title, url, ts, m, tags, temporary);
  };
  t.save_ctx.detect_project_from_title = [](const std::string& title) { return save::detect_project_from_title(title); };
  t.save_ctx.current_save_dir = [save_root] { return save_root; };
  // Copies the shared_ptr rather than capturing t, because t is returned by value. The hook and
  // every copy of the struct then share one counter.
  auto warnings = t.pdf_warnings;
  t.save_ctx.show_pdf_dependency_warning = [warnings] { ++*warnings; };
  t.vendor.vendor_name = "chatgpt";
  t.vendor.default_title = "ChatGPT_Conversation";
  t.vendor.generic_title_set = {"chatgpt_conversation", "new chat", "chatgpt"};
  return t;
}

inline ChatMessage chat_message(const std::string& role, const std::string& text) {
  ChatMessage m;
  m.role = role;
  m.text = text;
  return m;
}

}  // namespace kivo::test
