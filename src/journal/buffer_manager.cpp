/*
 * Keeps a crash journal per open conversation. open creates an empty private JSONL file named from
 * the platform, the conversation id and the opening time, and each write appends one or more
 * synced lines to it. A plain message is skipped when its msg_id last carried the same content
 * hash; batch records are always written, tagged with batch id, index and size. Inline images are
 * decoded into a sibling ".images" vault named by content hash, and the record keeps only that
 * name. restore reads a journal back and refills the images; scan_orphans and auto_purge find and
 * remove old journals of this platform.
 */
#include "journal/buffer_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "core/encoding.h"
#include "core/fs_util.h"
#include "core/message_json.h"
#include "core/tex_math.h"
#include "core/text_util.h"

namespace kivo::journal {

namespace {

std::string utc_now_iso() { return utc_iso_now(); }

// "2025-01-31T101500Z": the opening time without colons, safe in a file name.
std::string start_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a local tm, so concurrent callers never share gmtime's static buffer.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H%M%SZ", &tm);
  return buf;
}

// scan_orphans finds a journal again only when this name matches parse_journal_name's pattern.
std::string journal_file_name(const std::string& platform, const std::string& id, const std::string& start) {
  return "buffer_" + platform + "_" + id + "_" + start + ".jsonl";
}

fs::path vault_of(const fs::path& journal) {
  // Example: "/b/buffer_x_1_S.jsonl" gives "/b/buffer_x_1_S.images", because stem drops only
  // ".jsonl".
  fs::path v = journal.parent_path() / journal.stem();
  v += ".images";
  return v;
}

std::string text_of(const Json& v) {
  // Null becomes "", a string its value, and anything else its JSON text; 42 gives "42".
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string extension_for(const std::string& media_type) {
  const std::string m = to_lower_ascii(media_type);
  if (m == "image/png") return "png";
  if (m == "image/jpeg" || m == "image/jpg") return "jpg";
  if (m == "image/gif") return "gif";
  if (m == "image/webp") return "webp";
  if (m == "image/svg+xml") return "svg";
  if (m == "image/bmp") return "bmp";
  // Unlisted types get "bin", which media_type_for maps back to application/octet-stream on
  // restore.
  return "bin";
}

std::string media_type_for(const fs::path& file) {
  // Inverse of extension_for for vault names; ".jpg" and ".jpeg" both give image/jpeg, matched
  // case-insensitively.
  const std::string ext = to_lower_ascii(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".bmp") return "image/bmp";
  return "application/octet-stream";
}

std::optional<long long> as_integer(const Json& v) {
  // Floats and strings do not count, so a batch_index of 1.0 or "1" makes restore treat the record
  // as a plain one.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  return std::nullopt;
}

// Writes every byte, syncs and closes; false on any failure.
bool write_synced(int fd, const std::string& data) {
  std::string_view rest(data);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync after the last byte, so success means the data reached storage. The descriptor stays
  // open; callers close it.
  return ::fsync(fd) == 0;
}

// Gives a message's code blocks the shape build_record reads, so batch writes go through the same
// normalising as single writes.
Json code_blocks_json(const ChatMessage& m) {
  Json codes = Json::array();
  for (const auto& c : m.code_blocks) {
    Json entry{{"body", c.body}, {"lang", c.lang}};
    add_code_block_names(entry, c);
    codes.push_back(std::move(entry));
  }
  return codes;
}

// data_uri is included so build_record can move the picture into the vault.
Json image_blocks_json(const ChatMessage& m) {
  Json images = Json::array();
  for (const auto& i : m.image_blocks)
    images.push_back({{"alt", i.alt}, {"src", i.src}, {"title", i.title}, {"data_uri", i.data_uri}, {"img_ref", i.img_ref}});
  return images;
}

}  // namespace

BufferLogger program_buffer_logger() {
  return [](const std::string& level, const std::string& message, const LogContext& ctx) {
    // Any level other than "warning" is logged as info.
    if (level == "warning") {
      log_warning(message, ctx);
    } else {
      log_info(message, ctx);
    }
  };
}

std::optional<JournalName> parse_journal_name(const std::string& file_name) {
  // Anchored, so a name with extra parts or another extension does not match. Neither platform nor
  // id may contain "_", so the three parts split unambiguously, and "pending-..." ids match
  // through the hyphen.
  static const std::regex re(R"(^buffer_([A-Za-z0-9]+)_([A-Za-z0-9-]+)_([0-9TZ-]+)\.jsonl$)");
  std::smatch m;
  if (!std::regex_match(file_name, m, re)) return std::nullopt;
  return JournalName{m[1], m[2], m[3]};
}

BufferManager::BufferManager(std::string platform, fs::path base_dir, bool enabled,
                             std::optional<int> auto_delete_days, BufferLogger logger)
    : platform_(trim(platform).empty() ? "unknown" : trim(platform)),
      base_dir_(std::move(base_dir)),
      enabled_(enabled),
      auto_delete_days_(auto_delete_days),
      logger_(std::move(logger)) {
  // Prepared eagerly only when enabled; open prepares the folder again on every call.
  if (enabled_) prepare_dir();
}

void BufferManager::log(const std::string& level, const std::string& message, const LogContext& ctx) const {
  if (!logger_) return;
  // A logger that throws is silenced, so logging never breaks a journal operation.
  try {
    logger_(level, message, ctx);
  } catch (...) {
  }
}

bool BufferManager::prepare_dir() {
  std::error_code ec;
  fs::create_directories(base_dir_, ec);
  // Also fails when the path exists but is something other than a folder.
  if (ec || !fs::is_directory(base_dir_)) {
    log("warning", "crash_buffer mkdir failed", {{"path", base_dir_.string()}, {"error", ec ? ec.message() : "not a folder"}});
    return false;
  }
  // Conversations are private: only the user may enter the folder.
  ::chmod(base_dir_.c_str(), 0700);
  return true;
}

bool BufferManager::append_line(const fs::path& path, const std::string& line) {
  // Opened without O_CREAT: the journal must already exist, so a purged or renamed-away path fails
  // instead of being recreated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_synced(fd, line);
  // A failed close also counts as a failed write.
  return ::close(fd) == 0 && ok;
}

std::unique_ptr<BufferHandle> BufferManager::open(const std::string& conversation_id, const std::string& title,
                                                  const std::string& url) {
  if (!enabled_) return nullptr;
  try {
    if (!prepare_dir()) return nullptr;
    auto h = std::make_unique<BufferHandle>();
    std::string id = trim(conversation_id);
    // Without an id the journal is pending, named "pending-<uuid>" until rename_to_real gives it
    // the real id.
    h->pending = id.empty();
    if (h->pending) id = "pending-" + random_uuid_hex();
    h->started_at = start_stamp();
    fs::path path = base_dir_ / journal_file_name(platform_, id, h->started_at);
    // O_EXCL: an existing journal is never reused or truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A clash is possible when one id is opened twice within a second, since the stamp has
    // one-second resolution. One retry appends eight random hex digits; a second failure returns
    // nullptr.
    if (fd < 0 && errno == EEXIST) {
      id += "-" + random_uuid_hex().substr(0, 8);
      path = base_dir_ / journal_file_name(platform_, id, h->started_at);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      log("warning", "crash_buffer open failed", {{"path", path.string()}, {"error", std::strerror(errno)}});
      return nullptr;
    }
    ::fsync(fd);
    ::close(fd);
    h->path = path;
    h->conversation_id = id;
    // Meta is written only when a title or url is given, and update_meta also requires a change.
    if (!trim(title).empty() || !trim(url).empty()) update_meta(h.get(), title, url);
    return h;
  } catch (const std::exception& e) {
    log("warning", "crash_buffer open failed", {{"path", base_dir_.string()}, {"error", e.what()}});
    return nullptr;
  }
}

bool BufferManager::update_meta(BufferHandle* h, const std::string& title, const std::string& url) {
  if (!h || h->closed) return false;
  const std::string t = trim(title), u = trim(url);
  if (t.empty() && u.empty()) return false;
  // Only a change from the last written pair is recorded; repeating the same title and url writes
  // nothing and returns false.
  if (t == h->current_title && u == h->current_url) return false;
  // restore keeps "_meta" lines apart and never merges or drops them.
  const Json record = {{"_meta", true}, {"ts", utc_now_iso()}, {"title", t}, {"url", u}};
  if (!append_line(h->path, record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) {
    log("warning", "crash_buffer meta write failed", {{"path", h->path.string()}, {"error", std::strerror(errno)}});
    return false;
  }
  h->current_title = t;
  h->current_url = u;
  return true;
}

std::string BufferManager::store_image(BufferHandle& h, const std::string& data_uri) {
  try {
    // Accepts "data:<type>[;params];base64," in any letter case; a URI without base64 encoding
    // gives "".
    static const std::regex re(R"(^data:([A-Za-z0-9./+-]*)(?:;[^,]*)?;base64,)", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(data_uri, m, re)) return "";
    auto bytes = base64_decode(std::string_view(data_uri).substr(static_cast<std::size_t>(m.length(0))));
    // Empty, undecodable or oversized images give "", so the block gets no vault file.
    if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes) return "";
    // The per-journal cap counts only bytes this handle newly wrote; reused files add nothing.
    if (h.image_vault_bytes + bytes->size() > kMaxVaultBytesPerJournal) return "";
    // Named by content hash, so the same bytes arriving under a different cache key still map to
    // one file.
    const std::string name = sha256_hex(*bytes) + "." + extension_for(m[1]);
    const fs::path vault = vault_of(h.path);
    std::error_code ec;
    fs::create_directories(vault, ec);
    ::chmod(vault.c_str(), 0700);
    const fs::path file = vault / name;
    // An existing file is reused without rewriting, and O_EXCL below covers a file that appears in
    // between.
    if (fs::exists(file, ec)) return name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return name;
      throw std::runtime_error(std::strerror(errno));
    }
    const bool ok = write_synced(fd, *bytes);
    ::close(fd);
    if (!ok) {
      // A partly written file is removed so a later store cannot find and reuse it.
      fs::remove(file, ec);
      throw std::runtime_error("cannot write " + file.string());
    }
    h.image_vault_bytes += bytes->size();
    return name;
  } catch (const std::exception& e) {
    log("warning", "crash_buffer image store failed", {{"path", h.path.string()}, {"error", e.what()}});
    return "";
  }
}

std::optional<Json> BufferManager::build_record(BufferHandle& h, long long seq, const std::string& msg_id,
                                                const std::string& role, const std::string& content,
                                                const Json& code_blocks, const Json& image_blocks,
                                                const std::optional<std::string>& batch_id,
                                                std::optional<long long> batch_index,
                                                std::optional<long long> batch_size) {
  // Blank content makes no record at all, even when images are attached.
  if (trim(content).empty()) return std::nullopt;
  std::string id = trim(msg_id);
  std::string r = to_lower_ascii(trim(role));
  if (r.empty()) r = "message";
  if (id.empty()) {
    // Example: the second id-less assistant message gives "synth-assistant-2-" plus 16 hex digits
    // of the hash of its truncated content. The counter grows on every id-less call, so two such
    // calls never share an id.
    ++h.synth_index;
    id = "synth-" + r + "-" + std::to_string(h.synth_index) + "-" + sha256_hex(utf8_truncate(content, 200)).substr(0, 16);
  }
  // A batch needs all three parts and a non-blank id; otherwise the record is written as a plain
  // one.
  const bool is_batch = batch_id && !trim(*batch_id).empty() && batch_index && batch_size;
  const std::string hash = "sha256:" + sha256_hex(content);
  if (!is_batch) {
    auto it = h.hash_map.find(id);
    // A plain record is skipped when this msg_id's last written hash equals the new one; edited
    // content changes the hash and is written again.
    if (it != h.hash_map.end() && it->second == hash) return std::nullopt;
  }
  Json record = {{"seq", seq}, {"ts", utc_now_iso()}, {"msg_id", id}, {"role", r}, {"content", content},
                 {"content_hash", hash}};
  Json codes = Json::array();
  if (code_blocks.is_array()) {
    for (const auto& c : code_blocks) {
      if (!c.is_object()) continue;
      // Body is kept as given, lang is trimmed, plus whatever names read_code_block_names finds.
      Json entry{{"body", text_of(c.value("body", Json()))},
                 {"lang", trim(text_of(c.value("lang", Json())))}};
      CodeBlock names;
      read_code_block_names(c, names);
      add_code_block_names(entry, names);
      codes.push_back(std::move(entry));
    }
  }
  // Empty arrays are left out of the record.
  if (!codes.empty()) record["code_blocks"] = codes;
  Json images = Json::array();
  if (image_blocks.is_array()) {
    for (const auto& img : image_blocks) {
      if (!img.is_object()) continue;
      const std::string data_uri = trim(text_of(img.value("data_uri", Json())));
      std::string ref = trim(text_of(img.value("img_ref", Json())));
      if (!data_uri.empty()) {
        // A cheap key: the same picture arrives with every snapshot and is stored once.
        const std::string key = std::to_string(data_uri.size()) + ":" + data_uri.substr(0, 64) + ":" +
                                data_uri.substr(data_uri.size() > 64 ? data_uri.size() - 64 : 0);
        if (auto known = h.image_key_to_ref.find(key); known != h.image_key_to_ref.end()) {
          ref = known->second;
        } else {
          ref = store_image(h, data_uri);
          // A failed store is remembered as "" too, so this handle never retries the same picture.
          h.image_key_to_ref[key] = ref;
        }
      }
      // data_uri is not written; only img_ref points into the vault.
      images.push_back({{"alt", text_of(img.value("alt", Json()))},
                        {"src", trim(text_of(img.value("src", Json())))},
                        {"title", trim(text_of(img.value("title", Json())))},
                        {"img_ref", ref}});
    }
  }
  if (!images.empty()) record["image_blocks"] = images;
  if (is_batch) {
    record["batch_id"] = *batch_id;
    record["batch_index"] = *batch_index;
    record["batch_size"] = *batch_size;
  }
  return record;
}

bool BufferManager::write_message(BufferHandle* h, const std::string& msg_id, const std::string& role,
                                  const std::string& content, const Json& code_blocks, const Json& image_blocks,
                                  const std::optional<std::string>& batch_id, std::optional<long long> batch_index,
                                  std::optional<long long> batch_size) {
  if (!h || h->closed) return false;
  std::string id_for_log = msg_id;
  try {
    // seq + 1 is proposed, but h->seq advances only after the line is appended, so a failed write
    // reuses the number.
    auto record = build_record(*h, h->seq + 1, msg_id, role, content, code_blocks, image_blocks, batch_id,
                               batch_index, batch_size);
    if (!record) return false;
    // The effective id, possibly synthesized, is used both for logging and as the hash_map key.
    id_for_log = (*record)["msg_id"].get<std::string>();
    if (!append_line(h->path, record->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) {
      log("warning", "crash_buffer write failed",
          {{"path", h->path.string()}, {"msg_id", id_for_log}, {"error", std::strerror(errno)}});
      return false;
    }
    ++h->seq;
    // Batch records leave hash_map untouched, so they never suppress a later plain write.
    if (!record->contains("batch_id")) h->hash_map[id_for_log] = (*record)["content_hash"].get<std::string>();
    return true;
  } catch (const std::exception& e) {
    log("warning", "crash_buffer write failed", {{"path", h->path.string()}, {"msg_id", id_for_log}, {"error", e.what()}});
    return false;
  }
}

int BufferManager::write_batch(BufferHandle* h, const std::vector<ChatMessage>& messages, const std::string& batch_id) {
  if (!h || h->closed || trim(batch_id).empty()) return 0;
  try {
    std::string lines;
    // A local counter: the handle's seq changes only after every line went out in one append.
    long long seq = h->seq;
    const auto size = static_cast<long long>(messages.size());
    for (long long i = 0; i < size; ++i) {
      const ChatMessage& m = messages[static_cast<std::size_t>(i)];
      auto record = build_record(*h, seq + 1, m.msg_id.value_or(""), m.role, m.text, code_blocks_json(m),
                                 image_blocks_json(m), batch_id, i, size);
      // A skipped blank message takes no sequence number but keeps its index slot, so that batch
      // has a gap and never counts as complete in restore.
      if (!record) continue;
      // Reasoning, math and attached files are written only on this path; write_message carries
      // none of them.
      if (!m.reasoning.empty()) (*record)["reasoning"] = m.reasoning;
      if (!m.math.empty()) (*record)["math"] = math_formulas_to_json(m.math);
      if (!m.attached_files.empty())
        (*record)["attached_files"] = attached_files_to_json(m.attached_files);
      ++seq;
      lines += record->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    if (lines.empty()) return 0;
    // All lines go out in one append with a single fsync; on failure none are counted.
    if (!append_line(h->path, lines)) {
      log("warning", "crash_buffer write failed",
          {{"path", h->path.string()}, {"msg_id", "batch " + batch_id}, {"error", std::strerror(errno)}});
      return 0;
    }
    // Example: seq 10 before and 3 records built, so seq becomes 13 and 3 is returned.
    const int written = static_cast<int>(seq - h->seq);
    h->seq = seq;
    return written;
  } catch (const std::exception& e) {
    log("warning", "crash_buffer write failed", {{"path", h->path.string()}, {"msg_id", "batch " + batch_id}, {"error", e.what()}});
    return 0;
  }
}

bool BufferManager::write_chat_message(BufferHandle* h, const ChatMessage& m, const std::optional<std::string>& batch_id,
                                       std::optional<long long> batch_index, std::optional<long long> batch_size) {
  return write_message(h, m.msg_id.value_or(""), m.role, m.text, code_blocks_json(m), image_blocks_json(m), batch_id,
                       batch_index, batch_size);
}

bool BufferManager::rename_to_real(BufferHandle* h, const std::string& real_uuid) {
  if (!h || h->closed) return false;
  const std::string real = trim(real_uuid);
  if (real.empty()) return false;
  // Already named after this id: nothing to do.
  if (!h->pending && h->conversation_id == real) return true;
  // The id becomes part of a file name: only the characters a journal name allows.
  for (char c : real)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  const fs::path target = base_dir_ / journal_file_name(platform_, real, h->started_at);
  std::error_code ec;
  // An existing target that is a different file is never overwritten; the journal keeps its
  // current name, and a later call can try again.
  if (fs::exists(target, ec) && target != h->path) {
    log("info", "crash_buffer rename deferred", {{"path", h->path.string()}, {"real", real}, {"error", "target exists"}});
    return false;
  }
  // The journal moves first and its vault follows; a failed vault move is logged but does not undo
  // the journal move.
  fs::rename(h->path, target, ec);
  if (ec) {
    log("info", "crash_buffer rename deferred", {{"path", h->path.string()}, {"real", real}, {"error", ec.message()}});
    return false;
  }
  const fs::path old_vault = vault_of(h->path);
  if (fs::exists(old_vault, ec)) {
    fs::rename(old_vault, vault_of(target), ec);
    if (ec) log("info", "crash_buffer image dir rename deferred", {{"path", old_vault.string()}, {"error", ec.message()}});
  }
  h->path = target;
  h->conversation_id = real;
  h->pending = false;
  return true;
}

bool BufferManager::close_only(BufferHandle* h) {
  if (!h || h->closed) return false;
  h->closed = true;
  // A journal without a single message is nothing to recover.
  if (h->seq == 0) return purge_path(h->path);
  return true;
}

bool BufferManager::close_and_delete(BufferHandle* h) {
  if (!h || h->closed) return false;
  h->closed = true;
  return purge_path(h->path);
}

bool BufferManager::purge_path(const fs::path& path) {
  std::error_code ec;
  const fs::path vault = vault_of(path);
  try {
    // Vault first; the try also catches exceptions the error_code overload can still throw, such
    // as a failed allocation.
    fs::remove_all(vault, ec);
  } catch (const std::exception& e) {
    log("warning", "crash_buffer image dir purge failed", {{"path", vault.string()}, {"error", e.what()}});
  }
  ec.clear();
  // The result reflects only the journal file, not the vault.
  fs::remove(path, ec);
  if (ec) {
    log("warning", "crash_buffer purge failed", {{"path", path.string()}, {"error", ec.message()}});
    return false;
  }
  return true;
}

std::vector<BufferInfo> BufferManager::scan_orphans() {
  std::vector<BufferInfo> out;
  std::error_code ec;
  if (!fs::is_directory(base_dir_, ec)) return out;
  for (const auto& entry : fs::directory_iterator(base_dir_, ec)) {
    std::error_code ec2;
    // Only regular ".jsonl" files whose name parses and names this manager's platform are listed.
    if (!entry.is_regular_file(ec2) || entry.path().extension() != ".jsonl") continue;
    const auto name = parse_journal_name(entry.path().filename().string());
    if (!name || name->platform != platform_) continue;
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    BufferInfo info;
    info.path = entry.path();
    info.platform = name->platform;
    info.conversation_id = name->conversation_id;
    info.started_at = name->started_at;
    // Seconds with a fraction, used for ordering and for auto_purge's cutoff.
    info.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    info.pending = name->conversation_id.starts_with("pending-");
    out.push_back(std::move(info));
  }
  // Oldest first.
  std::sort(out.begin(), out.end(), [](const BufferInfo& a, const BufferInfo& b) { return a.mtime < b.mtime; });
  return out;
}

std::vector<Json> BufferManager::restore(const fs::path& path) {
  std::vector<Json> result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log("warning", "crash_buffer restore failed", {{"path", path.string()}, {"error", std::strerror(errno)}});
    return result;
  }
  // Per batch_id: its records by index, the largest announced size, and the last line on which the
  // batch appeared.
  struct Batch {
    std::map<long long, Json> by_index;
    long long size = 0;
    long long last_line = 0;
  };
  std::vector<Json> metas;
  std::map<std::string, Batch> batches;
  std::vector<std::string> plain_order;
  std::map<std::string, Json> plain_last;
  long long skipped = 0;
  std::string line;
  long long line_no = 0;
  try {
    while (std::getline(in, line)) {
      ++line_no;
      if (trim(line).empty()) continue;
      Json rec = Json::parse(line, nullptr, false);
      if (rec.is_discarded() || !rec.is_object()) {
        ++skipped;
        continue;
      }
      // Every meta line is kept in file order, ahead of the messages.
      if (rec.contains("_meta") && rec["_meta"] == true) {
        metas.push_back(std::move(rec));
        continue;
      }
      const Json bid = rec.value("batch_id", Json());
      const auto bidx = as_integer(rec.value("batch_index", Json()));
      const auto bsize = as_integer(rec.value("batch_size", Json()));
      // A non-string or blank id, or a negative or non-integer index or size, sends the record to
      // the plain path.
      if (bid.is_string() && !trim(bid.get<std::string>()).empty() && bidx && bsize && *bidx >= 0 && *bsize >= 0) {
        Batch& b = batches[bid.get<std::string>()];
        b.size = std::max(b.size, *bsize);
        b.last_line = line_no;
        // A repeated index keeps the later record.
        b.by_index[*bidx] = std::move(rec);
        continue;
      }
      const Json mid = rec.value("msg_id", Json());
      if (!mid.is_string() || trim(mid.get<std::string>()).empty()) {
        ++skipped;
        continue;
      }
      const std::string id = mid.get<std::string>();
      // Example: lines a1, b, a2 restore as a2 then b; plain_order keeps first appearance and
      // plain_last the latest content.
      if (!plain_last.count(id)) plain_order.push_back(id);
      plain_last[id] = std::move(rec);
    }
  } catch (const std::exception& e) {
    log("warning", "crash_buffer restore failed", {{"path", path.string()}, {"error", e.what()}});
    // Any exception discards everything read, meta lines included.
    return {};
  }
  if (skipped > 0) {
    log("info", "crash_buffer restore skipped corrupt lines", {{"path", path.string()}, {"skipped", std::to_string(skipped)}});
  }

  result = metas;
  // When any batch exists, plain records are ignored entirely.
  if (!batches.empty()) {
    const Batch* best = nullptr;
    bool best_complete = false;
    for (const auto& entry : batches) {
      const Batch& b = entry.second;  // a plain reference: clang 14 cannot capture a structured binding
      // Complete means every index from 0 to size-1 is present; the count alone is not enough
      // because indices may exceed size.
      bool complete = b.size > 0 && static_cast<long long>(b.by_index.size()) == b.size;
      if (complete) {
        for (long long i = 0; i < b.size; ++i) complete = complete && b.by_index.count(i);
      }
      // Preference: complete over incomplete, then more messages, then the batch that appeared
      // later in the file. Example: a complete batch of 3 beats an incomplete one holding 5; of
      // two complete batches of 4, the later wins.
      auto better = [&] {
        if (!best) return true;
        if (complete != best_complete) return complete;
        const long long mine = complete ? b.size : static_cast<long long>(b.by_index.size());
        const long long theirs = best_complete ? best->size : static_cast<long long>(best->by_index.size());
        if (mine != theirs) return mine > theirs;
        return b.last_line > best->last_line;
      };
      if (better()) {
        best = &b;
        best_complete = complete;
      }
    }
    // Emitted in index order, since std::map sorts its keys.
    for (const auto& [index, rec] : best->by_index) result.push_back(rec);
  } else {
    for (const auto& id : plain_order) result.push_back(plain_last[id]);
  }

  // Put the images back from the vault; a missing file leaves the entry as a mark.
  const fs::path vault = vault_of(path);
  for (auto& rec : result) {
    if (!rec.contains("image_blocks") || !rec["image_blocks"].is_array()) continue;
    for (auto& img : rec["image_blocks"]) {
      if (!img.is_object()) continue;
      const std::string ref = trim(text_of(img.value("img_ref", Json())));
      // A vault file name is a hash and an extension; anything else never leaves the vault.
      if (ref.empty() || ref.find('/') != std::string::npos || ref.find("..") != std::string::npos) continue;
      // A missing or unreadable file leaves data_uri absent while img_ref stays.
      if (auto bytes = read_file(vault / ref)) {
        img["data_uri"] = "data:" + media_type_for(ref) + ";base64," + base64_encode(*bytes);
      }
    }
  }
  return result;
}

int BufferManager::auto_purge() {
  if (!auto_delete_days_) return 0;
  // Example: 30 days puts the cutoff 2,592,000 seconds before now; older journals of this platform
  // are removed with their vaults.
  const double cutoff = static_cast<double>(std::time(nullptr)) - static_cast<double>(*auto_delete_days_) * 86400.0;
  int count = 0;
  for (const auto& info : scan_orphans()) {
    if (info.mtime < cutoff && purge_path(info.path)) ++count;
  }
  if (count > 0) {
    log("info", "crash_buffer auto-purged old buffers",
        {{"count", std::to_string(count)}, {"days", std::to_string(*auto_delete_days_)}});
  }
  return count;
}

std::vector<ChatMessage> restored_messages(const std::vector<Json>& records) {
  std::vector<ChatMessage> out;
  for (const auto& rec : records) {
    // Meta records carry no message, so they are skipped.
    if (rec.contains("_meta")) continue;
    // Restored messages carry only what rendering needs: no ids, display roles or flags.
    ChatMessage m;
    m.role = text_of(rec.value("role", Json("")));
    // A blank role becomes "message", as build_record does when writing.
    if (trim(m.role).empty()) m.role = "message";
    m.text = text_of(rec.value("content", Json("")));
    if (rec.contains("code_blocks") && rec["code_blocks"].is_array())
      for (const auto& c : rec["code_blocks"]) {
        if (!c.is_object()) continue;
        CodeBlock code{text_of(c.value("body", Json(""))), text_of(c.value("lang", Json("")))};
        read_code_block_names(c, code);
        m.code_blocks.push_back(std::move(code));
      }
    if (rec.contains("image_blocks") && rec["image_blocks"].is_array())
      for (const auto& i : rec["image_blocks"]) {
        if (!i.is_object()) continue;
        ImageBlock b;
        b.alt = text_of(i.value("alt", Json("")));
        b.src = text_of(i.value("src", Json("")));
        b.title = text_of(i.value("title", Json("")));
        b.img_ref = text_of(i.value("img_ref", Json("")));
        b.data_uri = text_of(i.value("data_uri", Json("")));
        m.image_blocks.push_back(std::move(b));
      }
    m.reasoning = text_of(rec.value("reasoning", Json("")));
    // Math and attached files go through the same JSON helpers that write_batch used to store
    // them.
    if (const auto math = rec.find("math"); math != rec.end()) m.math = math_formulas_from_json(*math);
    if (const auto files = rec.find("attached_files"); files != rec.end())
      m.attached_files = attached_files_from_json(*files);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kivo::journal
