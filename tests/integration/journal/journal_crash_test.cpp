// Kills a journal writer at random moments and checks that every restore returns exactly one
// whole batch: the last batch whose every line reached the disk.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/text_util.h"
#include "journal/buffer_manager.h"
#include "support/test_env.h"

namespace kivo::journal {
namespace {

// The last batch whose lines are all complete in the file, found by reading the lines directly.
long long last_complete_batch(const fs::path& journal) {
  long long best = -1;
  std::map<long long, std::set<long long>> seen;
  for (const auto& line : split(test::read_text(journal), '\n')) {
    const Json r = Json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.contains("batch_id")) continue;
    const long long b = std::stoll(r["batch_id"].get<std::string>().substr(4));
    seen[b].insert(r["batch_index"].get<long long>());
    if (static_cast<long long>(seen[b].size()) == b + 1) best = std::max(best, b);
  }
  return best;
}

TEST(JournalCrash, EveryRestoreIsOneWholeBatch) {
  std::mt19937 rng(12345);
  int with_batch = 0;
  for (int round = 0; round < 60; ++round) {
    test::TempDir dir;
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], 1);
      // Half the rounds sync record by record, half once per batch.
      execl(KIVO_JOURNAL_WRITER, KIVO_JOURNAL_WRITER, (dir / "buffer").c_str(), round % 2 ? "batch" : "record",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out_pipe[1]);
    char buf[4096];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf - 1);
    close(out_pipe[0]);
    ASSERT_GT(n, 0);
    const fs::path journal = trim(std::string(buf, static_cast<std::size_t>(n)));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(rng)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    BufferManager manager("chatgpt", dir / "buffer", true);
    const auto records = manager.restore(journal);
    ASSERT_FALSE(records.empty()) << "the metadata record is always there";
    const long long expected = last_complete_batch(journal);
    std::vector<Json> messages(records.begin() + 1, records.end());
    if (expected < 0) {
      // Only a partial first batch (or nothing) reached the disk: whatever comes back is whole lines.
      for (const auto& m : messages) EXPECT_EQ(m["batch_id"], "poll0");
      continue;
    }
    ++with_batch;
    ASSERT_EQ(static_cast<long long>(messages.size()), expected + 1) << "round " << round;
    for (long long i = 0; i <= expected; ++i) {
      const Json& m = messages[static_cast<std::size_t>(i)];
      EXPECT_EQ(m["batch_index"], i);
      const std::string content = m["content"];
      EXPECT_TRUE(content.starts_with("b" + std::to_string(expected) + "-i" + std::to_string(i) + " "));
      EXPECT_EQ(m["content_hash"], "sha256:" + sha256_hex(content)) << "never a partial record";
    }
  }
  EXPECT_GT(with_batch, 30) << "most kills should land after the first batch";
}

}  // namespace
}  // namespace kivo::journal
