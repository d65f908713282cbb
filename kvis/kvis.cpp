/*
 * Turns a kvis command line into one action and an exit code. KvisMain picks the action from the
 * first argument; without arguments Menu reads one letter and leads into the same functions.
 * Actions that start another program load the settings anew, take a command line from them and
 * hand it to RunCommandLine with a host path, so names pass through HostPathOf or CurrentFolder
 * first. Manual and View share the work of showing text: a pager on a terminal, plain output
 * otherwise.
 */
#include "kvis/kvis.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "kvis/expand.h"
#include "kvis/settings.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "platform/hosttree.h"
#include "platform/spawn.h"

namespace krx::kvis {

namespace {

// These are the values the header promises for KvisMain. EXIT_PARTLY also reports a virus scanner
// or an editor that ended with anything but 0.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_PARTLY = 1;
constexpr int EXIT_NOTHING = 2;
constexpr int EXIT_USAGE = 3;

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void Say(const std::string& text) { std::fprintf(stderr, "kvis: %s\n", text.c_str()); }

// When the DOS path has no host form, "." still names the process's own directory, so callers can
// go on joining names to the result.
std::string CurrentFolder() {
  std::string dir;
  platform::DosGetCurrentDirectory(platform::DOS_DRIVE_DEFAULT, &dir);
  std::string host;
  if (platform::DosToHostPath("C:\\" + dir, &host) != 0) return ".";
  return host;
}

// A dot before the last separator belongs to a directory: "a.d/file" gives "", while
// "a.d/x.tar.gz" gives "GZ".
std::string ExtensionOf(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return {};
  return Upper(name.substr(dot + 1));
}

bool IsPictureOrSound(const std::string& name) {
  static const char* const KINDS[] = {"GIF", "JPG", "JPEG", "PNG", "BMP", "PCX", "MOD",
                                      "WAV", "MID", "MP3", "OGG", "S3M", "XM"};
  const std::string e = ExtensionOf(name);
  return std::any_of(std::begin(KINDS), std::end(KINDS), [&](const char* k) { return e == k; });
}

// A variable that is set but empty counts as no desktop.
bool HasDesktop() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto d = platform::GetHostEnv(v); d && !d->empty()) return true;
  return false;
}

// Copies a file to standard output (no terminal: no pager).
int TypeFile(const std::string& path, size_t fromLine = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Say("cannot open " + path);
    return EXIT_NOTHING;
  }
  std::string line;
  // Lines count from 0, as in ManualLineOf, so fromLine is also the number of lines skipped.
  // getline drops the newline and one is written back, so a last line without one gains it.
  for (size_t n = 0; std::getline(in, line); ++n)
    if (n >= fromLine) std::cout << line << '\n';
  return EXIT_DONE;
}

int Expanders(const std::vector<std::string>& names) {
  const Settings settings = LoadSettings();
  const std::string folder = CurrentFolder();
  int done = 0;
  int failed = 0;
  for (const std::string& name : names) {
    std::string host = HostPathOf(name);
    // The path is joined to the folder because a configured expander runs in a private folder,
    // where a relative name would no longer lead to the archive.
    if (!host.empty() && host[0] != '/') host = folder + "/" + host;
    const ExpandResult r = Expand(settings, host, folder);
    for (const std::string& why : r.refused) Say(name + ": " + why);
    // An archive that was read to its end but gave no entries, for example because all were
    // refused, counts as failed too. One that broke off after some files is also reported, though
    // its files were made.
    if (!r.readable || r.written == 0) {
      Say("could not read the archive " + name);
      ++failed;
    } else {
      ++done;
    }
  }
  // One bad archive out of two gives 1; two bad out of two give 2.
  if (failed == 0) return EXIT_DONE;
  return done > 0 ? EXIT_PARTLY : EXIT_NOTHING;
}

// An unset helper and one that is not installed both give -1, the value RunCommandLine uses for a
// missing program, so callers need a single test for "could not run".
int RunHelper(const Settings& s, const char* helper, const std::string& file) {
  const std::string line = Helper(s, helper);
  if (line.empty() || !CommandAvailable(line)) return -1;
  return RunCommandLine(line, file);
}

int Interface(const std::vector<std::string>& args) {
  if (args.empty()) {
    Say("-I needs AFTER-CONVERT, VIRUS-SCAN, PRINT-FILE or FLUSH-CACHE");
    return EXIT_USAGE;
  }
  const Settings s = LoadSettings();
  const std::string what = Upper(args[0]);
  if (what == "FLUSH-CACHE") {
    platform::SyncAllFileSystems();
    return EXIT_DONE;
  }
  if (what == "AFTER-CONVERT") {
    const std::string line = Helper(s, "AFTER-CONVERT");
    // This helper is optional and empty by default, so having none is a success.
    if (line.empty()) return EXIT_DONE;
    return RunCommandLine(line, CurrentFolder()) == 0 ? EXIT_DONE : EXIT_NOTHING;
  }
  if (what == "VIRUS-SCAN") {
    const std::string line = Helper(s, "VIRUS-SCAN");
    // Unlike AFTER-CONVERT, a missing scanner is a failure: 0 must not be returned for a scan that
    // did not take place.
    if (line.empty()) {
      Say("no virus scanner is configured (VIRUS-SCAN in " + SettingsPath() + ")");
      return EXIT_NOTHING;
    }
    if (!CommandAvailable(line)) {
      Say("the virus scanner '" + line + "' is not installed");
      return EXIT_NOTHING;
    }
    return RunCommandLine(line, CurrentFolder()) == 0 ? EXIT_DONE : EXIT_PARTLY;
  }
  if (what == "PRINT-FILE") {
    if (args.size() < 2) {
      Say("-I PRINT-FILE needs a file");
      return EXIT_USAGE;
    }
    const std::string file = HostPathOf(args[1]);
    // A negative code means nothing was started and gets the message; a print command that ran and
    // failed ends with EXIT_NOTHING without one.
    const int code = RunHelper(s, "PRINT", file);
    if (code < 0) {
      Say("cannot print " + args[1] + ": no print command found (PRINT in " + SettingsPath() + ")");
      return EXIT_NOTHING;
    }
    return code == 0 ? EXIT_DONE : EXIT_NOTHING;
  }
  Say("unknown helper " + args[0]);
  return EXIT_USAGE;
}

// fromLine serves only the plain output at the end; a pager is positioned by search instead, and
// only if it is less.
int View(const std::string& name, size_t fromLine = 0, const std::string& search = {}) {
  const std::string file = HostPathOf(name);
  const Settings s = LoadSettings();
  if (IsPictureOrSound(name)) {
    // Any nonzero result of the opener, not just a missing one, leads to the message below.
    // Pictures and sounds never reach the pager or TypeFile.
    if (HasDesktop() && RunHelper(s, "OPEN", file) == 0) return EXIT_DONE;
    std::printf("kvis: %s (no viewer on this display; open it with a program of your choice)\n",
                file.c_str());
    return EXIT_NOTHING;
  }
  if (platform::IsHostTerminal(1)) {
    std::string pager = Helper(s, "PAGER");
    // $PAGER wins over the settings and is taken as a command without %f, which is added here.
    if (auto p = platform::GetHostEnv("PAGER"); p && !p->empty()) pager = *p + " %f";
    // The whole command is replaced, so options given to less are dropped when searching: "less -S
    // %f" with the search CONVERSION becomes "less -R +/CONVERSION %f".
    if (!search.empty() && pager.rfind("less", 0) == 0) pager = "less -R +/" + search + " %f";
    // Any exit code from a pager that started counts as shown; only -1 falls through to TypeFile,
    // otherwise the text could appear twice.
    if (!pager.empty() && CommandAvailable(pager) && RunCommandLine(pager, file) >= 0) return EXIT_DONE;
  }
  return TypeFile(file, fromLine);
}

int Edit(const std::string& name) {
  const std::string file = HostPathOf(name);
  // Candidates are tried in the order $VISUAL, $EDITOR, the settings, nano, vi. Only availability
  // moves on to the next one: the first editor found is run, and its failure is final.
  std::vector<std::string> candidates;
  for (const char* v : {"VISUAL", "EDITOR"})
    if (auto e = platform::GetHostEnv(v); e && !e->empty()) candidates.push_back(*e + " %f");
  candidates.push_back(Helper(LoadSettings(), "EDITOR"));
  candidates.push_back("nano %f");
  candidates.push_back("vi %f");
  for (const std::string& line : candidates) {
    if (line.empty() || !CommandAvailable(line)) continue;
    // An editor given without %f gets the file as its last word.
    const std::string full = line.find("%f") == std::string::npos ? line + " %f" : line;
    return RunCommandLine(full, file) == 0 ? EXIT_DONE : EXIT_PARTLY;
  }
  Say("no editor found (set $VISUAL or $EDITOR)");
  return EXIT_NOTHING;
}

int Manual(const std::vector<std::string>& words) {
  const std::string_view text = ManualText();
  const size_t line = ManualLineOf(text, words);
  if (!platform::IsHostTerminal(1)) {
    size_t pos = 0;
    for (size_t n = 0; n < line && pos != std::string_view::npos; ++n) {
      pos = text.find('\n', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos != std::string_view::npos) std::cout << text.substr(pos);
    return EXIT_DONE;
  }
  // A pager needs a file, so the built-in text is written to a private directory that lasts only
  // as long as the viewing.
  const std::string dir = platform::MakeHostPrivateDirectory(
      platform::GetHostEnv("TMPDIR").value_or("/tmp"), "kvis-manual");
  if (dir.empty()) {
    std::cout << text;
    return EXIT_DONE;
  }
  const std::string file = dir + "/K_MANUAL.TXT";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before View opens it.
  std::ofstream(file, std::ios::binary) << text;
  View(file, line, words.empty() ? std::string() : words[0]);
  // Must come after View, which returns once the pager has ended.
  platform::RemoveHostTree(dir);
  return EXIT_DONE;
}

int Menu() {
  std::cout << "kvis, the companion of kx\n\n"
               "  M  the manual            (kvis -M K_MANUAL.TXT [words])\n"
               "  V  show a file           (kvis -V FILE)\n"
               "  E  edit a file           (kvis -E FILE)\n"
               "  S  show the settings     (kvis -S)\n"
               "  Q  quit\n\n"
               "Choice: "
            << std::flush;
  std::string line;
  // End of input and an empty line both quit, so the menu cannot hang or loop without a user.
  if (!std::getline(std::cin, line) || line.empty()) return EXIT_DONE;
  // Only the first character counts, so "view" works like "v".
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  std::string file;
  switch (key) {
    case 'M': return Manual({});
    case 'S': return KvisMain({"-S"});
    case 'V':
    case 'E':
      std::cout << "File: " << std::flush;
      if (!std::getline(std::cin, file) || file.empty()) return EXIT_DONE;
      return key == 'V' ? View(file) : Edit(file);
    default: return EXIT_DONE;
  }
}

void Usage() {
  std::fputs(
      "usage: kvis                          a short menu\n"
      "       kvis -H EXPANDERS ARCHIVE...  unpack foreign archives into the current folder\n"
      "       kvis -I AFTER-CONVERT | VIRUS-SCAN | PRINT-FILE FILE | FLUSH-CACHE\n"
      "       kvis -V FILE                  show a file\n"
      "       kvis -E FILE                  edit a file\n"
      "       kvis -M K_MANUAL.TXT [WORDS]  the manual, at the first line with the words\n"
      "       kvis -S                       the settings file and its place\n",
      stderr);
}

}  // namespace

std::string HostPathOf(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  if (name.size() >= 2 && name[1] == ':') {
    std::string host;
    // If the translation fails, the name is not rejected but goes on to the rules for relative
    // names.
    if (platform::DosToHostPath(name, &host) == 0) return host;
  }
  // A relative name: found by the DOS rules (aliases, case) when it exists.
  std::string host;
  if (name.find('\\') != std::string::npos && platform::DosToHostPath(name, &host) == 0) return host;
  return name;
}

size_t ManualLineOf(std::string_view text, const std::vector<std::string>& words) {
  if (words.empty()) return 0;
  std::vector<std::string> lower;
  for (const std::string& w : words) {
    std::string l = w;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.push_back(l);
  }
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::all_of(lower.begin(), lower.end(),
                    [&](const std::string& w) { return line.find(w) != std::string::npos; }))
      return n;
    // For a last line without a newline this passes the end of the text, which stops the loop.
    pos = end + 1;
  }
  return 0;
}

int KvisMain(const std::vector<std::string>& args) {
  if (args.empty()) return Menu();
  const std::string option = Upper(args[0]);
  // The empty case has returned above, so begin() + 1 is valid.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (option == "-H") {
    if (rest.size() < 2 || Upper(rest[0]) != "EXPANDERS") {
      Usage();
      return EXIT_USAGE;
    }
    return Expanders(std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (option == "-I") return Interface(rest);
  // Without a file name these options fall through to the usage message.
  if ((option == "-V" || option == "-E") && !rest.empty())
    return option == "-V" ? View(rest[0]) : Edit(rest[0]);
  // The first word after -M is the manual's name; it is dropped unchecked and the rest are search
  // words.
  if (option == "-M") return Manual(rest.empty() ? rest : std::vector<std::string>(rest.begin() + 1, rest.end()));
  if (option == "-S") {
    const Settings s = LoadSettings();
    // The leading ';' makes this line a comment, so the output as a whole can be saved as a
    // settings file.
    std::printf("; %s (%s)\n", SettingsPath().c_str(), s.path.empty() ? "not present: the defaults" : "read");
    std::cout << DefaultSettingsText();
    return EXIT_DONE;
  }
  Usage();
  return EXIT_USAGE;
}

}  // namespace krx::kvis
