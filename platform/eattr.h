#pragma once
// Extended attributes of host files, handed out and taken back as one
// opaque block (the archive keeps it in an entry tag unchanged).
//
// Only the user namespace travels; "user.karvex.dos" (where the DOS view
// keeps hidden, system and the archive bit) is never read or written here.
//
// Block layout, all numbers little-endian:
//   4 bytes   "KXEA"
//   then, once per attribute, in the host's listing order:
//     1 byte    name length N (1..255), the full name counted
//     N bytes   name, beginning with "user." (no NUL)
//     4 bytes   value length V (0..EA_VALUE_MAX)
//     V bytes   value
// The block ends exactly after the last value. A file without attributes
// gives the 4-byte block; its size counts as none (below EA_MIN_BLOCK).
// A block is at most EA_BLOCK_MAX bytes (the limit of an entry tag).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krx::platform {

inline constexpr std::string_view EA_SIGNATURE = "KXEA";
inline constexpr size_t EA_MIN_BLOCK = 5;  // smaller sizes mean "no attributes"
inline constexpr size_t EA_BLOCK_MAX = 1'000'000;
inline constexpr size_t EA_NAME_MAX = 255;
inline constexpr size_t EA_VALUE_MAX = 65'536;

using EaList = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The block of a list; nullopt when a name or value breaks the limits above
// (a name outside "user.", the reserved name) or the block gets too large.
std::optional<std::vector<uint8_t>> EncodeEaBlock(const EaList& list);
// The list of a block; nullopt when any length runs past the end, a name
// is not a user name (or is the reserved one), a name repeats, or bytes
// are left over.
std::optional<EaList> DecodeEaBlock(std::span<const uint8_t> block);

// Size of the block ReadEas would give (the 4-byte empty block when the
// entry has none or the file system keeps none). DOS error number.
int GetEaSize(std::string_view dosPath, size_t* size);

// All user attributes of the file or directory at dosPath as one block.
// DOS error number: 2/3 when it is missing, 8 when the block would pass
// EA_BLOCK_MAX. A file system without extended attributes gives the empty
// block.
int ReadEas(std::string_view dosPath, std::vector<uint8_t>* block);

// Sets every attribute of the block on the entry at dosPath (others it has
// are left alone). A read-only entry is made writable for the call and
// keeps its DOS attributes. DOS error number: 13 for a block that does not
// decode (nothing is set), 50 where the file system keeps no extended
// attributes, the host's error otherwise.
int WriteEas(std::string_view dosPath, std::span<const uint8_t> block);

}  // namespace krx::platform
