#pragma once
// Long names of entries: kept in "TRV:Win95 LongN" tags when adding and
// given back to extracted files and directories. A stored long name is only
// ever used as one name inside the entry's own directory.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/vmem.h"

namespace krx::archive {

// Bytes of the tag's data: the name, NUL, zero padding.
inline constexpr size_t LONG_NAME_TAG_BYTES = 270;

// A single path component that cannot leave its directory: not empty, not
// "." or "..", no '/', no drive or stream colon, no control byte. A '\'
// is a character of the host name (back\slash.txt).
bool SafeLongName(std::string_view name);
// The tag data for a long name; nullopt when it does not fit.
std::optional<std::vector<uint8_t>> LongNameTagData(std::string_view longName);
// The long name in a tag's data; nullopt when it is not NUL terminated or
// not a safe component.
std::optional<std::string> LongNameFromTagData(const std::vector<uint8_t>& data);

// The long name of an entry's tag ("" when it has none or it is unusable).
std::string StoredLongName(services::VmAddr tags);
// The name an entry has on the host: its stored long name, else its 8.3
// name as NAME.EXT.
std::string RealName(services::VmAddr tags, const std::array<uint8_t, 11>& name11);

// Whether entries are shown by their real names (long names on and the
// SHOW-LONG-NAMES setting not OFF); otherwise by their 8.3 names.
bool RealNamesShown();
// The name an entry is shown by: RealName or its 8.3 name, as the setting
// says; control bytes escaped.
std::string ShownName(services::VmAddr tags, const std::array<uint8_t, 11>& name11);

// Adding: puts a long-name tag on `tags` when the entry at dosPath has a
// host name of its own (also one that differs only in case). True when a
// tag was added; files print the stored note.
bool StoreLongNameTag(services::VmAddr& tags, const char* dosPath, bool isFile);
// The same for a long name already known (the scan that found the file saw
// it; "" when the host name is the 8.3 name): no look-up, no note.
bool StoreKnownLongNameTag(services::VmAddr& tags, std::string_view longName);
// Extracting: gives the entry at dosPath (under its 8.3 name) the long name
// of its tag. An unsafe name is reported as damage and not used. True when
// the entry has the long name and kept its 8.3 alias.
bool RestoreLongName(services::VmAddr tags, const char* dosPath);

}  // namespace krx::archive
