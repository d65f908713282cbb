#pragma once
// What a Linux tree has beyond the DOS view, kept in tags of our own that
// other readers skip: "TRV:Unix Mode" (mode, exact mtime, owner and group)
// on files and directories, and "TRV:Unix Link" (the target) on a symbolic
// link stored as a link, whose data is empty. The HOST-TAGS setting (on by
// default) decides whether adding writes them; extraction applies them
// whenever they are there.
//
// "TRV:Unix Mode" data, little-endian: a byte 1 (the layout), u32 mode
// (07777 bits), i64 mtime seconds, u32 nanoseconds, u32 uid, u32 gid, a
// byte length and the owner's name, a byte length and the group's name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hostmeta.h"
#include "services/vmem.h"

namespace krx::archive {

inline constexpr uint8_t HOST_MODE_LAYOUT = 1;
inline constexpr size_t HOST_MODE_FIXED_BYTES = 27;  // the size with both names empty
inline constexpr size_t HOST_LINK_MAX = 4095;        // longest link target kept

// Whether adding writes the host tags (HOST-TAGS, !HTAGS=).
bool HostTagsWanted();

std::vector<uint8_t> EncodeHostMode(const platform::HostMeta& meta);
// nullopt when the data does not decode (wrong layout, lengths that do not
// fit); extra bytes after the group's name are ignored.
std::optional<platform::HostMeta> DecodeHostMode(std::span<const uint8_t> data);

// Adding: the mode tag of the entry named hostName in dosDir, in place of
// an older one. Warns when the entry is dated before 1980 (the DOS time
// then says 1980). Does nothing with HOST-TAGS off, except the warning.
void StoreHostModeTag(services::VmAddr& tags, std::string_view dosDir, std::string_view hostName,
                      std::string_view shownPath);
// Adding: the link tag (the target as read), in place of an older one.
// False when the link cannot be read or its target is too long.
bool StoreHostLinkTag(services::VmAddr& tags, std::string_view dosDir, std::string_view hostName);

// The stored target of a link entry, nullopt when it is not one. A tag
// that does not hold a usable target (empty, a NUL, too long) is *damaged.
std::optional<std::string> StoredLinkTarget(services::VmAddr tags, bool* damaged);

// Extraction: sets the stored mode (without setuid and setgid), the exact
// time and, as root, the owner of the file or directory at dosPath. False
// when a tag is there but does not decode (damage) or the host refused.
bool RestoreHostMode(services::VmAddr tags, const std::string& dosPath);

}  // namespace krx::archive
