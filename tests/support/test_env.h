// Test helpers: temporary folders, scoped environment variables, an isolated data directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) environment variables and restores them at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Registers the edition once per process and points the data directory and the app-data root at
// a temporary folder for the lifetime of the object.
class IsolatedProfile {
 public:
  IsolatedProfile();
  const fs::path& root() const { return dir_.path(); }
  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path settings_file() const { return data_dir() / "settings.json"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// While alive, no file of this process may grow past `bytes`: a write beyond it fails with EFBIG
// (SIGXFSZ ignored), as a write to a full disk fails. Restores the limit at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long soft_ = 0, hard_ = 0;
  void (*old_handler_)(int) = nullptr;
};

void ensure_edition_registered();

// KIVO's default receiver port, where the program listens when started as a user starts it.
inline constexpr int kDefaultReceiverPort = 32111;
// Moves this test process (and every program it starts from now on) into a network namespace of
// its own with the loopback interface up, so that the real program can keep its default port
// without meeting another test or another KIVO. Needs root; returns false when it cannot.
// Safe to call repeatedly: the first call decides.
bool enter_private_network();
// A reason to skip a test that starts the real program, or nullopt when it can run: inside a
// private network, or with the default port free.
std::optional<std::string> real_program_skip_reason();
std::string read_text(const fs::path& path);
std::optional<std::string> read_text_if_exists(const fs::path& path);
void write_text(const fs::path& path, const std::string& content);
// Every regular file below `dir` (hidden ones included) as names relative to it, sorted.
std::vector<std::string> files_below(const fs::path& dir);

}  // namespace kivo::test
