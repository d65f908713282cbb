#pragma once
// Fault injection for tests: fail the Nth host call of a kind with a chosen
// errno. Every dosfs call (and the spawn stand-in) asks CheckFault before it
// touches the host, so permission and disk failures can be produced even when
// the tests run as root.
//
// Rules come from code (ArmFault) or from the environment variable KRX_FAULT,
// read once on the first check (a malformed text is reported on standard
// error and arms nothing):
//   KRX_FAULT="write:3:ENOSPC,open@trovek.ini:1:EACCES,create:2+:EIO"
// Each rule is KIND[@TEXT]:N[+]:ERRNO.
//   KIND   one of the names of FaultKindName (open, create, read, ...).
//   @TEXT  only calls whose host path contains TEXT (ignoring case) count.
//   N      the rule fires on the Nth counted call (1 = the first).
//   +      and on every counted call after it as well.
//   ERRNO  a symbolic name (ENOSPC, EACCES, EIO, ...) or a decimal number.
// KRX_FAULT_REPORT=FILE writes each rule and the calls it counted to FILE
// when the process ends normally ("write@work 37"), so a test can count the
// calls of a clean run with a rule that never fires.
// ENOSPC and EDQUOT on a write do not fail the call: the write stores fewer
// bytes than asked (half, rounded down) and reports success, as a full disk
// does on DOS.

#include <cstdint>
#include <string>
#include <string_view>

namespace krx::platform {

enum class FaultKind : int {
  Open,      // open an existing file
  Create,    // create or truncate a file, create a new file
  Read,
  Write,     // also the zero-byte write that truncates
  Seek,
  Close,
  Commit,    // flush a file (or a directory) to the disk
  Rename,
  Delete,
  Mkdir,
  Rmdir,
  Chdir,
  GetAttr,
  SetAttr,
  GetTime,
  SetTime,
  Find,      // find-first / find-next
  DiskFree,
  Label,     // volume label read or write
  Spawn,     // starting a child process
  ListDir,   // reading a directory's entries into the listing cache
  Lock,      // taking a lock between runs (platform/filelock); EAGAIN: held elsewhere
  Count      // number of kinds, not a kind
};

// Lower-case name used in KRX_FAULT ("open", "create", ...).
const char* FaultKindName(FaultKind kind);

// Arms a rule: the nth counted call of `kind` (1-based) fails with hostErrno;
// with everyAfter also every later one. pathPart limits counting to calls
// whose host path contains it, ignoring case (empty: every call counts).
void ArmFault(FaultKind kind, unsigned nth, int hostErrno,
              bool everyAfter = false, std::string_view pathPart = {});

// Removes every rule and resets every counter (also rules from KRX_FAULT).
void ClearFaults();

// Parses a KRX_FAULT text and arms its rules. Returns false and a message in
// *error (when given) for a malformed text; no rule is armed then.
bool ArmFaultsFromText(std::string_view text, std::string* error = nullptr);

// Counts one call of `kind` on `hostPath` and returns the errno it must fail
// with, or 0 when it proceeds. The first call of the process arms KRX_FAULT.
int CheckFault(FaultKind kind, std::string_view hostPath = {});

// How many calls of `kind` were counted since the last ClearFaults (every
// call, whether a rule matched its path or not).
unsigned FaultCallCount(FaultKind kind);

// errno from a symbolic name ("ENOSPC") or a decimal text; 0 when unknown.
int ErrnoFromName(std::string_view name);

}  // namespace krx::platform
