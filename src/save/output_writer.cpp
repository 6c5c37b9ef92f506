/*
 * Writes the files of one save and decides where they go. render_save_outputs_impl walks the
 * selected formats in a fixed order and finds each format's folder from the settings through
 * output_dir_for, checked with path_is_within. It renders through the context's renderers and
 * writes through write_new_document, or through write_markdown_with_image_files for Markdown with
 * image files. A format that fails is noted in the SaveOutcome and the loop goes on.
 * write_new_document fills a PartFile in the target folder and renames it to a free name without
 * replacing anything. With defer_sync nothing is synced on the way, and make_durable can later
 * sync the batch with one syncfs per file system.
 */
#include "save/output_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <system_error>

#include "core/fs_util.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/runtime_config.h"
#include "core/text_util.h"
#include "save/image_files.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"

namespace kivo::save {

namespace {

const std::vector<std::string>& known_formats() {
  // These are the formats a setting may name; the order in which they are rendered is fixed
  // separately in render_save_outputs_impl.
  static const std::vector<std::string> formats = {"pdf", "md", "txt", "html"};
  return formats;
}

std::set<std::string> parse_formats(const std::vector<std::string>& pieces) {
  std::set<std::string> out;
  for (const auto& piece : pieces) {
    // Each piece is trimmed and lowercased, unknown names are dropped and repeats merge, so "
    // MD,md , docx" gives {"md"}.
    const std::string f = to_lower_ascii(trim(piece));
    if (std::find(known_formats().begin(), known_formats().end(), f) != known_formats().end()) out.insert(f);
  }
  return out;
}

std::string rounded(double seconds) {
  char buf[32];
  // Rounds to milliseconds before printing three decimals: 1.23456 gives "1.235".
  std::snprintf(buf, sizeof buf, "%.3f", std::round(seconds * 1000.0) / 1000.0);
  return buf;
}

void log_stage_timing(const VendorSpec& vendor, const std::string& fmt, double render_s, double write_s,
                      long msgs) {
  log_info("PL-096 save stage timing", {{"vendor", vendor.vendor_name},
                                         {"fmt", fmt},
                                         {"render_s", rounded(render_s)},
                                         {"write_s", rounded(write_s)},
                                         {"msgs", std::to_string(msgs)}});
}

void console_saved(const fs::path& path) {
  std::fprintf(stdout, "Saved: %s\n", path.c_str());
  std::fflush(stdout);
}

}  // namespace

void write_document_file(const fs::path& path, const std::string& text, bool sync) {
  // The file must already exist, because it is opened without O_CREAT; write_new_document's
  // callers pass the part file here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open '" + path.string() + "': " + std::strerror(errno), errno);
  // Truncate only what is there: on ext4 a truncation to zero makes the close start writing the
  // file out at once (its guard for replace-by-truncate), which costs every save a disk write.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    throw FileError("cannot write '" + path.string() + "': " + std::strerror(err), err);
  }
  std::string_view rest(text);
  // write may accept only part of the buffer, so the loop resumes where it stopped and retries
  // calls interrupted by a signal.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw FileError("cannot write '" + path.string() + "': " + std::strerror(err), err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The close runs even after a failed fsync. The errno reported is fsync's when fsync failed and
  // close's otherwise, so the first failure is the one named.
  const bool synced = !sync || ::fsync(fd) == 0;
  int err = errno;
  const bool closed = ::close(fd) == 0;
  if (synced) err = errno;
  if (!synced || !closed) {
    throw FileError("cannot flush '" + path.string() + "': " + std::strerror(err), err);
  }
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

fs::path current_save_dir(const fs::path& default_save_directory) {
  return current_save_dir(default_save_directory, settings_snapshot());
}

fs::path current_save_dir(const fs::path& default_save_directory, const Json& settings) {
  bool use_log_folder = true;
  std::string folder;
  // The log subfolder is used unless USE_KIVO_LOG_SUBFOLDER is present and falsy.
  if (auto it = settings.find("USE_KIVO_LOG_SUBFOLDER"); it != settings.end()) use_log_folder = json_truthiness(*it);
  if (auto it = settings.find("SAVE_DIRECTORY"); it != settings.end() && it->is_string()) folder = trim(it->get<std::string>());
  // A non-blank SAVE_DIRECTORY in the environment overrides the setting.
  if (auto env = env_get("SAVE_DIRECTORY"); env && !trim(*env).empty()) folder = trim(*env);
  if (!folder.empty()) {
    const fs::path base = expand_user(folder);
    // With the folder "~/Chats" and the subfolder on, the result is the expanded folder plus
    // "<tool_id>_Log".
    return use_log_folder ? base / (tool_id() + "_Log") : base;
  }
  // With no folder configured, the default folder is taken to be the log subfolder already, so
  // turning the subfolder off means using its parent.
  return use_log_folder ? default_save_directory : default_save_directory.parent_path();
}

std::set<std::string> current_output_set() { return current_output_set(settings_snapshot()); }

std::set<std::string> current_output_set(const Json& settings) {
  try {
    auto env = env_get("OUTPUT_FORMATS");
    // OUTPUT_FORMAT in the environment counts only when OUTPUT_FORMATS is missing or empty.
    if (!env || env->empty()) env = env_get("OUTPUT_FORMAT");
    if (env && !env->empty()) {
      auto set = parse_formats(split(*env, ','));
      // An environment value wins only if it names at least one known format: "pdf, foo" gives
      // {"pdf"}, while "foo" falls through to the settings.
      if (!set.empty()) return set;
    }
    if (auto it = settings.find("OUTPUT_FORMAT"); it != settings.end()) {
      std::vector<std::string> pieces;
      // The setting may be an array, whose non-string items are skipped, or one comma-separated
      // string.
      if (it->is_array()) {
        for (const auto& item : *it)
          if (item.is_string()) pieces.push_back(item.get<std::string>());
      } else if (it->is_string()) {
        pieces = split(it->get<std::string>(), ',');
      }
      auto set = parse_formats(pieces);
      if (!set.empty()) return set;
    }
  } catch (...) {
  }
  // With nothing usable anywhere, or after an exception while reading, HTML alone is selected.
  return {"html"};
}

fs::path output_dir_for(const std::string& fmt, const fs::path& save_dir, const ChatPlacement& chat,
                        const Json& settings) {
  std::string upper = fmt;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::path dir = save_dir;
  // A non-blank <FMT>_SAVE_DIRECTORY, for example MD_SAVE_DIRECTORY, replaces the save folder for
  // that format.
  if (auto it = settings.find(upper + "_SAVE_DIRECTORY"); it != settings.end() && it->is_string()) {
    const std::string own = trim(it->get<std::string>());
    if (!own.empty()) dir = expand_user(own);
  }
  bool format_folder = true;
  // The format subfolder is on unless USE_<FMT>_SUBFOLDER is present and falsy.
  if (auto it = settings.find("USE_" + upper + "_SUBFOLDER"); it != settings.end()) format_folder = json_truthiness(*it);
  if (format_folder) dir /= fmt;
  // Chat-kind subfolders nest in the fixed order temporary, group, code, with the project last.
  // With every option on, an md save of a temporary chat in project "X" lands in
  // <base>/md/<temporary folder>/X.
  if (chat.is_temporary_chat && use_chat_subfolder(ChatKind::Temporary, settings))
    dir /= chat_subfolder_name(ChatKind::Temporary);
  if (chat.is_group_chat && use_chat_subfolder(ChatKind::Group, settings)) dir /= chat_subfolder_name(ChatKind::Group);
  if (chat.is_code_mode && use_chat_subfolder(ChatKind::Code, settings)) dir /= chat_subfolder_name(ChatKind::Code);
  // Project folders are off by default and need USE_PROJECT_SUBFOLDER, read through
  // settings_or_env_truthy.
  if (chat.project && !chat.project->empty() && settings_or_env_truthy(settings, "USE_PROJECT_SUBFOLDER", false)) {
    dir /= *chat.project;
  }
  return dir;
}

namespace {

// A folder built from page data that would leave the save folder.
class OutsideSaveFolder : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The system's errno behind an exception, or 0.
int error_number_of(const std::exception& e) {
  // A FileError carries its errno directly; a std::system_error gives the value of its code.
  if (const auto* fe = dynamic_cast<const FileError*>(&e)) return fe->error;
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().value();
  return 0;
}

std::string random_hex(std::size_t digits) {
  // Each thread has its own generator, seeded once, so concurrent callers never share its state.
  // Each digit takes the low four bits of one draw.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) out.push_back(hex[gen() & 0xF]);
  return out;
}

// Syncs the file (unless `sync` is false) and refuses an empty one: nothing was produced.
void check_and_sync(const fs::path& path, bool sync) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open '" + path.string() + "': " + std::strerror(errno), errno);
  struct stat st {};
  // A failed fstat is not taken as an empty file.
  const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
  const int rc = sync ? ::fsync(fd) : 0;
  const int err = errno;
  ::close(fd);
  // A flush failure is reported ahead of an empty file.
  if (rc != 0) throw FileError("cannot flush '" + path.string() + "': " + std::strerror(err), err);
  if (empty) throw std::runtime_error("nothing was written to '" + path.string() + "'");
}

// fsync of one path (a file or a folder); 0 or the errno.
int sync_one(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// A document with the files that belong to it: a Markdown document's images live in the folder
// beside it, which was made for that document alone.
int sync_document(const fs::path& path) {
  if (const int err = sync_one(path)) return err;
  if (path.extension() != ".md") return 0;
  // The image folder is the one image_folder_name gives for the document's stem, beside the
  // document. Its entries are synced first, then the folder itself, stopping at the first error.
  const fs::path images = path.parent_path() / image_folder_name(path.stem().string());
  std::error_code ec;
  if (!fs::is_directory(images, ec)) return 0;
  for (const auto& entry : fs::directory_iterator(images, ec))
    if (const int err = sync_one(entry.path())) return err;
  // An error from opening or walking the folder is returned as its error code's value.
  if (ec) return ec.value();
  return sync_one(images);
}

void make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw FileError("cannot create folder '" + dir.string() + "': " + ec.message(), ec.value());
  // The path must turn out to be a folder whatever create_directories reported; if it is not, the
  // error is ENOTDIR.
  if (!fs::is_directory(dir, ec)) throw FileError("not a folder: '" + dir.string() + "'", ENOTDIR);
}

}  // namespace

fs::path write_new_document(const fs::path& dir, const std::string& base, const std::string& ext,
                            const std::function<void(const fs::path& tmp)>& produce, bool sync) {
  const PartFile part = PartFile::create(dir, ext);  // locked until the name is given
  const fs::path& tmp = part.path();
  try {
    produce(tmp);
    // produce fills the part file; check_and_sync then refuses an empty result and flushes it
    // unless sync is off.
    check_and_sync(tmp, sync);
    // Whatever was added to the base (tags, a typed title), it stays one name in this folder.
    const std::string clean_base = replace_invalid_chars(strip_bidi_controls(base));
    auto fitted = [&](const std::string& suffix) {
      const std::size_t tail = suffix.size() + 1 + ext.size();
      // The base is cut so that base, suffix, dot and extension fit in kNameMaxBytes. For suffix "
      // (2)" and extension "md" the tail is 4 + 1 + 2 = 7 bytes, so the base keeps at most
      // kNameMaxBytes - 7. A base left empty after the cut and edge trimming becomes "_".
      std::string b = edge_trim(utf8_cut_bytes(clean_base, kNameMaxBytes > tail ? kNameMaxBytes - tail : 0));
      if (b.empty()) b = "_";
      return b + suffix + "." + ext;
    };
    auto place = [&](const std::string& name) -> bool {
      const int err = rename_no_replace(tmp, dir / name);
      if (err == 0) return true;
      // EEXIST means the name is taken and the next one is tried; any other rename error ends this
      // document with a FileError.
      if (err != EEXIST) throw FileError("cannot name '" + (dir / name).string() + "': " + std::strerror(err), err);
      return false;
    };
    fs::path final_path;
    // The plain name is tried first, then " (1)" through " (999)", for up to a thousand tries.
    for (int i = 0; i <= 999 && final_path.empty(); ++i) {
      const std::string name = fitted(i == 0 ? "" : " (" + std::to_string(i) + ")");
      if (place(name)) final_path = dir / name;
    }
    // Every numbered name is taken: a time and random suffix still never overwrites anything.
    for (int attempt = 0; attempt < 100 && final_path.empty(); ++attempt) {
      const std::string name = fitted(" (" + format_local_time("%Y%m%d%H%M%S") + "-" + random_hex(4) + ")");
      if (place(name)) final_path = dir / name;
    }
    // After 100 more misses with time-and-random suffixes, this format's save fails.
    if (final_path.empty()) throw std::runtime_error("no free file name for '" + base + "." + ext + "' in '" + dir.string() + "'");
    // The folder is synced so that the new name itself survives a crash.
    if (sync) sync_dir(dir);
    return final_path;
  } catch (...) {
    std::error_code ec;
    // On any failure the part file is removed and the error passed on; after a successful rename
    // nothing is left at tmp, so the removal does nothing.
    fs::remove(tmp, ec);
    throw;
  }
}

std::vector<DurabilityFailure> make_durable(const std::vector<fs::path>& files) {
  std::vector<DurabilityFailure> failed;
  if (files.empty()) return failed;
  // One syncfs per file system: it writes every file and folder entry of the batch at once.
  std::map<dev_t, fs::path> filesystems;
  for (const auto& f : files) {
    struct stat st {};
    // A file that cannot be found fails at once and takes no part in the syncs.
    if (::stat(f.c_str(), &st) != 0) {
      const int err = errno;
      failed.push_back({f, file_error_reason(err), "cannot find '" + f.string() + "': " + std::strerror(err)});
      continue;
    }
    // The first file seen on each device names the folder used to reach that file system; later
    // files on the same device do not replace it.
    filesystems.emplace(st.st_dev, f.parent_path());
  }
  bool all_synced = true;
  for (const auto& [dev, dir] : filesystems) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened counts the same as a failed syncfs.
    if (fd < 0 || ::syncfs(fd) != 0) all_synced = false;
    if (fd >= 0) ::close(fd);
  }
  // On success, the only failures returned are the files that were missing.
  if (all_synced) return failed;
  // The file system reported a write error: find out which files it hit.
  std::set<fs::path> dirs;
  for (const auto& f : files) {
    if (std::any_of(failed.begin(), failed.end(), [&](const DurabilityFailure& x) { return x.path == f; })) continue;
    // Each remaining file is synced on its own, a Markdown document together with its image
    // folder, to find the files the error hit.
    if (const int err = sync_document(f)) {
      failed.push_back({f, file_error_reason(err), "cannot flush '" + f.string() + "': " + std::strerror(err)});
      continue;
    }
    dirs.insert(f.parent_path());
  }
  for (const auto& d : dirs) {
    // A containing folder that fails to sync is charged to every file of the batch inside it.
    if (const int err = sync_one(d)) {
      for (const auto& f : files) {
        if (f.parent_path() == d)
          failed.push_back({f, file_error_reason(err), "cannot flush folder '" + d.string() + "': " + std::strerror(err)});
      }
    }
  }
  return failed;
}

bool path_is_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  // Both paths are made absolute and normalized, with symbolic links resolved as far as they
  // exist, so ".." or a link cannot lead out unnoticed. Any error counts as outside.
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  // This is a prefix comparison by whole path elements: with root /a/b, both /a/b and /a/b/c are
  // inside, but /a/bc is not, because "b" and "bc" differ.
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing "/"
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

std::string describe_failures(const std::vector<FormatFailure>& failed) {
  std::string out;
  for (const auto& f : failed) {
    std::string fmt = f.fmt;
    for (char& c : fmt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!out.empty()) out += "\n";
    // Each failure gives one line such as "MD: <reason text> (<folder>)"; the reason text comes
    // from "save.reason.<reason>", and the folder appears only when it is known.
    out += fmt + ": " + t("save.reason." + f.reason, f.reason) +
           (f.folder.empty() ? "" : " (" + f.folder.string() + ")");
  }
  return out;
}

SaveOutcome render_save_outputs_impl(const SaveContext& ctx, SaveRequest request, const VendorSpec& vendor,
                                     const std::optional<std::set<std::string>>& only_formats) {
  const Json settings = settings_snapshot();
  // An only_formats set given by the caller replaces the configured set, even when it is empty.
  const std::set<std::string> formats = only_formats ? *only_formats : current_output_set(settings);
  if (ctx.apply_image_embed_policy) {
    try {
      // The request is a copy, so the embed policy changes only this save's messages. A policy
      // that throws is logged once, and the save goes on with the messages as they are at that
      // point.
      ctx.apply_image_embed_policy(request.messages);
    } catch (...) {
      log_swallowed_exception_once("save.image_policy", "image embedding policy failed");
    }
  }
  // With base_dir set, each format goes straight to base_dir/<fmt>, and save_dir is left empty and
  // unused.
  const fs::path save_dir = request.base_dir ? fs::path() : (ctx.current_save_dir ? ctx.current_save_dir() : SAVE_DIRECTORY());
  // A project name comes from the page: it is only ever one folder, inside the save folder.
  if (request.chat.project) {
    // folder_safe_name reduces the page's project name; an empty result means no project folder at
    // all.
    request.chat.project = folder_safe_name(*request.chat.project);
    if (request.chat.project->empty()) request.chat.project.reset();
  }
  auto folder_for = [&](const std::string& fmt) {
    if (request.base_dir) return *request.base_dir / fmt;
    const fs::path dir = output_dir_for(fmt, save_dir, request.chat, settings);
    // The same format's folder with no chat placement is the root the placed folder must stay
    // inside. Leaving it fails only this format, with outside_save_folder.
    const fs::path format_root = output_dir_for(fmt, save_dir, ChatPlacement{}, settings);
    if (!path_is_within(format_root, dir))
      throw OutsideSaveFolder("the folder '" + dir.string() + "' lies outside '" + format_root.string() + "'");
    clear_part_files_once(format_root);
    return dir;
  };
  const long msgs = static_cast<long>(request.messages.size());
  // An empty base name would make hidden files such as ".html".
  if (edge_trim(request.base).empty()) request.base = vendor.default_title.empty() ? "Conversation" : vendor.default_title;
  const bool temporary = request.chat.is_temporary_chat;

  SaveOutcome outcome;
  auto failed = [&](const std::string& fmt, const fs::path& dir, const std::string& reason, const std::string& detail) {
    outcome.failed.push_back({fmt, reason, detail, dir});
    std::string upper = fmt;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::fprintf(stdout, "[WARN] %s save failed: %s\n", upper.c_str(), detail.c_str());
    std::fflush(stdout);
    log_warning("Failed to write output file", {{"fmt", fmt}, {"reason", reason}, {"error", detail}, {"folder", dir.string()}});
  };
  auto written = [&](const std::string& fmt, const fs::path& path) {
    outcome.written.push_back(path);
    outcome.written_formats.push_back(fmt);
    console_saved(path);
  };
  // Formats run in this fixed order whatever the set's order, and one that fails does not stop the
  // others.
  for (const char* fmt : {"md", "html", "txt", "pdf"}) {
    if (!formats.count(fmt)) continue;
    outcome.requested.emplace_back(fmt);
    const bool pdf = std::string(fmt) == "pdf";
    // A PDF without support fails before any folder is made, so its failure carries no folder.
    if (pdf && (!ctx.have_pdf || !ctx.render_pdf)) {
      if (ctx.show_pdf_dependency_warning) ctx.show_pdf_dependency_warning();
      failed(fmt, {}, "pdf_unavailable", "PDF support is not installed");
      continue;
    }
    fs::path dir;
    try {
      dir = folder_for(fmt);
      make_folder(dir);
      const auto start = Clock::now();
      double render_s = 0.0;
      fs::path path;
      if (pdf) {
        path = write_new_document(
            dir, request.base, fmt,
            [&](const fs::path& tmp) {
              ctx.render_pdf(request.render_title, request.url, request.ts, request.messages, tmp,
                             request.tags_for_body, temporary);
            },
            !request.defer_sync);
        // The PDF renderer writes straight into the part file, so its render time covers the whole
        // write_new_document call and the logged write time comes out near zero.
        render_s = seconds_since(start);
      } else {
        const TextRenderer& render = std::string(fmt) == "md" ? ctx.render_markdown
                                     : std::string(fmt) == "html" ? ctx.render_html
                                                                  : ctx.render_text;
        if (!render) throw std::logic_error("no renderer for this format");
        // For Markdown with image files, the renderer is called from inside the writer with the
        // messages the writer passes. render_s adds up the time of every call, so the rest of the
        // elapsed time counts as writing.
        if (std::string(fmt) == "md" && markdown_images_as_files(settings)) {
          path = write_markdown_with_image_files(dir, request.base, request.messages,
                                                 [&](const std::vector<ChatMessage>& messages) {
                                                   const auto begin = Clock::now();
                                                   std::string text = render(request.render_title, request.url,
                                                                             request.ts, messages,
                                                                             request.tags_for_body, temporary);
                                                   render_s += seconds_since(begin);
                                                   return text;
                                                 },
                                                 !request.defer_sync);
        } else {
          const std::string text =
              render(request.render_title, request.url, request.ts, request.messages, request.tags_for_body, temporary);
          render_s = seconds_since(start);
          // The rendered text is written into the part file and fsynced there, then fsynced again
          // by check_and_sync; defer_sync skips both.
          path = write_new_document(
              dir, request.base, fmt,
              [&](const fs::path& tmp) { write_document_file(tmp, text, !request.defer_sync); }, !request.defer_sync);
        }
      }
      // Write time is whatever elapsed time remains after rendering.
      log_stage_timing(vendor, fmt, render_s, seconds_since(start) - render_s, msgs);
      written(fmt, path);
    } catch (const PdfSupportMissing&) {
      // A PDF renderer that finds its support missing at run time is treated like a missing
      // renderer.
      if (ctx.show_pdf_dependency_warning) ctx.show_pdf_dependency_warning();
      failed(fmt, dir, "pdf_unavailable", "PDF support is not installed");
    } catch (const OutsideSaveFolder& e) {
      failed(fmt, dir, "outside_save_folder", e.what());
    } catch (const std::exception& e) {
      const int err = error_number_of(e);
      // Errors that carry an errno are classed by file_error_reason; everything else counts as
      // render_failed.
      failed(fmt, dir, err ? file_error_reason(err) : "render_failed", e.what());
    }
  }
  return outcome;
}

std::optional<std::string> choose_title_from_messages(const std::vector<ChatMessage>& messages,
                                                      bool replace_invalid, const std::string& fallback) {
  for (const auto& m : messages) {
    // Only user messages are considered, and one whose first trimmed line is empty is skipped.
    if (m.role != "user") continue;
    const std::string text = trim(m.text);
    const std::string first_line = trim(split(text, '\n').front());
    if (first_line.empty()) continue;
    // The first line is cut by utf8_truncate to 120 before cleaning. With replace_invalid, invalid
    // file-name characters are replaced and the edges trimmed.
    std::string title = utf8_truncate(first_line, 120);
    title = replace_invalid ? edge_trim(replace_invalid_chars(title)) : trim(title);
    if (!title.empty()) return title;
    // A first line that cleans down to nothing ends the search: later messages are not tried and
    // the fallback applies.
    break;
  }
  if (!fallback.empty()) return fallback;
  return std::nullopt;
}

bool is_generic_chat_title(const std::string& title, const VendorSpec& vendor) {
  if (vendor.generic_title_set.empty()) return false;
  // Matching ignores case and surrounding spaces; a vendor without generic titles matches nothing.
  return vendor.generic_title_set.count(to_lower_ascii(trim(title))) > 0;
}

}  // namespace kivo::save
