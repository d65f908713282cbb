#pragma once
// The main loop of kx: command by command from the token list, the command
// word's flow with its refusals, and the steps every archive command shares
// (announcing the archive, lock and recover files, the format check, the
// reliability pre-test, the time stamp, the unmatched warnings).

#include <string>
#include <vector>

#include "archive/arclock.h"

namespace krx::commands {

// Runs every command of the arguments (program name first) and returns
// after the last one; failures end the run through FatalError.
void RunCommands(const std::vector<std::string>& args);

// Commands handled outside this file (maintenance and viewer commands).
// The handler gets the command word (leading '-' or '/' removed) and
// returns false when it does not know it.
using CommandHandler = bool (*)(const std::string& word);
void SetCommandHandler(CommandHandler handler);

// Converts a foreign archive to this program's format and returns the new
// archive's name. Without a converter a foreign archive is refused.
using ConvertHandler = std::string (*)(const std::string& name);
void SetConvertHandler(ConvertHandler handler);

// The archive being worked on and its companion files.
struct CurrentArchive {
  std::string name;
  std::string recoverName;  // NAME.KRR
  std::string lockName;     // NAME.KLC
};
extern CurrentArchive Archive;

// Takes the next archive from the archive list, announces it with verb and
// takes the run's lock on it for access (see archive/arclock.h), which the
// next call releases; false, with no lock held, when the list is empty.
bool NextArchive(const char* verb, archive::ArchiveAccess access);
// Adds the files of every inclusion group below the open archive's root:
// the scan, the masters of the new files, their compression.
void AddInclusionsAtRoot();
// Lock file (fatal 135 unless !NOLOCK) and crash-recover file (fatal 200).
void CheckArchiveFiles();
// Fatal 200 when the existing archive fails the full test (run only under
// RELIABILITY ENSURE or CHECK by the callers).
void PreTestArchive(const std::string& name);
// The complete test of an archive in slot 1: headers, directory,
// protection records, and every version of every file decompressed and
// checked. Options and selection are kept.
bool TestArchiveIntegrity(const std::string& name);
// Identifies the file; refuses foreign (unless converted: name is then the
// converted archive), unknown and encrypted files, and missing ones when
// mustExist.
void CheckArchiveFormat(std::string& name, bool mustExist);
// Fills the archive operations' record from the command's options; time
// travel only where the command allows it, never the test-and-repair flag.
void PrepareArchiveSettings(bool timeTravelAllowed);
// Gives the archive file the date-time of its newest entry.
void SetTimeStampNewest(const std::string& name);
// Warning 20 for each inclusion that matched nothing.
void WarnUnmatched();

// True when the archive file's tail carries the seal marker.
bool ArchiveHasSeal(const std::string& name);
// NAME.EXT -> NAME.KLC (extension replaced or added).
std::string LockFileName(const std::string& archive);
// True under RELIABILITY ENSURE or CHECK.
bool StrictReliability();

// Test support: forget that an archive was announced in this run.
void ResetDispatchState();

}  // namespace krx::commands
