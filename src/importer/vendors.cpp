/*
 * Builds one VendorReader per supported export kind, binding each service's reader functions into
 * the std::function slots and deriving conversation addresses from the service origin.
 * service_origin gives the base URL with a trailing slash, taking ChatGPT's from the registered
 * app URL when one is set. reader_for then adds the per-service path: "c/", "chat/" or "app/".
 * Claude's row leaves the asset index and both attach slots empty, and only Gemini sets
 * has_address.
 */
#include "importer/vendors.h"

#include "core/registration.h"
#include "core/text_util.h"
#include "importer/claude_reader.h"
#include "importer/gemini_reader.h"

namespace kivo::importer {

namespace {

std::string with_slash(std::string origin) {
  origin = trim(origin);
  if (origin.empty() || origin.back() != '/') origin += '/';
  return origin;
}

}  // namespace

std::string service_origin(ExportKind kind) {
  switch (kind) {
    case ExportKind::chatgpt: {
      const std::string registered = APP_URL();
      // An empty registered value falls back to the public ChatGPT origin; either way the result
      // ends in exactly one slash.
      return with_slash(registered.empty() ? "https://chatgpt.com" : registered);
    }
    case ExportKind::claude: return "https://claude.ai/";
    // Built from the Gemini reader's default host, so that constant drives both this origin and
    // the conversation addresses.
    case ExportKind::gemini: return with_slash("https://" + std::string(gemini::kDefaultHost));
    case ExportKind::unknown: break;
  }
  // unknown, and any value outside the listed cases, gives "".
  return "";
}

// Callers see the kinds in this order; unknown is never listed.
std::vector<ExportKind> supported_kinds() { return {ExportKind::chatgpt, ExportKind::claude, ExportKind::gemini}; }

std::optional<VendorReader> reader_for(ExportKind kind) {
  // Members a case does not set stay empty std::function objects.
  VendorReader r;
  r.kind = kind;
  switch (kind) {
    case ExportKind::chatgpt:
      r.label = "ChatGPT";
      r.parser_global = "KIVO_CHATGPT_PARSE";
      r.parser_entry = "parseConversationApiResponse";
      r.url_prefix = service_origin(kind) + "c/";
      r.list_conversations = [](ExportZip& zip) { return chatgpt::list_conversations(zip); };
      r.load_conversation = [](ExportZip& zip, std::string_view id) { return chatgpt::load_conversation(zip, id); };
      // `auto` parameters make this a generic lambda; std::function instantiates it with the two
      // callback types declared in VendorReader.
      r.index_conversations = [](ExportZip& zip, const auto& keep, const auto& member_end) {
        chatgpt::index_conversations(zip, keep, member_end);
      };
      r.build_asset_index = [](ExportZip& zip) { return chatgpt::build_asset_index(zip); };
      r.attach_images = [](std::vector<ChatMessage>& m, ExportZip& zip, const AssetIndex& a) {
        return chatgpt::attach_images_from_zip(m, zip, a);
      };
      r.attach_files = [](std::vector<ChatMessage>& m, std::string_view conv, ExportZip& zip, const AssetIndex& a,
                          const fs::path& root) { return chatgpt::attach_generated_files(m, conv, zip, a, root); };
      r.write_unplaced = [](ExportZip& zip, const fs::path& root) { return write_unplaced_chatgpt(zip, root); };
      return r;
    case ExportKind::claude:
      r.label = "Claude";
      r.parser_global = "KIVO_CLAUDE_PARSE";
      r.parser_entry = "parseClaudeConversationApiResponse";
      r.url_prefix = service_origin(kind) + "chat/";
      r.list_conversations = [](ExportZip& zip) { return claude::list_conversations(zip); };
      r.load_conversation = [](ExportZip& zip, std::string_view id) -> std::optional<std::string> {
        auto conv = claude::load_conversation(zip, id);
        if (!conv) return std::nullopt;
        // Claude's reader yields parsed JSON, so it is serialized here: compact, non-ASCII kept as
        // UTF-8, and invalid UTF-8 replaced with U+FFFD instead of throwing.
        return conv->dump(-1, ' ', false, Json::error_handler_t::replace);
      };
      r.index_conversations = [](ExportZip& zip, const auto& keep, const auto& member_end) {
        claude::index_conversations(zip, keep, member_end);
      };
      // Claude sets no asset index and no attach functions, so the unplaced writer is its only
      // archive extra.
      r.write_unplaced = [](ExportZip& zip, const fs::path& root) {
        return write_unplaced_claude(zip, root);
      };
      return r;
    case ExportKind::gemini:
      r.label = "Gemini";
      r.parser_global = "KIVO_GEMINI_PARSE";
      r.parser_entry = "parseGeminiActivityConversation";
      r.url_prefix = service_origin(kind) + "app/";
      // Conversations grouped by time (and the unplaced records) have no address there.
      r.has_address = [](std::string_view id) { return gemini::has_service_address(id); };
      r.list_conversations = [](ExportZip& zip) { return gemini::list_conversations(zip); };
      r.load_conversation = [](ExportZip& zip, std::string_view id) -> std::optional<std::string> {
        auto conv = gemini::load_conversation(zip, id);
        if (!conv) return std::nullopt;
        // Same serialization as Claude's, so the page's parser gets text in one form from both
        // services.
        return conv->dump(-1, ' ', false, Json::error_handler_t::replace);
      };
      r.index_conversations = [](ExportZip& zip, const auto& keep, const auto& member_end) {
        gemini::index_conversations(zip, keep, member_end);
      };
      r.build_asset_index = [](ExportZip& zip) { return gemini::build_asset_index(zip); };
      r.attach_images = [](std::vector<ChatMessage>& m, ExportZip& zip, const AssetIndex& a) {
        return gemini::attach_images_from_activity(m, zip, a);
      };
      r.attach_files = [](std::vector<ChatMessage>& m, std::string_view conv, ExportZip& zip, const AssetIndex& a,
                          const fs::path& root) {
        // The Gemini writer needs the parsed conversation while the slot receives its JSON text.
        // Parsing runs without exceptions, so text that is not JSON gives an empty FilesResult.
        const Json parsed = Json::parse(conv, nullptr, false);
        if (parsed.is_discarded()) return chatgpt::FilesResult{};
        return gemini::write_attached_files(m, parsed, zip, a, root);
      };
      r.write_unplaced = [](ExportZip& zip, const fs::path& root) { return write_unplaced_gemini(zip, root); };
      return r;
    case ExportKind::unknown: break;
  }
  // Reached only by unknown, which has no reader.
  return std::nullopt;
}

}  // namespace kivo::importer
