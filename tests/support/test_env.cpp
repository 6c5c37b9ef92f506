/*
 * Implements test fixtures that keep each test's files and environment apart and undo their
 * changes at the end. TempDir makes a uniquely named folder, and ScopedEnv remembers the value
 * each variable had before it was first touched and puts it back on destruction. IsolatedProfile
 * combines the two, pointing the program's data, app-data and state locations into its own folder
 * after registering the edition once per process. FileSizeLimit lowers the soft file-size limit
 * with SIGXFSZ ignored and restores both afterwards. The network helpers decide whether a test
 * that starts the real program can run.
 */
#include "support/test_env.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_look.h"

namespace kivo::test {

TempDir::TempDir() {
  std::random_device rd;
  // Up to 100 names built from the pid and a random number are tried; create_directory returns
  // false for a name that already exists, so a taken folder is skipped rather than shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("kivo-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back to the top folder first so that its contents can still be
  // removed; errors are swallowed so the destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // Each variable gets back the value it had before its first set, and those that did not exist
  // are unset.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first set of a name records the old value; for example, with HOME=/a, set(HOME,/b)
  // then set(HOME,/c) still restores /a.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void ensure_edition_registered() {
  static std::once_flag once;
  // call_once makes registration and the look choice happen once per process, however many
  // fixtures call this.
  std::call_once(once, [] {
    editions::register_edition(editions::chatgpt());
    render::use_edition_look(editions::look_of(editions::chatgpt()));
  });
}

IsolatedProfile::IsolatedProfile() {
  ensure_edition_registered();
  // Members are destroyed in reverse order, so env_ restores these variables before dir_ removes
  // the folder they point into.
  env_.set("ChatGPT_KIVO_DATA_DIR", (dir_.path() / "data").string());
  env_.set("LOCALAPPDATA", (dir_.path() / "appdata").string());
  env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
  env_.set("LANGUAGE", std::nullopt);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes exactly as stored, with no newline translation.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> read_text_if_exists(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, while an existing empty file gives an empty
  // string.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error while iterating ends the walk quietly, so a missing dir gives an empty list; sorting
  // makes the result independent of directory order.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

void write_text(const fs::path& path, const std::string& content) {
  // Parent folders are created first, and a failure there throws filesystem_error, while a failed
  // open or write throws runtime_error.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kivo::test

namespace kivo::test {

// The old soft and hard limits and the old SIGXFSZ handler are saved before anything changes so
// the destructor can restore all three; only the soft limit is lowered, which needs no privilege.
FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  soft_ = old.rlim_cur;
  hard_ = old.rlim_max;
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit now = old;
  now.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &now);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit old{};
  old.rlim_cur = soft_;
  old.rlim_max = hard_;
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler_);
}

}  // namespace kivo::test

namespace kivo::test {

bool enter_private_network() {
  // The lambda runs only on the first call and its result is kept, so later calls neither unshare
  // again nor re-run the command; root is checked first because unshare with CLONE_NEWNET needs
  // privilege.
  static const bool entered = [] {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // The new namespace's loopback starts down; children of this thread share the namespace.
    return std::system("ip link set lo up >/dev/null 2>&1") == 0;
  }();
  return entered;
}

std::optional<std::string> real_program_skip_reason() {
  if (enter_private_network()) return std::nullopt;
  // Outside a private namespace, the port is probed by binding a loopback socket and closing it at
  // once: a successful bind means nothing holds the port now.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kDefaultReceiverPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (free) return std::nullopt;
  return "port " + std::to_string(kDefaultReceiverPort) +
         " is taken (another KIVO?) and a private network namespace needs root";
}

}  // namespace kivo::test
