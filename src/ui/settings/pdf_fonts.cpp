// The fonts offered for PDF output: the Japanese Windows fonts when their files exist, then the
// fonts fontconfig knows with Japanese coverage.
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <map>

#include "core/logging.h"
#include "core/text_util.h"
#include "ui/settings/settings_sections.h"

namespace kivo::ui::settings {

namespace {

// One entry per font file: the face with the lowest index names it (in the Noto CJK
// collections face 0 is the Japanese one).
std::vector<FontChoice> fontconfig_japanese_fonts() {
  std::vector<FontChoice> out;
  try {
    QProcess fc;
    fc.start("fc-list", {":lang=ja", "--format=%{file}\t%{index}\t%{family[0]}\t%{style[0]}\n"});
    if (!fc.waitForFinished(3000) || fc.exitStatus() != QProcess::NormalExit || fc.exitCode() != 0) {
      fc.kill();
      return out;
    }
    struct Face {
      int index;
      std::string name;
    };
    std::map<std::string, Face> by_file;
    for (const QString& line : QString::fromUtf8(fc.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
      const QStringList f = line.split('\t');
      if (f.size() < 4) continue;
      const std::string file = f[0].toStdString();
      const int index = f[1].toInt();
      std::string name = trim(f[2].toStdString());
      const std::string style = trim(f[3].toStdString());
      if (name.empty()) continue;
      if (!style.empty() && style != "Regular") name += " " + style;
      auto it = by_file.find(file);
      if (it == by_file.end() || index < it->second.index) by_file[file] = Face{index, name};
    }
    for (const auto& [file, face] : by_file) out.push_back({face.name, file});
    std::sort(out.begin(), out.end(), [](const FontChoice& a, const FontChoice& b) {
      return to_lower_ascii(a.name) < to_lower_ascii(b.name);
    });
  } catch (...) {
    log_swallowed_exception_once("settings.fc_list", "listing fonts through fontconfig failed");
  }
  return out;
}

}  // namespace

const std::vector<FontChoice>& windows_font_table() {
  static const std::vector<FontChoice> table = {
      {"游ゴシック Medium", "C:/Windows/Fonts/YuGothM.ttc"},   {"游ゴシック Regular", "C:/Windows/Fonts/YuGothR.ttc"},
      {"メイリオ", "C:/Windows/Fonts/meiryo.ttc"},            {"BIZ UDゴシック", "C:/Windows/Fonts/BIZ-UDGothicR.ttc"},
      {"游明朝", "C:/Windows/Fonts/yumin.ttf"},               {"BIZ UD明朝", "C:/Windows/Fonts/BIZ-UDMinchoM.ttc"},
      {"MS ゴシック", "C:/Windows/Fonts/msgothic.ttc"},       {"MS 明朝", "C:/Windows/Fonts/msmincho.ttc"},
  };
  return table;
}

std::vector<FontChoice> pdf_font_catalogue() {
  // fontconfig is asked once per run; fonts installed meanwhile show after a restart.
  static const std::vector<FontChoice> fc = fontconfig_japanese_fonts();
  std::vector<FontChoice> out;
  for (const auto& f : windows_font_table()) {
    std::error_code ec;
    if (std::filesystem::exists(f.path, ec)) out.push_back(f);
  }
  for (const auto& f : fc)
    if (std::none_of(out.begin(), out.end(), [&](const FontChoice& o) { return o.path == f.path; })) out.push_back(f);
  return out;
}

}  // namespace kivo::ui::settings
