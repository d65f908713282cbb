/*
 * Builds the table of expanders and helpers from the built-in text and the user's file. Both go
 * through ParseInto, defaults first, so a later entry replaces an earlier one of the same name.
 * Names are stored in upper case without a leading dot, and the two lookup functions bring their
 * argument to upper case before searching. Nothing is cached: LoadSettings reads the environment
 * and the file at each call.
 */
#include "kvis/settings.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/dosenv.h"

namespace krx::kvis {

namespace {

// This text is both parsed as the base of every Settings and printed by kvis -S, so it must stay
// valid under ParseInto's rules.
constexpr std::string_view DEFAULTS =
    "; kvis settings: NAME = value lines under a [SECTION]; ';' starts a comment.\n"
    "; A value that is empty switches the entry off.\n"
    "\n"
    "[EXPANDERS]\n"
    "; Extension of a foreign archive = BUILT-IN (the built-in reader: zip, 7z,\n"
    "; rar, lha/lzh, cab, tar and tar.gz/.bz2/.xz/.zst/.lz, iso, cpio, ar, xar)\n"
    "; or a command line run in an empty private folder, %a the archive.\n"
    "; Whatever the command writes is moved into place with the same checks as\n"
    "; the built-in reader (no links, nothing outside the folder).\n"
    "ARJ = arj x -y %a\n"
    "\n"
    "[HELPERS]\n"
    "; PAGER shows text (kvis -V, the manual), %f the file.\n"
    "PAGER = less -R %f\n"
    "; EDITOR edits (kvis -E) when neither $VISUAL nor $EDITOR is set.\n"
    "EDITOR = vi %f\n"
    "; OPEN shows pictures and plays music (kvis -V on .GIF, .JPG, .MOD, ...).\n"
    "OPEN = xdg-open %f\n"
    "; PRINT prints a file (kvis -I PRINT-FILE).\n"
    "PRINT = lpr %f\n"
    "; VIRUS-SCAN checks the current folder (kvis -I VIRUS-SCAN), e.g.\n"
    "; VIRUS-SCAN = clamscan -r --no-summary .\n"
    "VIRUS-SCAN =\n"
    "; AFTER-CONVERT runs in the expanded folder after each expansion.\n"
    "AFTER-CONVERT =\n";

// Also removes a '\r' at the end, so files with DOS line ends parse alike. A blank string leaves a
// equal to b and gives "".
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void ParseInto(std::string_view text, Settings* s) {
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    // The two brackets are different characters, so a match has at least two, and size() - 2
    // cannot wrap around.
    if (line.front() == '[' && line.back() == ']') {
      section = Upper(Trim(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    // Only the first '=' splits, so a command may hold more: "PAGER = x --tabs=4" gives the value
    // "x --tabs=4". A ';' after the start of a line likewise stays in the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Upper(Trim(std::string_view(line).substr(0, eq)));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // Lets ".lzh" and "LZH" name the same entry.
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (section == "EXPANDERS")
      s->expanders[name] = value;
    else if (section == "HELPERS")
      s->helpers[name] = value;
  }
}

}  // namespace

std::string_view DefaultSettingsText() { return DEFAULTS; }

Settings ParseSettings(std::string_view text) {
  Settings s;
  // Must run before the user's text, otherwise the defaults would overwrite it. An empty value in
  // that text still replaces the default, which is how an entry is switched off.
  ParseInto(DEFAULTS, &s);
  ParseInto(text, &s);
  return s;
}

std::string SettingsPath() {
  // Here and below, an empty variable is passed over as if it were unset.
  if (auto p = platform::GetHostEnv("KVIS_SETTINGS"); p && !p->empty()) return *p;
  if (auto x = platform::GetHostEnv("XDG_CONFIG_HOME"); x && !x->empty())
    return *x + "/karvex/kvis.ini";
  if (auto h = platform::GetHostEnv("HOME"); h && !h->empty()) return *h + "/.config/karvex/kvis.ini";
  return {};
}

Settings LoadSettings() {
  const std::string path = SettingsPath();
  std::ifstream in(path, std::ios::binary);
  // path stays "" in this case, which is how KvisMain can tell the defaults from a file that was
  // read.
  if (path.empty() || !in) return ParseSettings({});
  // With parentheses instead of braces this would declare a function, not a string.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Settings s = ParseSettings(text);
  s.path = path;
  return s;
}

std::string ExpanderFor(const Settings& s, std::string_view extension) {
  std::string e = Upper(std::string(extension));
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  auto it = s.expanders.find(e);
  // An empty value means the built-in reader here, while Helper passes it on as "no command".
  return it == s.expanders.end() || it->second.empty() ? BUILT_IN : it->second;
}

std::string Helper(const Settings& s, std::string_view name) {
  auto it = s.helpers.find(Upper(std::string(name)));
  return it == s.helpers.end() ? std::string() : it->second;
}

}  // namespace krx::kvis
