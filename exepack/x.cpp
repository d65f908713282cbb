#include "exepack/x.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "exepack/coder.h"
#include "exepack/foreign.h"
#include "exepack/format.h"
#include "exepack/image.h"
#include "base/stdopts.h"
#include "platform/dosfs.h"
#include "platform/rawkeys.h"
#include "platform/signals.h"
#include "platform/spawn.h"

namespace krx::exepack {

namespace {

enum class Command { COMPRESS, TEST, EXPAND };

struct Settings {
  Command command = Command::COMPRESS;
  bool keepBackups = true;
  bool selfCheck = true;
  bool recurse = false;
  unsigned effort = 0;
  bool unexpandable = false;
  // Command line of the expander for each packer, indexed by the Packer value.
  std::string expander[PACKER_COUNT];
};

struct Counters {
  unsigned long files = 0, errors = 0, warnings = 0;
  // Only compressions that replaced their file add to these; a test or an expansion counts the
  // file alone.
  unsigned long long inBytes = 0, outBytes = 0;
};

// Expander runs in this invocation: not tried yet, ran, or could not start.
enum class ExpanderState { UNTRIED, RAN, NOT_STARTED };

Settings settings;
Counters counters;
// Kept per packer for the whole run, so an expander that could not start is not launched again for
// later files.
ExpanderState expanderState[PACKER_COUNT] = {};
std::string pendingTemp;  // deleted on every way out

constexpr const char* VERSION_TEXT = "KXEXE version 1.00";
constexpr const char* TITLE_LINE = "KXEXE version 1.00  (self-expanding DOS programs)\n";

const char* USAGE_TEXT =
    "Makes DOS programs much smaller and self-checking.\n"
    "\n"
    "Usage: KXEXE [command] [switches] file(s)...\n"
    "\n"
    "Commands:\n"
    "  C   compress program(s)\n"
    "  X   expand program(s)\n"
    "  T   test integrity of compressed program(s)\n"
    "\n"
    "Switches (- or /, + switches on, - switches off):\n"
    "  -B[+|-]  keep backups (.~XE, .~OM) [on]\n"
    "  -S[+|-]  self-checking programs [on]\n"
    "  -R[+|-]  recurse into subdirectories [off]\n"
    "  -M0..-M3 search effort, 0 packs best [0]\n"
    "  -U       make the programs unexpandable\n"
    "  -L= cmd, -P= cmd, -E= cmd, -D= cmd\n"
    "           expander for LZEXE [UNLZEXE], PKLITE [DISLITE -s],\n"
    "           UPACKEXE [UPACKEXE] and DIET [DIET -r] programs\n"
    "\n"
    "File names may hold * and ?; PROG stands for PROG.EXE and PROG.COM.\n"
    "\n"
    "Warning: do not compress device drivers, nor self-checking,\n"
    "self-modifying or self-reading executables.\n";

void Out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes every time because stdout is fully buffered and progress lines end without a newline;
// they and the prompts would otherwise show late.
void Out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats twice, first to measure and then to write. The first pass uses up ap, hence the copy.
// The size() + 1 lets the terminator fall on the string's own closing zero; a formatting error
// gives an empty string.
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

// --- Files, programs and keys, on platform/ -------------------------------

// False when the file cannot be opened (*openFailed set) or read.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, bool* openFailed) {
  platform::DosHandle h = platform::DOS_INVALID_HANDLE;
  const bool opened = platform::DosOpen(path, platform::DOS_ACCESS_READ | platform::DOS_SHARE_DENY_NONE, &h) ==
                      platform::DOSERR_NONE;
  *openFailed = !opened;
  if (!opened) return false;
  out.clear();
  std::uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    std::uint32_t got = 0;
    if (platform::DosRead(h, buf, sizeof buf, &got) != platform::DOSERR_NONE) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  platform::DosClose(h);
  return ok;
}

// Creates path (it must not exist), writes data and makes it durable.
bool CreateNewFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  platform::DosHandle h = platform::DOS_INVALID_HANDLE;
  if (platform::DosCreateNew(path, 0, &h) != platform::DOSERR_NONE) return false;
  std::uint32_t written = 0;
  bool ok = data.empty() || (platform::DosWrite(h, data.data(), static_cast<std::uint32_t>(data.size()), &written) ==
                                 platform::DOSERR_NONE &&
                             written == data.size());
  ok = ok && platform::DosCommit(h) == platform::DOSERR_NONE;
  ok = platform::DosClose(h) == platform::DOSERR_NONE && ok;
  if (!ok) platform::DosDelete(path);
  return ok;
}

bool PathExists(const std::string& path) {
  platform::DosEntryInfo info;
  return platform::DosLookup(path, &info) == platform::DOSERR_NONE;
}

bool RemoveFile(const std::string& path) { return platform::DosDelete(path) == platform::DOSERR_NONE; }

// Renames from to a name that must not exist yet; syncs the directory.
bool RenameFile(const std::string& from, const std::string& to) {
  if (platform::DosRename(from, to) != platform::DOSERR_NONE) return false;
  platform::DosSyncDirectoryOf(to);
  return true;
}

// Puts the finished file in place of the one renamed away, with the
// permission bits of a plain create; syncs the directory.
bool PlaceFile(const std::string& from, const std::string& to) {
  if (platform::DosReplaceFile(from, to) != platform::DOSERR_NONE) return false;
  platform::DosSyncDirectoryOf(to);
  return true;
}

struct DirEntry {
  std::string name;  // host name
  bool isDir = false;
};

// Files and directories of dir (a DOS path, "" for the current one) in the
// order of their host names; linked directories are not in the view.
std::vector<DirEntry> ListDirectory(const std::string& dir) {
  std::vector<DirEntry> out;
  platform::DosFindData find;
  const std::string pattern = dir.empty() ? "*.*" : dir + "\\*.*";
  const unsigned mask = platform::DOS_ATTR_DIRECTORY | platform::DOS_ATTR_HIDDEN | platform::DOS_ATTR_SYSTEM;
  for (int err = platform::DosFindFirst(pattern, mask, &find); err == platform::DOSERR_NONE;
       err = platform::DosFindNext(&find)) {
    if (find.longName == "." || find.longName == "..") continue;
    out.push_back({find.longName, (find.attributes & platform::DOS_ATTR_DIRECTORY) != 0});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Runs program with args, standard output sent to the null device.
// Returns the exit code, or -1 when the program could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnRequest request;
  request.hostProgram = platform::LocateHostProgram(program);
  if (request.hostProgram.empty()) return -1;
  request.args.push_back(program);
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.stdoutHost = platform::SPAWN_NULL_DEVICE;
  std::uint16_t result = 0;
  if (platform::SpawnAndWait(request, &result) != platform::DOSERR_NONE) return -1;
  return (result >> 8) != 0 ? 255 : (result & 0xFF);
}

// One key from the console; with no terminal, the first character of the
// next input line ('\r' for an empty one). -1 at end of input or when a
// break interrupts the wait.
int ReadKey() {
  std::fflush(stdout);
  if (platform::RawInputIsTerminal()) {
    platform::RawModeOn();
    const int c = platform::RawReadByte();
    platform::RawModeOff();
    if (c < 0) return -1;
    return c == '\n' ? '\r' : c;
  }
  std::string line;
  for (;;) {
    const int c = platform::RawReadByte();
    if (c == platform::RAW_BREAK) return -1;
    if (c == platform::RAW_END) return line.empty() ? -1 : static_cast<unsigned char>(line[0]);
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.empty() ? '\r' : static_cast<unsigned char>(line[0]);
}

bool BreakPending() { return platform::BreakFlagged(); }

void Error(const std::string& text);

// Reads the whole file, reporting an open or a read failure.
bool ReadInput(const std::string& path, const std::string& shown, std::vector<std::uint8_t>& file) {
  bool openFailed = false;
  if (ReadWholeFile(path, file, &openFailed)) return true;
  Error(openFailed ? "cannot open file " + shown : "read error file " + shown);
  return false;
}

void Error(const std::string& text) {
  ++counters.errors;
  Out("\n*****  Error: %s\n", text.c_str());
}

void Warning(const std::string& text) {
  ++counters.warnings;
  Out("\nWarning: %s\n", text.c_str());
}

void DropTemp() {
  if (!pendingTemp.empty()) RemoveFile(pendingTemp);
  pendingTemp.clear();
}

[[noreturn]] void Fatal(const std::string& text) {
  DropTemp();
  Out("\nFatal error: %s\n", text.c_str());
  std::exit(1);
}

// A pending break takes effect only where this is called, so the callers choose points at which
// leaving is harmless to the target, as the temporary file is all Fatal has to remove.
void PollBreak() {
  if (BreakPending()) Fatal("Control Break pressed");
}

// "--------  QUESTION [Y/N]? ": Y or N; end of input answers No.
bool Ask(const std::string& question) {
  while (true) {
    Out("--------  %s [Y/N]? ", question.c_str());
    int key = ReadKey();
    // Comes before the key is judged, so a break at the prompt ends the run instead of counting as
    // an answer.
    PollBreak();
    if (key == 'Y' || key == 'y') {
      Out("Yes\n");
      return true;
    }
    if (key == 'N' || key == 'n' || key < 0) {
      Out("No\n");
      return false;
    }
    Out("%c ???\n", key == '\r' ? ' ' : key);
  }
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A DOS path of name in dir ("" for the current directory).
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '\\' || last == '/' || last == ':' ? dir + name : dir + "\\" + name;
}

// Extension handling on host names: ".EXE" -> ".~XE" and the like.
std::string Stem(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}
std::string Extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : Upper(name.substr(dot + 1));
}
// Only the extension is put in upper case: prog.exe gives prog.~XE. The first letter is replaced,
// not added, so the extension stays at three characters.
std::string BackupName(const std::string& name) {
  std::string ext = Extension(name);
  if (!ext.empty()) ext[0] = '~';
  return Stem(name) + "." + ext;
}

// Compares case-sensitively, so callers pass both strings in upper case. A star tries every
// remaining tail, the empty one included, and also runs across dots: P*E matches PROG.EXE.
bool WildMatch(const char* pat, const char* s) {
  while (*pat) {
    if (*pat == '*') {
      for (const char* t = s;; ++t) {
        if (WildMatch(pat + 1, t)) return true;
        if (!*t) return false;
      }
    }
    if (!*s || (*pat != '?' && *pat != *s)) return false;
    ++pat;
    ++s;
  }
  return *s == 0;
}

// One file being worked on: where it is and what it is called.
struct Target {
  std::string dir;
  std::string name;  // host name of the entry
  std::string Path() const { return Join(dir, name); }
  std::string Shown() const { return Upper(name); }
  std::string Sibling(const std::string& n) const { return Join(dir, n); }
};

// Renames in sequence; the first is undone when the second fails.
bool ReplaceWithOutput(const Target& t, const std::string& temp, const std::string& finalName, bool keepBackup) {
  std::string backup = t.Sibling(BackupName(t.name));
  std::string final = t.Sibling(finalName);
  if (final != t.Path() && PathExists(final)) {
    Error(Format("file %s already exists", Upper(finalName).c_str()));
    return false;
  }
  if (PathExists(backup) && !RemoveFile(backup)) {
    Error(Format("cannot remove file %s", Upper(BackupName(t.name)).c_str()));
    return false;
  }
  if (!RenameFile(t.Path(), backup)) {
    Error(Format("cannot rename file %s to %s", t.Shown().c_str(), Upper(BackupName(t.name)).c_str()));
    return false;
  }
  if (!PlaceFile(temp, final)) {
    Error(Format("cannot rename file %s to %s", Upper(Stem(t.name)).c_str(), Upper(finalName).c_str()));
    RenameFile(backup, t.Path());
    return false;
  }
  pendingTemp.clear();
  if (!keepBackup && !RemoveFile(backup)) Warning(Format("cannot remove file %s", Upper(BackupName(t.name)).c_str()));
  return true;
}

std::string TempPath(const Target& t) { return t.Sibling(Stem(t.name) + ".TMP"); }

bool WriteTemp(const Target& t, const std::vector<std::uint8_t>& data, std::string& temp) {
  temp = TempPath(t);
  if (!CreateNewFile(temp, data)) {
    Error(Format("write error file %s", Upper(Stem(t.name) + ".TMP").c_str()));
    return false;
  }
  // Set only after the file was created, so a failed creation leaves DropTemp nothing to delete.
  pendingTemp = temp;
  return true;
}

// Runs the expander of a recognised packer on the file; true when the file
// should be compressed (expanded now, or the user wants it packed anyway).
bool RunExpander(const Target& t, Packer packer, std::vector<std::uint8_t>& file, bool& skip) {
  int index = static_cast<int>(packer);
  const std::string& command = settings.expander[index];
  std::string program = command, argText;
  if (std::size_t blank = command.find(' '); blank != std::string::npos) {
    program = command.substr(0, blank);
    argText = command.substr(blank + 1);
  }
  std::vector<std::string> args;
  for (std::size_t at = 0; at < argText.size();) {
    std::size_t end = argText.find(' ', at);
    if (end == std::string::npos) end = argText.size();
    if (end > at) args.push_back(argText.substr(at, end - at));
    at = end + 1;
  }
  std::string hostPath;
  if (platform::DosToHostPath(t.Path(), &hostPath) != platform::DOSERR_NONE) hostPath = t.Path();
  args.push_back(hostPath);

  int rc = -1;
  if (expanderState[index] != ExpanderState::NOT_STARTED) {
    rc = RunProgram(program, args);
    expanderState[index] = rc < 0 ? ExpanderState::NOT_STARTED : ExpanderState::RAN;
  }
  const std::size_t oldLength = file.size();
  if (!ReadInput(t.Path(), t.Shown(), file)) {
    skip = true;
    return false;
  }
  if (rc == 0 && file.size() != oldLength) {
    if (packer == Packer::LZEXE) {
      std::string olz = t.Sibling(Stem(t.name) + ".OLZ");
      if (PathExists(olz)) RemoveFile(olz);
    }
    return true;
  }
  if (rc > 0) {
    Warning(Format("error (%d) executing \"%s\"", rc, command.c_str()));
  } else if (rc == 0) {
    Warning(Format("cannot decompress using \"%s\"", command.c_str()));
  } else {
    Warning(Format("cannot execute \"%s\"", command.c_str()));
  }
  if (Ask("try to compress anyway")) return true;
  skip = true;
  return false;
}

// Checks the header; false skips the file. Sets imageEnd (bytes of the file
// that belong to the program) and overlays.
bool ValidateHeader(const ExeHeader& h, const std::vector<std::uint8_t>& file,
                    std::uint32_t& imageEnd, bool& overlays) {
  overlays = false;
  if (h.magic != 0x5A4D) {
    Error("not a MS DOS program");
    return false;
  }
  if (h.relocCount > 16383) {
    Error(Format("too many relocation entries: %u", h.relocCount));
    return false;
  }
  const std::uint32_t headerBytes = h.headerParas * 16u;
  if (h.relocCount != 0 && h.relocOffset + 4u * h.relocCount > headerBytes) {
    Error(Format("%u relocation does not fit in %lu bytes in header", h.relocCount,
                 static_cast<unsigned long>(headerBytes)));
    return false;
  }
  if (h.lastPageBytes >= 512) {
    Error(Format("wrong header (partpages %u must be less 512)", h.lastPageBytes));
    return false;
  }
  // Signed arithmetic, because a header can claim a file shorter than itself; the negative size
  // then falls under the 128-byte limit instead of wrapping to a huge one.
  const std::uint32_t claimed = h.FileSize();
  const std::int64_t imageSize = static_cast<std::int64_t>(claimed) - headerBytes;
  if (imageSize >= 614400) {
    Error(Format("cannot compress too large (%lu bytes) program", static_cast<unsigned long>(imageSize)));
    return false;
  }
  if (imageSize < 128) {
    Error(Format("cannot compress too short (%ld bytes) program", static_cast<long>(imageSize)));
    return false;
  }
  const std::uint64_t real = file.size();
  // A relocation table at 64 or later leaves room for the word at offset 60, which points to a
  // newer header. The size tests keep both reads inside the file.
  if (real >= claimed && h.relocOffset >= 64 && file.size() >= 62) {
    std::uint32_t ne = GetU16(file, 60);
    if (ne + 2u <= real && file[ne] == 'N' && file[ne + 1] == 'E') {
      Error("cannot compress New Executable program");
      return false;
    }
  }
  imageEnd = claimed;
  // Debug information behind the image is recognised by its first two bytes and dropped with a
  // warning, so it does not raise the overlay question.
  if (real > claimed && real - claimed >= 2) {
    if (file[claimed] == 'N' && file[claimed + 1] == 'B') {
      Warning("Microsoft Code View symbolic debug information lost");
      return true;
    }
    if (file[claimed] == 0xFB && file[claimed + 1] == 0x52) {
      Warning("Borland Turbo Debugger symbolic debug information lost");
      return true;
    }
  }
  if (real == claimed && h.overlay == 0) return true;
  if (real != claimed) {
    Out("\nProgram size = %lu\n", static_cast<unsigned long>(real));
    Out("Header  size = %lu\n", static_cast<unsigned long>(claimed));
    Out("Difference   = %ld\n", static_cast<long>(static_cast<std::int64_t>(real) - claimed));
    if (real < claimed) {
      Error("bad program header (real size shorter than header claims)");
      return false;
    }
  }
  // Either bytes follow the image or the header names an overlay number. The flag makes
  // CompressFile keep a backup, since nothing past imageEnd is packed.
  overlays = true;
  bool go = h.overlay != 0 ? Ask(Format("This program contain %u overlay(s). Continue", h.overlay))
                           : Ask("This program may contain overlay(s). Continue");
  return go;
}

bool ComSizeFits(const std::vector<std::uint8_t>& file) {
  if (file.size() > 65279) {
    Error(Format("too long (%lu bytes) program", static_cast<unsigned long>(file.size())));
    return false;
  }
  if (file.size() < 128) {
    Error(Format("too short (%lu bytes) program", static_cast<unsigned long>(file.size())));
    return false;
  }
  return true;
}

void CompressFile(const Target& t) {
  Out("\r%s  %-12s", "Pressing", t.Shown().c_str());
  std::string ext = Extension(t.name);
  if (ext != "EXE" && ext != "COM") {
    Error(Format("file %s must have extention .EXE or .COM", t.Shown().c_str()));
    return;
  }
  // The extension alone decides the kind, not the content.
  const bool com = ext == "COM";
  std::vector<std::uint8_t> file;
  if (!ReadInput(t.Path(), t.Shown(), file)) return;
  // Taken before an expander can rewrite the file, so the gain is measured against the size first
  // found. A file of 30000 bytes that expands to 50000 and packs to 31000 counts as no gain.
  const std::uint64_t inputSize = file.size();
  ExeHeader h;
  if (!com) {
    if (file.size() < EXE_HEADER_SIZE) {
      Error(Format("cannot read header file %s", t.Shown().c_str()));
      return;
    }
    if (file.size() < 128) {
      Error(Format("too short (%lu bytes) program", static_cast<unsigned long>(file.size())));
      return;
    }
    if (IsPacked(file)) {
      Warning("program is already compressed");
      return;
    }
  } else if (!ComSizeFits(file)) {
    return;
  }
  ForeignMatch foreign = DetectForeignPacker(file, com);
  if (foreign.packer != Packer::NONE) {
    if (!foreign.message.empty()) Warning(foreign.message);
    bool skip = false;
    // The return value is not needed: every path that gives false also sets skip.
    RunExpander(t, foreign.packer, file, skip);
    if (skip) return;
    Out("\r%s  %-12s", "Pressing", t.Shown().c_str());
  }
  if (com) {
    // Checked again because an expander may have pushed the program past the .COM limits.
    if (!ComSizeFits(file)) return;
    // Builds a header for the .COM so that both kinds share the path below. FFF0h is -10h as a
    // segment, which puts CS and SS 256 bytes before the image, at the PSP; with IP = 100h
    // execution starts at image byte 0. The minimum of 1000h paragraphs is the full 64 KB segment.
    h = ExeHeader{};
    h.SetFileSize(static_cast<std::uint32_t>(file.size()));
    h.minExtra = 0x1000;
    h.maxExtra = 0xFFFF;
    h.ss = 0xFFF0;
    h.sp = 0xFFFE;
    h.ip = 0x0100;
    h.cs = 0xFFF0;
  } else {
    if (file.size() < EXE_HEADER_SIZE) {
      Error(Format("cannot read header file %s", t.Shown().c_str()));
      return;
    }
    h = DecodeExeHeader(file);
  }
  std::uint32_t imageEnd = 0;
  bool overlays = false;
  if (!ValidateHeader(h, file, imageEnd, overlays)) return;
  const std::size_t headerBytes = h.headerParas * 16u;

  PackInput in;
  // ValidateHeader has made sure that the header ends at least 128 bytes before imageEnd and that
  // imageEnd lies within the file. This is a view into file, which must stay unchanged until the
  // check after packing.
  in.image = std::span(file).subspan(headerBytes, imageEnd - headerBytes);
  in.header = h;
  in.com = com;
  in.selfCheck = settings.selfCheck;
  in.effort = settings.effort;
  if (settings.unexpandable) {
    std::minstd_rand rng(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(std::clock()));
    // Gives 10 to 240 and so never 0, the value that marks a program as expandable.
    in.key = static_cast<std::uint8_t>(10 + rng() % 231);
  }
  Reloc dup;
  if (!NormaliseRelocs(std::span(file).subspan(h.relocOffset), h.relocCount, in.relocs, &dup)) {
    Error(Format("error: multiple defined relocation address %04X:%04X", static_cast<unsigned>(dup.paragraph),
                 dup.offset));
    return;
  }
  // Tests only the last entry, which speaks for all of them as long as the list is in ascending
  // address order.
  if (!in.relocs.empty() && in.relocs.back().paragraph > 0xFFFF) {
    Error(Format("relocation address %04X:%04X lies beyond 1 MB",
                 static_cast<unsigned>(in.relocs.back().paragraph & 0xFFFF), in.relocs.back().offset));
    return;
  }
  // The callback both shows progress and polls for a break, so a long compression can be stopped.
  // No temporary file exists yet at this point.
  std::vector<std::uint8_t> packed = PackProgram(in, nullptr, [&](std::size_t done) {
    PollBreak();
    Out("\rPressing  %-12s  %lu%%", t.Shown().c_str(),
        static_cast<unsigned long>(done * 100 / std::max<std::size_t>(1, in.image.size())));
  });
  Out("\rPressed   %-12s  %lu%%  ", t.Shown().c_str(),
      static_cast<unsigned long>(packed.size() * 100 / std::max<std::uint64_t>(1, inputSize)));
  // A result that is not smaller is discarded. This also keeps the total output below the total
  // input for the gain in the final summary.
  if (packed.size() >= inputSize) {
    Warning(Format("cannot compress program %s", t.Shown().c_str()));
    return;
  }
  // The original is only replaced by a program that expands back to it.
  Unpacked check;
  // With both end iterators given, equal also reports a difference in length.
  if (!UnpackProgram(packed, check) || !std::equal(check.image.begin(), check.image.end(), in.image.begin(),
                                                   in.image.end()) ||
      check.relocs != in.relocs) {
    Fatal(Format("assertion \"%s\" failed in file \"%s\" line %d", "packed program expands to its input", "x.cpp",
                 __LINE__));
  }
  std::string temp;
  if (!WriteTemp(t, packed, temp)) return;
  std::string finalName = com ? Stem(t.name) + ".EXE" : t.name;
  // An overlay overrides -B-: the bytes past imageEnd would otherwise survive nowhere.
  if (!ReplaceWithOutput(t, temp, finalName, settings.keepBackups || overlays)) {
    DropTemp();
    return;
  }
  Out("\n");
  ++counters.files;
  counters.inBytes += inputSize;
  counters.outBytes += packed.size();
}

void TestOrExpandFile(const Target& t, bool expand) {
  // Other files are passed over without a message or a count, so a wide pattern such as *.* can be
  // used; if nothing else matches, the run ends with "Nothing to do!".
  if (Extension(t.name) != "EXE") return;
  std::vector<std::uint8_t> file;
  if (!ReadInput(t.Path(), t.Shown(), file)) return;
  if (!IsPacked(file)) return;
  Out("\r%s  %-12s", expand ? "Expressing" : "Testing", t.Shown().c_str());
  // Byte 34 holds the literal key. A nonzero one refuses expansion but only warns in a test, and
  // that warning still makes the exit status 1.
  if (file[34] != 0) {
    if (expand) {
      Error(Format("program \"%s\" is unexpandable", t.Shown().c_str()));
      return;
    }
    Warning(Format("program \"%s\" is unexpandable", t.Shown().c_str()));
  }
  Unpacked u;
  if (!UnpackProgram(file, u)) {
    Error("program is corrupted");
    return;
  }
  PollBreak();
  if (!expand) {
    Out("\rTested   %-12s  OK\n", t.Shown().c_str());
    ++counters.files;
    return;
  }
  std::vector<std::uint8_t> plain = RebuildProgram(u);
  std::string temp;
  if (!WriteTemp(t, plain, temp)) return;
  // Compression turned PROG.COM into PROG.EXE, so the recorded kind is needed to give the old
  // extension back.
  std::string finalName = u.com ? Stem(t.name) + ".COM" : t.name;
  if (!ReplaceWithOutput(t, temp, finalName, settings.keepBackups)) {
    DropTemp();
    return;
  }
  Out("\rExpressed   %-12s  OK\n", t.Shown().c_str());
  ++counters.files;
}

void ProcessFile(const Target& t) {
  PollBreak();
  if (settings.command == Command::COMPRESS) {
    CompressFile(t);
  } else {
    TestOrExpandFile(t, settings.command == Command::EXPAND);
  }
}

void ProcessSpec(const std::string& dir, const std::string& pattern) {
  std::vector<DirEntry> entries = ListDirectory(dir);
  std::vector<std::string> found;
  for (const DirEntry& e : entries) {
    if (e.isDir) continue;
    std::string name = Upper(e.name);
    std::string ext = Extension(e.name);
    if (ext != "EXE" && ext != "COM") continue;
    if (WildMatch(pattern.c_str(), name.c_str()) || WildMatch(pattern.c_str(), Upper(Stem(e.name)).c_str())) {
      found.push_back(e.name);
    }
  }
  for (auto it = found.rbegin(); it != found.rend(); ++it) ProcessFile(Target{dir, *it});
  if (!settings.recurse) return;
  for (const DirEntry& e : entries) {
    if (e.isDir) ProcessSpec(Join(dir, e.name), pattern);
  }
}

// fmt must hold exactly one %s; being a variable, it escapes the compiler's format check.
[[noreturn]] void BadSwitch(const char* fmt, const std::string& arg) {
  Fatal(Format(fmt, arg.c_str()));
}

// A bare switch means on, so -B equals -B+. For any other text value stays as it was.
bool ParseOnOff(const std::string& rest, bool& value) {
  if (rest.empty() || rest == "+") {
    value = true;
  } else if (rest == "-") {
    value = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int RunKxexe(int argc, char** argv) {
  try {
    platform::InstallBreakFlag();
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
    switch (shell::StandardOptionOf(argc > 1 ? argv[1] : "")) {
      case shell::StandardOption::HELP:
        return shell::AnswerStandardOption(std::string(TITLE_LINE) + USAGE_TEXT);
      case shell::StandardOption::VERSION: return shell::AnswerStandardOption(VERSION_TEXT);
      case shell::StandardOption::NONE: break;
    }
    Out("%s", TITLE_LINE);
    if (argc < 2) {
      Out("%s", USAGE_TEXT);
      return 1;
    }
    for (int p = 0; p < PACKER_COUNT; ++p) settings.expander[p] = DefaultExpander(static_cast<Packer>(p));
    std::vector<std::string> specs;
    bool commandSeen = false;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
        std::string sw = Upper(arg.substr(1));
        char letter = sw.empty() ? 0 : sw[0];
        std::string rest = sw.empty() ? "" : sw.substr(1);
        switch (letter) {
          case 'C': case 'T': case 'X':
            if (!rest.empty()) BadSwitch("wrong switch %s", arg);
            settings.command = letter == 'C' ? Command::COMPRESS : letter == 'T' ? Command::TEST : Command::EXPAND;
            break;
          case 'B':
            if (!ParseOnOff(rest, settings.keepBackups)) BadSwitch("wrong switch %s", arg);
            break;
          case 'S':
            if (!ParseOnOff(rest, settings.selfCheck)) BadSwitch("wrong switch %s", arg);
            break;
          case 'R':
            if (!ParseOnOff(rest, settings.recurse)) BadSwitch("wrong switch %s", arg);
            break;
          case 'M':
            if (rest.size() != 1 || rest[0] < '0' || rest[0] > '3') BadSwitch("wrong switch %s", arg);
            settings.effort = static_cast<unsigned>(rest[0] - '0');
            break;
          case 'U':
            if (!rest.empty()) BadSwitch("wrong switch %s", arg);
            settings.unexpandable = true;
            break;
          case 'L': case 'P': case 'E': case 'D': {
            if (rest != "=") BadSwitch(rest.empty() ? "unknown switch %s" : "wrong switch %s", arg);
            if (i + 1 >= argc) BadSwitch("no string given for `%s'", arg);
            Packer p = letter == 'L' ? Packer::LZEXE : letter == 'P' ? Packer::PKLITE
                     : letter == 'E' ? Packer::UPACKEXE : Packer::DIET;
            settings.expander[static_cast<int>(p)] = argv[++i];
            break;
          }
          default:
            BadSwitch("unknown switch %s", arg);
        }
        continue;
      }
      std::string up = Upper(arg);
      if (!commandSeen && specs.empty() && (up == "C" || up == "T" || up == "X")) {
        settings.command = up == "C" ? Command::COMPRESS : up == "T" ? Command::TEST : Command::EXPAND;
        commandSeen = true;
        continue;
      }
      commandSeen = true;
      specs.push_back(up);
    }
    for (const std::string& spec : specs) {
      // The directory part stays a DOS path: the DOS layer finds its
      // components ignoring case.
      const std::size_t sep = spec.find_last_of("\\/:");
      const std::string dir = sep == std::string::npos ? "" : spec.substr(0, sep + 1);
      const std::string pattern = sep == std::string::npos ? spec : spec.substr(sep + 1);
      ProcessSpec(dir, pattern);
    }
    if (counters.files >= 1) {
      Out("-------\n");
      Out("File(s): %lu", counters.files);
      if (settings.command == Command::COMPRESS) {
        unsigned long long in = counters.inBytes, out = counters.outBytes;
        Out("  Original: %llu  Compressed: %llu (%llu%%)  Gain: %llu\n", in, out, in ? out * 100 / in : 0,
            in - out);
      } else {
        Out("\n");
      }
    }
    if (counters.errors != 0 || counters.warnings != 0) {
      Out("\nTotal %lu error(s), %lu warning(s)\n", counters.errors, counters.warnings);
      return 1;
    }
    if (counters.files == 0) {
      Out("\nNothing to do!\n");
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    Fatal("no enough memory");
  }
}

}  // namespace krx::exepack
