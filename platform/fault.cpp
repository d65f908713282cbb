/*
 * Counts host calls by kind and decides which of them must fail and with what errno. Rules reach
 * the single process-wide FaultState from ArmFault or, as text, through ArmFaultsFromText and
 * ParseRule; KRX_FAULT takes the text path. CheckFault then bumps the counter of the kind and lets
 * each matching rule do its own counting. The environment is read at most once, and ClearFaults or
 * a successful ArmFaultsFromText before that marks it as read, so KRX_FAULT is then not consulted.
 */
#include "platform/fault.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace krx::platform {
namespace {

// The count is kept per rule, not taken from the per-kind totals, so a rule with a path counts
// just its own calls and starts at 0 when armed, however many calls came before.
struct FaultRule {
  FaultKind kind;
  unsigned nth;
  int hostErrno;
  bool everyAfter;
  std::string pathPart;  // lower case
  unsigned counted = 0;
};

struct FaultState {
  bool environmentRead = false;
  std::vector<FaultRule> rules;
  std::array<unsigned, static_cast<size_t>(FaultKind::Count)> calls{};
};

FaultState& State() {
  static FaultState state;
  return state;
}

// Indexed by FaultKind, so the order must follow the enum exactly. A shorter list would still
// compile and leave null pointers at the end, which the comparison in ParseRule can't take.
constexpr std::array<const char*, static_cast<size_t>(FaultKind::Count)> KIND_NAMES = {
    "open",   "create", "read",    "write",   "seek",    "close",   "commit",
    "rename", "delete", "mkdir",   "rmdir",   "chdir",   "getattr", "setattr",
    "gettime", "settime", "find",  "diskfree", "label",  "spawn",
    "listdir", "lock"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ErrnoName {
  const char* name;
  int value;
};

constexpr ErrnoName ERRNO_NAMES[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},         {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES},       {"EBUSY", EBUSY},
    {"EEXIST", EEXIST}, {"EXDEV", EXDEV},         {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR}, {"EINVAL", EINVAL},       {"ENFILE", ENFILE},
    {"EMFILE", EMFILE}, {"ETXTBSY", ETXTBSY},     {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE},       {"EROFS", EROFS},
    {"EMLINK", EMLINK}, {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTEMPTY", ENOTEMPTY}, {"ELOOP", ELOOP},   {"EDQUOT", EDQUOT},
    {"ENOMEDIUM", ENOMEDIUM}, {"ENOTSUP", ENOTSUP}, {"EINTR", EINTR},
    {"ENOEXEC", ENOEXEC}, {"E2BIG", E2BIG},
};

bool ParseRule(std::string_view text, FaultRule* rule, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "bad fault rule '" + std::string(text) + "': " + why;
    return false;
  };
  size_t c1 = text.find(':');
  size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return fail("expected KIND:N:ERRNO");
  std::string_view kindText = text.substr(0, c1);
  std::string_view nthText = text.substr(c1 + 1, c2 - c1 - 1);
  std::string_view errText = text.substr(c2 + 1);
  std::string_view pathPart;
  if (size_t at = kindText.find('@'); at != std::string_view::npos) {
    pathPart = kindText.substr(at + 1);
    kindText = kindText.substr(0, at);
  }
  int kind = -1;
  std::string kindLower = Lower(kindText);
  for (size_t i = 0; i < KIND_NAMES.size(); ++i)
    if (kindLower == KIND_NAMES[i]) kind = static_cast<int>(i);
  if (kind < 0) return fail("unknown kind");
  bool everyAfter = false;
  if (!nthText.empty() && nthText.back() == '+') {
    everyAfter = true;
    nthText.remove_suffix(1);
  }
  if (nthText.empty()) return fail("missing call number");
  unsigned long nth = 0;
  for (char c : nthText) {
    if (c < '0' || c > '9') return fail("bad call number");
    nth = nth * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so nth reaches at most 268435455 * 10 + 9 before the test, which
    // fits even a 32-bit unsigned long.
    if (nth > 0xFFFFFFF) return fail("call number too large");
  }
  if (nth == 0) return fail("call numbers start at 1");
  int err = ErrnoFromName(errText);
  // Also refuses "0", which parses as a number but would mean no failure.
  if (err <= 0) return fail("unknown errno");
  *rule = FaultRule{static_cast<FaultKind>(kind), static_cast<unsigned>(nth), err,
                    everyAfter, Lower(pathPart)};
  return true;
}

// KRX_FAULT_REPORT names a file that gets, at a normal end of the process,
// one line per rule: the rule's kind and path text and how many calls it
// counted ("write@work 37"). A rule that never fires counts the calls of a
// clean run.
std::string reportFile;

void WriteReport() {
  std::FILE* f = std::fopen(reportFile.c_str(), "w");
  if (!f) return;
  for (const FaultRule& rule : State().rules)
    std::fprintf(f, "%s%s%s %u\n", KIND_NAMES[static_cast<size_t>(rule.kind)], rule.pathPart.empty() ? "" : "@",
                 rule.pathPart.c_str(), rule.counted);
  std::fclose(f);
}

void ReadEnvironment(FaultState& state) {
  if (state.environmentRead) return;
  state.environmentRead = true;
  if (const char* report = std::getenv("KRX_FAULT_REPORT"); report && *report) {
    reportFile = report;
    // The state was constructed before this registration, so the handler runs before its
    // destruction and can still read the rules.
    std::atexit(WriteReport);
  }
  // A malformed rule is a mistake in a test: say so rather than run without.
  if (const char* text = std::getenv("KRX_FAULT"); text && *text) {
    std::string error;
    if (!ArmFaultsFromText(text, &error)) std::fprintf(stderr, "KRX_FAULT: %s\n", error.c_str());
  }
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < KIND_NAMES.size() ? KIND_NAMES[i] : "?";
}

void ArmFault(FaultKind kind, unsigned nth, int hostErrno, bool everyAfter,
              std::string_view pathPart) {
  FaultState& state = State();
  // Reading the environment first puts KRX_FAULT rules ahead of this one; where two rules fire on
  // one call, the earlier one decides the errno.
  ReadEnvironment(state);
  state.rules.push_back(FaultRule{kind, nth, hostErrno, everyAfter, Lower(pathPart)});
}

void ClearFaults() {
  FaultState& state = State();
  // Keeps a later first check from arming KRX_FAULT after the clear.
  state.environmentRead = true;
  state.rules.clear();
  state.calls.fill(0);
}

bool ArmFaultsFromText(std::string_view text, std::string* error) {
  // Rules gather here first, so a bad item late in the text leaves the state untouched.
  std::vector<FaultRule> parsed;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    FaultRule rule{};
    if (!ParseRule(item, &rule, error)) return false;
    parsed.push_back(std::move(rule));
  }
  FaultState& state = State();
  state.environmentRead = true;
  for (auto& rule : parsed) state.rules.push_back(std::move(rule));
  return true;
}

int CheckFault(FaultKind kind, std::string_view hostPath) {
  FaultState& state = State();
  ReadEnvironment(state);
  auto index = static_cast<size_t>(kind);
  if (index >= state.calls.size()) return 0;
  // Counted before the rules are looked at, so FaultCallCount includes calls that no rule matches.
  ++state.calls[index];
  if (state.rules.empty()) return 0;
  std::string pathLower;
  bool lowered = false;
  int result = 0;
  for (FaultRule& rule : state.rules) {
    if (rule.kind != kind) continue;
    if (!rule.pathPart.empty()) {
      if (!lowered) {
        pathLower = Lower(hostPath);
        lowered = true;
      }
      if (pathLower.find(rule.pathPart) == std::string::npos) continue;
    }
    // A matching rule counts the call even if an earlier rule already chose the result. With
    // "write:1:EIO,write:2:ENOSPC" the first write gives EIO and the second ENOSPC, because the
    // second rule counted both.
    ++rule.counted;
    bool fires = rule.everyAfter ? rule.counted >= rule.nth : rule.counted == rule.nth;
    if (fires && result == 0) result = rule.hostErrno;
  }
  return result;
}

unsigned FaultCallCount(FaultKind kind) {
  auto index = static_cast<size_t>(kind);
  return index < State().calls.size() ? State().calls[index] : 0;
}

int ErrnoFromName(std::string_view name) {
  if (name.empty()) return 0;
  if (name.front() >= '0' && name.front() <= '9') {
    int value = 0;
    for (char c : name) {
      // The limit is tested before multiplying, so value can't pass 1000009 and the int can't
      // overflow.
      if (c < '0' || c > '9' || value > 100000) return 0;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  for (const ErrnoName& e : ERRNO_NAMES)
    if (name == e.name) return e.value;
  return 0;
}

}  // namespace krx::platform
