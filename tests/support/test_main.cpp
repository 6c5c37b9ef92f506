// The main of every test executable: the same environment whether run by CTest or by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("KIVO_TEST_MODE", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    // Qt warns without a private runtime folder.
    const std::string dir = "/tmp/kivo-test-runtime-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  // Each test process logs into a folder of its own; processes running in parallel would
  // otherwise truncate each other's run_latest.log beside the shared test executables.
  static const std::string log_dir = "/tmp/kivo-test-logs-" + std::to_string(::getpid());
  ::setenv("KIVO_LOG_DIR", log_dir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
