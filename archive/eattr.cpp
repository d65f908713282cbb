/*
 * Carries extended attributes between a host entry and its tag list, passing the block through
 * without interpreting it. Both directions report by message and return value, so a failure here
 * does not stop the command.
 */
#include "archive/eattr.h"

#include "archive/format.h"
#include "archive/superman.h"
#include "platform/dosfs.h"
#include "platform/eattr.h"
#include "base/config.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

bool StoringEas() { return shell::Config.storeOs2Eas != 0; }

bool StoreEaTag(services::VmAddr& tags, const char* dosPath, bool isFile) {
  if (!StoringEas()) return false;
  // The old tag goes before the read, so an entry whose attributes are gone or unreadable ends
  // with no tag, not a stale one.
  RemoveTag(tags, TAG_OS2_EA);
  std::vector<uint8_t> block;
  if (platform::ReadEas(dosPath, &block) != 0) return false;
  if (block.size() < platform::EA_MIN_BLOCK) return false;
  AddTag(tags, TAG_OS2_EA, block);
  if (isFile) shell::ShowMessage(shell::MASK_NOT_MINIMAL, "\x07 [stored OS/2 EA]");
  return true;
}

bool RestoreEas(services::VmAddr tags, const char* dosPath, bool isFile) {
  const services::VmAddr tag = FindTag(tags, TAG_OS2_EA);
  if (services::VmIsNull(tag)) return false;
  const int err = platform::WriteEas(dosPath, TagData(tag));
  // This code blames the stored block, hence the damage report; other errors mean the host refused
  // sound data.
  if (err == platform::DOSERR_INVALID_DATA) {
    shell::SetBusyWith("extended attributes of %s", dosPath);
    shell::ReportError(90, "file is damaged");
    return false;
  }
  if (err != 0) {
    if (isFile)
      shell::ReportError(75, "failed to set OS/2 extended attribute");
    else
      shell::ReportError(75, "failed to set OS/2 extended attribute for %s", dosPath);
    return false;
  }
  if (isFile) shell::ShowMessage(shell::MASK_NOT_MINIMAL, "\x07  [OS/2 EA extracted]");
  return true;
}

}  // namespace krx::archive
