#pragma once
// Shared between dosfs.cpp and longname.cpp: the directory listings with
// their 8.3 aliases, and path resolution.

#include <string>
#include <string_view>

namespace krx::platform::dosfs_internal {

// One resolved entry of a host directory.
struct ResolvedEntry {
  std::string hostName;  // name on the host
  std::string alias;     // its 8.3 name
  bool isDirectory = false;
};

// Looks up a DOS component in a host directory (exact name, then alias, then
// host name ignoring case). False when it is not in the view; *error (when
// given) is then the listing's DOS error, 0 when the listing was read. With
// kept, a listing we hold is used as it is (right after our own change).
bool LookupInDirectory(const std::string& hostDir, std::string_view component,
                       ResolvedEntry* entry, int* error = nullptr, bool kept = false);

// Finds a link to a directory (not in the view) named by a component:
// exact name first, then ignoring case.
bool FindLinkedDirectory(const std::string& hostDir, std::string_view component,
                         std::string* hostName);

// Splits a host path into its directory and last component.
void SplitHostPath(const std::string& hostPath, std::string* dir, std::string* name);

// Tells the cache that an entry was added to or removed from hostDir by us.
// Call BeforeChange right before the host call and AfterChange after it
// succeeded.
// What an added entry is, when the caller knows it (Unknown: ask the host).
enum class AddedKind { Unknown, File, Directory };
bool BeforeChange(const std::string& hostDir);
void AfterChange(const std::string& hostDir, bool wasValid, std::string_view added,
                 std::string_view removed, AddedKind addedKind = AddedKind::Unknown);

// Renames between two host paths without replacing an existing entry; keeps
// the listings current. Returns a DOS error number.
int RenameHostNoReplace(const std::string& oldHost, const std::string& newHost);

// ASCII upper case.
std::string Upper(std::string_view s);

}  // namespace krx::platform::dosfs_internal
