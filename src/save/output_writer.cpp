#include "save/output_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/fs_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/runtime_config.h"
#include "core/text_util.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"

namespace kivo::save {

namespace {

const std::vector<std::string>& known_formats() {
  static const std::vector<std::string> formats = {"pdf", "md", "txt", "html"};
  return formats;
}

std::set<std::string> parse_formats(const std::vector<std::string>& pieces) {
  std::set<std::string> out;
  for (const auto& piece : pieces) {
    const std::string f = to_lower_ascii(trim(piece));
    if (std::find(known_formats().begin(), known_formats().end(), f) != known_formats().end()) out.insert(f);
  }
  return out;
}

std::string rounded(double seconds) {
  char buf[32];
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

void write_document_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open '" + path.string() + "': " + std::strerror(errno));
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    throw std::runtime_error("cannot flush '" + path.string() + "': " + std::strerror(err));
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
  if (auto it = settings.find("USE_KIVO_LOG_SUBFOLDER"); it != settings.end()) use_log_folder = json_truthiness(*it);
  if (auto it = settings.find("SAVE_DIRECTORY"); it != settings.end() && it->is_string()) folder = trim(it->get<std::string>());
  if (auto env = env_get("SAVE_DIRECTORY"); env && !trim(*env).empty()) folder = trim(*env);
  if (!folder.empty()) {
    const fs::path base = expand_user(folder);
    return use_log_folder ? base / (tool_id() + "_Log") : base;
  }
  return use_log_folder ? default_save_directory : default_save_directory.parent_path();
}

std::set<std::string> current_output_set() { return current_output_set(settings_snapshot()); }

std::set<std::string> current_output_set(const Json& settings) {
  try {
    auto env = env_get("OUTPUT_FORMATS");
    if (!env || env->empty()) env = env_get("OUTPUT_FORMAT");
    if (env && !env->empty()) {
      auto set = parse_formats(split(*env, ','));
      if (!set.empty()) return set;
    }
    if (auto it = settings.find("OUTPUT_FORMAT"); it != settings.end()) {
      std::vector<std::string> pieces;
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
  return {"html"};
}

fs::path output_dir_for(const std::string& fmt, const fs::path& save_dir, const ChatPlacement& chat,
                        const Json& settings) {
  std::string upper = fmt;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::path dir = save_dir;
  if (auto it = settings.find(upper + "_SAVE_DIRECTORY"); it != settings.end() && it->is_string()) {
    const std::string own = trim(it->get<std::string>());
    if (!own.empty()) dir = expand_user(own);
  }
  bool format_folder = true;
  if (auto it = settings.find("USE_" + upper + "_SUBFOLDER"); it != settings.end()) format_folder = json_truthiness(*it);
  if (format_folder) dir /= fmt;
  if (chat.is_temporary_chat && use_chat_subfolder(ChatKind::Temporary, settings))
    dir /= chat_subfolder_name(ChatKind::Temporary);
  if (chat.is_group_chat && use_chat_subfolder(ChatKind::Group, settings)) dir /= chat_subfolder_name(ChatKind::Group);
  if (chat.is_code_mode && use_chat_subfolder(ChatKind::Code, settings)) dir /= chat_subfolder_name(ChatKind::Code);
  if (chat.project && !chat.project->empty() && settings_or_env_truthy(settings, "USE_PROJECT_SUBFOLDER", false)) {
    dir /= *chat.project;
  }
  return dir;
}

fs::path create_unique_file(const fs::path& dir, const std::string& base, const std::string& ext) {
  auto try_create = [&](const std::string& name, int& err) -> bool {
    const fs::path p = dir / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    err = errno;
    return false;
  };
  int err = 0;
  for (int i = 0; i <= 999; ++i) {
    const std::string name = i == 0 ? base + "." + ext : base + " (" + std::to_string(i) + ")." + ext;
    if (try_create(name, err)) return dir / name;
    if (err != EEXIST) throw std::runtime_error("cannot create '" + (dir / name).string() + "': " + std::strerror(err));
  }
  // Every numbered name is taken: a time and random suffix still never overwrites anything.
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, " (%s-%04x)", format_local_time("%Y%m%d%H%M%S").c_str(), rd() & 0xFFFF);
    const std::string name = base + suffix + "." + ext;
    if (try_create(name, err)) return dir / name;
    if (err != EEXIST) throw std::runtime_error("cannot create '" + (dir / name).string() + "': " + std::strerror(err));
  }
  throw std::runtime_error("no free file name for '" + base + "." + ext + "' in '" + dir.string() + "'");
}

std::vector<fs::path> render_save_outputs_impl(const SaveContext& ctx, SaveRequest request,
                                               const VendorSpec& vendor) {
  const Json settings = settings_snapshot();
  const std::set<std::string> formats = current_output_set(settings);
  if (ctx.apply_image_embed_policy) {
    try {
      ctx.apply_image_embed_policy(request.messages);
    } catch (...) {
      log_swallowed_exception_once("save.image_policy", "image embedding policy failed");
    }
  }
  const fs::path save_dir = request.base_dir ? fs::path() : (ctx.current_save_dir ? ctx.current_save_dir() : SAVE_DIRECTORY());
  auto folder_for = [&](const std::string& fmt) {
    return request.base_dir ? *request.base_dir / fmt : output_dir_for(fmt, save_dir, request.chat, settings);
  };
  const long msgs = static_cast<long>(request.messages.size());
  // An empty base name would make hidden files such as ".html".
  if (edge_trim(request.base).empty()) request.base = vendor.default_title.empty() ? "Conversation" : vendor.default_title;
  const bool temporary = request.chat.is_temporary_chat;

  std::vector<fs::path> written;
  for (const char* fmt : {"md", "html", "txt"}) {
    if (!formats.count(fmt)) continue;
    const TextRenderer& render = std::string(fmt) == "md" ? ctx.render_markdown
                                 : std::string(fmt) == "html" ? ctx.render_html
                                                              : ctx.render_text;
    fs::path path;
    try {
      if (!render) throw std::runtime_error("no renderer for this format");
      const fs::path dir = folder_for(fmt);
      ensure_dir(dir);
      const auto render_start = Clock::now();
      const std::string text = render(request.render_title, request.url, request.ts, request.messages,
                                      request.tags_for_body, temporary);
      const double render_s = seconds_since(render_start);
      const auto write_start = Clock::now();
      path = create_unique_file(dir, request.base, fmt);
      write_document_file(path, text);
      written.push_back(path);
      log_stage_timing(vendor, fmt, render_s, seconds_since(write_start), msgs);
      console_saved(path);
    } catch (const std::exception& e) {
      // A half-written file must not be taken for a saved conversation.
      if (!path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
      }
      log_warning("Failed to write output file", {{"fmt", fmt}, {"error", e.what()}, {"path", path.string()}});
    }
  }

  if (formats.count("pdf")) {
    if (!ctx.have_pdf || !ctx.render_pdf) {
      if (ctx.show_pdf_dependency_warning) ctx.show_pdf_dependency_warning();
    } else {
      fs::path path;
      try {
        const fs::path dir = folder_for("pdf");
        ensure_dir(dir);
        path = create_unique_file(dir, request.base, "pdf");
        const auto start = Clock::now();
        ctx.render_pdf(request.render_title, request.url, request.ts, request.messages, path,
                       request.tags_for_body, temporary);
        written.push_back(path);
        log_stage_timing(vendor, "pdf", seconds_since(start), 0.0, msgs);
        console_saved(path);
      } catch (const PdfSupportMissing&) {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
        if (ctx.show_pdf_dependency_warning) ctx.show_pdf_dependency_warning();
      } catch (const std::exception& e) {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
        std::fprintf(stdout, "[WARN] PDF save failed: %s\n", e.what());
        std::fflush(stdout);
      }
    }
  }
  return written;
}

std::optional<std::string> choose_title_from_messages(const std::vector<ChatMessage>& messages,
                                                      bool replace_invalid, const std::string& fallback) {
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    const std::string text = trim(m.text);
    const std::string first_line = trim(split(text, '\n').front());
    if (first_line.empty()) continue;
    std::string title = utf8_truncate(first_line, 120);
    title = replace_invalid ? edge_trim(replace_invalid_chars(title)) : trim(title);
    if (!title.empty()) return title;
    break;
  }
  if (!fallback.empty()) return fallback;
  return std::nullopt;
}

bool is_generic_chat_title(const std::string& title, const VendorSpec& vendor) {
  if (vendor.generic_title_set.empty()) return false;
  return vendor.generic_title_set.count(to_lower_ascii(trim(title))) > 0;
}

}  // namespace kivo::save
