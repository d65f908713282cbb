/*
 * Runs the settings menu directly on the global Config: each key read is applied by ApplyKey, and
 * the whole screen is then drawn again from the text that ConfigurationMenuText builds. A copy of
 * Config taken on entry serves the undo key. Nothing reaches the disk until Escape, when
 * WriteConfiguration is called if at least one known key was pressed. The value tables list the
 * current choice first and the others in the order in which further key presses reach them, so
 * tables and key cycles must be changed together.
 */
#include "shell/configmenu.h"

#include "platform/console.h"
#include "base/config.h"
#include "shell/configio.h"
#include "base/screen.h"

namespace krx::shell {

namespace {

// Longest text EditLine builds up; a key typed at this length replaces the last character.
constexpr std::size_t EDIT_MAX = 79;
constexpr int KEY_ENTER = 13;
constexpr int KEY_ESCAPE = 27;
constexpr int KEY_BACKSPACE = 8;

// Indexed by the setting's value, 0 for OFF and 1 for ON. The literals are split after each hex
// escape because such an escape takes in every hex digit that follows: "\x05FAST" would read 05FA
// as one character.
const char* const ON_OFF[] = {"\x05" "OFF\x07" " (on)", "\x05" "ON\x07" " (off)"};
const char* const COMPRESSION_TEXT[] = {
    "\x05" "FAST\x07" " (normal) (tight) (s-tight)", "\x05" "NORMAL\x07" " (tight) (s-tight) (fast)",
    "\x05" "TIGHT\x07" " (s-tight) (fast) (normal)", "\x05" "S-TIGHT\x07" " (fast) (normal) (tight)"};
const char* const OPERATION_TEXT[] = {"\x05" "BASIC MODE\x07" " (incremental mode)",
                                      "\x05" "INCREMENTAL MODE\x07" " (basic mode)"};
const char* const RELIABILITY_TEXT[] = {
    "\x05" "DETECT\x07" " (protect) (ensure) (check)", "\x05" "PROTECT\x07" " (ensure) (check) (detect)",
    "\x05" "ENSURE\x07" " (check) (detect) (protect)", "\x05" "CHECK\x07" " (detect) (protect) (ensure)"};
// Indexed by output level 1, 2, 4.
const char* OutputText(std::uint8_t level) {
  // The levels are 1, 2 and 4, so a table would have a hole at 3; a value outside the three shows
  // as NORMAL.
  switch (level) {
    case OUTPUT_VERBOSE: return "\x05" "VERBOSE\x07" " (normal) (minimal)";
    case OUTPUT_MINIMAL: return "\x05" "MINIMAL\x07" " (verbose) (normal)";
    default: return "\x05" "NORMAL\x07" " (minimal) (verbose)";
  }
}
// Also serves STORE-SYSHID-FILES, whose values are numbered differently but cycle in the same
// order, so the bracketed lists hold for both.
const char* const BANNER_TEXT[] = {"\x05" "ASK\x07" " (on) (off)", "\x05" "ON\x07" " (off) (ask)",
                                   "\x05" "OFF\x07" " (ask) (on)"};
// STORE-SYSHID-FILES 0 OFF, 1 ON, 2 ASK, shown with the texts above.
const char* const SYSHID_TEXT[] = {BANNER_TEXT[2], BANNER_TEXT[1], BANNER_TEXT[0]};
// Indexed by video mode 1..4.
const char* const VIDEO_TEXT[] = {
    "", "\x05" "COLOR\x07" " (mono) (color-bios) (mono-bios)",
    "\x05" "MONO\x07" " (color-bios) (mono-bios) (color)",
    "\x05" "COLOR-BIOS\x07" " (mono-bios) (color) (mono)",
    "\x05" "MONO-BIOS\x07" " (color) (mono) (color-bios)"};
const char* const EMS_TEXT[] = {"\x05" "OFF\x07" " (4.0+ only) (any version)",
                                "\x05" "4.0+ ONLY\x07" " (any version) (off)",
                                "\x05" "ANY VERSION\x07" " (off) (4.0+ only)"};
const char* const NETWORK_TEXT[] = {"\x05" "OFF\x07" " (on) (auto-skip)",
                                    "\x05" "ON\x07" " (auto-skip) (off)",
                                    "\x05" "AUTO-SKIP\x07" " (off) (on)"};

// Blanks out what an earlier key or message left on the prompt line; the closing carriage return
// lets PROMPT be written over it, leaving the cursor right behind the question.
const char* const PROMPT_FULL =
    "\x06" "CHOICE (Escape to leave configuration menu)?                               \r";
const char* const PROMPT = "\x06" "CHOICE (Escape to leave configuration menu)? ";

// Values are kept in range by the record's decoder and the cycles below;
// these guards keep a stray value from indexing past a table.
template <std::size_t N>
const char* Pick(const char* const (&table)[N], std::uint8_t v) {
  // N is taken from the array itself, so a table can grow without a separate count. For VIDEO_TEXT
  // the fallback entry is empty: 0 or 5 shows no value at all.
  return v < N ? table[v] : table[0];
}

// Maps COLOR (1) to COLOR-BIOS (3) and MONO (2) to MONO-BIOS (4); the BIOS modes stay as they are.
// The menu itself runs in the mapped mode while Config keeps the chosen one.
int BiosVariant(int mode) { return mode == VIDEO_COLOR || mode == VIDEO_MONO ? mode + 2 : mode; }

// Any value other than CFG_ON turns into CFG_ON. It also serves the operation setting, which
// relies on that having the values 0 and 1.
void Toggle(std::uint8_t& v) { v = v == CFG_ON ? CFG_OFF : CFG_ON; }
// The sum is computed as int, so it cannot wrap before the remainder is taken: with count 4, 3
// becomes 0, and a stray 255 also ends up at 0.
void Cycle(std::uint8_t& v, std::uint8_t count) { v = static_cast<std::uint8_t>((v + 1) % count); }

void WrongChoice() {
  // Both writes end in a carriage return, so after the delay the blanks land on the message.
  WriteScreen(MASK_ALWAYS, "\x08 *** WRONG CHOICE ***\r");
  platform::ConDelay(500);
  WriteScreen(MASK_ALWAYS, "                                                         \r");
}

void Draw() {
  HideCursor();
  // Draws over the old screen from the top left instead of clearing it first.
  GotoXY(1, 1);
  // Each line's tail is cleared, so a shorter value leaves nothing behind.
  std::string text = ConfigurationMenuText();
  std::size_t at = 0;
  while (at < text.size()) {
    // Every piece after the first starts with its own line break, so the search begins one
    // character further on; from at itself it would find the same break again and the loop would
    // never advance.
    std::size_t next = text.find("\n\r", at + 1);
    if (next == std::string::npos) next = text.size();
    // Passed through "%s" because the text holds user-entered paths, in which a percent sign must
    // not act as a format.
    WriteScreen(MASK_ALWAYS, "%s", text.substr(at, next - at).c_str());
    platform::ConClearEol();
    at = next;
  }
  WriteScreen(MASK_ALWAYS, "%s", PROMPT_FULL);
  WriteScreen(MASK_ALWAYS, "%s", PROMPT);
}

// Quick setups 2, 3 and 4.
void MaxSpeed(ConfigRecord& c) {
  // Swapping, the two STORE settings and both paths are not touched by this setup or the next two.
  c.outputInformation = OUTPUT_MINIMAL;
  c.ems = EMS_40;
  c.xms = CFG_ON;
  c.showBanners = BANNERS_OFF;
  c.features386 = CFG_ON;
  // Undoes BiosVariant: 3 goes back to 1 and 4 to 2, while the direct modes stay.
  if (c.video == VIDEO_COLOR_BIOS) c.video = VIDEO_COLOR;
  if (c.video == VIDEO_MONO_BIOS) c.video = VIDEO_MONO;
  c.advancedNetworking = NETWORK_AUTO;
  c.smartSkipping = CFG_ON;
  c.reliability = RELIABILITY_DETECT;
  c.compression = COMPRESSION_FAST;
  c.convertVirusScan = CFG_OFF;
  c.operation = OPERATION_INCREMENTAL;
  c.autoConversion = CFG_ON;
}

void MaxCompress(ConfigRecord& c) {
  c.reliability = RELIABILITY_DETECT;
  c.compression = COMPRESSION_STIGHT;
  c.operation = OPERATION_BASIC;
  c.autoConversion = CFG_ON;
}

void MaxSafe(ConfigRecord& c) {
  c.ems = EMS_OFF;
  c.xms = CFG_OFF;
  c.showBanners = BANNERS_OFF;
  c.convertVirusScan = CFG_ON;
  c.features386 = CFG_OFF;
  // Here the BIOS variant is stored in the setting itself, not just used for the menu's screen.
  c.video = static_cast<std::uint8_t>(BiosVariant(c.video));
  // Steps back from AUTO-SKIP to plain ON; a network setting that is OFF stays OFF.
  if (c.advancedNetworking == NETWORK_AUTO) c.advancedNetworking = NETWORK_ON;
  c.smartSkipping = CFG_OFF;
  c.reliability = RELIABILITY_ENSURE;
  c.operation = OPERATION_INCREMENTAL;
  c.autoConversion = CFG_OFF;
}

// Applies one menu key to the settings; false for a key the menu does not
// know.
bool ApplyKey(int key, const ConfigRecord& undo) {
  // Changes take effect in the global settings at once; there is no working copy to commit.
  ConfigRecord& c = Config;
  switch (key) {
    case 'A': Cycle(c.compression, 4); break;
    case 'B': Toggle(c.operation); break;
    case 'C': Cycle(c.reliability, 4); break;
    case 'D': Toggle(c.autoConversion); break;
    case 'E': Toggle(c.convertVirusScan); break;
    case 'F': Toggle(c.smartSkipping); break;
    case 'G':
      // The levels 1, 2 and 4 are not consecutive, so Cycle does not fit: VERBOSE, NORMAL,
      // MINIMAL, then VERBOSE again.
      c.outputInformation = c.outputInformation == OUTPUT_VERBOSE  ? OUTPUT_NORMAL
                            : c.outputInformation == OUTPUT_NORMAL ? OUTPUT_MINIMAL
                                                                   : OUTPUT_VERBOSE;
      break;
    case 'H': Cycle(c.showBanners, 3); break;
    case 'I': Toggle(c.storeOs2Eas); break;
    case 'J':
      // OFF -> ASK -> ON -> OFF
      c.storeSyshidFiles = c.storeSyshidFiles == CFG_OFF   ? CFG_ASK_SYSHID
                           : c.storeSyshidFiles == CFG_ON ? CFG_OFF
                                                           : CFG_ON;
      break;
    case 'M':
      // Modes count from 1, so the step after 4 must lead to 1; a remainder by 4 would produce the
      // unused 0.
      c.video = static_cast<std::uint8_t>(c.video >= VIDEO_MONO_BIOS ? VIDEO_COLOR : c.video + 1);
      SetVideoMode(BiosVariant(c.video));
      WriteScreen(MASK_ALWAYS, "\x07 ");
      ClearScreen();
      break;
    case 'N': Toggle(c.swapping); break;
    case 'O': Cycle(c.ems, 3); break;
    case 'P': Toggle(c.xms); break;
    case 'Q': Toggle(c.features386); break;
    case 'R': Cycle(c.advancedNetworking, 3); break;
    case 'S': {
      // The path is stored without its closing backslash; it is added for editing, and
      // NormalisePath takes it off again, so "d:work\" ends as D:\WORK.
      std::string location = c.tempPath + "\\";
      EditLine("Enter location for temporary files : ", location);
      c.tempPath = NormalisePath(location);
      break;
    }
    case 'U': {
      // An inactive log is offered as a single "*", whatever text the field holds.
      std::string name = LogFileInactive(c) ? std::string("*") : c.logFile;
      EditLine("Enter full name for error logfile (* for NONE) : ", name);
      c.logFile = NormalisePath(name);
      break;
    }
    case '1':
      SetConfigDefaults(c);
      ClearScreen();
      break;
    case '2': MaxSpeed(c); break;
    case '3': MaxCompress(c); break;
    case '4': MaxSafe(c); break;
    case '5':
      // Goes back to the state on entering the menu, not just one step, and includes the edited
      // paths. It still counts as a change, so leaving writes the files.
      c = undo;
      ClearScreen();
      break;
    default: return false;
  }
  return true;
}

void Redraw(const char* prompt, const std::string& text, bool erase) {
  // With erase, the extra blank covers the character just removed; the second write then puts the
  // cursor back directly behind the text.
  WriteScreen(MASK_ALWAYS, erase ? "\r%s%s " : "\r%s%s", prompt, text.c_str());
  if (erase) WriteScreen(MASK_ALWAYS, "\r%s%s", prompt, text.c_str());
}

}  // namespace

std::string ConfigurationMenuText() {
  const ConfigRecord& c = Config;
  std::string t;
  auto line = [&t](const char* prefix, const char* value) {
    t += prefix;
    t += value;
  };
  t += "\x05" "GENERAL OPTIONS:\x07";
  line("\n\r \x06" "  A\x07" " -> Default compression method         ", Pick(COMPRESSION_TEXT, c.compression));
  line("\n\r \x06" "  B\x07" " -> Default operation                  ", Pick(OPERATION_TEXT, c.operation));
  line("\n\r \x06" "  C\x07" " -> Reliability level                  ", Pick(RELIABILITY_TEXT, c.reliability));
  line("\n\r \x06" "  D\x07" " -> Automatic archive conversion       ", Pick(ON_OFF, c.autoConversion));
  line("\n\r \x06" "  E\x07" " -> Virus scan during conversion       ", Pick(ON_OFF, c.convertVirusScan));
  line("\n\r \x06" "  F\x07" " -> Smart skipping                     ", Pick(ON_OFF, c.smartSkipping));
  line("\n\r \x06" "  G\x07" " -> Amount of output/information       ", OutputText(c.outputInformation));
  line("\n\r \x06" "  H\x07" " -> Show (multimedia) banners          ", Pick(BANNER_TEXT, c.showBanners));
  line("\n\r \x06" "  I\x07" " -> Store OS/2 2.x extended attributes ", Pick(ON_OFF, c.storeOs2Eas));
  line("\n\r \x06" "  J\x07" " -> Store system/hidden files          ", Pick(SYSHID_TEXT, c.storeSyshidFiles));
  t += "\n\r\x05" "SYSTEM OPTIONS:\x07";
  line("\n\r \x06" "  M\x07" " -> Video mode                       ", Pick(VIDEO_TEXT, c.video));
  line("\n\r \x06" "  N\x07" " -> Dynamic program swapping         ", Pick(ON_OFF, c.swapping));
  line("\n\r \x06" "  O\x07" " -> Use EMS                          ", Pick(EMS_TEXT, c.ems));
  line("\n\r \x06" "  P\x07" " -> Use XMS                          ", Pick(ON_OFF, c.xms));
  line("\n\r \x06" "  Q\x07" " -> Use 386/486/P5/P6/M1/K5 features ", Pick(ON_OFF, c.features386));
  line("\n\r \x06" "  R\x07" " -> Advanced networking              ", Pick(NETWORK_TEXT, c.advancedNetworking));
  // The temporary string lives until the end of the full expression, so its c_str() is valid
  // during the call, where line copies it. Keeping the pointer for later use would leave it
  // dangling; the same holds for the log file line.
  line("\n\r \x06" "  S\x07" " -> Location for temporary files     ",
       ("[\x05" + c.tempPath + "\\\x07" "]").c_str());
  line("\n\r \x06" "  U\x07" " -> Error logfile                    ",
       LogFileInactive(c) ? "\x05" "NOT ACTIVE" : ("[\x05" + c.logFile + "\x07" "]").c_str());
  t += "\n\r\x05" "QUICK SETUP:\x06" " 1\x07" "->default\x06" "  2\x07" "->max speed\x06"
       "  3\x07" "->max compress\x06" "  4\x07" "->max safe\x06" "  5\x07" "->UNDO";
  t += "\n\r\n\r";
  return t;
}

// There is no way to cancel: Escape only empties the line, and Enter accepts whatever is there,
// even nothing. Other control keys and codes above 126 are ignored.
void EditLine(const char* prompt, std::string& buffer) {
  WriteScreen(MASK_ALWAYS, "\x06\n\r%s%s", prompt, buffer.c_str());
  while (true) {
    int key = ReadKey();
    if (key == KEY_ENTER) break;
    if (key == KEY_BACKSPACE) {
      if (!buffer.empty()) {
        buffer.pop_back();
        Redraw(prompt, buffer, true);
      }
    } else if (key == KEY_ESCAPE) {
      // Removes one character at a time because Redraw blanks a single cell per call; emptying the
      // buffer in one go would leave the old text on the screen.
      while (!buffer.empty()) {
        buffer.pop_back();
        Redraw(prompt, buffer, true);
      }
    } else if (key >= 32 && key <= 126) {
      if (buffer.size() < EDIT_MAX) {
        buffer.push_back(static_cast<char>(key));
        WriteScreen(MASK_ALWAYS, "%c", key);
      } else {
        buffer.back() = static_cast<char>(key);
      }
    }
  }
  WriteScreen(MASK_ALWAYS, "\n\r");
  ClearScreen();
}

void ConfigurationMenu() {
  const ConfigRecord undo = Config;
  // Set by any key ApplyKey knows, not by comparing values: pressing A four times returns to the
  // same method and still causes a write.
  bool accepted = false;
  ClearScreen();
  Draw();
  while (true) {
    int key = ReadKey();
    EchoKey(key);
    if (key == KEY_ESCAPE) {
      ClearScreen();
      if (accepted) WriteConfiguration();
      WriteScreen(MASK_ALWAYS, "\n\r");
      ShowCursor();
      return;
    }
    if (!ApplyKey(key, undo)) {
      WrongChoice();
      continue;
    }
    accepted = true;
    // Needed after every change, not just for M, because the quick setups and undo can alter the
    // video setting too.
    SetVideoMode(BiosVariant(Config.video));
    Draw();
  }
}

}  // namespace krx::shell
