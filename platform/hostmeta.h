#pragma once
// What the DOS view has no place for: the POSIX mode, exact times and owner
// of a host entry, symbolic links as links, and the FIFOs, devices and
// sockets that the view leaves out. Entries outside the view (links to
// directories, dangling links, special files) are named by the DOS path of
// their directory and their exact host name.
//
// Changes act in the directory held open as every change of the DOS view
// does (found from the root without following a link), and never follow a
// link at the name itself. Calls return DOS error numbers.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krx::platform {

enum class HostKind { Missing, File, Directory, Link, Fifo, CharDevice, BlockDevice, Socket };

struct HostMeta {
  HostKind kind = HostKind::Missing;
  uint32_t mode = 0;       // permission bits, setuid, setgid and sticky (07777)
  int64_t mtimeSec = 0;    // seconds since the epoch (may be before 1980)
  uint32_t mtimeNsec = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string owner;       // user and group names ("" when the host has none)
  std::string group;
};

// The entry itself (a link is not followed). dosDir is a DOS directory
// ("" or ".\" for the current one, "SUB\", "C:\WORK\").
int HostGetMeta(std::string_view dosDir, std::string_view hostName, HostMeta* meta);

// The entry a DOS path finds, as HostGetMeta describes it.
int HostGetMetaOf(std::string_view dosPath, HostMeta* meta);

// The host name in dosDir that equals name exactly, else the only one that
// equals it ignoring case (names a DOS path cannot spell: "semi;colon.txt",
// "quest?.txt"). DOSERR_FILE_NOT_FOUND when there is none or several.
int HostFindName(std::string_view dosDir, std::string_view name, std::string* hostName);

// Where a symbolic link leads, as it was written.
int HostReadLink(std::string_view dosDir, std::string_view hostName, std::string* target);

// FIFOs, devices and sockets of a directory, by host name.
int HostListSpecial(std::string_view dosDir, std::vector<std::pair<std::string, HostKind>>* entries);

// Creates a symbolic link hostName -> target in dosDir and gives the link
// itself the time (mtimeSec, mtimeNsec). A link already at the name is
// replaced, and so is a file with replaceFile; anything else there gives
// DOSERR_FILE_EXISTS.
int HostMakeLink(std::string_view dosDir, std::string_view hostName, std::string_view target,
                 int64_t mtimeSec, uint32_t mtimeNsec, bool replaceFile);

// Removes the symbolic link hostName of dosDir itself (whatever it leads
// to). DOSERR_ACCESS_DENIED when the entry is not a link.
int HostDeleteLink(std::string_view dosDir, std::string_view hostName);

// What HostSetMetaOf sets.
inline constexpr unsigned HOST_SET_MODE = 1;
inline constexpr unsigned HOST_SET_TIME = 2;
inline constexpr unsigned HOST_SET_OWNER = 4;  // by name, else by number; root only

// Sets the mode (meta.mode & 07777: the caller decides on setuid and
// setgid), the exact time and the owner of the file or directory that a
// DOS path finds. A link found there is left alone (DOSERR_ACCESS_DENIED).
int HostSetMetaOf(std::string_view dosPath, const HostMeta& meta, unsigned what);

// True when the program runs as root.
bool HostIsRoot();

// The 8.3 name the DOS view shows for an exact host name in dosDir (for
// names that a DOS path cannot spell, such as one holding '\').
int HostAliasOf(std::string_view dosDir, std::string_view hostName, std::string* alias);

}  // namespace krx::platform
