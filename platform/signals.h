#pragma once
// Signals for the small programs: a break flag polled at safe points, and a
// clean-up that removes the program's own work files and restores the
// terminal when a signal ends the process.

#include "platform/dosfs.h"

namespace krx::platform {

// Ctrl-C (SIGINT) only sets a flag; a wait for a key ends with RAW_BREAK.
void InstallBreakFlag();
bool BreakFlagged();

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE end the process with exit
// code 1 after restoring the terminal (rawkeys.h), removing every
// registered file and writing a newline to standard output.
void InstallCleanupOnSignals();

// Registers the file behind an open handle for removal by the clean-up.
// Returns its slot, or -1 when no slot is free (at most 8 files).
int RegisterCleanupFile(DosHandle handle);
// The file is no longer ours (renamed into place): the slot is freed.
void ForgetCleanupFile(int slot);
// Removes the file now, unless its name meanwhile leads to another file,
// and frees the slot.
void RemoveCleanupFile(int slot);

}  // namespace krx::platform
