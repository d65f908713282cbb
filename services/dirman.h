#pragma once
// Directory bookkeeping: a stack of saved positions, three save slots, the
// start position, the temporary-drive directory; directories made with
// their parents (optionally asking), the run's work directory, and removal
// of directory trees.

#include <cstdint>
#include <string>

namespace krx::services {

void PushDirectory();
void PopDirectory();

// Save slots: A (the log file), B and C (shell to DOS).
enum SaveSlot : int { SAVE_SLOT_A = 0, SAVE_SLOT_B = 1, SAVE_SLOT_C = 2 };
void SaveDirectory(int slot);
void RestoreDirectory(int slot);

// Start position: recorded at start, restored at the end of every run.
void RecordStartPosition();
void RestoreStartPosition();
// The start directory in DOS form ("C:\HOME\ANN").
std::string StartDirectory();
// The current directory of the temporary drive, recorded once before the
// first temporary file.
void RecordTemporaryDriveDirectory();

// The temporary-file location of the settings ("." when none is set).
const char* TemporaryLocation();

// Fatal 185 when the directory cannot be entered.
void ChangeDirectory(const char* path);
bool DirectoryExists(const char* path);
// Makes path and its missing parents; error 85 and false when nothing worked.
bool CreateDirectory(const char* path);
// Asks "Create directory %s ?" first (unless the mode says always / never).
// With createAs (another name for the same directory in the same parent)
// it is made under that name when its parent is there and the name free;
// *madeAs tells whether it was.
bool AskCreateDirectory(const char* path, const char* createAs = nullptr, bool* madeAs = nullptr);
enum CreateMode : int { CREATE_ASK = 0, CREATE_ALWAYS = 2, CREATE_NEVER = 3 };
void SetCreateMode(int mode);
int GetCreateMode();

// A new empty directory K$$XXXXX.TMP in the temporary-file location; the
// shutdown removes it. Returns its full path.
const char* MakeWorkDirectory();
void RemoveDirectoryTree(const char* path);
void RemoveWorkDirectory();
// The \K command: removes everything in path but the directory itself and
// entries whose names hold .K~K or .K$K.
void RemoveDirectoryContents(const char* path);

// Failed directory removals of this run (100 is fatal).
int FailedDirectoryRemovals();
// Test support: back to the state at start.
void ResetDirectoryState();

}  // namespace krx::services
