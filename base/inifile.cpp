#include "base/inifile.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/exitprog.h"
#include "base/hostfile.h"

namespace krx::shell {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Line without its line end.
std::string_view Body(const std::string& line) {
  std::string_view s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Section name of a header line, or nothing for other lines.
std::optional<std::string_view> HeaderName(const std::string& line) {
  std::string_view s = Body(line);
  if (s.empty() || s.front() != '[') return std::nullopt;
  s.remove_prefix(1);
  std::size_t end = s.find(']');
  return end == std::string_view::npos ? s : s.substr(0, end);
}

// Where a key line matching key has its value (offset into the line).
struct KeyHit {
  std::size_t valueAt = 0;
};

std::optional<KeyHit> MatchKey(const std::string& line, std::string_view key) {
  std::string_view s = Body(line);
  std::size_t lead = 0;
  while (lead < s.size() && IsBlank(s[lead])) ++lead;
  if (lead < s.size() && s[lead] == ';') return std::nullopt;
  std::size_t eq = s.find('=', lead);
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view names = s.substr(lead, eq - lead);
  bool found = false;
  while (true) {
    std::size_t comma = names.find(',');
    std::string_view name = TrimBlanks(names.substr(0, comma));
    if (SameText(name, key)) found = true;
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  if (!found) return std::nullopt;
  std::size_t v = eq + 1;
  while (v < s.size() && s[v] == ' ') ++v;
  return KeyHit{v};
}

// Index range [first, end) of the lines of section, first being the header.
struct SectionSpan {
  std::size_t header = 0;
  std::size_t end = 0;
};

std::optional<SectionSpan> FindSection(const std::vector<std::string>& lines,
                                       std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto name = HeaderName(lines[i]);
    if (!name || !SameText(*name, section)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !HeaderName(lines[end])) ++end;
    return SectionSpan{i, end};
  }
  return std::nullopt;
}

std::string LineEndOf(const std::string& line) {
  return line.size() >= 2 && line.ends_with("\r\n") ? "\r\n" : "\n";
}

// The open file.
struct IniState {
  std::string name;
  std::vector<std::string> lines;
  bool loaded = false;
  bool changed = false;
  bool exitSaveRegistered = false;
  bool honourNoIni = true;
};
IniState Ini;

void EnsureLoaded() {
  if (Ini.loaded) return;
  Ini.loaded = true;
  Ini.lines.clear();
  if ((Ini.honourNoIni && IniDisabled()) || Ini.name.empty()) return;
  std::string text;
  if (HostReadTextFile(Ini.name, text)) Ini.lines = IniSplitLines(text);
}

void SaveAtExit() { IniSave(); }

}  // namespace

std::vector<std::string> IniSplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    if (len > INI_LINE_MAX) len = INI_LINE_MAX;
    lines.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::string IniJoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::string IniLookup(const std::vector<std::string>& lines, std::string_view section,
                      std::string_view key) {
  auto span = FindSection(lines, section);
  if (!span) return {};
  for (std::size_t i = span->header + 1; i < span->end; ++i) {
    auto hit = MatchKey(lines[i], key);
    if (!hit) continue;
    std::string value = lines[i].substr(hit->valueAt);
    while (!value.empty()) {
      auto c = static_cast<unsigned char>(value.back());
      if (c >= 32 && c <= 127) break;
      value.pop_back();
    }
    return value;
  }
  return {};
}

void IniAssign(std::vector<std::string>& lines, std::string_view section,
               std::string_view key, std::string_view value) {
  auto span = FindSection(lines, section);
  if (span) {
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
      auto hit = MatchKey(lines[i], key);
      if (!hit) continue;
      // A line shared by several keys is edited too: they share the value.
      std::string& line = lines[i];
      std::string end = LineEndOf(line);
      line = line.substr(0, hit->valueAt) + std::string(value) + end;
      return;
    }
  }
  // New lines end the way the file's lines do.
  std::string end = lines.empty() ? "\n" : LineEndOf(lines.front());
  if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += end;
  if (!span) {
    lines.push_back("[" + std::string(section) + "]" + end);
    span = SectionSpan{lines.size() - 1, lines.size()};
  }
  std::string newLine = "   " + std::string(key) + " = " + std::string(value) + end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span->end), newLine);
}

bool IniDisabled() {
  const char* v = std::getenv("KRX_NOINI");
  return v != nullptr && SameText(v, "ON");
}

void IniOpen(std::string_view name, bool honourNoIni) {
  std::string found = FindFile(name);
  Ini = IniState{.name = {}, .lines = {}, .loaded = false, .changed = false,
                 .exitSaveRegistered = Ini.exitSaveRegistered, .honourNoIni = honourNoIni};
  Ini.name = found.empty() ? HostProgramDirFile(name) : found;
  if (!Ini.exitSaveRegistered) {
    RegisterExitStage(STAGE_CLOSE_FILES, SaveAtExit);
    Ini.exitSaveRegistered = true;
  }
  EnsureLoaded();
}

std::string IniGet(std::string_view section, std::string_view key) {
  EnsureLoaded();
  return IniLookup(Ini.lines, section, key);
}

void IniSet(std::string_view section, std::string_view key, std::string_view value) {
  EnsureLoaded();
  IniAssign(Ini.lines, section, key, value);
  Ini.changed = true;
}

void IniSave() {
  if (Ini.changed && !(Ini.honourNoIni && IniDisabled()) && !Ini.name.empty()) {
    HostWriteTextFile(Ini.name, IniJoinLines(Ini.lines));
  }
  Ini.changed = false;
  Ini.loaded = false;
  Ini.lines.clear();
}

const std::string& IniFileName() { return Ini.name; }

std::string FindFile(std::string_view name) { return HostFindFile(name); }

}  // namespace krx::shell
