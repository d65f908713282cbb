/*
 * Packs the user extended attributes of a host entry into one byte block and sets them again from
 * such a block. Reading runs from ReadEas through ReadList, which fetches a value for each listed
 * name, to EncodeEaBlock. Writing decodes the entire block with DecodeEaBlock before WriteEas
 * touches the entry. TravellingName decides in both directions which names may pass, so the
 * listing, the encoder and the decoder agree. Internal helpers report errno values, which ReadEas
 * and WriteEas turn into DOS error numbers.
 */
#include "platform/eattr.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"

namespace krx::platform {
namespace {

constexpr std::string_view USER_PREFIX = "user.";
constexpr std::string_view RESERVED_NAME = "user.karvex.dos";

// The bare prefix is refused because a name must be longer than it. An embedded NUL is refused
// because the xattr calls take C strings: "user.karvex.dos\0x" would differ from the reserved name
// here and yet reach the host as exactly that name.
bool TravellingName(std::string_view name) {
  return name.size() > USER_PREFIX.size() && name.size() <= EA_NAME_MAX &&
         name.substr(0, USER_PREFIX.size()) == USER_PREFIX && name != RESERVED_NAME &&
         name.find('\0') == std::string_view::npos;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(std::span<const uint8_t> in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return v;
}

bool NotSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Names of the entry's travelling attributes. errno value, 0 on success.
int ListNames(const std::string& hostPath, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> buf;
  for (;;) {
    const ssize_t want = listxattr(hostPath.c_str(), nullptr, 0);
    if (want < 0) return NotSupported(errno) ? 0 : errno;
    // The spare byte keeps the size nonzero even for an empty list; a size of 0 would make the
    // second call another size query instead of a read.
    buf.resize(static_cast<size_t>(want) + 1);
    const ssize_t got = listxattr(hostPath.c_str(), buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return NotSupported(errno) ? 0 : errno;  // grew meanwhile: ask again
  }
  // Names lie back to back, each ended by a NUL: for "user.a" and "user.bc" pos goes 0, 7, 15, and
  // 15 is the end.
  for (size_t pos = 0; pos < buf.size();) {
    std::string name(buf.data() + pos);
    pos += name.size() + 1;
    if (TravellingName(name)) names->push_back(std::move(name));
  }
  return 0;
}

// The values of the entry's travelling attributes. errno value.
int ReadList(const std::string& hostPath, EaList* list) {
  std::vector<std::string> names;
  if (int err = ListNames(hostPath, &names); err != 0) return err;
  list->clear();
  for (std::string& name : names) {
    std::vector<uint8_t> value;
    for (;;) {
      const ssize_t want = getxattr(hostPath.c_str(), name.c_str(), nullptr, 0);
      ssize_t got = -1;
      if (want >= 0) {
        value.resize(static_cast<size_t>(want));
        got = getxattr(hostPath.c_str(), name.c_str(), value.data(), value.size());
      }
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        list->emplace_back(std::move(name), std::move(value));
        break;
      }
      if (errno == ENODATA) break;  // removed since the listing: not there
      if (errno != ERANGE) return errno;  // ERANGE: it grew, ask again
    }
  }
  return 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeEaBlock(const EaList& list) {
  std::vector<uint8_t> out(EA_SIGNATURE.begin(), EA_SIGNATURE.end());
  for (const auto& [name, value] : list) {
    if (!TravellingName(name) || value.size() > EA_VALUE_MAX) return std::nullopt;
    // The 1 and the 4 are the two length fields. A first attribute "user.a" with a 2-byte value
    // takes the block from 4 to 4 + 1 + 6 + 4 + 2 = 17 bytes.
    if (out.size() + 1 + name.size() + 4 + value.size() > EA_BLOCK_MAX) return std::nullopt;
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    PutU32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

std::optional<EaList> DecodeEaBlock(std::span<const uint8_t> block) {
  if (block.size() < EA_SIGNATURE.size() || block.size() > EA_BLOCK_MAX ||
      !std::equal(EA_SIGNATURE.begin(), EA_SIGNATURE.end(), block.begin()))
    return std::nullopt;
  EaList list;
  std::set<std::string> seen;
  size_t pos = EA_SIGNATURE.size();
  while (pos < block.size()) {
    // Invariant: pos < block.size(), so the length byte is there.
    const size_t nameLen = block[pos++];
    // The order matters: the first test keeps the unsigned subtraction in the second from wrapping
    // around. With 10 bytes left, a name of 7 is refused, as only 3 would remain for the value
    // length.
    if (nameLen > block.size() - pos || block.size() - pos - nameLen < 4) return std::nullopt;
    std::string name(block.begin() + static_cast<std::ptrdiff_t>(pos),
                     block.begin() + static_cast<std::ptrdiff_t>(pos + nameLen));
    pos += nameLen;
    const uint32_t valueLen = GetU32(block.subspan(pos, 4));
    pos += 4;
    if (valueLen > EA_VALUE_MAX || valueLen > block.size() - pos) return std::nullopt;
    // insert reports false for a name already seen, so a repeat rejects the block rather than
    // letting one value win.
    if (!TravellingName(name) || !seen.insert(name).second) return std::nullopt;
    std::vector<uint8_t> value(block.begin() + static_cast<std::ptrdiff_t>(pos),
                               block.begin() + static_cast<std::ptrdiff_t>(pos + valueLen));
    pos += valueLen;
    list.emplace_back(std::move(name), std::move(value));
  }
  return list;
}

int ReadEas(std::string_view dosPath, std::vector<uint8_t>* block) {
  block->clear();
  std::string hostPath;
  if (int err = DosToHostPath(dosPath, &hostPath); err != 0) return err;
  if (int e = CheckFault(FaultKind::GetAttr, hostPath); e != 0) return DosErrorFromErrno(e);
  struct stat st;
  // ListNames turns a lack of attribute support into an empty list, so existence is checked on its
  // own first.
  if (stat(hostPath.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  EaList list;
  if (int err = ReadList(hostPath, &list); err != 0) return DosErrorFromErrno(err);
  std::optional<std::vector<uint8_t>> encoded = EncodeEaBlock(list);
  if (!encoded) return DOSERR_INSUFFICIENT_MEMORY;
  *block = std::move(*encoded);
  return DOSERR_NONE;
}

// Builds the whole block to measure it, so it costs as much as ReadEas and, once the path is
// resolved, counts as a GetAttr call for the fault rules.
int GetEaSize(std::string_view dosPath, size_t* size) {
  std::vector<uint8_t> block;
  const int err = ReadEas(dosPath, &block);
  *size = err == 0 ? block.size() : 0;
  return err;
}

int WriteEas(std::string_view dosPath, std::span<const uint8_t> block) {
  const std::optional<EaList> list = DecodeEaBlock(block);
  if (!list) return DOSERR_INVALID_DATA;
  dosfs_internal::Resolved r;
  if (int err = dosfs_internal::Resolve(dosPath, &r); err != 0) return err;
  const std::string& hostPath = r.hostPath;
  if (int e = CheckFault(FaultKind::SetAttr, hostPath); e != 0) return DosErrorFromErrno(e);
  unsigned attributes = 0;
  if (int err = DosGetAttributes(dosPath, &attributes); err != 0) return err;
  // User attributes need write permission; setting them also moves the
  // change time, which a cleared archive bit is checked against.
  const bool readOnly = (attributes & DOS_ATTR_READ_ONLY) != 0;
  // A writable file with its archive bit set needs no second pass; the same file with the bit
  // clear does, and so does a read-only entry.
  const bool restamp = readOnly || !(attributes & (DOS_ATTR_ARCHIVE | DOS_ATTR_DIRECTORY));
  if (readOnly) {
    if (int err = DosSetAttributes(dosPath, attributes & ~DOS_ATTR_READ_ONLY); err != 0) return err;
  }
  // Set in the directory held without links, never through a link.
  dosfs_internal::HeldDir dir;
  // From here on errors are kept in result instead of being returned, so the step that puts the
  // DOS attributes back is still reached.
  int result = r.isRoot ? DOSERR_ACCESS_DENIED : dosfs_internal::OpenDirNoFollow(r.hostDir, r.lastDirChecked, &dir);
  const std::string held = result == DOSERR_NONE ? dosfs_internal::PathInHeldDir(dir, r.hostName) : std::string{};
  for (const auto& [name, value] : *list) {
    if (result != DOSERR_NONE) break;
    if (lsetxattr(held.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      result = NotSupported(errno) ? DOSERR_NOT_SUPPORTED : DosErrorFromErrno(errno, DosOp::Write);
      break;
    }
  }
  if (restamp) {
    const int err = DosSetAttributes(dosPath, attributes & DOS_ATTR_CHANGEABLE);
    // An error from setting the extended attributes outranks one from restoring the DOS
    // attributes.
    if (result == DOSERR_NONE) result = err;
  }
  return result;
}

}  // namespace krx::platform
