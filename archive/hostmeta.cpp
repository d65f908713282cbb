/*
 * Carries Linux metadata and symbolic link targets between the host and an entry's tag list. When
 * adding, the host is asked first and old tags are removed only once it has answered, so a failed
 * read leaves the list unchanged. When extracting, the tag is looked up, its bytes are checked,
 * and only then is anything returned or applied to the host. Encoder and decoder share one byte
 * layout and must change together.
 */
#include "archive/hostmeta.h"

#include "archive/format.h"
#include "archive/superman.h"
#include "base/config.h"
#include "base/messages.h"
#include "platform/clock.h"

namespace krx::archive {

namespace {

void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU32To(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Goes from the highest byte down so that b[off] ends up lowest; the caller must ensure that 8
// bytes exist at off.
uint64_t GetU64At(std::span<const uint8_t> b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
  return v;
}
// The length prefix is one byte, so a longer name is cut to its first 255 bytes.
void PutName(std::vector<uint8_t>& b, const std::string& name) {
  const size_t n = std::min<size_t>(name.size(), 255);
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

bool HostTagsWanted() { return shell::Config.hostTags != shell::CFG_OFF; }

std::vector<uint8_t> EncodeHostMode(const platform::HostMeta& meta) {
  std::vector<uint8_t> b;
  b.push_back(HOST_MODE_LAYOUT);
  PutU32To(b, meta.mode & 07777);
  PutU64(b, static_cast<uint64_t>(meta.mtimeSec));
  PutU32To(b, meta.mtimeNsec);
  PutU32To(b, meta.uid);
  PutU32To(b, meta.gid);
  PutName(b, meta.owner);
  PutName(b, meta.group);
  return b;
}

std::optional<platform::HostMeta> DecodeHostMode(std::span<const uint8_t> data) {
  // The 27 bytes are 1 + 4 + 8 + 4 + 4 + 4 plus two name lengths, so this one test covers the
  // fixed-offset reads below.
  if (data.size() < HOST_MODE_FIXED_BYTES || data[0] != HOST_MODE_LAYOUT) return std::nullopt;
  platform::HostMeta m;
  m.mode = GetU32(data, 1) & 07777;
  m.mtimeSec = static_cast<int64_t>(GetU64At(data, 5));
  m.mtimeNsec = GetU32(data, 13);
  if (m.mtimeNsec >= 1000000000u) return std::nullopt;
  m.uid = GetU32(data, 17);
  m.gid = GetU32(data, 21);
  size_t at = 25;
  for (std::string* name : {&m.owner, &m.group}) {
    if (at >= data.size()) return std::nullopt;
    const size_t n = data[at++];
    // Subtracting avoids overflow, as at never exceeds the size here. In 27 bytes with an owner
    // length of 3, at is 26 and only 1 byte remains, so decoding fails.
    if (n > data.size() - at) return std::nullopt;
    name->assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return m;
}

void StoreHostModeTag(services::VmAddr& tags, std::string_view dosDir, std::string_view hostName,
                      std::string_view shownPath) {
  platform::HostMeta meta;
  if (platform::HostGetMeta(dosDir, hostName, &meta) != 0) return;
  // Must stay ahead of the settings test below, or the warning would be lost when host tags are
  // off.
  if (meta.mtimeSec < platform::DosDateTimeToHostTime(platform::DOS_DATETIME_MIN)) {
    const std::string shown(shownPath);
    shell::ReportWarning(35, "%s is dated before 1980, stored as 1980", shown.c_str());
  }
  if (!HostTagsWanted()) return;
  // Repeats until no tag of this name is left, so duplicates go too and the one added below is the
  // only one.
  while (RemoveTag(tags, TAG_HOST_MODE)) {
  }
  const std::vector<uint8_t> data = EncodeHostMode(meta);
  AddTag(tags, TAG_HOST_MODE, data);
}

bool StoreHostLinkTag(services::VmAddr& tags, std::string_view dosDir, std::string_view hostName) {
  std::string target;
  if (platform::HostReadLink(dosDir, hostName, &target) != 0) return false;
  if (target.empty() || target.size() > HOST_LINK_MAX) return false;
  while (RemoveTag(tags, TAG_HOST_LINK)) {
  }
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(target.data()), target.size());
  AddTag(tags, TAG_HOST_LINK, data);
  return true;
}

// Without a link tag the result is nullopt with *damaged false; an unusable tag gives nullopt with
// *damaged true. The flag is written on every call, so the pointer must not be null.
std::optional<std::string> StoredLinkTarget(services::VmAddr tags, bool* damaged) {
  *damaged = false;
  const services::VmAddr tag = FindTag(tags, TAG_HOST_LINK);
  if (services::VmIsNull(tag)) return std::nullopt;
  const std::vector<uint8_t> data = TagData(tag);
  std::string target(data.begin(), data.end());
  if (target.empty() || target.size() > HOST_LINK_MAX || target.find('\0') != std::string::npos) {
    *damaged = true;
    return std::nullopt;
  }
  return target;
}

// An entry without the tag counts as success; a tag that does not decode fails before the host is
// touched.
bool RestoreHostMode(services::VmAddr tags, const std::string& dosPath) {
  const services::VmAddr tag = FindTag(tags, TAG_HOST_MODE);
  if (services::VmIsNull(tag)) return true;
  const std::vector<uint8_t> data = TagData(tag);
  std::optional<platform::HostMeta> meta = DecodeHostMode(data);
  if (!meta) return false;
  // Setuid and setgid never come back by themselves.
  meta->mode &= 01777;
  // A stored 06755 arrives here as 0755, while the sticky bit 01000 is kept.
  return platform::HostSetMetaOf(dosPath, *meta,
                                 platform::HOST_SET_MODE | platform::HOST_SET_TIME | platform::HOST_SET_OWNER) ==
         0;
}

}  // namespace krx::archive
