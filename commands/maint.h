#pragma once
// Commands that work on whole archives (protect, unprotect, test and repair,
// optimise, time stamp, remove empty directories), the shell escape $DOS, and
// the interface commands the viewer drives kx with (\V \M \D \K \X \R, also
// written with '~').

#include <string>

namespace krx::commands {

// Command handler for the dispatcher: runs the command of word (leading '-'
// or '/' already removed) and returns true, or returns false for a word it
// does not know.
bool RunMaintenanceCommand(const std::string& word);
// Installs RunMaintenanceCommand as the dispatcher's command handler.
void InstallMaintenanceCommands();

// The first free FIX_nnnn.KRX (0001..9999) in the current directory that
// no other run is making, locked for this run (see TryLockNewArchive);
// empty when all are taken.
std::string RepairCopyName();

}  // namespace krx::commands
