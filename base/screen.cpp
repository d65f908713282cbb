// Screen output, choice prompts, keys and the percentage indicator.

#include "base/screen.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "base/breaks.h"
#include "base/exitprog.h"
#include "base/messages.h"

namespace krx::shell {

bool PlainOutput = false;
uint8_t StartAttribute = platform::CON_START_ATTR;

namespace {

struct ChoiceItem {
  std::string prefix;
  char key = 0;
  std::string rest;
};

constexpr size_t CHOICE_MAX_ITEMS = 8;
constexpr size_t CHOICE_PREFIX_MAX = 19;
constexpr size_t CHOICE_REST_MAX = 49;

struct Progress {
  bool active = false;
  int col = 1, row = 1;
  long total = 0;
  long steps = 0;
  long value = 0;  // tenths of a percent, 0..999
  long lastPercent = -1;
  int repeats = 0;
  long threshold = 1;
  long increment = 100;
  bool stepped = false;
  uint32_t lastTick = 0;
  bool writing = false;
};

struct ScreenState {
  // The video mode starts as MONO-BIOS: the console draws in mono to match.
  ScreenState() { platform::ConSetRender(platform::ConRender::MONO); }
  int outputKind = 0;  // 0: not yet known
  int videoMode = VIDEO_MONO_BIOS;
  unsigned levelOverride = 0;
  bool consoleForce = false;
  bool plainChoicePrompt = false;
  int highAscii = -1;  // -1: KRX_NO_HIGH_ASCII not looked at yet
  std::vector<int> stuffed;
  std::string choiceTitle;
  std::vector<ChoiceItem> items;
  Progress progress;
  ScreenHooks hooks;
  // Plain output not yet written, and the tick of its last write.
  std::string plainPending;
  uint32_t plainTick = 0;
  bool plainBuffered = false;
  char plainLast = '\n';  // last byte of plain output, written or pending
};

ScreenState& S() {
  static ScreenState s;
  return s;
}

std::string FormatV(const char* format, va_list args) {
  char buf[MESSAGE_MAX + 1];
  std::vsnprintf(buf, sizeof buf, format, args);
  return buf;
}

constexpr size_t PLAIN_BUFFER_BYTES = 16384;

bool LevelAllows(VerbosityMask mask) { return (mask & OutputLevel()) != 0; }

bool MonoMode() {
  int m = S().videoMode;
  return m == VIDEO_MONO || m == VIDEO_MONO_BIOS;
}

void ApplyCode(int code) {
  uint8_t a = AttributeForCode(code);
  if (MonoMode() && a == StartAttribute) {
    platform::ConResetAttr();
  } else {
    platform::ConSetAttr(a);
  }
}

void PollAfterOutput() {
  if (S().hooks.pollBreak) S().hooks.pollBreak();
}

// Plain text to standard output: codes removed, high characters replaced
// or given in the host's character set. The viewer's interface commands
// write for programs: their output keeps the bytes.
void WritePlainStdout(std::string text) {
  StripColourCodes(text);
  ReplaceHighAscii(text);
  if (!InterfaceMode) text = platform::ConPlainText(text);
  // Nothing left (a text of colour codes only): no write at all, since a
  // write of no bytes would cut the file at its position.
  if (text.empty()) {
    PollAfterOutput();
    return;
  }
  // Collected and written in one go when enough has gathered or a clock
  // tick has passed, so a file or pipe gets few large writes and still sees
  // progress; everything that reads, runs a program, writes elsewhere or
  // ends writes it out first.
  ScreenState& s = S();
  s.plainPending += text;
  s.plainLast = text.back();
  if (!s.plainBuffered || s.plainPending.size() >= PLAIN_BUFFER_BYTES ||
      platform::BiosTicks() != s.plainTick)
    FlushPlainOutput();
  PollAfterOutput();
}

// The colour writer's body, for a text already formatted and let through.
void ScreenText(std::string_view text) {
  FlushPlainOutput();
  Progress& p = S().progress;
  if (p.active && !p.writing) EndProgress();
  if (PlainOutput) {
    WritePlainStdout(std::string(text));
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && !(text[j] >= 1 && text[j] <= 9)) ++j;
    if (j > i) {
      std::string run(text.substr(i, j - i));
      ReplaceHighAscii(run);
      platform::ConWrite(run);
    }
    if (j < text.size()) {
      ApplyCode(text[j]);
      ++j;
    }
    i = j;
  }
  platform::ConFlush();
}

void MessageText(std::string text) {
  Progress& p = S().progress;
  if (p.active && !p.writing) EndProgress();
  if (OutputKind() == OUTPUT_CONSOLE) {
    ScreenText(text);
  } else {
    WritePlainStdout(std::move(text));
  }
}

void ShowChoiceList() {
  ScreenState& s = S();
  ScreenText("\n\r" + s.choiceTitle + "\x07\n\r");
  int n = 1;
  for (const ChoiceItem& item : s.items) {
    char line[160];
    std::snprintf(line, sizeof line, "\x06   %i \x07-> %s\x06%c\x07%s\n\r", n++,
                  item.prefix.c_str(), item.key, item.rest.c_str());
    ScreenText(line);
  }
}

void ShowChoicePrompt() {
  if (S().plainChoicePrompt) {
    ScreenText("\x06""CHOICE ? ");
  } else {
    ScreenText("\x06""CHOICE \x07(\x06+\x07=Abort \x06-\x07=Shell) \x06? ");
  }
}

void DrawProgress() {
  Progress& p = S().progress;
  if (p.value < 0) p.value = 0;
  if (p.value > 999) p.value = 999;
  long percent = p.value / 10;
  if (p.value >= 150 || percent != p.lastPercent) {
    p.lastPercent = percent;
  } else {
    ++p.repeats;
  }
  char text[32];
  if (p.total > 0 && p.repeats >= 4) {
    std::snprintf(text, sizeof text, "\x07%ld.%ld%%", p.value / 10, p.value % 10);
  } else {
    std::snprintf(text, sizeof text, "\x07%ld%%", percent);
  }
  p.writing = true;
  platform::ConGotoXY(p.col, p.row);
  ScreenText(text);
  p.writing = false;
}

uint32_t TicksSince(uint32_t then) {
  uint32_t now = platform::BiosTicks();
  return (now + platform::BIOS_TICKS_PER_DAY - then) % platform::BIOS_TICKS_PER_DAY;
}

}  // namespace

int OutputKind() {
  if (S().outputKind == 0) DetectOutputKind();
  return S().outputKind;
}

void DetectOutputKind() {
  S().outputKind = static_cast<int>(platform::DosHandleKind(platform::DOS_STDOUT));
}

void SetOutputKind(int kind) { S().outputKind = kind; }

void SetVideoMode(int mode) {
  if (mode < VIDEO_COLOR || mode > VIDEO_MONO_BIOS) mode = VIDEO_MONO_BIOS;
  S().videoMode = mode;
  platform::ConSetRender(MonoMode() ? platform::ConRender::MONO
                                    : platform::ConRender::COLOUR);
}

int VideoMode() { return S().videoMode; }

unsigned OutputLevel() {
  if (S().levelOverride) return S().levelOverride;
  unsigned level = Config.outputInformation;
  if (level != LEVEL_VERBOSE && level != LEVEL_NORMAL) level = LEVEL_MINIMAL;
  return level;
}

void SetOutputLevel(unsigned level) { S().levelOverride = level; }

void ShowMessage(VerbosityMask mask, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ShowMessageV(mask, format, args);
  va_end(args);
}

void ShowMessageV(VerbosityMask mask, const char* format, va_list args) {
  if (!LevelAllows(mask)) return;
  MessageText(FormatV(format, args));
}

void EchoToConsole(VerbosityMask mask, const char* format, ...) {
  if (!LevelAllows(mask)) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  if (OutputKind() != OUTPUT_CONSOLE && !PlainOutput) {
    ScreenText(text);
    PollAfterOutput();
  }
}

void ShowOnConsole(VerbosityMask mask, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  if ((OutputKind() == OUTPUT_CONSOLE || S().consoleForce) && LevelAllows(mask)) {
    MessageText(std::move(text));
  }
}

void SetConsoleForce(bool force) { S().consoleForce = force; }

void WriteScreen(VerbosityMask mask, const char* format, ...) {
  if (!LevelAllows(mask)) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  ScreenText(text);
}

void StripColourCodes(std::string& text) {
  size_t out = 0;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x0A || b == 0x0D) continue;
    text[out++] = ch;
  }
  text.resize(out);
}

void ReplaceHighAscii(std::string& text) {
  ScreenState& s = S();
  if (s.highAscii < 0) s.highAscii = std::getenv("KRX_NO_HIGH_ASCII") != nullptr;
  if (!s.highAscii) return;
  for (char& ch : text) {
    switch (static_cast<unsigned char>(ch)) {
      case 0xFA: case 0xC4: ch = '-'; break;
      case 0xFE: ch = '*'; break;
      case 0xCD: ch = '='; break;
      case 0xB0: case 0xDB: ch = '@'; break;
      default:
        if (static_cast<unsigned char>(ch) > 127) ch = '*';
        break;
    }
  }
}

void ResetHighAsciiSetting() { S().highAscii = -1; }

uint8_t AttributeForCode(int code) {
  if (!MonoMode()) {
    static constexpr uint8_t kColour[10] = {0x07, 0x1B, 0x1F, 0x0B, 0x03,
                                            0x02, 0x0E, 0x07, 0x0C, 0x9F};
    return code >= 1 && code <= 9 ? kColour[code] : 0x07;
  }
  uint8_t start = StartAttribute;
  if (OutputLevel() == LEVEL_MINIMAL) return start;
  switch (code) {
    case 1: case 2: return 0x7F;
    case 3: case 5: case 6: case 8: return static_cast<uint8_t>(start | 0x08);
    case 9: return 0xFF;
    default: return start;
  }
}

namespace {

// ReadKey's body: CON_KEY_END when no key can come any more.
int ReadKeyOrEnd() {
  FlushPlainOutput();
  ScreenState& s = S();
  if (!s.stuffed.empty()) {
    int k = s.stuffed.back();
    s.stuffed.pop_back();
    return k;
  }
  if (s.hooks.waitingForKey) s.hooks.waitingForKey(true);
  int k = platform::ConReadKey();
  if (s.hooks.waitingForKey) s.hooks.waitingForKey(false);
  if (k == platform::CON_KEY_END) return k;
  if (k & platform::CON_KEY_EXTENDED) return ((k & 0xFF) - 128) & 0xFF;
  if (k >= 'a' && k <= 'z') k -= 'a' - 'A';
  return k;
}

}  // namespace

int ReadKey() {
  const int k = ReadKeyOrEnd();
  if (k == platform::CON_KEY_END) FatalError(100, "program aborted by user");
  return k;
}

void StuffKey(int key) { S().stuffed.push_back(key & 0xFF); }

void DiscardKeys() { platform::ConDiscardKeys(); }

void EchoKey(int key) {
  if (PlainOutput) return;
  if (key == 13) {
    ScreenText("[Enter]");
  } else if (key == 27) {
    ScreenText("[Esc]");
  } else if (key >= 0x20 && key < 0x7F) {
    ScreenText(std::string(1, static_cast<char>(key)));
  } else {
    ScreenText("\xfe");
  }
  platform::DelayMilliseconds(50);
}

void BeginChoice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  S().choiceTitle = FormatV(format, args);
  va_end(args);
  S().items.clear();
}

void AddChoice(const char* prefix, char key, const char* rest) {
  ScreenState& s = S();
  if (s.items.size() >= CHOICE_MAX_ITEMS) IntegrityFailure("MAIN", 1601);
  ChoiceItem item;
  item.prefix = std::string(prefix ? prefix : "").substr(0, CHOICE_PREFIX_MAX);
  item.key = key;
  item.rest = std::string(rest ? rest : "").substr(0, CHOICE_REST_MAX);
  s.items.push_back(std::move(item));
}

int RunChoice(bool answerAtEnd) {
  ScreenState& s = S();
  ShowChoiceList();
  ShowChoicePrompt();
  DiscardKeys();
  for (;;) {
    const int key = answerAtEnd ? ReadKeyOrEnd() : ReadKey();
    if (key == platform::CON_KEY_END) {
      ScreenText("\n\r\x07");
      return CHOICE_NO_KEY;
    }
    EchoKey(key);
    int chosen = 0;
    for (size_t i = 0; i < s.items.size() && chosen == 0; ++i) {
      int k = static_cast<unsigned char>(s.items[i].key);
      if (k >= 'a' && k <= 'z') k -= 'a' - 'A';
      if (k == key) chosen = static_cast<int>(i) + 1;
    }
    if (chosen == 0 && key >= '1' && key <= '9' &&
        key - '0' <= static_cast<int>(s.items.size())) {
      chosen = key - '0';
    }
    if (chosen != 0) {
      ScreenText("\n\r\x07");
      return chosen;
    }
    if (key == '+') FatalError(100, "program aborted by user");
    if (key == '-') {
      ScreenText("\n\r");
      if (s.hooks.shellToDos) s.hooks.shellToDos();
      ShowChoiceList();
      ShowChoicePrompt();
      continue;
    }
    ScreenText("\x08 *** WRONG CHOICE ***\r");
    platform::DelayMilliseconds(500);
    ScreenText("                                                         \r");
  }
}

bool AskYesNo(const char* title) {
  BeginChoice("%s", title);
  AddChoice("", 'Y', "es");
  AddChoice("", 'N', "o");
  return RunChoice() == 1;
}

void SetPlainChoicePrompt(bool plain) { S().plainChoicePrompt = plain; }

void StartProgress(long total, VerbosityMask mask) {
  Progress& p = S().progress;
  if (!LevelAllows(mask) || OutputKind() != OUTPUT_CONSOLE || PlainOutput || p.active) {
    return;
  }
  if (platform::ConWhereX() >= 70) {
    ScreenText("\n\r" + std::string(68, ' '));
  }
  p = Progress{};
  p.active = true;
  p.col = platform::ConWhereX();
  p.row = platform::ConWhereY();
  p.total = total;
  p.lastTick = platform::BiosTicks();
}

void StepProgress() {
  Progress& p = S().progress;
  if (!p.active) return;
  ++p.steps;
  if (p.total > 0) {
    if (p.steps > p.total) p.steps = p.total;
    if (TicksSince(p.lastTick) < 2) return;
    p.lastTick = platform::BiosTicks();
    p.value = p.steps * 1000 / (p.total + 1);
  } else {
    if (p.stepped && TicksSince(p.lastTick) < 1) return;
    p.stepped = true;
    p.lastTick = platform::BiosTicks();
    if (p.steps >= p.threshold) {
      p.value += p.increment;
      p.increment = std::max(10L, p.increment - 10);
      p.threshold += 2;
      p.steps = 0;
    }
  }
  DrawProgress();
}

void EndProgress() {
  Progress& p = S().progress;
  if (!p.active) return;
  p.writing = true;
  platform::ConGotoXY(p.col, p.row);
  ScreenText("\x07     ");
  platform::ConGotoXY(p.col, p.row);
  ScreenText("\x07");
  p.writing = false;
  p.active = false;
}

bool ProgressActive() { return S().progress.active; }

void HideCursor() {
  int m = S().videoMode;
  if (m == VIDEO_COLOR || m == VIDEO_MONO) platform::ConHideCursor();
}

void ShowCursor() {
  int m = S().videoMode;
  if (m == VIDEO_COLOR || m == VIDEO_MONO) platform::ConShowCursor();
  platform::ConFlush();
}

void ClearScreen() {
  platform::ConClearWindow();
  platform::ConFlush();
}

void DeleteLines(int count) {
  platform::ConDeleteLines(count);
  platform::ConFlush();
}

int WhereX() { return platform::ConWhereX(); }
int WhereY() { return platform::ConWhereY(); }

void GotoXY(int col, int row) { platform::ConGotoXY(col, row); }

void RestoreStartAttribute() { platform::ConResetAttr(); }

bool ParseWindowSpec(std::string_view value, int& left, int& top, int& right,
                     int& bottom) {
  int numbers[4];
  for (int i = 0; i < 4; ++i) {
    size_t pos = static_cast<size_t>(i) * 4;
    if (pos >= value.size() || value[pos] < '0' || value[pos] > '9') return false;
    int n = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9' && n < 10000) {
      n = n * 10 + (value[pos] - '0');
      ++pos;
    }
    numbers[i] = n;
  }
  left = numbers[0];
  top = numbers[1];
  right = numbers[2];
  bottom = numbers[3];
  return true;
}

void SetTextWindow(int left, int top, int right, int bottom) {
  platform::ConSetWindow(left, top, right, bottom);
}

std::string FormatGrouped(int64_t value) {
  if (value < 0) {
    return "-" + FormatGrouped(value == INT64_MIN ? INT64_MAX : -value);
  }
  std::string digits = std::to_string(value);
  std::string out;
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out = digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out += digits.substr(i, 3);
  }
  return out;
}

void SetScreenHooks(const ScreenHooks& hooks) { S().hooks = hooks; }

void CallPollBreak() { PollAfterOutput(); }

void SetPlainOutputBuffered(bool buffered) {
  if (!buffered) FlushPlainOutput();
  S().plainBuffered = buffered;
}

void FlushPlainOutput(bool guarded) {
  ScreenState& s = S();
  s.plainTick = platform::BiosTicks();
  if (s.plainPending.empty()) return;
  std::string text;
  text.swap(s.plainPending);
  auto write = [&] {
    uint32_t written = 0;
    platform::DosWrite(platform::DOS_STDOUT, text.data(), static_cast<uint32_t>(text.size()),
                       &written);
  };
  // A critical error during the write shows the system-error prompt; the
  // write is not repeated.
  if (guarded) {
    Guarded(GUARD_PROMPT, write);
  } else {
    write();
  }
}

void EndPlainOutputLine() {
  ScreenState& s = S();
  if (s.plainLast == '\n') return;
  s.plainPending += '\n';
  s.plainLast = '\n';
  FlushPlainOutput();
}

void ResetScreenState() {
  FlushPlainOutput();
  ScreenState& s = S();
  ScreenHooks hooks = s.hooks;
  s = ScreenState{};
  s.hooks = hooks;
  PlainOutput = false;
  StartAttribute = platform::CON_START_ATTR;
  platform::ConResetAttr();
  platform::ConSetRender(platform::ConRender::MONO);
}

}  // namespace krx::shell
