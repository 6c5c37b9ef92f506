// File helpers: whole-file reads, crash-safe replacement writes, private folders.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo {

namespace fs = std::filesystem;

// A failed file operation with the system's error number (errno) kept for the caller.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, int err) : std::runtime_error(what), error(err) {}
  int error;
};

// A short reason for an errno a user can act on: "disk_full", "permission", "name_too_long",
// "not_a_folder", else "io_error".
std::string file_error_reason(int err);

// Flushes a folder's entries (a rename or a new file in it) to disk; errors are ignored.
void sync_dir(const fs::path& dir);

// Renames without ever replacing an existing file; falls back to link+unlink on file systems
// without RENAME_NOREPLACE. Returns 0 or an errno (EEXIST when the name is taken).
int rename_no_replace(const fs::path& from, const fs::path& to);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Writes `content` to `tmp_path`, flushes it to disk, then renames it over `target` (falling back
// to a copy when the rename is refused) and syncs the folder, so readers see the old or the new
// file and never a torn one. Creates the parent folder. Throws std::runtime_error with the path
// and the system's reason on failure (a FileError); the previous target stays intact and the
// temporary file is removed.
void write_file_atomic(const fs::path& target, std::string_view content, const fs::path& tmp_path,
                       unsigned mode = 0600);
// Same, with the temporary file named "<target>.tmp".
void write_file_atomic(const fs::path& target, std::string_view content, unsigned mode = 0600);

// Creates the folder and its parents; when `mode` is given, the folder itself gets that mode.
// Returns false (never throws) when it cannot be created.
bool ensure_dir(const fs::path& dir, std::optional<unsigned> mode = std::nullopt);

// True when a file can be created in the folder (it is tested by creating and removing one).
bool dir_is_writable(const fs::path& dir);

}  // namespace kivo
