/*
 * Sorts a dropped file or opened archive into what the import can do with it, and gathers the
 * documents of project files. file_contents sniffs the opening bytes of a path that did not open
 * as a ZIP. archive_contents tries, in turn, conversation members, a manifest member, the
 * archive's kind and, only for an unknown kind, a probe of every member with is_project_member.
 * project_docs streams each project member through read_project, which keeps a project's non-empty
 * documents and stamps them with its name. project_doc_file_name then gives each document a unique
 * name, with the caller's `taken` list as the state shared across calls.
 */
#include "importer/claude_archive.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/logging.h"
#include "core/text_util.h"
#include "importer/json_walk.h"

namespace kivo::importer::claude {

namespace {

using namespace json_walk;

// Passed to utf8_truncate before any " (n)" suffix is added, so a numbered name can run past this
// limit.
constexpr std::size_t kMaxNameChars = 120;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string basename_of(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// "470ad03f-0c43-43e6-a2e0-89ac4385bfcf.json"
bool is_uuid_json(std::string_view base) {
  // 41 is 36 UUID characters plus ".json"; positions 8, 13, 18 and 23 must be dashes and every
  // other of the first 36 a hex digit in either case. The unsigned char cast keeps isxdigit
  // defined for bytes above 127.
  if (base.size() != 41 || !ends_with(base, ".json")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = base[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "projects.json", "projects/<uuid>.json", or (the 2026 projects archive) a "<uuid>.json" that
// opens like a project.
bool is_project_member(ExportZip& zip, const ExportEntry& e) {
  const std::string base = e.basename();
  if (base == "projects.json") return true;
  if (!ends_with(base, ".json")) return false;
  // The path tests come before the UUID test, so any ".json" inside a "projects/" folder counts
  // whatever its basename.
  if (starts_with(e.name, "projects/") || e.name.find("/projects/") != std::string::npos)
    return true;
  if (!is_uuid_json(base)) return false;
  try {
    // Only the first kSniffBytes are read, and a "<uuid>.json" counts as a project when the key
    // "prompt_template" appears in them; a member that cannot be read is not a project.
    return zip.read_head(e, kSniffBytes).find("\"prompt_template\"") != std::string::npos;
  } catch (const ExportZipError&) {
    return false;
  }
}

// Reads one project object's name and documents.
bool read_project(od::object& project, std::vector<ProjectDoc>& out) {
  std::string name;
  std::vector<ProjectDoc> docs;
  // A false return from any nested walk travels up through the returns, so a fault inside one
  // document fails the whole project.
  const bool ok = for_each_field(project, [&](od::raw_json_string key, od::value& v) {
    if (key == "name") {
      if (auto s = string_of(v)) name = std::string(*s);
    } else if (key == "docs" && is_type(v, od::json_type::array)) {
      return for_each_object_element(v, [&](od::object& doc) {
        ProjectDoc d;
        std::string uuid;
        const bool fields = for_each_field(doc, [&](od::raw_json_string k, od::value& val) {
          if (k == "filename") {
            if (auto s = string_of(val)) d.file_name = std::string(*s);
          } else if (k == "uuid") {
            if (auto s = string_of(val)) uuid = std::string(*s);
          } else if (k == "content") {
            if (auto s = string_of(val)) d.content = std::string(*s);
          }
          return true;
        });
        if (!fields) return false;
        // A document without a usable name takes its uuid plus ".txt" (uuid "x" gives "x.txt"), or
        // "document.txt" when there is no uuid either.
        if (trim(d.file_name).empty()) d.file_name = uuid.empty() ? "document.txt" : uuid + ".txt";
        // Documents whose content is empty or whitespace are dropped, so an entry with only a name
        // produces nothing.
        if (!trim(d.content).empty()) docs.push_back(std::move(d));
        return true;
      });
    }
    return true;
  });
  // Documents are gathered in a local vector, so a project that fails part-way adds none of them
  // to `out`.
  if (!ok) return false;
  // The name may come after the documents: it is set once the whole object has been read.
  for (auto& d : docs) {
    d.project = trim(name);
    out.push_back(std::move(d));
  }
  return true;
}

}  // namespace

bool looks_like_manifest(std::string_view name, std::string_view head) {
  const std::string base = to_lower_ascii(basename_of(name));
  // Both name and head are lowercased, so "Manifest.JSON" and "HTTPS" match the lowercase tests
  // below.
  const std::string text = to_lower_ascii(head.substr(0, kSniffBytes));
  // find_first_not_of treats the BOM's three bytes as a set, so each of them is skipped on its own
  // wherever it appears among the leading whitespace.
  const auto first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return false;
  if (text.find("http") == std::string::npos || text.find(".zip") == std::string::npos)
    return false;
  return (starts_with(base, "manifest") && ends_with(base, ".json")) ||
         text.find("conversations") != std::string::npos;
}

Contents file_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(kSniffBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // gcount is the number of bytes actually read, so a short file keeps only its own bytes; an
  // unopenable or empty file leaves an empty head, which looks_like_manifest rejects.
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return looks_like_manifest(path.filename().string(), head) ? Contents::manifest
                                                             : Contents::not_an_archive;
}

Contents archive_contents(ExportZip& zip) {
  // Any conversation member settles it at once, before manifest members are looked at.
  if (!zip.find("conversations.json").empty() ||
      !zip.find(std::nullopt, "conversations-", ".json").empty()) {
    return Contents::listable;
  }
  for (const ExportEntry* e : zip.find(std::nullopt, std::nullopt, ".json")) {
    // Only members whose basename starts with "manifest" are sniffed here; the rule that accepts a
    // mention of "conversations" applies to those members only.
    if (!starts_with(to_lower_ascii(e->basename()), "manifest")) continue;
    try {
      if (looks_like_manifest(e->name, zip.read_head(*e, kSniffBytes))) return Contents::manifest;
    } catch (const ExportZipError&) {
      // An unreadable member names nothing.
    }
  }
  const ExportKind kind = zip.kind();
  if (kind == ExportKind::claude) return Contents::no_conversations;
  // A known kind other than Claude has its own reader, so it is listable even without
  // conversations.json.
  if (kind != ExportKind::unknown) return Contents::listable;
  // The 2026 projects archive: one "<uuid>.json" per project and nothing else to know it by.
  const auto& entries = zip.entries();
  // any_of stops at the first project member, but each probe may read a member's head, so an
  // unknown archive without projects is read member by member.
  const bool projects = std::any_of(entries.begin(), entries.end(), [&](const ExportEntry& e) {
    return is_project_member(zip, e);
  });
  return projects ? Contents::no_conversations : Contents::listable;
}

std::vector<ProjectDoc> project_docs(ExportZip& zip) {
  std::vector<ProjectDoc> out;
  // One parser serves every member; each member gets its own document from it.
  od::parser parser;
  for (const ExportEntry& entry : zip.entries()) {
    if (!is_project_member(zip, entry)) continue;
    try {
      simdjson::padded_string buf = read_padded(zip, entry);
      od::document doc;
      std::vector<ProjectDoc> found;
      // iterate returns an error code, so `!` means the parse started.
      const bool ok = !parser.iterate(buf).get(doc) &&
                      for_each_top_object(
                          doc, [&](od::object& project) { return read_project(project, found); });
      if (!ok) {
        log_swallowed_exception_once("importer.claude.projects." + entry.name,
                                     "Project member could not be parsed",
                                     {{"member", entry.name}});
      }
      // What was read before a fault is kept: each document is whole.
      std::move(found.begin(), found.end(), std::back_inserter(out));
    } catch (const ExportZipError& e) {
      log_swallowed_exception_once("importer.claude.projects." + entry.name,
                                   "Project member skipped",
                                   {{"member", entry.name}, {"reason", e.what()}});
    }
  }
  return out;
}

std::string project_doc_file_name(const ProjectDoc& doc, std::vector<std::string>& taken) {
  const std::string joined =
      doc.project.empty() ? doc.file_name : doc.project + " - " + doc.file_name;
  // Example: project "Notes" and file "a.txt" give "Notes - a.txt" after cleaning.
  std::string name = utf8_truncate(clean_file_name(joined), kMaxNameChars);
  if (name.empty()) name = "document.txt";
  const auto dot = name.rfind('.');
  // A name whose only dot is at the front, such as ".env", keeps its whole self as the stem and
  // gets no extension.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? "" : name.substr(stem.size());
  std::string candidate = name;
  // Taken names are compared exactly; "Notes - a.txt" already taken gives "Notes - a (2).txt",
  // then "(3)" and so on.
  for (int n = 2; std::find(taken.begin(), taken.end(), candidate) != taken.end(); ++n) {
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
  // The returned name is recorded, so later calls with the same list never repeat it.
  taken.push_back(candidate);
  return candidate;
}

}  // namespace kivo::importer::claude
