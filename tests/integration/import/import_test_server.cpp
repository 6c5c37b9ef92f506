// The import routes on a real receiver, for the browser tests of the import page.
//
//   kivo_import_test_server
//     Starts the receiver (KIVO_LOCAL_RECEIVER_PORT, 0 for any free port) with the import routes,
//     saving into KIVO_TEST_SAVE_ROOT, prints {"port", "token"} as one line, then runs its main
//     loop until stdin closes. Commands on stdin, one per line, each answered "ok". Lines for the
//     test start with "@@ " (the program's own console output is mixed in):
//       pick <path>     the file picker's next answer ("pick" alone: cancelled)
//       lang <ja|en>    changes LANGUAGE as the settings dialog would
//       formats a,b     changes OUTPUT_FORMAT
//     The settings hook prints "event settings" when the page asks for the settings dialog.
//
//   kivo_import_test_server --generate-export <count> <out.zip>
//     Writes a ChatGPT export with <count> conversations of a few messages each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_look.h"
#include "bridge/local_receiver.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "importer/import_routes.h"
#include "import_test_context.h"
#include "zip_builder.h"

namespace {

using namespace kivo;

std::mutex g_out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << "@@ " << line << std::endl;
}

std::string uuid_like(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n * 2654435761u, n);
  return buf;
}

// One conversation: a hidden root, then user and assistant turns on one branch.
Json conversation(unsigned n) {
  const std::string id = uuid_like(n);
  Json mapping = Json::object();
  mapping["root"] = Json{{"id", "root"}, {"parent", nullptr}, {"message", nullptr}, {"children", Json::array()}};
  std::string parent = "root";
  const double t0 = 1700000000.0 + n * 600.0;
  const int turns = 2 + static_cast<int>(n % 3);
  for (int t = 0; t < turns; ++t) {
    for (const char* role : {"user", "assistant"}) {
      const std::string node = id.substr(0, 8) + "-" + std::to_string(t) + role;
      std::string text = std::string(role) == "user"
                             ? "Question " + std::to_string(t + 1) + " of conversation " + std::to_string(n) + "?"
                             : "Answer " + std::to_string(t + 1) + ":\n\n- a point\n- another point\n\n```python\nprint(" +
                                   std::to_string(n) + ")\n```\n";
      mapping[node] = Json{{"id", node},
                           {"parent", parent},
                           {"children", Json::array()},
                           {"message", Json{{"id", node},
                                            {"author", {{"role", role}}},
                                            {"create_time", t0 + t * 60},
                                            {"content", {{"content_type", "text"}, {"parts", Json::array({text})}}},
                                            {"metadata", Json::object()},
                                            {"recipient", "all"}}}};
      mapping[parent]["children"].push_back(node);
      parent = node;
    }
  }
  return Json{{"conversation_id", id},
              {"id", id},
              {"title", "Generated conversation " + std::to_string(n)},
              {"create_time", t0},
              {"update_time", t0 + 3600},
              {"mapping", mapping},
              {"current_node", parent}};
}

int generate(unsigned count, const std::string& out) {
  Json all = Json::array();
  for (unsigned i = 0; i < count; ++i) all.push_back(conversation(i));
  kivo::test::write_zip(out, kivo::test::members_of({{"conversations.json", all.dump()}, {"user.json", "{}"}}));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--generate-export") return generate(std::stoul(argv[2]), argv[3]);

  editions::register_edition(editions::chatgpt());
  render::use_edition_look(editions::look_of(editions::chatgpt()));
  const auto save_root = env_get("KIVO_TEST_SAVE_ROOT");
  if (!save_root) {
    std::cerr << "KIVO_TEST_SAVE_ROOT is required\n";
    return 2;
  }
  auto receiver = bridge::start_local_receiver();
  test::ImportTestContext t = test::make_import_test_context(*save_root);

  std::mutex pick_mutex;
  std::string next_pick;
  importer::ImportContext ctx;
  ctx.save_ctx = t.save_ctx;
  ctx.vendor_spec = t.vendor;
  ctx.parser_file = std::filesystem::path(KIVO_CHATGPT_EXTENSION_DIR) / "conversation_parse.js";
  ctx.started_for_import = false;
  ctx.pick_zip = [&] {
    std::lock_guard lock(pick_mutex);
    return next_pick;
  };
  ctx.open_settings = [] { say("event settings"); };
  if (!importer::install_import_routes(*receiver, ctx)) return 1;
  say(Json{{"port", receiver->port()}, {"token", receiver->token()}}.dump());

  std::atomic<bool> done{false};
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string cmd = line.substr(0, line.find(' '));
      const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      try {
        if (cmd == "pick") {
          std::lock_guard lock(pick_mutex);
          next_pick = arg;
        } else if (cmd == "lang") {
          update_settings(Json{{"LANGUAGE", arg}});
        } else if (cmd == "formats") {
          Json list = Json::array();
          for (const auto& f : split(arg, ',')) list.push_back(trim(f));
          update_settings(Json{{"OUTPUT_FORMAT", list}});
        }
        say("ok");
      } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
      }
    }
    done = true;
  });
  while (!done) {
    importer::run_pending_main_thread_calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  commands.join();
  receiver->stop();
  return 0;
}
