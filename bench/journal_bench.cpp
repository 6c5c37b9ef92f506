// Crash-buffer write speed: realtime-style batches of 200 messages (some with images) written
// through the journal, which syncs every record, next to plain appends of the same lines with no
// sync (the floor), measured in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "journal/buffer_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // The first argument sets the batch count, 5 when absent; with 200 records per batch the default
  // run writes 1000 records.
  const int batches = argc > 1 ? std::atoi(argv[1]) : 5;
  const int per_batch = 200;
  // The process id in the folder name keeps parallel runs apart; the whole folder, journal and
  // floor file included, is removed before the report.
  const fs::path dir = fs::temp_directory_path() / ("kivo-journal-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // 40 KiB of payload base64-encodes to 54616 characters (40960 / 3 rounded up is 13654 groups of
  // 4), so image records are far larger than the roughly 600-byte text records.
  const std::string image = "data:image/png;base64," + kivo::base64_encode(std::string(40 * 1024, '\x42'));
  kivo::Json with_image = kivo::Json::array({{{"alt", "chart"}, {"data_uri", image}}});
  const std::string text(600, 'm');

  kivo::journal::BufferManager manager("chatgpt", dir / "buffer", true);
  auto handle = manager.open("bench", "Bench", "https://chatgpt.com/c/bench");
  const auto start = Clock::now();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < per_batch; ++i) {
      // Ten messages in each batch carry the image (i = 0, 20, ..., 180). Odd i are assistant and
      // even i are user. The poll label changes with each batch, and the index and the batch size
      // 200 are passed with every message.
      manager.write_message(handle.get(), "m" + std::to_string(i), i % 2 ? "assistant" : "user",
                            text + std::to_string(i), kivo::Json::array(), i % 20 == 0 ? with_image : kivo::Json::array(),
                            "poll" + std::to_string(b), i, per_batch);
    }
  }
  // The clock stops before the file size is read, so the size lookup is not timed.
  const double journal_s = std::chrono::duration<double>(Clock::now() - start).count();
  // The journal's final size is the byte total that the floor reproduces below.
  const auto journal_size = fs::file_size(handle->path);

  // The same batches written as whole snapshots, synced once per batch.
  auto batch_handle = manager.open("bench2", "Bench", "https://chatgpt.com/c/bench2");
  // The snapshot is built once, before timing, with the same ids, roles, texts and images as the
  // journaled messages.
  std::vector<kivo::ChatMessage> snapshot;
  for (int i = 0; i < per_batch; ++i) {
    kivo::ChatMessage m;
    m.msg_id = "m" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.text = text + std::to_string(i);
    if (i % 20 == 0) m.image_blocks.push_back({"chart", "", image, "", "", "", false, false});
    snapshot.push_back(m);
  }
  const auto batch_start = Clock::now();
  // Compared with journal_s, this shows what handing the whole batch over at once saves over one
  // write per message.
  for (int b = 0; b < batches; ++b) manager.write_batch(batch_handle.get(), snapshot, "poll" + std::to_string(b));
  const double batch_s = std::chrono::duration<double>(Clock::now() - batch_start).count();
  // The product is widened before multiplying, e.g. 5 batches * 200 = 1000 records.
  const long long records = static_cast<long long>(batches) * per_batch;

  // The floor: the same number of bytes appended line by line without any sync.
  const std::string line(static_cast<std::size_t>(journal_size / static_cast<std::uintmax_t>(records)), 'x');
  const int fd = ::open((dir / "plain.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const auto plain_start = Clock::now();
  // Each floor line is journal_size / records bytes, rounded down, plus a newline. For example,
  // 1,500,000 journal bytes over 1000 records give 1500 'x' and '\n'. That costs two write calls
  // per record and no sync.
  for (long long r = 0; r < records; ++r) {
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    [[maybe_unused]] auto nl = ::write(fd, "\n", 1);
  }
  const double plain_s = std::chrono::duration<double>(Clock::now() - plain_start).count();
  ::close(fd);
  fs::remove_all(dir);

  std::printf("journal: %lld records (%d batches of %d, an image in every 20th) in %.3f s = %.0f records/s\n",
              records, batches, per_batch, journal_s, records / journal_s);
  std::printf("floor (append, no sync): %.3f s = %.0f records/s\n", plain_s, records / plain_s);
  // One batch's time is the journal total spread over the batches, e.g. 2.5 s over 5 batches
  // prints 500.0 ms.
  std::printf("ratio journal/floor time: %.1fx; one 200-message batch takes %.1f ms\n", journal_s / plain_s,
              journal_s / batches * 1000.0);
  std::printf("whole batches, one sync each: %.3f s = %.0f records/s (%.1fx the floor; %.1f ms a batch)\n", batch_s,
              records / batch_s, batch_s / plain_s, batch_s / batches * 1000.0);
  return 0;
}
