// The pieces Claude's export came apart into from 2026: the manifest that only names the archives
// to download, archives without conversations (users, projects, memories), and project files,
// whose documents the import keeps as files since no conversation links to its project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "importer/export_zip.h"

namespace kivo::importer::claude {

// Whether `head` (the opening bytes of the JSON file `name`) is the manifest of a split export:
// JSON naming ZIP archives by web address, in a file called "manifest…" or naming a conversations
// archive.
bool looks_like_manifest(std::string_view name, std::string_view head);

// What a dropped file offers the import, before the service is compared.
enum class Contents {
  listable,          // an archive the readers handle (perhaps of another service)
  manifest,          // an export's manifest, alone or in a ZIP: its archives need the user's login
  no_conversations,  // a Claude archive without conversations.json (users, projects, memories)
  not_an_archive,    // neither a ZIP nor a manifest
};
// For a path that failed to open as a ZIP.
Contents file_contents(const fs::path& path);
Contents archive_contents(ExportZip& zip);

struct ProjectDoc {
  std::string project;    // the project's name
  std::string file_name;  // the document's own name, as the export gives it
  std::string content;
};
// The non-empty documents of every project, from "projects.json" (≤2025, an array) and from
// "projects/<uuid>.json" (2026, one project each), in archive order. Unreadable members are
// skipped and logged.
std::vector<ProjectDoc> project_docs(ExportZip& zip);

// The file name a document is written under in the attachments folder: "<project> - <name>",
// cleaned; `taken` holds the names given so far and a repeated name gets " (2)", " (3)", ….
std::string project_doc_file_name(const ProjectDoc& doc, std::vector<std::string>& taken);

}  // namespace kivo::importer::claude
