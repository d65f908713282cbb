/*
 * Remembers drive and directory positions, returns to them, and makes and removes directories,
 * with its state in the single object ds. RemoveDirectoryTree works by entering a directory and
 * scanning it from inside, so it brackets itself with PushDirectory and PopDirectory to bring the
 * caller back. Work directories are recorded by MakeWorkDirectory, which also registers
 * RemoveWorkDirectory as an exit stage. DOS calls that may fail on a drive run inside Guarded and
 * are repeated for as long as it returns true.
 */
#include "services/dirman.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "platform/dosfs.h"
#include "services/llio.h"
#include "services/vmem.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::services {
namespace dos = krx::platform;
using krx::shell::GUARD_PROMPT;

namespace {

// The count is raised before it is compared, so the hundredth failure is the fatal one.
constexpr int REMOVAL_LIMIT = 100;

// Drives count from zero for A, so the default 2 is C.
struct Position {
  int drive = 2;
  std::string directory;  // without drive and leading '\'
};

struct DirState {
  // Top of a linked list of entries in VM memory; VM_NULL when nothing is pushed.
  VmAddr stack = VM_NULL;
  Position slots[3];
  Position start;
  bool startRecorded = false;
  bool tempDriveRecorded = false;
  Position tempDrive;
  // Every work directory of the run; a deque so the returned paths stay valid.
  std::deque<std::string> workDirectories;
  size_t workRemoved = 0;  // the ones before this index are handled
  // 0: no work directory yet, 1: there are some to remove, 2: removal has begun. A new work
  // directory sets it back to 1.
  int workState = 0;
  int createMode = CREATE_ASK;
  // Holds for the whole tree: entries with a protected name are passed over at each level.
  bool protectedEntries = false;
  // Holds for the outermost directory only; it is switched off while a subdirectory is removed.
  bool keepTop = false;
  int failedRemovals = 0;
};
DirState ds;

// Changes a to z only, whatever the locale; other bytes stay as they are.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The directory is asked for the default drive, which is the drive just read, so the two belong
// together.
Position Current() {
  Position p;
  p.drive = dos::DosGetCurrentDrive();
  while (krx::shell::Guarded(GUARD_PROMPT, [&] {
    dos::DosGetCurrentDirectory(dos::DOS_DRIVE_DEFAULT, &p.directory);
  })) {
  }
  return p;
}

// Builds a full path, so drive 2 with "WORK" becomes "C:\WORK", and an empty directory gives the
// root "C:\".
void Restore(const Position& p) {
  dos::DosSetCurrentDrive(p.drive);
  std::string path = std::string(1, static_cast<char>('A' + p.drive)) + ":\\" + p.directory;
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosChangeDirectory(path); })) {
  }
}

// Forms that mean the root or the current directory. They are taken as existing without a search,
// and "C:" comes here as an empty string.
bool IsDotForm(const std::string& s) {
  return s.empty() || s == "\\" || s == "." || s == "\\." || s == ".\\";
}

// The mark may stand anywhere in the name and in either case, so "a.k~k1" is protected too.
bool Protected(const std::string& name) {
  std::string u = Upper(name);
  return u.find(".K~K") != std::string::npos || u.find(".K$K") != std::string::npos;
}

void RestoreStartHook() { RestoreStartPosition(); }

void CountFailedRemoval(const std::string& path) {
  krx::shell::ReportError(60, "failed to delete directory %s", path.c_str());
  if (++ds.failedRemovals >= REMOVAL_LIMIT)
    krx::shell::FatalError(180, "attempt to delete directory failed too often");
}

// A link to a directory, or one leading nowhere: the link itself goes.
// One that stays counts as a directory that could not be removed.
void RemoveLink(const std::string& hostName) {
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosDeleteLink(hostName); })) {
  }
  // A link that is already gone is what was wanted and is not counted.
  if (err != 0 && err != dos::DOSERR_FILE_NOT_FOUND) CountFailedRemoval(hostName);
}

}  // namespace

// A stack entry: the link to the entry below (4 bytes), the drive (1) and
// the directory with its terminating zero; as long as the directory needs.
void PushDirectory() {
  Position p = Current();
  // "WORK" needs 4 + 1 + 4 + 1 = 10 bytes. The size is checked against the block limit before it
  // is cut to 16 bits for VmAlloc.
  size_t size = 4 + 1 + p.directory.size() + 1;
  if (size > VM_MAX_BLOCK)
    krx::shell::FatalError(185, "failed to change directory into %s", p.directory.c_str());
  VmAddr entry = VmAlloc(static_cast<uint16_t>(size));
  uint8_t* e = VmPtr(entry);
  // Stored low byte first and one byte at a time; PopDirectory puts the link together in the same
  // order.
  e[0] = static_cast<uint8_t>(ds.stack);
  e[1] = static_cast<uint8_t>(ds.stack >> 8);
  e[2] = static_cast<uint8_t>(ds.stack >> 16);
  e[3] = static_cast<uint8_t>(ds.stack >> 24);
  e[4] = static_cast<uint8_t>(p.drive);
  std::memcpy(e + 5, p.directory.c_str(), p.directory.size() + 1);
  // The new entry becomes the top only after it is filled in completely.
  ds.stack = entry;
}

void PopDirectory() {
  // A pop without a matching push is an error in the program, not in the user's input.
  if (VmIsNull(ds.stack)) krx::shell::IntegrityFailure("DIRMAN", 55);
  const uint8_t* e = VmPtr(ds.stack);
  VmAddr below = static_cast<VmAddr>(e[0]) | (static_cast<VmAddr>(e[1]) << 8) |
                 (static_cast<VmAddr>(e[2]) << 16) | (static_cast<VmAddr>(e[3]) << 24);
  Position p;
  p.drive = e[4];
  p.directory = reinterpret_cast<const char*>(e + 5);
  // The link, drive and directory have been copied out by now, because e points into the block
  // being freed.
  VmFree(ds.stack);
  ds.stack = below;
  Restore(p);
}

void SaveDirectory(int slot) {
  if (slot < 0 || slot > 2) return;
  ds.slots[slot] = Current();
}

// A slot that was never saved holds the default Position, so restoring it leads to the root of C.
// Other slot numbers are ignored.
void RestoreDirectory(int slot) {
  if (slot >= 0 && slot <= 2) Restore(ds.slots[slot]);
}

void RecordStartPosition() {
  ds.start = Current();
  ds.startRecorded = true;
  krx::shell::SetRestoreStartDirectoryHook(RestoreStartHook);
}

void RestoreStartPosition() {
  if (!ds.startRecorded) return;
  Restore(ds.start);
  if (ds.tempDriveRecorded) Restore(ds.tempDrive);
  // The temporary drive is the start drive here: its directory was visited
  // last, so the start directory is entered again.
  if (ds.tempDriveRecorded && ds.tempDrive.drive == ds.start.drive) Restore(ds.start);
}

// Before the start position is recorded, the current directory stands in for it.
std::string StartDirectory() {
  Position p = ds.startRecorded ? ds.start : Current();
  return std::string(1, static_cast<char>('A' + p.drive)) + ":\\" + p.directory;
}

// The first call counts and later ones change nothing, so MakeWorkDirectory can call this each
// time.
void RecordTemporaryDriveDirectory() {
  if (ds.tempDriveRecorded) return;
  ds.tempDrive = Current();
  ds.tempDriveRecorded = true;
}

// The pointer may lead into Config.tempPath, so it lasts only until that setting changes.
const char* TemporaryLocation() {
  const std::string& t = krx::shell::Config.tempPath;
  return t.empty() ? "." : t.c_str();
}

void ChangeDirectory(const char* path) {
  std::string p = Upper(path);
  std::string rest = p;
  if (p.size() >= 2 && p[1] == ':') {
    // The path is in capitals by now, so "d:" gives 'D' - 'A' = 3.
    dos::DosSetCurrentDrive(p[0] - 'A');
    rest = p.substr(2);
    // "D:" alone changes the drive and keeps the directory that is current there.
    if (rest.empty()) return;
  }
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosChangeDirectory(p); })) {
  }
  if (err != 0) krx::shell::FatalError(185, "failed to change directory into %s", path);
}

bool DirectoryExists(const char* path) {
  std::string p(path);
  std::string rest = p.size() >= 2 && p[1] == ':' ? p.substr(2) : p;
  if (IsDotForm(rest)) return true;
  dos::DosFindData fd;
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosFindFirst(p, 0xF7, &fd); })) {
  }
  // A plain file of that name is found as well, so the attribute decides.
  bool found = err == 0 && (fd.attributes & dos::DOS_ATTR_DIRECTORY) != 0;
  dos::DosFindClose(&fd);
  return found;
}

namespace {

bool MakeOne(const std::string& path) {
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosMakeDirectory(path); })) {
  }
  return err == 0;
}

bool CreateWithParents(std::string path) {
  if (path == ".") return true;
  // "OUT\" becomes "OUT", but the root "C:\" keeps its backslash, since "C:" would mean the
  // current directory of the drive.
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         !(path.size() == 3 && path[1] == ':'))
    path.pop_back();
  if (MakeOne(path)) return true;
  size_t cut = path.find_last_of("\\/");
  // Ends the recursion where no parent can be made: a bare name, a name right below the root, or
  // one right behind "C:" or "C:\".
  if (cut == std::string::npos || cut == 0 || (cut > 0 && path[cut - 1] == ':')) return false;
  std::string parent = path.substr(0, cut);
  // For "A\B\C" with nothing there, the call for "A\B" first calls itself for "A"; then A, A\B and
  // A\B\C are made on the way back.
  if (!DirectoryExists(parent.c_str()) && !CreateWithParents(parent)) return false;
  return MakeOne(path);
}

}  // namespace

bool CreateDirectory(const char* path) {
  // A directory that is there already counts as made.
  if (CreateWithParents(path) || DirectoryExists(path)) return true;
  krx::shell::ReportError(85, "cannot create directory %s", path);
  return false;
}

bool AskCreateDirectory(const char* path, const char* createAs, bool* madeAs) {
  if (madeAs) *madeAs = false;
  if (ds.createMode == CREATE_NEVER) return false;
  if (ds.createMode == CREATE_ASK) {
    krx::shell::BeginChoice("\x06" "Create directory %s ? ", path);
    krx::shell::AddChoice("", 'Y', "es");
    krx::shell::AddChoice("", 'N', "o");
    krx::shell::AddChoice("", 'A', "lways create directories");
    krx::shell::AddChoice("n", 'E', "ver create directories");
    int r = krx::shell::RunChoice();
    // Answers are numbered in the order added. Yes (1) leaves the mode at asking, so the next
    // directory brings the question again; 3 and 4 are remembered for later calls.
    if (r == 2) return false;
    if (r == 3) ds.createMode = CREATE_ALWAYS;
    if (r == 4) {
      ds.createMode = CREATE_NEVER;
      return false;
    }
  }
  // Tried once and without making parents; if it fails, the directory is made under path instead.
  if (createAs && MakeOne(createAs)) {
    if (madeAs) *madeAs = true;
    return true;
  }
  return CreateDirectory(path);
}

void SetCreateMode(int mode) { ds.createMode = mode; }
int GetCreateMode() { return ds.createMode; }

const char* MakeWorkDirectory() {
  // Every work directory is removed at exit, not only the first one.
  ds.workState = 1;
  krx::shell::RegisterExitStage(krx::shell::STAGE_TEMP_FILES, RemoveWorkDirectory);
  RecordTemporaryDriveDirectory();
  const uint16_t attempts[] = {OPEN_CREATE | OPEN_UNCACHED | OPEN_SILENT,
                               OPEN_CREATE | OPEN_UNCACHED | OPEN_SILENT,
                               OPEN_CREATE | OPEN_UNCACHED | OPEN_MUST};
  std::string name;
  // A name is tested by creating a file under it and deleting that file again; the directory then
  // takes the name. The first two tries are silent, and the last one uses OPEN_MUST.
  for (uint16_t flags : attempts) {
    name = MakeTempName(TemporaryLocation(), true, ".TMP");
    int slot = FileOpen(name.c_str(), flags);
    if (slot < 0) continue;
    FileClose(slot);
    FileDelete(name.c_str());
    break;
  }
  CreateDirectory(name.c_str());
  std::string full;
  // The full path is stored because the current directory may have changed by the time of removal.
  if (dos::DosFullPath(name, &full) != 0) full = name;
  ds.workDirectories.push_back(full);
  return ds.workDirectories.back().c_str();
}

void RemoveDirectoryTree(const char* path) {
  PushDirectory();
  ChangeDirectory(path);
  // Subdirectories that could not be removed are passed over when the scan
  // starts again, so one that stays never makes the scan loop.
  std::set<std::string> leftBehind;
  for (;;) {
    dos::DosFindData fd;
    // Links come too, so that the link goes but never what it leads to.
    int err = dos::DosFindFirst("*.*", 0xF7 | dos::DOS_FIND_LINKS, &fd);
    bool again = false;
    while (err == 0) {
      // The entries "." and ".." have to be skipped, or the recursion would enter the directory
      // itself and its parent.
      bool skip = fd.name == "." || fd.name == ".." || (fd.attributes & dos::DOS_ATTR_LABEL) != 0 ||
                  (ds.protectedEntries && (Protected(fd.name) || Protected(fd.longName))) ||
                  leftBehind.count(Upper(fd.name)) != 0;
      if (!skip) {
        krx::shell::PollBreak();
        if (krx::shell::ProgressActive()) krx::shell::StepProgress();
        if (fd.isLink) {
          RemoveLink(fd.longName);
        } else if (fd.attributes & dos::DOS_ATTR_DIRECTORY) {
          // The name is copied and the search closed before the recursive call, which runs
          // searches of its own.
          std::string sub = fd.name;
          dos::DosFindClose(&fd);
          // The scan starts again from the beginning after a subdirectory.
          bool keep = ds.keepTop;
          // A subdirectory is removed together with its contents even when the outermost directory
          // stays; the flag is put back afterwards for the check at the end.
          ds.keepTop = false;
          RemoveDirectoryTree(sub.c_str());
          ds.keepTop = keep;
          if (DirectoryExists(sub.c_str())) leftBehind.insert(Upper(sub));
          again = true;
          break;
        } else {
          FileDelete(fd.name.c_str());
        }
      }
      err = dos::DosFindNext(&fd);
    }
    if (!again) break;
  }
  if (ds.keepTop) {
    PopDirectory();
    return;
  }
  std::string full;
  Position here = Current();
  // The full path is built while still inside; then the code steps up, as the current directory
  // cannot be removed.
  full = std::string(1, static_cast<char>('A' + here.drive)) + ":\\" + here.directory;
  ChangeDirectory("..");
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosRemoveDirectory(full); })) {
  }
  // The caller's position comes back before a failure is counted, since the count may end the
  // program.
  PopDirectory();
  // An error code counts only when the directory is really still there.
  if (err != 0 && DirectoryExists(full.c_str())) CountFailedRemoval(full);
}

void RemoveWorkDirectory() {
  if (ds.workState != 1) return;
  // Set before the work starts, so a second call during removal returns at once.
  ds.workState = 2;
  krx::shell::ShowMessage(krx::shell::MASK_VERBOSE, "\x07Removing temporary files/directories ");
  // The index is kept between calls, so a later round handles only directories added since.
  while (ds.workRemoved < ds.workDirectories.size()) {
    // Counted as handled first: a failure in one never repeats it.
    const std::string& work = ds.workDirectories[ds.workRemoved++];
    // One that is gone already is done.
    if (DirectoryExists(work.c_str())) RemoveDirectoryTree(work.c_str());
  }
  krx::shell::ShowMessage(krx::shell::MASK_VERBOSE, "\n\r");
}

// The removal reads both flags from ds. They are cleared afterwards, or the next tree removal
// would keep its top directory and the protected entries.
void RemoveDirectoryContents(const char* path) {
  ds.protectedEntries = true;
  ds.keepTop = true;
  RemoveDirectoryTree(path);
  ds.protectedEntries = false;
  ds.keepTop = false;
}

int FailedDirectoryRemovals() { return ds.failedRemovals; }

// Paths returned by MakeWorkDirectory become invalid here, because the deque that holds them is
// replaced.
void ResetDirectoryState() {
  DirState fresh;
  ds = fresh;
}

}  // namespace krx::services
