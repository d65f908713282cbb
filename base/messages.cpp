// Problem reports, their counters and the error log file.

#include "base/messages.h"

#include <cstdio>

#include "platform/append.h"
#include "platform/dosfs.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/screen.h"

namespace krx::shell {

uint16_t ErrorState = 0;
uint16_t ErrorCount = 0;
uint16_t WarningCount = 0;
bool FatalInProgress = false;

namespace {

namespace pf = krx::platform;

// An open of the log that meets a sharing conflict (a program holding it
// with a deny mode) is tried again for this long; any other failure is
// final.
constexpr int LOG_OPEN_ATTEMPTS = 300;
constexpr unsigned LOG_OPEN_PAUSE_MS = 100;

struct LogState {
  pf::DosHandle handle = pf::DOS_INVALID_HANDLE;
  bool usable = true;
  bool headerWritten = false;
  bool opening = false;
  std::string lastArchive;
  std::string currentArchive;
  std::string nameOverride;
  std::string startDirectory;  // DOS form, empty: not told
  std::vector<std::string> arguments;
};

LogState& L() {
  static LogState s;
  return s;
}

std::string& Busy() {
  static std::string text;
  return text;
}

bool& BusySet() {
  static bool set = false;
  return set;
}

std::string FormatV(const char* format, va_list args) {
  char buf[MESSAGE_MAX + 1];
  std::vsnprintf(buf, sizeof buf, format, args);
  return buf;
}

// The formatted text of a report, cut to its limit.
std::string ReportText(const char* format, va_list args) {
  std::string text = FormatV(format, args);
  if (text.size() > REPORT_TEXT_MAX) text.resize(REPORT_TEXT_MAX);
  return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatV(format, args);
  va_end(args);
  return s;
}

void NoteReported() {
  if (ErrorState == 0) ErrorState = 1;
}

std::string StartDirectory() {
  LogState& l = L();
  if (!l.startDirectory.empty()) return l.startDirectory;
  std::string dir;
  if (pf::DosGetCurrentDirectory(pf::DOS_DRIVE_DEFAULT, &dir) != pf::DOSERR_NONE) {
    return "C:\\";
  }
  return "C:\\" + dir;
}

// The log file name with a relative one placed in the start directory.
std::string ResolvedLogPath() {
  std::string name = LogFileName();
  std::string rest = name;
  if (rest.size() >= 2 && rest[1] == ':') rest = rest.substr(2);
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) return name;
  std::string dir = StartDirectory();
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + rest;
}

bool LogDisabled() {
  std::string name = LogFileName();
  return name.empty() || (name.size() > 3 && name[3] == '*');
}

// One host write per entry at the end of the file, so the entries of runs
// that log at once stay whole and none is lost; headIfEmpty starts a new
// log.
void LogWrite(std::string_view text, std::string_view headIfEmpty = {}) {
  LogState& l = L();
  if (l.handle == pf::DOS_INVALID_HANDLE || text.empty()) return;
  pf::DosAppend(l.handle, text, headIfEmpty);
}

[[noreturn]] void LogFailure() {
  LogState& l = L();
  l.usable = false;
  l.opening = false;
  ErrorState = 2;
  ++ErrorCount;
  std::string name = LogFileName();
  ShowMessage(MASK_ALWAYS, "\n\r\x08""FATAL ERROR 250: cannot open logfile %s\n\r",
              name.c_str());
  EchoToConsole(MASK_ALWAYS, "\n\r\x08""FATAL ERROR 250: cannot open logfile %s\n\r",
                name.c_str());
  ExitProgram(250);
}

// Opens the log for this run (made when missing); false when no handle
// results.
bool OpenLog() {
  LogState& l = L();
  const std::string path = ResolvedLogPath();
  for (int attempt = 0;; ++attempt) {
    const int err = pf::DosOpenAppend(path, &l.handle);
    if (err == pf::DOSERR_NONE) return true;
    l.handle = pf::DOS_INVALID_HANDLE;
    const bool sharing = err == pf::DOSERR_SHARING_VIOLATION || err == pf::DOSERR_LOCK_VIOLATION;
    if (!sharing || attempt + 1 >= LOG_OPEN_ATTEMPTS) return false;
    CallPollBreak();
    pf::DelayMilliseconds(LOG_OPEN_PAUSE_MS);
  }
}

std::string CommandLine() {
  LogState& l = L();
  std::string line = "\r\n\r\nCOMMAND ";
  for (const std::string& arg : l.arguments) {
    line += arg;
    line += ' ';
  }
  std::string dir = StartDirectory();
  if (dir.size() == 3 && dir[1] == ':' && dir[2] == '\\') {
    line += " (called from " + dir + ")";
  } else {
    line += " (called from " + dir + "\\)";
  }
  line += "\r\n";
  return line;
}

void WriteLogText(const std::string& text) {
  LogState& l = L();
  if (l.opening) LogFailure();
  if (!l.usable || LogDisabled()) return;
  if (!l.headerWritten || l.handle == pf::DOS_INVALID_HANDLE) {
    l.usable = false;
    l.opening = true;
    bool opened = OpenLog();
    l.opening = false;
    if (!opened) LogFailure();
    l.usable = true;
  }
  // The run's COMMAND line and the archive line go in one write with the
  // entry they introduce; the header only into a new or empty file (a file
  // that begins with something else is not our log: it is appended to,
  // never overwritten).
  std::string piece;
  std::string_view head;
  if (!l.headerWritten) {
    piece = CommandLine();
    head = LOG_HEADER;
    l.headerWritten = true;
  }
  if (!l.currentArchive.empty() && l.currentArchive != l.lastArchive) {
    piece += " Processing archive " + l.currentArchive + "\r\n";
    l.lastArchive = l.currentArchive;
  }
  std::string entry = text;
  // Colour codes and carriage returns go; line feeds stay.
  StripColourCodes(entry);
  piece += "   " + LogTimeStamp(pf::GetLocalTime()) + " " + entry + "\r\n";
  LogWrite(piece, head);
}

void CloseLog() {
  LogState& l = L();
  if (l.handle != pf::DOS_INVALID_HANDLE) {
    pf::DosClose(l.handle);
    l.handle = pf::DOS_INVALID_HANDLE;
  }
}

// Reports with and without the busy-with text; the busy text is cleared.
void EchoAndLog(const char* echoPlain, const char* echoBusy, const char* logPlain,
                const char* logBusy, int number, const std::string& text) {
  if (BusySet()) {
    std::string busy = Busy();
    EchoToConsole(MASK_ALWAYS, echoBusy, number, text.c_str(), busy.c_str());
    WriteLogText(Format(logBusy, number, text.c_str(), busy.c_str()));
  } else {
    EchoToConsole(MASK_ALWAYS, echoPlain, number, text.c_str());
    WriteLogText(Format(logPlain, number, text.c_str()));
  }
  SetBusyWith(nullptr);
}

}  // namespace

void FatalError(int number, const char* format, ...) {
  FatalInProgress = true;
  NoteReported();
  ++ErrorCount;
  va_list args;
  va_start(args, format);
  std::string text = ReportText(format, args);
  va_end(args);
  ShowMessage(MASK_ALWAYS, "\n\r\x08""FATAL ERROR %d: %s\n\r", number, text.c_str());
  EchoAndLog("\n\r\x08""FATAL ERROR %d: %s\n\r",
             "\n\r\x08""FATAL ERROR %d: %s (busy with %s)\n\r", " FATAL ERROR %d: %s",
             " FATAL ERROR %d: %s (busy with %s)", number, text);
  RestoreStartDirectory();
  // The report is out: a failure in the clean-up steps that follow is an
  // ordinary failure of that step (its prompt, then the next step), so the
  // undo of an update and the deletion of work files still run.
  FatalInProgress = false;
  ExitProgram(number);
}

void ReportError(int number, const char* format, ...) {
  RaiseExitCode(number);
  NoteReported();
  ++ErrorCount;
  va_list args;
  va_start(args, format);
  std::string text = ReportText(format, args);
  va_end(args);
  ShowMessage(MASK_ALWAYS, "\x08 ERROR %d: %s\n\r", number, text.c_str());
  EchoAndLog("\x08""ERROR %d: %s\n\r", "\x08""ERROR %d: %s (busy with %s)\n\r",
             " ERROR %d: %s", " ERROR %d: %s (busy with %s)", number, text);
}

void ReportWarning(int number, const char* format, ...) {
  RaiseExitCode(number);
  NoteReported();
  ++WarningCount;
  va_list args;
  va_start(args, format);
  std::string text = ReportText(format, args);
  va_end(args);
  ShowMessage(MASK_ALWAYS, "\x08 WARNING %d: %s\n\r", number, text.c_str());
  EchoAndLog("\x08WARNING %d: %s\n\r", "\x08WARNING %d: %s (busy with %s)\n\r",
             " WARNING %d: %s", " WARNING %d: %s (busy with %s)", number, text);
}

std::string IntegrityCode(const char* module, uint16_t line, uint16_t high) {
  std::string name = module ? module : "";
  name += '.';
  while (name.size() < 4) name += '.';
  char code[32];
  unsigned long number = (static_cast<unsigned long>(high) << 16) | line;
  std::snprintf(code, sizeof code, "%c%c%c%03lX", name[0], name[1], name[3], number);
  return code;
}

void IntegrityFailure(const char* module, uint16_t line, uint16_t high) {
  SetBusyWith(nullptr);
  NoteReported();
  ++ErrorCount;
  std::string code = IntegrityCode(module, line, high);
  ShowMessage(MASK_ALWAYS, "\x08\n\rFATAL ERROR: internal error code %s\n\r\n\r",
              code.c_str());
  ShowMessage(MASK_NOT_MINIMAL, "%s",
              "The internal integrity protection detected a fatal problem.\n\r"
              "This might be caused by a hardware problem, or by a conflict between TSR's,\n\r"
              "device drivers, the operating system and KX. If you have unusual or very new\n\r"
              "soft- or hardware you might try disabling it to solve this kind of problems.\n\r"
              "If you are unable to solve the problem, or if you think KX cannot cooperate\n\r"
              "with specific soft- or hardware, please report this to TROVEK so we can solve\n\r"
              "it.\n\r\n\r");
  EchoToConsole(MASK_ALWAYS, "\x08\n\rFATAL ERROR : internal error code %s\n\r\n\r",
                code.c_str());
  WriteLogText(" FATAL ERROR: internal error code " + code);
  ExitProgram(255);
}

void SetBusyWith(const char* format, ...) {
  if (format == nullptr) {
    Busy().clear();
    BusySet() = false;
    return;
  }
  va_list args;
  va_start(args, format);
  Busy() = FormatV(format, args);
  if (Busy().size() > BUSY_TEXT_MAX) Busy().resize(BUSY_TEXT_MAX);
  va_end(args);
  BusySet() = true;
}

const std::string& BusyWith() { return Busy(); }

void WriteLog(const char* format, ...) {
  LogState& l = L();
  if (format == nullptr) {
    if (l.opening) LogFailure();
    CloseLog();
    return;
  }
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  WriteLogText(text);
}

void SetLogArguments(const std::vector<std::string>& args) { L().arguments = args; }

void SetStartDirectory(std::string_view dosDirectory) {
  std::string dir(dosDirectory);
  // "C:\WORK\" and "C:\WORK" are the same; the root keeps its separator.
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  L().startDirectory = dir;
}

void SetCurrentArchive(std::string_view archiveName) {
  L().currentArchive = std::string(archiveName);
}

void SetLogFileName(std::string_view dosName) { L().nameOverride = std::string(dosName); }

std::string LogFileName() {
  if (!L().nameOverride.empty()) return L().nameOverride;
  return Config.logFile;
}

bool LogFileActive() { return L().handle != pf::DOS_INVALID_HANDLE; }

uint32_t LogFileLength() {
  uint32_t length = 0;
  if (LogFileActive()) pf::DosFileLength(L().handle, &length);
  return length;
}

std::string LogTimeStamp(const platform::ClockTime& t) {
  static constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                              "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const char* month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s-%02d-%4d %2d:%02d:%02d", month, t.day, t.year, t.hour,
                t.minute, t.second);
  return buf;
}

std::string LogTimeStamp(uint32_t dosDateTime) {
  return LogTimeStamp(platform::UnpackDosDateTime(dosDateTime));
}

namespace {
bool IsControlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}
}  // namespace

bool HasControlBytes(std::string_view text) {
  for (char c : text)
    if (IsControlByte(c)) return true;
  return false;
}

std::string VisibleName(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (!IsControlByte(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

namespace {
// Wide (two-column) ranges of East Asian scripts and full-width forms.
bool IsWide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}
}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    std::size_t n = 1;
    for (; n < len && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80; ++n)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + n]) & 0x3F);
    width += n == len && IsWide(cp) ? 2 : 1;
    i += n;
  }
  return width;
}

std::string PadToWidth(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t used = DisplayWidth(text);
  if (used < width) out.append(width - used, ' ');
  return out;
}

void ResetMessageState() {
  CloseLog();
  L() = LogState{};
  ErrorState = 0;
  ErrorCount = 0;
  WarningCount = 0;
  FatalInProgress = false;
  SetBusyWith(nullptr);
}

}  // namespace krx::shell
