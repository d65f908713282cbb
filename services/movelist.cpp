#include "services/movelist.h"

#include <cstring>
#include <string>

#include "platform/dosfs.h"
#include "platform/hostmeta.h"
#include "services/llio.h"
#include "services/vmem.h"
#include "base/breaks.h"
#include "base/screen.h"

namespace krx::services {
namespace {

VmAddr movedFiles = VM_NULL;
VmAddr archiveBits = VM_NULL;

// The link is stored byte by byte, lowest first, in the first four bytes of a node. Queue writes
// the same layout, so the two must change together.
VmAddr GetLink(const uint8_t* node) {
  return static_cast<VmAddr>(node[0]) | (static_cast<VmAddr>(node[1]) << 8) |
         (static_cast<VmAddr>(node[2]) << 16) | (static_cast<VmAddr>(node[3]) << 24);
}

// A node needs four link bytes, the path and its terminating zero: a path of 10 characters takes
// 15 bytes.
void Queue(VmAddr& list, const char* path) {
  size_t len = std::strlen(path);
  // A node holds the link and the path. A path too long for a node is left
  // alone rather than cut: a cut name could be another file.
  if (len + 5 > VM_MAX_BLOCK) return;
  VmAddr node = VmAlloc(static_cast<uint16_t>(len + 5));
  uint8_t* n = VmPtr(node);
  n[0] = static_cast<uint8_t>(list);
  n[1] = static_cast<uint8_t>(list >> 8);
  n[2] = static_cast<uint8_t>(list >> 16);
  n[3] = static_cast<uint8_t>(list >> 24);
  std::memcpy(n + 4, path, len);
  n[4 + len] = 0;
  list = node;
}

// Takes the first node off; returns its path.
std::string Take(VmAddr& list) {
  const uint8_t* n = VmPtr(list);
  // The path is copied and the link read before VmFree, because the node must not be touched
  // afterwards.
  std::string path(reinterpret_cast<const char*>(n + 4));
  VmAddr next = GetLink(n);
  VmFree(list);
  list = next;
  return path;
}

int Count(VmAddr list) {
  int n = 0;
  for (; !VmIsNull(list); list = GetLink(VmPtr(list))) ++n;
  return n;
}

void ClearArchiveBit(const std::string& path) {
  unsigned attributes = 0;
  int err = 0;
  // A true result from Guarded means the call has to be repeated, so err counts only once the loop
  // ends.
  while (krx::shell::Guarded(krx::shell::GUARD_PROMPT,
                             [&] { err = platform::DosGetAttributes(path, &attributes); })) {
  }
  // Gone, or clear already: nothing to write.
  if (err != 0 || !(attributes & platform::DOS_ATTR_ARCHIVE)) return;
  // The mask clears the archive bit and passes on only the attribute bits that may be changed.
  while (krx::shell::Guarded(krx::shell::GUARD_PROMPT, [&] {
    platform::DosSetAttributes(path, attributes & ~platform::DOS_ATTR_ARCHIVE & platform::DOS_ATTR_CHANGEABLE);
  })) {
  }
}

}  // namespace

// A queued link: LINK_MARK, its directory, LINK_MARK, its host name (no
// path holds the control character).
constexpr char LINK_MARK = '\x01';

void QueueMovedFile(const char* path) { Queue(movedFiles, path); }
void QueueMovedLink(const std::string& dosDir, const std::string& hostName) {
  Queue(movedFiles, (LINK_MARK + dosDir + LINK_MARK + hostName).c_str());
}
void QueueArchiveBitReset(const char* path) { Queue(archiveBits, path); }

void DeleteMovedFiles() {
  krx::shell::ShowMessage(krx::shell::MASK_NOT_MINIMAL, "\x07\n\rMoving files ");
  krx::shell::StartProgress(-1, krx::shell::MASK_NOT_MINIMAL);
  while (!VmIsNull(movedFiles)) {
    krx::shell::StepProgress();
    // A file gone meanwhile is no error (the delete says only what fails).
    const std::string path = Take(movedFiles);
    const size_t mark = path.find(LINK_MARK, 1);
    if (!path.empty() && path[0] == LINK_MARK && mark != std::string::npos)
      platform::HostDeleteLink(path.substr(1, mark - 1), path.substr(mark + 1));
    else
      FileDelete(path.c_str());
  }
  krx::shell::EndProgress();
  krx::shell::ShowMessage(krx::shell::MASK_NOT_MINIMAL, "\n\r");
}

void ResetArchiveBits() {
  krx::shell::ShowMessage(krx::shell::MASK_NOT_MINIMAL, "\x07\n\rResetting archive bits ");
  krx::shell::StartProgress(-1, krx::shell::MASK_NOT_MINIMAL);
  while (!VmIsNull(archiveBits)) {
    krx::shell::StepProgress();
    ClearArchiveBit(Take(archiveBits));
  }
  krx::shell::EndProgress();
  krx::shell::ShowMessage(krx::shell::MASK_NOT_MINIMAL, "\n\r");
}

void DiscardMovedFiles() {
  while (!VmIsNull(movedFiles)) Take(movedFiles);
}

void DiscardArchiveBitResets() {
  while (!VmIsNull(archiveBits)) Take(archiveBits);
}

// This only resets the heads and frees no nodes. To drop queued paths later, use the Discard
// functions.
void InitMoveLists() {
  movedFiles = VM_NULL;
  archiveBits = VM_NULL;
}

int MovedFileCount() { return Count(movedFiles); }
int ArchiveBitResetCount() { return Count(archiveBits); }

}  // namespace krx::services
