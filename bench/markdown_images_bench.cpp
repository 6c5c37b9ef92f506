// Saving Markdown documents whose images become files beside them, against the floor of writing
// the same document and the same image bytes as plain new files (each synced, never replacing)
// in the same run, and against the document alone with image labels.
//
// Usage: markdown_images_bench [--documents N] [--images K] [--kib S]
// Runs in a temporary folder, removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/message.h"
#include "render/edition_renderers.h"
#include "save/image_files.h"
#include "save/output_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A conversation of K answers, each with one image of S KiB (PNG magic, random rest).
std::vector<kivo::ChatMessage> conversation(std::mt19937& rng, int images, int kib) {
  std::vector<kivo::ChatMessage> out;
  for (int i = 0; i < images; ++i) {
    kivo::ChatMessage ask;
    ask.role = "user";
    ask.text = "Draw picture " + std::to_string(i) + ", please.";
    out.push_back(ask);
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(static_cast<std::size_t>(kib) * 1024);
    for (std::size_t k = 8; k < bytes.size(); ++k) bytes[k] = static_cast<char>(rng());
    kivo::ChatMessage answer;
    answer.role = "assistant";
    answer.text = "Here it is: [[KIVO_IMAGE_0]]";
    kivo::ImageBlock b;
    b.title = "picture " + std::to_string(i);
    b.data_uri = "data:image/png;base64," + kivo::base64_encode(bytes);
    answer.image_blocks = {b};
    out.push_back(answer);
  }
  return out;
}

std::string render(const std::vector<kivo::ChatMessage>& m) {
  return kivo::render::edition::render_markdown("Pictures", "https://chatgpt.com/c/x", "2025-01-01 00:00:00", m);
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int documents = 50, images = 4, kib = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--documents") documents = value;
    if (flag == "--images") images = value;
    if (flag == "--kib") kib = value;
  }
  const fs::path root = fs::temp_directory_path() / ("kivo-md-images-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "files");
  fs::create_directories(root / "floor");
  fs::create_directories(root / "labels");
  std::mt19937 rng(7);
  const auto messages = conversation(rng, images, kib);
  using kivo::save::write_document_file;
  auto text_of = [](const std::string& text) { return [&text](const fs::path& tmp) { write_document_file(tmp, text); }; };

  // Three rounds, interleaved, so that a busy machine weighs on every variant alike.
  double with_files = 0, floor = 0, labels = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (int d = 0; d < documents; ++d)
      kivo::save::write_markdown_with_image_files(root / "files", "Pictures", messages, render);
    with_files += seconds(start);

    start = Clock::now();
    for (int d = 0; d < documents; ++d) {
      const std::string text = render(messages);
      const fs::path folder = root / "floor" / ("doc" + std::to_string(round) + "_" + std::to_string(d));
      fs::create_directory(folder);
      for (const auto& m : messages)
        for (const auto& b : m.image_blocks) {
          const std::string bytes = *kivo::base64_decode(b.data_uri.substr(b.data_uri.find(',') + 1));
          kivo::save::write_new_document(folder, b.title, "png", text_of(bytes));
        }
      kivo::save::write_new_document(root / "floor", "Pictures", "md", text_of(text));
    }
    floor += seconds(start);

    start = Clock::now();
    for (int d = 0; d < documents; ++d) {
      const std::string text = render(messages);
      kivo::save::write_new_document(root / "labels", "Pictures", "md", text_of(text));
    }
    labels += seconds(start);
  }
  std::printf("documents %d x 3 rounds, %d images of %d KiB each\n", documents, images, kib);
  std::printf("images as files: %.3f s   floor (same bytes as plain new files): %.3f s   labels only: %.3f s\n",
              with_files, floor, labels);
  std::printf("ratio images-as-files / floor: %.2f\n", with_files / floor);
  std::printf("ratio images-as-files / labels only: %.2f\n", with_files / labels);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
