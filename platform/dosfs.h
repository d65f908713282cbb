#pragma once
// The DOS view of the host's files.
//
// Drive C: is the host root; it is the only drive (any other letter gives
// DOSERR_INVALID_DRIVE). Both '\' and '/' separate components. Names are
// looked up ignoring case (an exact-case match wins, then an 8.3 alias, then
// a case-insensitive match of the host name). Host names that are not valid
// upper-case 8.3 names show under an alias (see longname.h); new entries get
// the name exactly as given. Only regular files (also through symbolic links)
// and directories are in the view: linked directories, FIFOs, devices and
// sockets never show in a search and are not opened.
//
// Every call returns a DOS extended error number (0 = success) and never
// throws. Failures that DOS reports as critical errors (EIO, ENXIO,
// ENOMEDIUM, EROFS) first go to the critical-error handler when one is
// installed. A full disk (ENOSPC, EDQUOT) is a write that stores fewer bytes
// and succeeds. Every call consults platform/fault before touching the host.
//
// Handles are the host's file descriptors; 0, 1 and 2 are standard input,
// output and error. Positions and sizes are 32-bit as on DOS.

#include <cstdint>
#include <string>
#include <string_view>

namespace krx::platform {

// DOS extended error numbers that the calls return.
enum : int {
  DOSERR_NONE = 0,
  DOSERR_INVALID_FUNCTION = 1,
  DOSERR_FILE_NOT_FOUND = 2,
  DOSERR_PATH_NOT_FOUND = 3,
  DOSERR_TOO_MANY_OPEN_FILES = 4,
  DOSERR_ACCESS_DENIED = 5,
  DOSERR_INVALID_HANDLE = 6,
  DOSERR_INSUFFICIENT_MEMORY = 8,
  DOSERR_INVALID_ACCESS = 12,
  DOSERR_INVALID_DATA = 13,
  DOSERR_INVALID_DRIVE = 15,
  DOSERR_CURRENT_DIRECTORY = 16,
  DOSERR_NOT_SAME_DEVICE = 17,
  DOSERR_NO_MORE_FILES = 18,
  DOSERR_WRITE_PROTECTED = 19,
  DOSERR_DRIVE_NOT_READY = 21,
  DOSERR_SEEK = 25,
  DOSERR_WRITE_FAULT = 29,
  DOSERR_READ_FAULT = 30,
  DOSERR_GENERAL_FAILURE = 31,
  DOSERR_SHARING_VIOLATION = 32,
  DOSERR_LOCK_VIOLATION = 33,
  DOSERR_DISK_FULL = 39,
  DOSERR_NOT_SUPPORTED = 50,
  DOSERR_FILE_EXISTS = 80,
  DOSERR_CANNOT_MAKE = 82,
  DOSERR_FAIL_INT24 = 83,
  DOSERR_INVALID_PARAMETER = 87,
};

// The kind of host call an errno came from; it decides read fault against
// write fault for EIO.
enum class DosOp { Other, Read, Write };

// DOS extended error number for a host errno (ENOENT 2, ENOTDIR 3, EMFILE 4,
// EACCES/EPERM 5, EBADF 6, ENOMEM 8, EXDEV 17, EROFS 19, ENXIO/ENOMEDIUM 21,
// EIO 29 or 30 by op, EBUSY 32, EAGAIN 33, ENOSPC/EDQUOT 39, EEXIST 80,
// EINVAL 87, ...). Unknown errnos give DOSERR_GENERAL_FAILURE.
int DosErrorFromErrno(int hostErrno, DosOp op = DosOp::Other);

// True for the errors DOS reports through its critical-error route: write
// protected (19), drive not ready (21), write fault (29), read fault (30),
// general failure (31). The calls route EIO, ENXIO, ENOMEDIUM and EROFS
// to the handler; other host errors are plain failures.
bool IsCriticalDosError(int dosError);

// --- Critical errors --------------------------------------------------------

enum class CriticalAnswer {
  Retry,  // repeat the host call
  Fail,   // the call fails with the critical error's number
  Abort,  // the same as Fail here; the handler itself ends the program
};

struct CriticalErrorInfo {
  int dosError = 0;         // 19, 21, 29, 30 or 31 (see IsCriticalDosError)
  int drive = 2;            // 0 = A:, 2 = C:
  bool isDevice = false;    // a character device rather than a disk
  bool writing = false;     // the failed call wrote
  int hostErrno = 0;
  std::string_view hostPath;  // may be empty (a call on a handle)
};

// Called, like an INT 24h handler, for each critical error. Retry repeats
// the call (the handler is asked again if it fails again).
using CriticalErrorHandler = CriticalAnswer (*)(const CriticalErrorInfo& info);

// Installs the handler (nullptr: critical errors are plain failures).
// Returns the previous one.
CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler handler);

// --- Paths and drives -------------------------------------------------------

// Drive numbers as DOS counts them in most calls: 0 = the current drive,
// 1 = A:, 2 = B:, 3 = C:.
inline constexpr int DOS_DRIVE_DEFAULT = 0;
inline constexpr int DOS_DRIVE_C = 3;

// Host path of a DOS path (relative ones are relative to the current
// directory). Existing components resolve as the look-up rules say; a
// missing last component is kept as given; a missing directory before it
// gives DOSERR_PATH_NOT_FOUND. Drives other than C: give
// DOSERR_INVALID_DRIVE.
int DosToHostPath(std::string_view dosPath, std::string* hostPath);

// DOS form of an absolute host path ("/home/ann/x.txt" -> "C:\HOME\ANN\X.TXT"),
// each existing component under its 8.3 name, missing ones upper-cased. A
// relative host path stays relative, with '\' separators.
std::string HostToDosPath(std::string_view hostPath);

// True when the host has an entry at hostPath exactly as written: no case
// folding, no aliases; a symbolic link counts as itself.
bool HostEntryExists(std::string_view hostPath);

// Full DOS path of a DOS path ("C:\DIR\NAME.EXT", '.' and '..' resolved,
// existing components under their 8.3 names).
int DosFullPath(std::string_view dosPath, std::string* fullPath);

// Current drive as 0 = A: (always 2, C:).
int DosGetCurrentDrive();

// Selects a drive (0 = A:). Only 2 (C:) is accepted.
int DosSetCurrentDrive(int drive);

// Current directory of a drive (DOS_DRIVE_DEFAULT or DOS_DRIVE_C) without
// drive and leading '\' ("HOME\ANN"; empty at the root).
int DosGetCurrentDirectory(int drive, std::string* directory);

// Changes the current directory (the host working directory).
int DosChangeDirectory(std::string_view dosPath);

int DosMakeDirectory(std::string_view dosPath);

// Removes an empty directory; the current directory gives
// DOSERR_CURRENT_DIRECTORY, a non-empty one DOSERR_ACCESS_DENIED.
int DosRemoveDirectory(std::string_view dosPath);

// Renames or moves a file or directory on the drive; never replaces an
// existing entry (DOSERR_ACCESS_DENIED, as DOS answers). The new name is
// taken exactly as given.
int DosRename(std::string_view oldPath, std::string_view newPath);

// Renames a file over an existing one atomically (the way a finished file
// replaces the old one). The new name keeps the old entry's host name when
// it matches one, and the file takes over the old one's permission bits
// (a "setattr" call for the fault hook, then a "rename"). Make it durable
// with DosCommit before and DosSyncDirectoryOf after.
int DosReplaceFile(std::string_view sourcePath, std::string_view targetPath);

// Deletes a file (no wildcards). A read-only file gives DOSERR_ACCESS_DENIED;
// a directory DOSERR_ACCESS_DENIED; a symbolic link is removed, not its
// target.
int DosDelete(std::string_view dosPath);

// Removes a symbolic link itself, whatever it leads to (a directory, a file
// or nothing); the last component is matched by its host name exactly, then
// ignoring case. DOSERR_ACCESS_DENIED when the entry is not a link,
// DOSERR_FILE_NOT_FOUND when nothing is there.
int DosDeleteLink(std::string_view dosPath);

// Makes the directory holding dosPath durable (after creating, renaming or
// deleting in it).
int DosSyncDirectoryOf(std::string_view dosPath);

// --- Attributes and times ---------------------------------------------------

inline constexpr unsigned DOS_ATTR_READ_ONLY = 0x01;
inline constexpr unsigned DOS_ATTR_HIDDEN = 0x02;
inline constexpr unsigned DOS_ATTR_SYSTEM = 0x04;
inline constexpr unsigned DOS_ATTR_LABEL = 0x08;
inline constexpr unsigned DOS_ATTR_DIRECTORY = 0x10;
inline constexpr unsigned DOS_ATTR_ARCHIVE = 0x20;
// Bits that DosSetAttributes changes.
inline constexpr unsigned DOS_ATTR_CHANGEABLE = 0x27;

// Attributes of a file or directory. Read-only is the missing owner-write
// bit; hidden and system come from the file's extended attribute; archive is
// set unless it was cleared and the file has not changed since.
int DosGetAttributes(std::string_view dosPath, unsigned* attributes);

// Sets read-only, hidden, system and archive (other bits ignored). Where the
// file system keeps no extended attributes, hidden, system and a cleared
// archive bit are dropped silently.
int DosSetAttributes(std::string_view dosPath, unsigned attributes);

// DOS date-time (local mtime) of an entry by name, and setting it.
int DosGetPathTime(std::string_view dosPath, uint32_t* dosDateTime);
int DosSetPathTime(std::string_view dosPath, uint32_t dosDateTime);

// --- Handles ----------------------------------------------------------------

using DosHandle = int;
inline constexpr DosHandle DOS_INVALID_HANDLE = -1;
inline constexpr DosHandle DOS_STDIN = 0;
inline constexpr DosHandle DOS_STDOUT = 1;
inline constexpr DosHandle DOS_STDERR = 2;

// Open mode: access | sharing, as DOS combines them.
inline constexpr unsigned DOS_ACCESS_READ = 0x00;
inline constexpr unsigned DOS_ACCESS_WRITE = 0x01;
inline constexpr unsigned DOS_ACCESS_READ_WRITE = 0x02;
inline constexpr unsigned DOS_ACCESS_MASK = 0x07;
inline constexpr unsigned DOS_SHARE_COMPAT = 0x00;  // treated as deny-none
inline constexpr unsigned DOS_SHARE_DENY_ALL = 0x10;
inline constexpr unsigned DOS_SHARE_DENY_WRITE = 0x20;
inline constexpr unsigned DOS_SHARE_DENY_READ = 0x30;
inline constexpr unsigned DOS_SHARE_DENY_NONE = 0x40;
inline constexpr unsigned DOS_SHARE_MASK = 0x70;

// The bare device names NUL and CON (in any directory, any case) open the
// null device and the console (the terminal, else standard input or
// output); AUX, PRN, COM1-4 and LPT1-4 give DOSERR_ACCESS_DENIED. NUL.TXT
// and the like are ordinary files.
//
// Opens an existing file. Writing to a read-only file, or a directory, gives
// DOSERR_ACCESS_DENIED. A sharing mode that conflicts with another open of
// the same file (in this or another process) gives
// DOSERR_SHARING_VIOLATION.
// *length (when given) receives the file's length as the open found it
// (clamped to 0xFFFFFFFF; 0 for a device).
int DosOpen(std::string_view dosPath, unsigned mode, DosHandle* handle, uint32_t* length = nullptr);

// Creates a file, or truncates an existing one, for reading and writing,
// with the given attributes (DOS_ATTR_READ_ONLY etc.) and sharing mode. An
// existing symbolic link at the name is replaced by the new file, never
// written through. An existing read-only file gives DOSERR_ACCESS_DENIED.
int DosCreate(std::string_view dosPath, unsigned attributes, DosHandle* handle,
              unsigned share = DOS_SHARE_COMPAT);

// Creates a new file exclusively: DOSERR_FILE_EXISTS when the name exists
// (also as a link). The file is readable and writable by its owner only.
int DosCreateNew(std::string_view dosPath, unsigned attributes,
                 DosHandle* handle, unsigned share = DOS_SHARE_COMPAT);

// Reads up to count bytes; *got is 0 at the end of the file.
int DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t* got);

// Writes count bytes at the position. *written below count means the disk is
// full, or the file reached 0xFFFFFFFF bytes (neither is an error). A count of 0 sets the file's length to the
// position (truncating or extending).
int DosWrite(DosHandle handle, const void* buffer, uint32_t count,
             uint32_t* written);

inline constexpr int DOS_SEEK_SET = 0;
inline constexpr int DOS_SEEK_CUR = 1;
inline constexpr int DOS_SEEK_END = 2;

// Moves the position; *newPosition (when given) receives it. A result
// outside 0 .. 0xFFFFFFFF gives DOSERR_SEEK and leaves the position.
int DosSeek(DosHandle handle, int64_t offset, int whence,
            uint32_t* newPosition = nullptr);

// Length of the open file (clamped to 0xFFFFFFFF) without moving the
// position.
int DosFileLength(DosHandle handle, uint32_t* length);

int DosClose(DosHandle handle);

// Flushes the file's data to the disk (fsync).
int DosCommit(DosHandle handle);

int DosGetFileTime(DosHandle handle, uint32_t* dosDateTime);
int DosSetFileTime(DosHandle handle, uint32_t dosDateTime);

// Host path behind an open handle (for messages and fault matching; empty
// for standard handles and unknown ones).
std::string DosHandlePath(DosHandle handle);

// --- Devices ----------------------------------------------------------------

// Kind of what a handle leads to, numbered as the output-kind values are.
enum class DeviceKind : int {
  Console = 1,     // a terminal
  Nul = 2,         // /dev/null
  OtherDevice = 3, // another character device
  FileOrPipe = 4,  // a file, pipe or socket
};

// Kind of a handle; a closed handle counts as FileOrPipe.
DeviceKind DosHandleKind(DosHandle handle);

// Device information word as DOS I/O control function 0 returns it: for a
// device bit 7 set, bit 0 (console input) and 1 (console output) for the
// terminal, bit 2 for NUL; for a file bit 7 clear and the drive (2 = C:) in
// bits 0-5.
int DosDeviceInfo(DosHandle handle, uint16_t* info);

// --- Searches ---------------------------------------------------------------

// The find record. The search state inside is private.
struct DosFindData {
  unsigned attributes = 0;   // DOS_ATTR_* of the entry
  uint32_t dateTime = 0;     // DOS date-time of the entry
  uint32_t size = 0;         // file size, clamped to 0xFFFFFFFF
  uint64_t hostSize = 0;     // real size
  std::string name;          // NAME.EXT as DOS shows it (the alias)
  std::string longName;      // host name ("." and ".." as they are)
  bool isLink = false;       // the entry is a symbolic link (see DOS_FIND_LINKS)

  // Private search state.
  uint32_t searchId = 0;
};

// In a search's attribute mask: also show the symbolic links that are not in
// the view (links to directories, with DOS_ATTR_DIRECTORY, and links that
// lead nowhere, as plain entries), after the other entries, with isLink set.
// Never enter them; remove them with DosDeleteLink by their longName. This
// is for removing trees, which must take the links but not what they lead to.
inline constexpr unsigned DOS_FIND_LINKS = 0x100;

// Starts a search. pattern is a DOS path whose last component may hold '?'
// and '*' (matched in the 8 + 3 field form, so "*" finds only names without
// an extension and "*.*" finds all). Normal, read-only and archive entries
// always match; hidden, system and directory entries only when their bit is
// in attributeMask; the volume label only when DOS_ATTR_LABEL is in the mask
// and the search is in the root (a mask of DOS_ATTR_LABEL alone finds only
// the label). "." and ".." come first in a subdirectory when directories are
// searched. A name without wildcards finds the entry the look-up rules find
// (so a long host name finds its file); a pattern with an extension part, or
// one too long for 8 + 3, also matches long host names ignoring case
// ("report-*.txt"). A directory that is a link is searched when the pattern
// names it. Entries come in the order of their host names.
// DOSERR_NO_MORE_FILES when nothing matches (DOSERR_PATH_NOT_FOUND when the
// directory is missing).
int DosFindFirst(std::string_view pattern, unsigned attributeMask,
                 DosFindData* data);

// Next entry of the search; DOSERR_NO_MORE_FILES at the end (the search is
// then closed).
int DosFindNext(DosFindData* data);

// Ends a search early (harmless after the end or twice).
void DosFindClose(DosFindData* data);

// --- Disks and volume labels -----------------------------------------------

struct DosDiskFree {
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerCluster = 0;
  uint64_t freeClusters = 0;
  uint64_t totalClusters = 0;
  uint64_t freeBytes = 0;  // free to this user
};

// Free space of a drive (DOS_DRIVE_DEFAULT or DOS_DRIVE_C; counted 1 = A:),
// measured on the file system of the current directory.
int DosGetDiskFree(int drive, DosDiskFree* info);

// Free space where a path lies (a directory, or the directory of a file):
// the host has several file systems behind its one drive.
int DosGetDiskFreeOf(std::string_view dosPath, DosDiskFree* info);

// Volume label of a drive (0 = current, 3 = C:), at most 11 characters,
// empty when it has none. Labels live in a state file of our own
// ($XDG_STATE_HOME/karvex/volume-labels, else ~/.local/state/karvex/...);
// host labels are never touched.
int DosGetVolumeLabel(int drive, std::string* label);

// Sets the label (trailing blanks removed, at most 11 characters kept as
// given); an empty label removes it.
int DosSetVolumeLabel(int drive, std::string_view label);

// --- Entries ----------------------------------------------------------------

// What the DOS view knows of one existing entry.
struct DosEntryInfo {
  std::string hostPath;   // full host path
  std::string hostName;   // last component on the host
  std::string shortName;  // its 8.3 name (NAME.EXT)
  unsigned attributes = 0;
  uint32_t dateTime = 0;
  uint64_t hostSize = 0;
};

// Looks an entry up by DOS path (found as the look-up rules say).
// DOSERR_FILE_NOT_FOUND (or PATH_NOT_FOUND) when it is not in the view.
int DosLookup(std::string_view dosPath, DosEntryInfo* info);

// Forgets every cached directory listing (after outside programs changed
// files; the cache also notices changed directories by itself).
void DosFlushDirectoryCache();

// --- Call sequences ----------------------------------------------------------

// The calls made while a DosCallSequence lives are one short run of work on
// a few files (the look-ups and the create of one extracted file, say). In
// it the current directory, and each directory whose listing was checked
// with the host, count as checked for the later calls: a name not found
// there is not asked about again. Our own calls keep that knowledge
// current; a call whose host call finds it stale (a directory renamed or
// removed by another process) checks everything again. Sequences nest;
// only the outermost one counts. A key read (ConReadKey) or a program run
// ends what a sequence checked so far, as the user or another program may
// change files meanwhile, and so does the passing of 50 ms.
class DosCallSequence {
 public:
  DosCallSequence();
  ~DosCallSequence();
  DosCallSequence(const DosCallSequence&) = delete;
  DosCallSequence& operator=(const DosCallSequence&) = delete;
};

// Voids what the open call sequence checked so far (nothing outside one).
void DosEndSequenceChecks();

}  // namespace krx::platform
