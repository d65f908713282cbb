/*
 * Flattens the process arguments and the scripts they name into one token list, then walks it with
 * a cursor and turns option tokens into settings in Options, Command and shell::Config.
 * BuildTokenList has to run first; each NextToken call then copies one token into current, where
 * the parser reads it. ParseOptions takes letters one at a time and hands '!' texts to
 * ParseNamedOption, which may itself advance the cursor to fetch a value. The list and cursor are
 * file-level state, so one command line is handled at a time. Bad input goes to FatalError, and
 * later lines rely on that call not returning.
 */
#include "commands/cmdline.h"

#include <algorithm>
#include <cctype>

#include "selection/options.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "services/diverse.h"
#include "services/llio.h"
#include "base/config.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::commands {

using shell::FatalError;

namespace {

// Runs parallel to typedTokens: the same index means the same token, so every insertion or removal
// has to be made in both lists.
std::vector<std::string> tokens;       // upper case
std::vector<std::string> typedTokens;  // the same tokens as typed
std::size_t position = 0;  // index of the next token
// A copy of the list entry. Cutting characters from it through CurrentToken leaves the list itself
// unchanged.
std::string current;
std::string currentTyped;
int scriptsRead = 0;

// The test comes before the increment, so 256 files are read and the 257th is fatal. This is what
// ends the expansion of a script file that names itself.
constexpr int SCRIPT_LIMIT = 256;

// Progress display for long lists. Nothing appears up to 25 tokens; the 26th prints the message
// and starts the display, and tokens 50, 75 and so on step it. The scripts flag only picks the
// wording, so it matters only if it is set before the 26th token.
struct TokenCounter {
  long count = 0;
  bool shown = false;
  bool scripts = false;
  void Add() {
    ++count;
    if (count == 26) {
      shell::ShowMessage(shell::MASK_VERBOSE,
                         scripts ? "Reading command line & script(s) " : "Reading command line ");
      shell::StartProgress(-1, shell::MASK_VERBOSE);
      shown = true;
    } else if (shown && count % 25 == 0) {
      shell::StepProgress();
    }
  }
  void End() {
    if (!shown) return;
    shell::EndProgress();
    shell::ShowMessage(shell::MASK_VERBOSE, "\n\r");
  }
};

// The cast to unsigned char is required because toupper is undefined for negative char values. The
// length never changes, which TypedToken and the '#' case of ParseOptions depend on.
std::string Upper(std::string t) {
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// Tokens of a script as typed: cut at blank, CR and LF, in a file also at
// Ctrl-Z; a tab belongs to its token.
void SplitInto(std::string_view text, std::vector<std::string>& out, bool variable) {
  std::string tok;
  for (char c : text) {
    // Ctrl-Z separates tokens here and does not end the text: "D.C", Ctrl-Z, "E.C" gives two
    // tokens.
    const bool cut = c == ' ' || c == '\r' || c == '\n' || (!variable && c == '\x1a');
    if (cut) {
      // Runs of separators add nothing, so a script yields no empty tokens.
      if (!tok.empty()) out.push_back(tok);
      tok.clear();
    } else {
      tok += c;
    }
  }
  if (!tok.empty()) out.push_back(tok);
}

// The tokens of script name, as typed: its variable, else NAME.KSC, else
// NAME.
std::vector<std::string> ReadScript(const std::string& name) {
  std::vector<std::string> out;
  // The variable is tried before any file and returns ahead of the limit check, so it does not
  // count as a script read.
  if (auto value = platform::GetDosEnv(name + "_KSC")) {
    SplitInto(*value, out, true);
    return out;
  }
  const char* found = services::LocateFile((name + ".KSC").c_str());
  std::string path = found ? found : "";
  if (path.empty()) {
    found = services::LocateFile(name.c_str());
    if (found) path = found;
  }
  if (path.empty()) FatalError(120, "cannot find script file %s", name.c_str());
  if (scriptsRead >= SCRIPT_LIMIT)
    FatalError(120, "more than 250 files specified with @ (cyclic reference?)");
  ++scriptsRead;
  int slot = services::FileOpen(path.c_str(), services::OPEN_READ | services::OPEN_MUST |
                                                  services::OPEN_READ_AHEAD);
  // The whole file is collected before it is split, so a token that crosses the edge of a
  // 4096-byte block stays in one piece.
  std::string text;
  char buffer[4096];
  for (;;) {
    std::uint16_t got = services::FileRead(buffer, slot, sizeof buffer);
    if (got == 0) break;
    text.append(buffer, got);
  }
  services::FileClose(slot);
  SplitInto(text, out, false);
  return out;
}

// Named-option keywords that take no value.
constexpr std::string_view NO_VALUE_KEYWORDS[] = {"TSN",  "VLAB", "ARCA", "NEWER", "NOF",
                                                  "BAK",  "RAB",  "ASUB", "QUERY", "NOLOCK"};

// Keywords whose value may stand in the next token ("!FILTER KEEP").
constexpr std::string_view VALUE_KEYWORDS[] = {"FILTER", "EFA",  "CONTAINS", "RELIA", "ARCON",
                                               "SMSKIP", "BAN",  "VSCAN",    "SOS2EA", "SYSHID",
                                               "NET",    "ELD",  "EED",      "DTT"};

// Lets dates be typed with punctuation: "DTT=1995-06-30/12:00:00" becomes "DTT=19950630120000". It
// works on the keyword as well as the value, so values that need these characters have to be taken
// from the raw text.
std::string DeleteSeparators(std::string_view text) {
  std::string r;
  for (char c : text)
    if (c != '-' && c != ':' && c != '/') r += c;
  return r;
}

// A text shorter than the key gives false, since substr clamps the length. Characters after the
// key are ignored, so "RELIA=E" also accepts "RELIA=ENSURE".
bool StartsWith(std::string_view text, std::string_view key) {
  return text.substr(0, key.size()) == key;
}

// The value after "KEY=" in the option text as written.
std::string RawValue(std::string_view raw) {
  std::size_t eq = raw.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(raw.substr(eq + 1));
}

void ShowTimeTravel(std::uint32_t moment) {
  static const char* const MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  unsigned date = moment >> 16;
  unsigned time = moment & 0xFFFF;
  // Four bits can also hold 0 and 13 to 15, which have no name; the index below falls back to JAN
  // instead of leaving the table.
  unsigned month = (date >> 5) & 15;
  shell::ShowMessage(shell::MASK_ALWAYS, "\x05" "Dynamic Time Travel to %s-%02d-%4d %d:%02d:%02d \n\r",
                     MONTHS[(month >= 1 && month <= 12) ? month - 1 : 0],
                     static_cast<int>(date & 31), static_cast<int>((date >> 9) + 1980),
                     static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 63),
                     static_cast<int>((time & 31) * 2));
}

// Needs an '=' in raw; ParseNamedOption has joined one by the time it calls this. The text is
// upper case because it comes from the upper-case token.
void ParseContains(std::string_view raw) {
  // The search text is taken as written: separators belong to it.
  std::size_t eq = raw.find('=');
  std::string text(raw.substr(eq + 1));
  if (text.empty()) {
    // "!CONTAINS=" with nothing behind it takes the next token as its text, so "!CONTAINS= HELLO"
    // searches for HELLO.
    if (!NextToken() || CurrentToken().empty()) FatalError(120, "contains string is too short");
    text = CurrentToken();
  } else if (raw.size() > 50) {
    // The 50 characters include "CONTAINS=" (9) and quotes, so 41 characters of value pass and 42
    // do not. A value fetched from the next token in the branch above is not measured here, only
    // against CONTAINS_FIELD below.
    FatalError(120, "contains string is too long");
  }
  // Each quote is removed on its own, so one without a partner goes too. The emptiness test is
  // repeated because a lone quote leaves nothing for back() to read.
  if (!text.empty() && text.front() == '"') text.erase(0, 1);
  if (!text.empty() && text.back() == '"') text.pop_back();
  if (text.empty()) FatalError(120, "contains string is too short");
  if (text.size() > CONTAINS_FIELD - 1) FatalError(120, "contains string is too long");
  Options.contains = 1;
  Options.containsText = text;
}

// Sets both places together, because the F letter later derives sysHidFiles from the configuration
// value again.
void SetSysHid(std::uint8_t config, std::uint8_t mode) {
  shell::Config.storeSyshidFiles = config;
  Options.sysHidFiles = mode;
}

}  // namespace

// --- Token list ---------------------------------------------------------------

void BuildTokenList(const std::vector<std::string>& args) {
  tokens.clear();
  typedTokens.clear();
  position = 0;
  scriptsRead = 0;
  TokenCounter counter;
  for (const std::string& a : args) {
    tokens.push_back(Upper(a));
    typedTokens.push_back(a);
    counter.Add();
  }
  for (;;) {
    // The search restarts at the front after each expansion, so scripts named inside scripts are
    // expanded in place and the order is kept. The loop ends once no '@' or "!@" token is left.
    auto it = std::find_if(tokens.begin(), tokens.end(), [](const std::string& t) {
      return (!t.empty() && t[0] == '@') || StartsWith(t, "!@");
    });
    if (it == tokens.end()) break;
    bool exclusions = (*it)[0] == '!';
    std::string name = it->substr(exclusions ? 2 : 1);
    std::vector<std::string> script = ReadScript(name);
    counter.scripts = true;
    // The '!' goes on every token of the script, nested names included: "@MORE" becomes "!@MORE"
    // and is matched on a later pass, so the exclusion carries down to its contents.
    if (exclusions)
      for (std::string& t : script) t.insert(0, "!");
    std::vector<std::string> upper;
    for (const std::string& t : script) upper.push_back(Upper(t));
    // An index is kept because erase invalidates the iterator, and because the same place is
    // needed in typedTokens. A script without tokens just removes its own entry.
    const auto at = it - tokens.begin();
    tokens.erase(tokens.begin() + at);
    tokens.insert(tokens.begin() + at, upper.begin(), upper.end());
    typedTokens.erase(typedTokens.begin() + at);
    typedTokens.insert(typedTokens.begin() + at, script.begin(), script.end());
    for (std::size_t i = 0; i < script.size(); ++i) counter.Add();
  }
  counter.End();
}

const std::vector<std::string>& TokenList() { return tokens; }
int ScriptFilesRead() { return scriptsRead; }

// At the end of the list current keeps its old text, while an '&' is consumed and becomes current.
// Both return false; AtEndOfList tells whether another command follows.
bool NextToken() {
  if (position >= tokens.size()) return false;
  currentTyped = typedTokens[position];
  current = tokens[position++];
  if (current == "&") return false;
  return true;
}

bool AtEndOfList() { return position >= tokens.size(); }
std::string& CurrentToken() { return current; }

std::string TypedToken() {
  // Upper-casing keeps every byte in place, so the typed text's tail of the
  // current token's length is the current token as typed.
  if (currentTyped.size() < current.size()) return current;
  // Example: typed "-a#Out" has 6 characters; once the '-' is cut, current "A#OUT" has 5, so the
  // result starts at index 1 and is "a#Out".
  return currentTyped.substr(currentTyped.size() - current.size());
}

std::string FileToken() { return TypedToken(); }

std::size_t OptionStart() {
  const std::string& t = CurrentToken();
  if (t.empty()) return NO_OPTION;
  // These two characters stay part of the option text because the switch in ParseOptions branches
  // on them.
  if (t[0] == '!' || t[0] == '#') return 0;
  if (t[0] == '-') return 1;
  if (t[0] != '/') return NO_OPTION;
  const std::string typed = TypedToken();
  // The search starts at 1 to step over the leading slash. The typed text is used since a host
  // name may differ from its upper-case form.
  if (typed.find('/', 1) != std::string::npos || platform::HostEntryExists(typed)) return NO_OPTION;
  return 1;
}

void JoinNextToken(std::string& text, std::size_t keywordLength) {
  if (keywordLength < text.size() && text[keywordLength] == '=') return;
  // Whatever follows the keyword length is dropped before the value is attached: "FILTER" and
  // "KEEP.LST" give "FILTER=KEEP.LST".
  std::string keyword = text.substr(0, std::min(keywordLength, text.size()));
  // An '&' also makes this fail, so a value is never taken from the next command.
  if (!NextToken()) FatalError(120, "incomplete command line");
  text = keyword + "=" + CurrentToken();
}

// --- Options ------------------------------------------------------------------

bool IsNamedOptionToken(std::string_view token) {
  if (token.empty() || token[0] != '!') return false;
  std::string text = DeleteSeparators(token.substr(1));
  if (text.find('=') != std::string::npos) return true;
  // A generic lambda, since the two keyword tables differ in length and therefore in type.
  auto listed = [&text](const auto& keywords) {
    return std::find(std::begin(keywords), std::end(keywords), text) != std::end(keywords);
  };
  // Whole-word comparison, unlike the prefix tests of ParseNamedOption: "!RABBIT.TXT" has to
  // remain an exclusion although it starts with RAB.
  return listed(NO_VALUE_KEYWORDS) || listed(VALUE_KEYWORDS);
}

bool ParseOptions(std::size_t start) {
  for (;;) {
    // A copy, because ParseNamedOption can call NextToken and replace current while this loop
    // still holds a view into the text.
    std::string token = CurrentToken();
    for (std::size_t i = start; i < token.size(); ++i) {
      char c = token[i];
      switch (c) {
        // Later letters override earlier ones, so "IB" ends with incremental at 0.
        case 'I': Options.incremental = 1; break;
        case 'B': Options.incremental = 0; break;
        case 'M': Command.moveMode = true; break;
        case 'P': Options.protectMode = PROTECT_ADD; break;
        case 'U':
          // Reads the configuration as it stands now, so an earlier !RELIA=P or !RELIA=E on the
          // same command line also blocks this letter.
          if (shell::Config.reliability == shell::RELIABILITY_PROTECT ||
              shell::Config.reliability == shell::RELIABILITY_ENSURE)
            FatalError(123,
                       "configuration does not allow removal of damage protection (KX -! C)");
          Options.protectMode = PROTECT_REMOVE;
          break;
        case 'S': Options.subdirectories = 1; break;
        case 'F':
          Options.force = 1;
          Options.askConversion = MODE_ALWAYS;
          Options.overwriteMode = MODE_ALWAYS;
          Options.createDirMode = MODE_ALWAYS;
          // Force does not override a configuration that leaves these files out: with CFG_OFF the
          // mode becomes never, otherwise always.
          Options.sysHidFiles =
              shell::Config.storeSyshidFiles == shell::CFG_OFF ? MODE_NEVER : MODE_ALWAYS;
          break;
        case 'T': {
          // '\0' stands for the end of the token. The branches below add the extra characters they
          // used to i, and the loop's own increment passes the T.
          char n = i + 1 < token.size() ? token[i + 1] : '\0';
          if (n == 'F') {
            Options.method = METHOD_FAST;
            i += 1;
          } else if (n == 'N') {
            Options.method = METHOD_NORMAL;
            i += 1;
          } else if (n == 'T') {
            Options.method = METHOD_TIGHT;
            i += 1;
          } else if (n == 'S' && i + 2 < token.size() && token[i + 2] == 'T') {
            Options.method = METHOD_STIGHT;
            i += 2;
          } else if (n == 'M') {
            char d = i + 2 < token.size() ? token[i + 2] : '\0';
            if (d >= '1' && d <= '8') {
              // The digit is an offset from the first multimedia method: '1' adds 0 and '8' adds
              // 7. In "TM8S" i moves past the 8, so S is read as the next letter.
              Options.method = static_cast<std::uint16_t>(METHOD_MULTIMEDIA_1 + (d - '1'));
              i += 2;
            } else {
              // The character after M is not consumed, so in "TM9" the 9 is read next as an option
              // letter and is fatal.
              Options.method = METHOD_MULTIMEDIA;
              i += 1;
            }
          } else {
            FatalError(120, "unknown option -T%c", n == '\0' ? ' ' : n);
          }
          break;
        }
        case '#':
          // An index into token also fits the typed text, as both have the same length. The rest
          // of the token is the destination, so no further letters are read from it.
          SetDestination(TypedToken().substr(i + 1));
          i = token.size();
          break;
        case '!':
          ParseNamedOption(std::string_view(token).substr(i + 1));
          i = token.size();
          break;
        default: FatalError(120, "unknown option -%c", c);
      }
    }
    if (!NextToken()) return false;
    start = OptionStart();
    if (start == NO_OPTION) return true;
  }
}

void ParseNamedOption(std::string_view rawIn) {
  std::string raw(rawIn);
  std::string text = DeleteSeparators(raw);
  using namespace krx::shell;

  // Options without a value.
  if (StartsWith(text, "FILTER")) {
    // The file name is taken as written: a drive or a '-' belongs to it.
    std::string joined = StartsWith(raw, "FILTER") ? raw : text;
    // The 6 is the length of "FILTER". The stripped text is used when raw has separators inside
    // the keyword, so that the '=' still lands at that index.
    JoinNextToken(joined, 6);
    Command.filterFile = RawValue(joined);
    return;
  }
  if (StartsWith(text, "TSN")) { Command.timeStampNewest = true; return; }
  if (StartsWith(text, "VLAB")) {
    Command.volumeLabel = true;
    // "VLAB=D:" has lost its colon by now, which leaves the drive letter at index 5. Without a
    // letter there labelDrive keeps its value.
    if (text.size() > 5 && text[4] == '=' && std::isalpha(static_cast<unsigned char>(text[5])))
      Command.labelDrive = static_cast<char>(std::toupper(static_cast<unsigned char>(text[5])));
    return;
  }
  if (StartsWith(text, "ARCA")) { Options.archiveBitOnly = 1; return; }
  if (StartsWith(text, "NEWER")) { Options.newer = 1; return; }
  if (StartsWith(text, "NOF")) { Options.newFilesOnly = 1; return; }
  if (StartsWith(text, "BAK")) { Options.backup = 1; return; }
  if (StartsWith(text, "RAB")) { Options.resetArchiveBits = 1; return; }
  if (StartsWith(text, "ASUB")) { Options.archiveSearch = 1; return; }
  if (StartsWith(text, "QUERY")) { Options.query = QUERY_EACH; return; }
  // NOLOCK takes no value either: joining would swallow the next token.
  if (StartsWith(text, "NOLOCK")) { Options.noLock = 1; return; }

  if (text.find('=') == std::string::npos) {
    // Passing the full length means no '=' can be found there, so the next token is fetched: "EFA"
    // and "H" become "EFA=H". Both raw and text are renewed, since ParseContains reads raw and the
    // tests below read text.
    std::string joined = raw;
    JoinNextToken(joined, joined.size());
    raw = joined;
    text = DeleteSeparators(raw);
  }

  if (StartsWith(text, "EFA=")) {
    // Starting from zero makes the option replace an earlier set. Letters other than H, S, A and R
    // are ignored.
    std::uint8_t set = 0;
    for (char c : text.substr(4)) {
      if (c == 'H') set |= EFA_HIDDEN;
      if (c == 'S') set |= EFA_SYSTEM;
      if (c == 'A') set |= EFA_ARCHIVE;
      if (c == 'R') set |= EFA_READ_ONLY;
    }
    Options.excludedAttributes = set;
    return;
  }
  if (StartsWith(text, "CONTAINS=")) { ParseContains(raw); return; }
  if (StartsWith(text, "RELIA=D")) { Config.reliability = RELIABILITY_DETECT; return; }
  if (StartsWith(text, "RELIA=P")) {
    Config.reliability = RELIABILITY_PROTECT;
    // Protection is switched on for the current command as well as in the configuration; RELIA=D
    // and RELIA=C leave protectMode alone.
    Options.protectMode = PROTECT_ADD;
    return;
  }
  if (StartsWith(text, "RELIA=C")) { Config.reliability = RELIABILITY_CHECK; return; }
  if (StartsWith(text, "RELIA=E")) {
    Config.reliability = RELIABILITY_ENSURE;
    Options.protectMode = PROTECT_ADD;
    return;
  }
  if (StartsWith(text, "ARCON=ON")) { Config.autoConversion = CFG_ON; return; }
  if (StartsWith(text, "ARCON=OF")) { Config.autoConversion = CFG_OFF; return; }
  if (StartsWith(text, "SMSKIP=ON")) {
    Config.smartSkipping = CFG_ON;
    Options.smartSkipping = 1;
    return;
  }
  if (StartsWith(text, "SMSKIP=OF")) {
    Config.smartSkipping = CFG_OFF;
    Options.smartSkipping = 0;
    return;
  }
  if (StartsWith(text, "SCHECK=ON")) { Config.strongCheck = CFG_ON; return; }
  if (StartsWith(text, "SCHECK=OF")) { Config.strongCheck = CFG_OFF; return; }
  if (StartsWith(text, "HTAGS=ON")) { Config.hostTags = CFG_ON; return; }
  if (StartsWith(text, "HTAGS=OF")) { Config.hostTags = CFG_OFF; return; }
  if (StartsWith(text, "SHOWLN=ON")) { Config.longNamesShown = CFG_ON; return; }
  if (StartsWith(text, "SHOWLN=OF")) { Config.longNamesShown = CFG_OFF; return; }
  // Two letters are compared because ASK and ALWAYS share the A.
  if (StartsWith(text, "BAN=AS")) { Config.showBanners = BANNERS_ASK; return; }
  if (StartsWith(text, "BAN=AL") || StartsWith(text, "BAN=ON")) {
    Config.showBanners = BANNERS_ON;
    return;
  }
  if (StartsWith(text, "BAN=N") || StartsWith(text, "BAN=OF")) {
    Config.showBanners = BANNERS_OFF;
    return;
  }
  if (StartsWith(text, "VSCAN=ON")) { Config.convertVirusScan = CFG_ON; return; }
  if (StartsWith(text, "VSCAN=OF")) { Config.convertVirusScan = CFG_OFF; return; }
  if (StartsWith(text, "SOS2EA=ON")) { Config.storeOs2Eas = CFG_ON; return; }
  if (StartsWith(text, "SOS2EA=OF")) { Config.storeOs2Eas = CFG_OFF; return; }
  if (StartsWith(text, "SYSHID=AS")) { SetSysHid(CFG_ASK_SYSHID, MODE_ASK); return; }
  if (StartsWith(text, "SYSHID=AL") || StartsWith(text, "SYSHID=ON")) {
    SetSysHid(CFG_ON, MODE_ALWAYS);
    return;
  }
  if (StartsWith(text, "SYSHID=N") || StartsWith(text, "SYSHID=OF")) {
    SetSysHid(CFG_OFF, MODE_NEVER);
    return;
  }
  if (StartsWith(text, "NET=ON")) { Config.advancedNetworking = NETWORK_ON; return; }
  if (StartsWith(text, "NET=OF")) { Config.advancedNetworking = NETWORK_OFF; return; }
  if (StartsWith(text, "NET=A")) { Config.advancedNetworking = NETWORK_AUTO; return; }
  if (StartsWith(text, "ELD=")) {
    Options.excludeEarlier = 1;
    // An incomplete date opens at its earliest moment here and at its latest for EED: 1995 means 1
    // January 00:00:00 for ELD but 31 December 23:59:58 for EED.
    Options.excludeEarlierMoment = ParseMoment(text, false);
    return;
  }
  if (StartsWith(text, "EED=")) {
    Options.excludeLater = 1;
    Options.excludeLaterMoment = ParseMoment(text, true);
    return;
  }
  if (StartsWith(text, "DTT=")) {
    Options.timeTravel = 1;
    Options.timeTravelMoment = ParseMoment(text, true);
    ShowTimeTravel(Options.timeTravelMoment);
    return;
  }
  // Also reached by a known keyword with an unlisted value, such as "RELIA=X".
  FatalError(120, "unknown option !%s", text.c_str());
}

std::uint32_t ParseMoment(std::string_view text, bool fillLatest) {
  struct Part {
    std::size_t at, width;
    int smallest, largest;
  };
  // Offset, width and fill values of each part. Offset 4 assumes a three-letter keyword plus '='.
  // The largest second is 58 because DOS time counts in steps of two seconds.
  static constexpr Part PARTS[] = {{4, 4, 1980, 2107}, {8, 2, 1, 12}, {10, 2, 1, 31},
                                   {12, 2, 0, 23},     {14, 2, 0, 59}, {16, 2, 0, 58}};
  int value[6];
  bool dayFilled = false;
  for (int p = 0; p < 6; ++p) {
    const Part& part = PARTS[p];
    if (part.at >= text.size()) {
      value[p] = fillLatest ? part.largest : part.smallest;
      dayFilled = dayFilled || p == 2;
      continue;
    }
    // A part cut short is read with the digits it has: "ELD=198001011" has one digit left for the
    // hour and gives 1.
    std::string_view digits = text.substr(part.at, part.width);
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') FatalError(120, "you can only use digits in a date, not '%c'", c);
      v = v * 10 + (c - '0');
    }
    value[p] = v;
  }
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = value[0], month = value[1], day = value[2];
  int hour = value[3], minute = value[4], second = value[5];
  // A missing day of a latest moment is the month's last one.
  if (dayFilled && fillLatest && month >= 1 && month <= 12) {
    // The filled-in 31 is corrected here: 199506 gives 30, 199502 gives 28 and 199602 gives 29.
    // The month guard above is needed because the range checks come later.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    day = month == 2 && !leap ? 28 : DAYS[month - 1];
  }
  if (year < 1980 || year > 2107)
    FatalError(120, "year should be between 1980 and 2107, not %d", year);
  if (month < 1 || month > 12)
    FatalError(120, "month should be between 1 and 12, not %d", month);
  // The month has to be checked first, as it indexes DAYS. The table holds 29 for February, so a
  // typed 29 February passes in any year.
  if (day < 1 || day > DAYS[month - 1])
    FatalError(120, "day should be between 1 and %d, not %d", DAYS[month - 1], day);
  if (hour > 23) FatalError(120, "hour should be 23 or smaller, not %d", hour);
  if (minute > 59) FatalError(120, "minute should be 59 or smaller, not %d", minute);
  if (second > 59) FatalError(120, "second should be 59 or smaller, not %d", second);
  // Example: 1995-06-30 12:00:00 packs to date 1EDE and time 6000 in hex, together 1EDE6000.
  // Halving the seconds turns 59 into 58.
  std::uint32_t date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  std::uint32_t time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

}  // namespace krx::commands
