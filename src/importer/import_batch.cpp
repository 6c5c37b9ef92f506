#include "importer/import_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/message.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "importer/ledger.h"
#include "save/output_writer.h"

namespace kivo::importer {

namespace {

using Clock = std::chrono::steady_clock;

// Threads that live as long as the program, so what a renderer keeps per thread (the syntax
// highlighter's loaded definitions above all) is built once, not for every batch or request.
class Workers {
 public:
  static Workers& shared() {
    static Workers* pool = new Workers();  // never destroyed: its threads wait until the program ends
    return *pool;
  }

  // Runs `fn` on `n` of the threads at once and returns when every one has returned.
  void run(std::size_t n, const std::function<void()>& fn) {
    std::unique_lock lock(mutex_);
    while (threads_.size() < n) threads_.emplace_back([this] { loop(); });
    job_ = &fn;
    wanted_ = n;
    running_ = 0;
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [&] { return wanted_ == 0 && running_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen && wanted_ > 0; });
      seen = generation_;
      --wanted_;
      ++running_;
      const std::function<void()>* job = job_;
      lock.unlock();
      try {
        (*job)();
      } catch (const std::exception& e) {
        log_warning("import: worker stopped by an error", {{"error", utf8_truncate(e.what(), 300)}});
      }
      lock.lock();
      --running_;
      if (wanted_ == 0 && running_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void()>* job_ = nullptr;
  std::size_t wanted_ = 0, running_ = 0;
  std::uint64_t generation_ = 0;
};

// One conversation up to its documents on disk, unsynced and unrecorded.
ImportItemResult save_one(const ImportBatchContext& ctx, const ImportItem& item) {
  ImportItemResult done;
  // Skipping comes first: nothing is read for a conversation that is already saved in full.
  ImportLedger ledger = load_ledger(ctx.save_root);  // this worker's view; the batch records afterwards
  if (!ctx.force && import_already_saved(&ledger, ctx.vendor, item.id)) {
    done.result.skipped_existing = true;
    done.result.base = item.title;
    return done;
  }
  std::vector<ChatMessage> messages = bridge::parse_messages(*item.messages);
  if (ctx.archive && ctx.reader && ctx.reader->attach_images) {
    try {
      ExportZip zip(ctx.archive->path);
      done.images = ctx.reader->attach_images(messages, zip, ctx.archive->assets);
      if (ctx.reader->attach_files) {
        if (auto raw = stored_conversation(ctx.archive, *ctx.reader, zip, item.id))
          done.files = ctx.reader->attach_files(messages, *raw, zip, ctx.archive->assets, ctx.save_root);
      }
    } catch (const std::exception& e) {
      log_warning("import: attachments not read", {{"id", item.id}, {"error", utf8_truncate(e.what(), 300)}});
    }
  }
  ImportSaveOptions options;
  options.created = item.created;
  options.defer_sync = true;
  done.result = save_imported_conversation(ctx.save_ctx, ctx.vendor, std::move(messages), item.title, item.url,
                                           item.id, item.updated, &ledger, ctx.force, options);
  return done;
}

// A format whose file the flush could not vouch for counts as failed, and its path goes.
void drop_undurable(std::vector<ImportItemResult>& done, const std::vector<save::DurabilityFailure>& failures) {
  for (const save::DurabilityFailure& f : failures) {
    for (auto& d : done) {
      auto& paths = d.result.paths;
      const auto at = std::find(paths.begin(), paths.end(), f.path.string());
      if (at == paths.end()) continue;
      paths.erase(at);
      const std::string ext = f.path.extension().string();
      d.result.failed.push_back({ext.empty() ? ext : ext.substr(1), f.reason, f.detail, f.path.parent_path()});
      d.result.saved = !paths.empty();
      d.result.partial = d.result.saved;
    }
  }
}

}  // namespace

bool ImportArchive::current(const std::string& zip_path) const {
  std::error_code ec, tec;
  const std::uintmax_t now_size = fs::file_size(zip_path, ec);
  const fs::file_time_type now_mtime = fs::last_write_time(zip_path, tec);
  return !ec && !tec && zip_path == path && now_size == size && now_mtime == mtime;
}

std::shared_ptr<const ImportArchive> open_import_archive(const VendorReader& reader, const std::string& zip_path) {
  auto archive = std::make_shared<ImportArchive>();
  archive->path = zip_path;
  std::error_code ec;
  archive->size = fs::file_size(zip_path, ec);
  archive->mtime = fs::last_write_time(zip_path, ec);
  ExportZip zip(zip_path);  // throws for a missing or damaged archive
  if (reader.index_conversations) {
    const auto start = Clock::now();
    archive->spool = ConversationSpool::build(
        [&](const ConversationSpool::Keep& keep, const ConversationSpool::MemberEnd& end) {
          reader.index_conversations(zip, keep, end);
        });
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
    log_info("import: conversations indexed", {{"count", std::to_string(archive->spool->size())}, {"seconds", seconds}});
  }
  if (reader.build_asset_index) archive->assets = reader.build_asset_index(zip);
  return archive;
}

std::optional<std::string> stored_conversation(const ImportArchive* archive, const VendorReader& reader, ExportZip& zip,
                                               const std::string& id) {
  if (archive && archive->spool) return archive->spool->get(id);
  return reader.load_conversation ? reader.load_conversation(zip, id) : std::nullopt;
}

std::vector<ImportItemResult> save_import_batch(const ImportBatchContext& ctx, const std::vector<ImportItem>& items) {
  std::vector<ImportItemResult> done(items.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < items.size(); i = next++) {
      if (ctx.stop_requested && ctx.stop_requested()) {
        done[i].cancelled = true;
        continue;
      }
      if (ctx.starting) ctx.starting(items[i]);
      try {
        done[i] = save_one(ctx, items[i]);
      } catch (const std::exception& e) {
        // What a worker cannot finish is one failed conversation, not a lost batch.
        done[i] = {};
        done[i].result.base = items[i].title;
        done[i].result.failed.push_back({"", "render_failed", e.what(), ctx.save_root});
        log_warning("import: conversation not saved", {{"id", items[i].id}, {"error", utf8_truncate(e.what(), 300)}});
      }
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(ctx.workers, 1, std::max<std::size_t>(items.size(), 1));
  {
    // One batch at a time on the shared threads.
    static std::mutex one_batch;
    std::lock_guard lock(one_batch);
    Workers::shared().run(workers, work);
  }

  std::vector<fs::path> written;
  for (const auto& d : done)
    for (const auto& p : d.result.paths) written.emplace_back(p);
  drop_undurable(done, save::make_durable(written));

  // Only now, with every file on disk, does the ledger learn of them: one write for the batch.
  LedgerLock lock = lock_ledger();
  ImportLedger ledger = load_ledger(ctx.save_root);
  const std::string now = format_local_time("%Y-%m-%d %H:%M:%S");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (done[i].result.saved)
      ledger_record(&ledger, ctx.vendor.vendor_name, items[i].id, done[i].result.base, now, &done[i].result.paths);
  }
  std::string reason;
  const bool recorded = save_ledger(ledger, &reason);
  for (auto& d : done) {
    if (!d.result.saved) continue;
    d.recorded = recorded;
    d.ledger_reason = reason;
  }
  return done;
}

Json import_answer(const ImportItemResult& d) {
  const ImportSaveResult& result = d.result;
  // The first reason a format failed, else why the record is missing.
  std::string reason;
  for (const auto& f : result.failed)
    if (f.reason != "pdf_unavailable" || reason.empty()) reason = f.reason;
  if (reason.empty() && !d.recorded) reason = d.ledger_reason;
  Json written = Json::array();
  for (const auto& p : result.paths) {
    const std::string ext = fs::path(p).extension().string();
    written.push_back(ext.empty() ? ext : ext.substr(1));
  }
  Json failed_formats = Json::array();
  for (const auto& f : result.failed)
    failed_formats.push_back(Json{{"format", f.fmt}, {"reason", f.reason}, {"folder", f.folder.string()}});
  const bool failed = !result.saved && !result.skipped_existing && !result.failed.empty();
  Json answer{{"saved", result.saved},
              {"partial", result.saved && result.partial},
              {"failed", failed},
              {"reason", reason},
              {"written", std::move(written)},
              {"failed_formats", std::move(failed_formats)},
              {"recorded", d.recorded},
              {"paths", result.paths},
              {"skipped", result.skipped_existing},
              {"base", result.base},
              {"images", Json{{"total", d.images.total},
                              {"filled", d.images.filled},
                              {"missing", d.images.missing + d.images.too_big}}},
              {"files", d.files.written}};
  // Saved, but the ledger does not know: a later import would save it again.
  if (!d.recorded)
    answer["record_error"] = Json{{"reason", d.ledger_reason.empty() ? "io_error" : d.ledger_reason},
                                  {"folder", journal_path().parent_path().string()}};
  return answer;
}

}  // namespace kivo::importer
