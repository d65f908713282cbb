/*
 * Keeps the host's long name of an entry in a tag when adding, and gives it back when extracting.
 * The tag data is a NUL-terminated name in a block of fixed size; on reading, a name must pass
 * SafeLongName before it is used for display or on disk. Both storing functions return false
 * without adding a tag when long names are off or unavailable, and the entry then goes by its 8.3
 * name.
 */
#include "archive/longname.h"

#include <algorithm>

#include "archive/format.h"
#include "archive/superman.h"
#include "platform/longname.h"
#include "base/config.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

bool SafeLongName(std::string_view name) {
  // Only the exact names "." and ".." are refused; "..." and ".hidden" are ordinary names.
  if (name.empty() || name == "." || name == "..") return false;
  if (shell::HasControlBytes(name)) return false;
  // '\' is an ordinary character of host names here: the name is only
  // ever given to the host as one component, never read as a DOS path.
  return name.find_first_of("/:") == std::string_view::npos;
}

namespace {
// A host name with control bytes would reach other screens and disks as it
// is: it is not kept, the entry keeps its 8.3 alias (its data is stored).
bool Keepable(std::string_view longName) {
  if (!shell::HasControlBytes(longName)) return true;
  shell::ReportWarning(30, "long name %s not stored (control characters)",
                       shell::VisibleName(longName).c_str());
  return false;
}
}  // namespace

std::optional<std::vector<uint8_t>> LongNameTagData(std::string_view longName) {
  // One byte is kept for the NUL, so the longest name that fits has 269 bytes. A longer one is
  // refused rather than cut.
  if (longName.size() + 1 > LONG_NAME_TAG_BYTES) return std::nullopt;
  std::vector<uint8_t> data(LONG_NAME_TAG_BYTES, 0);
  std::copy(longName.begin(), longName.end(), data.begin());
  return data;
}

std::optional<std::string> LongNameFromTagData(const std::vector<uint8_t>& data) {
  // The size is not checked, only that there is a NUL, so shorter data from another writer is
  // accepted. Bytes after the NUL are ignored.
  const auto nul = std::find(data.begin(), data.end(), uint8_t{0});
  if (nul == data.end()) return std::nullopt;
  std::string name(data.begin(), nul);
  if (!SafeLongName(name)) return std::nullopt;
  return name;
}

std::string StoredLongName(services::VmAddr tags) {
  const services::VmAddr tag = FindTag(tags, TAG_LONG_NAME);
  if (services::VmIsNull(tag)) return {};
  // No tag and an unusable name both come back empty, which lets RealName fall back to the 8.3
  // name.
  return LongNameFromTagData(TagData(tag)).value_or(std::string{});
}

std::string RealName(services::VmAddr tags, const std::array<uint8_t, 11>& name11) {
  std::string name = StoredLongName(tags);
  return name.empty() ? Name11ToText(name11) : name;
}

bool RealNamesShown() {
  return ArchiveOptions.longNames && shell::Config.longNamesShown != shell::CFG_OFF;
}

std::string ShownName(services::VmAddr tags, const std::array<uint8_t, 11>& name11) {
  return shell::VisibleName(RealNamesShown() ? RealName(tags, name11) : Name11ToText(name11));
}

bool StoreLongNameTag(services::VmAddr& tags, const char* dosPath, bool isFile) {
  if (!ArchiveOptions.longNames || !platform::LongNamesAvailable()) return false;
  if (!platform::HasDistinctLongName(dosPath)) return false;
  const std::optional<std::string> name = platform::GetLongName(dosPath);
  if (!name || !Keepable(*name)) return false;
  const auto data = LongNameTagData(*name);
  if (!data) return false;
  AddTag(tags, TAG_LONG_NAME, *data);
  if (isFile) shell::ShowMessage(shell::MASK_NOT_MINIMAL, "\x07 [stored Win95 longname]");
  return true;
}

bool StoreKnownLongNameTag(services::VmAddr& tags, std::string_view longName) {
  if (!ArchiveOptions.longNames || !platform::LongNamesAvailable()) return false;
  if (longName.empty() || !Keepable(longName)) return false;
  const auto data = LongNameTagData(longName);
  if (!data) return false;
  AddTag(tags, TAG_LONG_NAME, *data);
  return true;
}

bool RestoreLongName(services::VmAddr tags, const char* dosPath) {
  if (!ArchiveOptions.longNames || !platform::LongNamesAvailable()) return false;
  // Looks up the tag itself instead of calling StoredLongName, because a missing tag is normal
  // here while a bad name must be reported as damage.
  const services::VmAddr tag = FindTag(tags, TAG_LONG_NAME);
  if (services::VmIsNull(tag)) return false;
  const std::optional<std::string> name = LongNameFromTagData(TagData(tag));
  if (!name) {
    shell::SetBusyWith("long name of %s", dosPath);
    shell::ReportError(90, "file is damaged");
    return false;
  }
  return platform::SetLongName(dosPath, *name);
}

}  // namespace krx::archive
