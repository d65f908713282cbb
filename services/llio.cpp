/*
 * Provides numbered file slots over DOS file calls, with an optional read or write cache held in
 * pool pages. Callers open a slot, then read, write or seek through it. Uncached slots go straight
 * to the Direct functions, which keep the recorded host position and length in step with the host.
 * Cached slots move a logical position and touch the host when a window must be filled or a
 * written run flushed. Each cache mode change flushes first and then seeks the host to the logical
 * position, so direct and cached work can alternate. Exit stages registered on each open close
 * leftover slots and undo a half-done copy.
 */
#include "services/llio.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "services/mem.h"
#include "services/spawn.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::services {
namespace dos = krx::platform;
using krx::shell::GUARD_FILE;
using krx::shell::GUARD_PROMPT;

namespace {

constexpr uint32_t CACHE_PAGE = PAGE_BYTES;
// Must stay twice PAGE_TABLE_ENTRIES, since each entry takes two bytes: 300 entries fill the 600
// bytes.
constexpr uint16_t PAGE_TABLE_BYTES = 600;
constexpr int PAGE_TABLE_ENTRIES = 300;

// The index into this array is the file number that callers hold. An entry counts as open only
// while its used flag is set, and FileClose resets the whole entry so the number can be given out
// again.
FileSlot slots[FILE_SLOTS];
// Runs parallel to slots and exempts a slot from FileCloseAll. FileOpen and FileClose both clear
// the flag, so it does not carry over to the next file in the same slot.
bool keepOpen[FILE_SLOTS];
// Counts attempts at seek, read, write and length calls made by the Direct functions, including
// repeated ones. Opens, closes, commits and searches are not counted.
uint32_t hostCalls = 0;

// What AbortFileCopy needs to undo a copy that was cut short: both slots and the name of the
// partial target. It is filled only once both files are open, and -1 marks a slot not set.
struct CopyState {
  bool running = false;
  int source = -1;
  int target = -1;
  std::string targetName;
};
CopyState copy;

// Entries must be in capitals: MapDeviceName compares the name as given, while IsDeviceFileName
// raises its input to capitals before comparing.
const char* const DEVICE_NAMES[] = {
    "NUL",      "CON",      "AUX",      "PRN",    "COM1",    "COM2",     "COM3",
    "COM4",     "LPT1",     "LPT2",     "LPT3",   "LPT4",    "EMMXXXX0", "XMSXXXX0",
    "CACHE$$$", "386LOAD$", "MS$MOUSE", "CLOCK$", "DBLSSYS$", "MVPROAS", "386MAX$"};

bool InShutdown() { return krx::shell::ShutdownStage > 0; }

// Registering again is harmless: a stage keeps one of each.
void RegisterStages() {
  krx::shell::RegisterExitStage(krx::shell::STAGE_CLOSE_FILES, FileCloseAll);
  krx::shell::RegisterExitStage(krx::shell::STAGE_FILE_COPY, AbortFileCopy);
}

// Gate for slot numbers coming from callers; a number out of range or not open is a program error,
// not a file error. It relies on IntegrityFailure not returning, because the array is indexed
// right after it.
FileSlot& Slot(int slot, uint16_t line = 594) {
  if (slot < 0 || slot >= FILE_SLOTS || !slots[slot].used) krx::shell::IntegrityFailure("LLIO", line);
  return slots[slot];
}

// --- Page table of a slot's cache (in virtual memory) ---

uint16_t TablePage(FileSlot& s, uint32_t index) {
  // Entries are stored low byte first, so page 0x1234 lies as 0x34, 0x12. The address is taken
  // from VmPtr for each access instead of being kept.
  const uint8_t* t = VmPtr(s.pageTable) + index * 2;
  return static_cast<uint16_t>(t[0] | (t[1] << 8));
}
void SetTablePage(FileSlot& s, uint32_t index, uint16_t page) {
  uint8_t* t = VmPtr(s.pageTable) + index * 2;
  t[0] = static_cast<uint8_t>(page);
  t[1] = static_cast<uint8_t>(page >> 8);
}
// The table of the last closed slot is kept for the next one: small blocks
// would otherwise split a freed table and every file would take a new one.
VmAddr spareTable = VM_NULL;
// A spare table is reused only while VmRunNumber still gives this value; after a restart of
// virtual memory the old address means nothing and must be neither used nor freed.
uint32_t spareRun = 0;  // the virtual memory it belongs to

void EnsureTable(FileSlot& s) {
  if (VmIsNull(s.pageTable)) {
    if (!VmIsNull(spareTable) && spareRun == VmRunNumber()) {
      s.pageTable = spareTable;
      spareTable = VM_NULL;
    } else {
      s.pageTable = VmAlloc(PAGE_TABLE_BYTES);
    }
    // A reused table still holds entries of the previous file, so it is cleared the same way as a
    // new one.
    std::memset(VmPtr(s.pageTable), 0, PAGE_TABLE_BYTES);
  }
}
void FreeCachePages(FileSlot& s) {
  // Rounds up to the pages that hold cached bytes: CACHE_PAGE bytes give one page, CACHE_PAGE + 1
  // give two. A page allocated beyond cacheLength would not be freed here, which is why
  // CachedWrite hands back an unused last page.
  uint32_t pages = (s.cacheLength + CACHE_PAGE - 1) / CACHE_PAGE;
  for (uint32_t i = 0; i < pages && i < PAGE_TABLE_ENTRIES; ++i) {
    PageFree(POOL_FILE_CACHE, TablePage(s, i));
    SetTablePage(s, i, 0);
  }
  s.cacheLength = 0;
}

// --- Direct operations: keep position and length true ---

// DOS "tell": only while the position is not yet determined.
void DeterminePosition(FileSlot& s) {
  // A true result from Guarded means the call has to be made again, here and in the loops below.
  // Other errors go to the user prompt, and the loop ends only once the host has given a position.
  while (s.position == FILE_UNKNOWN) {
    uint32_t at = 0;
    int err = 0;
    ++hostCalls;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosSeek(s.handle, 0, dos::DOS_SEEK_CUR, &at); }))
      continue;
    if (err == 0) {
      s.position = at;
    } else {
      krx::shell::WriteFailedPrompt(s.name.c_str());
    }
  }
}

void DirectSeek(FileSlot& s, uint32_t target) {
  DeterminePosition(s);
  // Saves the host call when the file is already there. This is correct only because each Direct
  // function updates the recorded position or marks it unknown.
  if (target == s.position) return;
  for (;;) {
    uint32_t at = 0;
    int err = 0;
    ++hostCalls;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosSeek(s.handle, target, dos::DOS_SEEK_SET, &at); }))
      continue;
    if (err == 0) {
      s.position = at;
      return;
    }
    krx::shell::WriteFailedPrompt(s.name.c_str());
  }
}

// Seek back to the recorded position after a failed call.
void Reposition(FileSlot& s) {
  uint32_t target = s.position;
  // Unlike DirectSeek this seeks even if the recorded position equals the target, because after a
  // failed call the host may stand elsewhere. The position counts as unknown until the seek
  // succeeds.
  s.position = FILE_UNKNOWN;
  if (target == FILE_UNKNOWN) return;
  for (;;) {
    uint32_t at = 0;
    int err = 0;
    ++hostCalls;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosSeek(s.handle, target, dos::DOS_SEEK_SET, &at); }))
      continue;
    if (err == 0) {
      s.position = at;
      return;
    }
    krx::shell::WriteFailedPrompt(s.name.c_str());
  }
}

uint32_t DirectRead(FileSlot& s, void* buffer, uint32_t n) {
  auto* dst = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < n) {
    uint32_t got = 0;
    int err = 0;
    ++hostCalls;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosRead(s.handle, dst + total, n - total, &got); })) {
      Reposition(s);
      continue;
    }
    // A host error ends the read without a prompt, so callers see it as a short count just like
    // the end of the file.
    if (err != 0 || got == 0) break;
    total += got;
    if (s.position != FILE_UNKNOWN) s.position += got;
    // The DOS layer reads a file until the count or its end: less is the end.
    if (total < n) break;
  }
  // A short read found the end of the file, unless it started behind it.
  if (total < n && s.position != FILE_UNKNOWN &&
      (total > 0 || (s.length != FILE_UNKNOWN && s.position < s.length)))
    s.length = s.position;
  krx::shell::PollBreak();
  return total;
}

void DirectWrite(FileSlot& s, const void* buffer, uint32_t n) {
  // A write of no bytes would cut the file at the position on the host.
  if (n == 0) return;
  // The starting position must be known before the write, since a retry has to seek back to it.
  // For example, 512 bytes at 4096 of which 200 arrive are written again in full from 4096, and
  // the position ends at 4608.
  DeterminePosition(s);
  const uint32_t start = s.position;
  const uint32_t length = s.length;
  for (;;) {
    uint32_t written = 0;
    int err = 0;
    ++hostCalls;
    // A failed or short write leaves the host position anywhere in the
    // block, and a prompt may end the run: until the block is written the
    // position and length count as unknown.
    s.position = FILE_UNKNOWN;
    s.length = FILE_UNKNOWN;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosWrite(s.handle, buffer, n, &written); })) {
      DirectSeek(s, start);
      continue;
    }
    if (err == 0 && written == n) break;
    // A short write is a full disk: ask, then write the whole block again
    // where it belongs.
    krx::shell::WriteFailedPrompt(s.name.c_str());
    DirectSeek(s, start);
  }
  s.position = start + n;
  // Overwriting inside the file leaves the length alone, and only a write past the end raises it.
  // If the length was unknown before, it stays unknown and DirectLength asks the host when needed.
  if (length != FILE_UNKNOWN) s.length = std::max(length, s.position);
  krx::shell::PollBreak();
}

uint32_t DirectLength(FileSlot& s) {
  while (s.length == FILE_UNKNOWN) {
    uint32_t len = 0;
    int err = 0;
    ++hostCalls;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosFileLength(s.handle, &len); })) continue;
    if (err == 0) {
      s.length = len;
    } else {
      krx::shell::WriteFailedPrompt(s.name.c_str());
    }
  }
  return s.length;
}

// Afterwards the position is the new length, whether it changed or not.
void DirectSetLength(FileSlot& s, uint32_t length) {
  // Even when nothing has to change, the seek is made so that the position after the call is the
  // same in both cases.
  if (s.length != FILE_UNKNOWN && s.length == length) {
    DirectSeek(s, length);
    return;
  }
  for (;;) {
    DirectSeek(s, length);
    // In DOS a write of zero bytes sets the end of the file at the current position, cutting or
    // extending it. The seek above must therefore come first.
    uint32_t written = 0;
    int err = 0;
    ++hostCalls;
    if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosWrite(s.handle, nullptr, 0, &written); })) {
      Reposition(s);
      continue;
    }
    if (err == 0) break;
    krx::shell::WriteFailedPrompt(s.name.c_str());
    Reposition(s);
  }
  s.length = length;
}

// --- Caches ---

// Cache transfers to and from the host (write-back, preload, read-ahead
// refills) go through a buffer of their own. The work buffer is sized from
// free conventional memory, which is down to 512 bytes once virtual memory
// has borrowed its frames: a host call per 512 bytes cost more than all the
// rest of a large extract. What is written where stays the same.
constexpr uint32_t HOST_BUFFER_BYTES = 256 * 1024;

// One transfer at a time holds the host buffer; a transfer that starts while
// another one holds it (a prompt that writes the log file, say) falls back
// to the work buffer.
class HostTransfer {
 public:
  HostTransfer() {
    if (!hostBufferBusy) {
      // Allocated on first use and kept for the rest of the run, so programs that do no cached
      // transfers do not pay for it.
      static const std::unique_ptr<uint8_t[]> buffer = std::make_unique<uint8_t[]>(HOST_BUFFER_BYTES);
      hostBufferBusy = true;
      ownsHostBuffer = true;
      data = buffer.get();
      size = HOST_BUFFER_BYTES;
    } else {
      WorkBuffer wb = GetWorkBuffer();
      data = wb.data;
      size = wb.size;
    }
  }
  ~HostTransfer() {
    // Only the object that took the host buffer may mark it free. One that fell back to the work
    // buffer releases that instead, leaving the outer transfer's claim untouched.
    if (ownsHostBuffer) {
      hostBufferBusy = false;
    } else {
      ReleaseWorkBuffer();
    }
  }
  HostTransfer(const HostTransfer&) = delete;
  HostTransfer& operator=(const HostTransfer&) = delete;

  uint8_t* data = nullptr;
  uint32_t size = 0;

 private:
  static inline bool hostBufferBusy = false;
  bool ownsHostBuffer = false;
};

// Progress of a long cache transfer, once per work buffer; a progress
// already drawn by the caller is left alone.
struct TransferProgress {
  explicit TransferProgress(uint32_t buffers) {
    // A transfer that fits one buffer shows no progress. With the 256 KB buffer a run of 600 KB
    // counts as three buffers and does, unless a progress is already active.
    own = buffers > 1 && !krx::shell::ProgressActive();
    if (own) krx::shell::StartProgress(static_cast<long>(buffers), krx::shell::MASK_NOT_MINIMAL);
  }
  ~TransferProgress() {
    if (own) krx::shell::EndProgress();
  }
  void Step() {
    if (own) krx::shell::StepProgress();
  }
  bool own = false;
};

// Empties the cache in either mode. In write mode the run goes to the host first; in read mode the
// window is merely dropped. Afterwards the pages are free and the cache starts empty at the
// logical position, but the mode stays on.
void WriteBack(FileSlot& s) {
  if (s.cacheMode == CACHE_WRITE && s.cacheLength != 0) {
    DirectSeek(s, s.cacheStart);
    HostTransfer wb;
    TransferProgress progress((s.cacheLength + wb.size - 1) / wb.size);
    uint32_t fill = 0;
    uint32_t done = 0;
    while (done < s.cacheLength) {
      uint32_t index = done / CACHE_PAGE;
      uint32_t inPage = done % CACHE_PAGE;
      // The piece is limited by the end of the page, the end of the run and the room left in the
      // buffer. With a 512-byte work buffer, 1200 bytes within one page go as 512, 512 and 176,
      // the last written after the loop.
      uint32_t piece = std::min({CACHE_PAGE - inPage, s.cacheLength - done, wb.size - fill});
      PageGet(wb.data + fill, TablePage(s, index), static_cast<uint16_t>(inPage), static_cast<uint16_t>(piece));
      fill += piece;
      done += piece;
      if (fill == wb.size) {
        DirectWrite(s, wb.data, fill);
        progress.Step();
        fill = 0;
      }
    }
    if (fill > 0) DirectWrite(s, wb.data, fill);
  }
  if (s.cacheMode != CACHE_NONE) {
    // The pages are freed only after all of them have been written, since the loop above still
    // reads from them.
    if (s.cacheLength != 0) FreeCachePages(s);
    s.cacheLength = 0;
    s.cacheStart = s.logicalPosition;
  }
}

void CacheOffSlot(FileSlot& s) {
  if (s.cacheMode == CACHE_NONE) return;
  // Must run while the mode is still set, because WriteBack does nothing once it is CACHE_NONE.
  // The seek afterwards brings the host to where the caller believes the file is.
  WriteBack(s);
  s.cacheMode = CACHE_NONE;
  DirectSeek(s, s.logicalPosition);
}

void SetMode(FileSlot& s, uint16_t mode) {
  // The page tables live in virtual memory: without it files stay uncached.
  if (!VmStarted()) mode = CACHE_NONE;
  if (s.cacheMode == mode) return;
  CacheOffSlot(s);
  s.cacheLength = 0;
  s.cacheMode = mode;
  // The cache starts empty at the host position, which CacheOffSlot has just brought to the
  // caller's logical position. It must be known here, as both cache fields are derived from it.
  DeterminePosition(s);
  s.cacheStart = s.logicalPosition = s.position;
}

void CachedWrite(FileSlot& s, const uint8_t* src, uint32_t n) {
  // Room for the pages the data fills plus the one taken ahead at each page end. Two full pages
  // from a page start take three pages, the last of which is given back below.
  int16_t need = static_cast<int16_t>(n / CACHE_PAGE + 2);
  if (PagesAvailable(POOL_FILE_CACHE) < need) {
    WriteBack(s);
    if (PagesAvailable(POOL_FILE_CACHE) < need) {
      // Still too few pages after flushing, so the block bypasses the cache. Moving cacheStart
      // along with the logical position keeps the empty run ending where the caller stands.
      DirectSeek(s, s.logicalPosition);
      DirectWrite(s, src, n);
      s.logicalPosition += n;
      s.cacheStart = s.logicalPosition;
      return;
    }
  }
  // Invariant: in write-cache mode the logical position is the end of the
  // cached run.
  uint32_t offset = s.logicalPosition - s.cacheStart;
  uint32_t index = offset / CACHE_PAGE;
  uint32_t inPage = offset % CACHE_PAGE;
  s.cacheLength += n;
  s.logicalPosition += n;
  EnsureTable(s);
  // On a page boundary no page is there yet; otherwise the run's last page is partly filled and is
  // continued.
  if (inPage == 0) SetTablePage(s, index, PageAlloc(POOL_FILE_CACHE));
  bool tookAtEnd = false;
  while (n > 0) {
    uint32_t piece = std::min(n, CACHE_PAGE - inPage);
    PagePut(TablePage(s, index), static_cast<uint16_t>(inPage), src, static_cast<uint16_t>(piece));
    src += piece;
    n -= piece;
    inPage += piece;
    tookAtEnd = false;
    if (inPage == CACHE_PAGE) {
      ++index;
      inPage = 0;
      SetTablePage(s, index, PageAlloc(POOL_FILE_CACHE));
      tookAtEnd = true;
    }
  }
  // Ended exactly on a page end: the next write takes that page again.
  if (tookAtEnd) {
    // The page taken ahead holds no bytes, so FreeCachePages would not count it, and the next
    // write would overwrite its table entry with a new page. Either way the page would be lost to
    // the pool.
    PageFree(POOL_FILE_CACHE, TablePage(s, index));
    SetTablePage(s, index, 0);
  }
}

// Reads the window at the logical position into one page; false when the
// transfer buffer is too small for it or the file ended before n bytes
// (then the window is dropped again and the caller reads directly).
bool Refill(FileSlot& s, uint32_t n) {
  HostTransfer wb;
  if (wb.size < CACHE_PAGE) return false;
  DirectSeek(s, s.logicalPosition);
  s.cacheStart = s.logicalPosition;
  // Small reads fetch 2048 bytes, larger ones a whole page. After a 100-byte read at 5000 in a
  // long file the window spans 5000 to 7047, so 20 such reads need one host read and the 21st, at
  // 7000, refills.
  uint32_t window = n < 500 ? 2048 : CACHE_PAGE;
  uint32_t got = DirectRead(s, wb.data, window);
  EnsureTable(s);
  if (got > 0) {
    uint16_t page = PageAlloc(POOL_FILE_CACHE);
    SetTablePage(s, 0, page);
    PagePut(page, 0, wb.data, static_cast<uint16_t>(got));
  }
  s.cacheLength = got;
  // The file may have shrunk behind our back: then read directly.
  if (got >= n) return true;
  WriteBack(s);
  return false;
}

uint32_t CachedRead(FileSlot& s, uint8_t* dst, uint32_t n) {
  for (;;) {
    // A request is served from the cache only if it lies in the window completely; a partial
    // overlap counts as a miss. The sums are made in 64 bits so that a position near the top of
    // the range cannot wrap round.
    if (s.logicalPosition >= s.cacheStart &&
        static_cast<uint64_t>(s.logicalPosition) + n <= static_cast<uint64_t>(s.cacheStart) + s.cacheLength) {
      uint32_t offset = s.logicalPosition - s.cacheStart;
      uint32_t left = n;
      uint8_t* out = dst;
      while (left > 0) {
        uint32_t index = offset / CACHE_PAGE;
        uint32_t inPage = offset % CACHE_PAGE;
        uint32_t piece = std::min(left, CACHE_PAGE - inPage);
        PageGet(out, TablePage(s, index), static_cast<uint16_t>(inPage), static_cast<uint16_t>(piece));
        out += piece;
        offset += piece;
        left -= piece;
      }
      s.logicalPosition += n;
      return n;
    }
    uint32_t length = DirectLength(s);
    if (static_cast<uint64_t>(s.logicalPosition) + n > length) {
      if (length <= s.logicalPosition) return 0;
      // Cuts the request at the end of the file and tries the window again. With a length of 1000,
      // a read of 300 at 900 becomes one of 100.
      n = length - s.logicalPosition;
      continue;
    }
    if (n <= CACHE_PAGE) {
      WriteBack(s);
      // After a successful refill the window holds the whole request, so the next pass returns
      // from the branch at the top. Requests larger than a page, or without a free page, are read
      // straight into the caller's buffer.
      if (PagesAvailable(POOL_FILE_CACHE) > 0 && Refill(s, n)) continue;
    }
    DirectSeek(s, s.logicalPosition);
    uint32_t got = DirectRead(s, dst, n);
    s.logicalPosition = s.position;
    return got;
  }
}

// Reads the whole file into the cache if the pool has room for it; otherwise the slot keeps plain
// read-ahead mode. The logical position is left as it was, since only the host position is moved
// to the start.
void Preload(FileSlot& s) {
  uint32_t length = DirectLength(s);
  if (s.cacheMode == CACHE_READ && s.cacheStart == 0 && s.cacheLength == length) return;
  if (s.cacheMode == CACHE_READ) WriteBack(s);
  SetMode(s, CACHE_READ);
  if (PagesAvailable(POOL_FILE_CACHE) < static_cast<int32_t>(length / CACHE_PAGE + 1)) return;
  if (length == 0) return;
  DirectSeek(s, 0);
  EnsureTable(s);
  s.cacheStart = 0;
  HostTransfer wb;
  TransferProgress progress((length + wb.size - 1) / wb.size);
  uint32_t total = 0;
  uint32_t index = 0, inPage = 0;
  SetTablePage(s, 0, PageAlloc(POOL_FILE_CACHE));
  while (total < length) {
    uint32_t got = DirectRead(s, wb.data, std::min(wb.size, length - total));
    if (got == 0) break;
    progress.Step();
    uint32_t done = 0;
    while (done < got) {
      // The next page is taken only when more bytes are waiting for it, so a file that ends on a
      // page boundary leaves no empty page behind.
      if (inPage == CACHE_PAGE) {
        ++index;
        inPage = 0;
        SetTablePage(s, index, PageAlloc(POOL_FILE_CACHE));
      }
      uint32_t piece = std::min(got - done, CACHE_PAGE - inPage);
      PagePut(TablePage(s, index), static_cast<uint16_t>(inPage), wb.data + done, static_cast<uint16_t>(piece));
      done += piece;
      inPage += piece;
    }
    total += got;
  }
  if (total == 0) {
    PageFree(POOL_FILE_CACHE, TablePage(s, 0));
    SetTablePage(s, 0, 0);
  }
  // Uses the bytes actually read, not the expected length, so a file that came out shorter is not
  // served from pages that were not filled.
  s.cacheLength = total;
}

// --- Names ---

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Device names at the very start of the name become _NAME.
std::string MapDeviceName(const char* name) {
  std::string work(name);
  for (const char* device : DEVICE_NAMES) {
    size_t len = std::strlen(device);
    // The device name must be the whole name or be followed by a dot: CON.TXT becomes _CON.TXT,
    // while CONFIG.SYS passes unchanged.
    if (work.compare(0, len, device) == 0 && (work.size() == len || work[len] == '.')) {
      std::string mapped = "_" + work;
      krx::shell::ReportWarning(10, "mapped (device)name %s to %s", work.c_str(), mapped.c_str());
      return mapped;
    }
  }
  return work;
}

// Recognises the names MakeTempName builds: K$$, five capitals, then the end or an extension.
// K$$ABCDE.TMP fits, K$$ABCD1 does not. FileOpen relies on it to choose exclusive creation, so
// both patterns must change together.
bool IsTempName(const std::string& name) {
  size_t cut = name.find_last_of("\\/:");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.size() < 8 || base.compare(0, 3, "K$$") != 0) return false;
  for (int i = 3; i < 8; ++i) {
    if (base[i] < 'A' || base[i] > 'Z') return false;
  }
  return base.size() == 8 || base[8] == '.';
}

unsigned tempSeed = 0;
bool tempSeeded = false;
// Yields 0 to 32767 from a linear congruential step; the unsigned arithmetic wraps by definition.
// The caller's scaling by 32768 depends on this range.
int NextRandom() {
  tempSeed = tempSeed * 1103515245u + 12345u;
  return static_cast<int>((tempSeed >> 16) & 0x7FFF);
}

}  // namespace

bool IsDeviceFileName(std::string_view name) {
  // Only the part before the first dot counts, so nul.txt is a device name. A directory in front
  // stays part of the compared text.
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : DEVICE_NAMES)
    if (base == device) return true;
  return false;
}

// Returns a slot number, or -1 when the open failed and was given up. Access and cache flags must
// each match a single permitted choice, since a mixture ends in an integrity failure.
int FileOpen(const char* name, uint16_t flags) {
  RegisterStages();
  std::string work = MapDeviceName(name);
  if ((flags & 7) == 0) krx::shell::IntegrityFailure("LLIO", 129);
  uint16_t access = flags & (OPEN_READ | OPEN_WRITE | OPEN_CREATE);
  if (access != OPEN_READ && access != OPEN_WRITE && access != OPEN_CREATE)
    krx::shell::IntegrityFailure("LLIO", 146);
  uint16_t cache = flags & (OPEN_UNCACHED | OPEN_READ_AHEAD | OPEN_PRELOAD | OPEN_WRITE_CACHE);
  if (cache != OPEN_UNCACHED && cache != OPEN_READ_AHEAD && cache != OPEN_PRELOAD && cache != OPEN_WRITE_CACHE)
    krx::shell::IntegrityFailure("LLIO", 580);

  // Done before opening because a read-only file would refuse write access. It is skipped for
  // reading and for creation with OPEN_ABSENT.
  if (access != OPEN_READ && !(access == OPEN_CREATE && (flags & OPEN_ABSENT))) ClearFileAttributes(work.c_str());
  bool sharing = krx::shell::Config.advancedNetworking != krx::shell::NETWORK_OFF;
  unsigned share = 0;
  if (sharing) share = access == OPEN_READ ? dos::DOS_SHARE_DENY_WRITE : dos::DOS_SHARE_DENY_ALL;
  const char* verb = access == OPEN_READ ? "read from" : access == OPEN_WRITE ? "write to" : "create";
  // Temporary names are made exclusively, readable by their owner only.
  bool exclusive = access == OPEN_CREATE && IsTempName(work);

  dos::DosHandle handle = dos::DOS_INVALID_HANDLE;
  // The open tells the length it found, which spares asking for it.
  uint32_t openLength = 0;
  auto doOpen = [&]() -> int {
    if (access == OPEN_READ) return dos::DosOpen(work, dos::DOS_ACCESS_READ | share, &handle, &openLength);
    if (access == OPEN_WRITE) return dos::DosOpen(work, dos::DOS_ACCESS_READ_WRITE | share, &handle, &openLength);
    if (exclusive) return dos::DosCreateNew(work, 0, &handle, share);
    return dos::DosCreate(work, 0, &handle, share);
  };
  // OPEN_MUST repeats until there is a handle, prompting after each plain error. OPEN_MAY_SKIP
  // lets the prompt decide between another try and -1. With neither flag a failure returns -1 at
  // once, without a prompt.
  for (;;) {
    int err = 0;
    if (flags & OPEN_MUST) {
      if (krx::shell::Guarded(GUARD_PROMPT, [&] { err = doOpen(); })) continue;
    } else if (krx::shell::Guarded(GUARD_FILE, [&] { err = doOpen(); })) {
      if ((flags & OPEN_MAY_SKIP) && krx::shell::FileErrorPrompt(verb, work.c_str(), true)) continue;
      return -1;
    }
    if (err == 0) break;
    if (flags & OPEN_MAY_SKIP) {
      krx::shell::SetErrorText(err);
      if (krx::shell::FileErrorPrompt(verb, work.c_str(), true)) continue;
      return -1;
    }
    if (flags & OPEN_MUST) {
      krx::shell::SetErrorText(err);
      krx::shell::FileErrorPrompt(verb, work.c_str(), false);
      continue;
    }
    return -1;
  }

  int slot = -1;
  for (int i = 0; i < FILE_SLOTS; ++i) {
    if (!slots[i].used) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    dos::DosClose(handle);
    krx::shell::IntegrityFailure("LLIO", 235);
  }
  FileSlot& s = slots[slot];
  s = FileSlot{};
  s.name = work;
  s.handle = handle;
  s.position = 0;
  s.length = access == OPEN_CREATE ? 0 : openLength;
  s.pageTable = VM_NULL;
  s.cacheMode = CACHE_NONE;
  // Must be set before the cache calls below, which go through Slot and would fail on an entry not
  // in use.
  s.used = true;
  keepOpen[slot] = false;
  if (cache == OPEN_READ_AHEAD) {
    SetReadCache(slot);
  } else if (cache == OPEN_PRELOAD) {
    PreloadFile(slot);
  } else if (cache == OPEN_WRITE_CACHE) {
    SetWriteCache(slot);
  }
  return slot;
}

void FileClose(int slot) {
  if ((slot < 0 || slot >= FILE_SLOTS || !slots[slot].used)) {
    // During shutdown a slot may have been closed by an earlier step already, so a bad number is
    // ignored then instead of raising another failure.
    if (InShutdown()) return;
    krx::shell::IntegrityFailure("LLIO", 594);
  }
  FileSlot& s = slots[slot];
  // Flushes the written run while the handle is still open; after DosClose there would be nowhere
  // to write it.
  CacheOffSlot(s);
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosClose(s.handle); })) {
  }
  if (err != 0) krx::shell::ReportError(80, "failed to close file %s", s.name.c_str());
  if (!VmIsNull(s.pageTable) && VmStarted()) {
    // One table is kept as the spare, replacing one from an earlier virtual memory run. If a
    // current spare exists, this table is freed. With virtual memory stopped the address is simply
    // forgotten.
    if (VmIsNull(spareTable) || spareRun != VmRunNumber()) {
      spareTable = s.pageTable;
      spareRun = VmRunNumber();
    } else {
      VmFree(s.pageTable);
    }
  }
  s = FileSlot{};
  keepOpen[slot] = false;
}

void FileCloseAll() {
  // A run that ends with a fatal error abandons what it was writing: its
  // work files are deleted or restored by later steps, and writing cached
  // blocks to a failing disk again would only fail again.
  const bool abandon = InShutdown() && krx::shell::ExitCode >= 100;
  for (int i = 0; i < FILE_SLOTS; ++i) {
    if (!slots[i].used || keepOpen[i]) continue;
    // Sets the mode to none, so the FileClose that follows finds nothing to write back.
    if (abandon && slots[i].cacheMode == CACHE_WRITE) DiscardCache(i);
    FileClose(i);
  }
}

void FileKeepOpen(int slot, bool keep) {
  if (slot >= 0 && slot < FILE_SLOTS) keepOpen[slot] = keep;
}

uint16_t FileRead(void* buffer, int slot, uint16_t count) {
  krx::shell::PollBreak();
  FileSlot& s = Slot(slot);
  auto* dst = static_cast<uint8_t*>(buffer);
  switch (s.cacheMode) {
    case CACHE_READ:
      return static_cast<uint16_t>(CachedRead(s, dst, count));
    case CACHE_WRITE: {
      // A write run cannot serve reads, so it is flushed and the bytes are read directly. Setting
      // the mode again starts a new empty run at the position after the read.
      CacheOffSlot(s);
      uint32_t got = DirectRead(s, dst, count);
      SetMode(s, CACHE_WRITE);
      return static_cast<uint16_t>(got);
    }
    default:
      return static_cast<uint16_t>(DirectRead(s, dst, count));
  }
}

void FileWrite(const void* buffer, int slot, uint32_t count) {
  krx::shell::PollBreak();
  FileSlot& s = Slot(slot);
  const auto* src = static_cast<const uint8_t*>(buffer);
  switch (s.cacheMode) {
    case CACHE_WRITE:
      CachedWrite(s, src, count);
      break;
    case CACHE_READ:
      // The window may cover the bytes about to be overwritten, so it is dropped before the write,
      // and read caching starts afresh behind the written block.
      CacheOffSlot(s);
      DirectWrite(s, src, count);
      SetMode(s, CACHE_READ);
      break;
    default:
      DirectWrite(s, src, count);
      break;
  }
}

void FileSeek(int slot, uint32_t offset) {
  FileSlot& s = Slot(slot);
  if (s.cacheMode == CACHE_NONE) {
    DirectSeek(s, offset);
    return;
  }
  if (offset == s.logicalPosition) return;
  if (s.cacheMode == CACHE_WRITE) {
    // A write run has to be contiguous, so it is flushed before the position jumps. In read mode
    // the window is kept, and a seek back into it costs no host call.
    WriteBack(s);
    s.cacheStart = offset;
  }
  s.logicalPosition = offset;
}

uint32_t FileTell(int slot) {
  FileSlot& s = Slot(slot);
  if (s.cacheMode != CACHE_NONE) return s.logicalPosition;
  DeterminePosition(s);
  return s.position;
}

uint32_t FileLength(int slot) {
  FileSlot& s = Slot(slot);
  if (s.cacheMode == CACHE_WRITE) {
    // The host does not know about bytes still in the cache, so they are written out first to be
    // included in the length.
    CacheOffSlot(s);
    uint32_t length = DirectLength(s);
    SetMode(s, CACHE_WRITE);
    return length;
  }
  return DirectLength(s);
}

void FileSetLength(int slot, uint32_t length) {
  FileSlot& s = Slot(slot);
  if (s.cacheMode == CACHE_NONE) {
    DirectSetLength(s, length);
    return;
  }
  // Flushing comes first: bytes written back after the cut would make the file longer again.
  CacheOffSlot(s);
  DirectSetLength(s, length);
  SetMode(s, CACHE_WRITE);
}

void FileCommit(int slot) {
  FileSlot& s = Slot(slot);
  // Cached bytes must reach the host before the commit, or it would cover only what was written so
  // far. The write cache stays on with an empty run.
  if (s.cacheMode == CACHE_WRITE) WriteBack(s);
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosCommit(s.handle); })) {
  }
  if (err != 0) krx::shell::WriteFailedPrompt(s.name.c_str());
}

void SetReadCache(int slot) { SetMode(Slot(slot), CACHE_READ); }
void SetWriteCache(int slot) { SetMode(Slot(slot), CACHE_WRITE); }
void PreloadFile(int slot) { Preload(Slot(slot)); }
void CacheOff(int slot) { CacheOffSlot(Slot(slot)); }

void DiscardCache(int slot) {
  FileSlot& s = Slot(slot);
  // Nothing is written, but the pages go back to the pool.
  if (s.cacheLength != 0) FreeCachePages(s);
  s.cacheLength = 0;
  s.cacheMode = CACHE_NONE;
}

bool FileExists(const char* name) {
  std::string n(name);
  size_t drive = n.size() >= 2 && n[1] == ':' ? 2 : 0;
  // Puts a directory in front of a bare name, after the drive if there is one: A:FILE becomes
  // A:.\FILE.
  if (n.find_first_of("\\/", drive) == std::string::npos) n.insert(drive, ".\\");
  dos::DosFindData fd;
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosFindFirst(n, 0xF7, &fd); })) {
  }
  bool found = err == 0 && (fd.attributes & (0x10 | 0x08 | 0x40)) == 0;
  dos::DosFindClose(&fd);
  return found;
}

void FileRename(const char* oldName, const char* newName) {
  int err = 0;
  bool failed = FileExists(newName);
  if (!failed) {
    while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosRename(oldName, newName); })) {
    }
    // Success needs both a clean result and the old name gone. A target that already exists also
    // counts as failure, as this function does not overwrite; FileReplace does.
    failed = err != 0 || FileExists(oldName);
  }
  if (failed) krx::shell::FatalError(175, "failed to rename %s to %s", oldName, newName);
  dos::DosSyncDirectoryOf(newName);
}

void FileReplace(const char* source, const char* target) {
  dos::DosHandle h = dos::DOS_INVALID_HANDLE;
  // The contents are committed before the names change, so a crash cannot leave the target name on
  // data that was not yet on disk. If the open fails, the replace below still decides the outcome.
  if (dos::DosOpen(source, dos::DOS_ACCESS_READ, &h) == 0) {
    dos::DosCommit(h);
    dos::DosClose(h);
  }
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosReplaceFile(source, target); })) {
  }
  if (err != 0) krx::shell::FatalError(175, "failed to rename %s to %s", source, target);
  dos::DosSyncDirectoryOf(target);
}

void FileDelete(const char* name) {
  ClearFileAttributes(name);
  int err = 0;
  while (krx::shell::Guarded(GUARD_PROMPT, [&] { err = dos::DosDelete(name); })) {
  }
  // Deleting a file that is not there passes silently; an error is reported only when the file
  // still exists afterwards.
  if (err != 0 && FileExists(name)) krx::shell::ReportError(55, "failed to delete %s", name);
}

void ClearFileAttributes(const char* name) {
  unsigned attributes = 0;
  int err = 0;
  // Best effort: if the attributes cannot be read, the function returns quietly and leaves it to
  // the caller's own open or delete to report the problem.
  if (krx::shell::Guarded(GUARD_FILE, [&] { err = dos::DosGetAttributes(name, &attributes); }) || err != 0)
    return;
  constexpr unsigned CLEARED = dos::DOS_ATTR_READ_ONLY | dos::DOS_ATTR_HIDDEN | dos::DOS_ATTR_SYSTEM;
  if ((attributes & CLEARED) == 0) return;
  krx::shell::Guarded(GUARD_FILE, [&] {
    dos::DosSetAttributes(name, attributes & ~CLEARED & dos::DOS_ATTR_CHANGEABLE);
  });
}

// Builds an unused name in the directory of place. The result points into a static string and
// lasts until the next call. The name is only checked, not reserved; FileOpen creates names of
// this form exclusively.
const char* MakeTempName(const char* place, bool placeIsDirectory, const char* extension) {
  static std::string result;
  std::string p(place);
  if (placeIsDirectory) {
    // A dummy file name lets the cut below treat both cases alike: C:\TMP becomes C:\TMP\X and
    // yields C:\TMP\, as a file in that directory would. D:A yields D:, and a bare name the
    // current directory.
    p += (!p.empty() && IsSeparator(p.back())) ? "X" : "\\X";
  }
  size_t cut = p.find_last_of("\\/");
  std::string dir;
  if (cut != std::string::npos) {
    dir = p.substr(0, cut + 1);
  } else if (p.size() >= 2 && p[1] == ':') {
    dir = p.substr(0, 2);
  }
  if (!tempSeeded) {
    tempSeeded = true;
    tempSeed = platform::BiosTicks() ^ static_cast<unsigned>(std::time(nullptr)) ^
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(&result));
  }
  do {
    result = dir + "K$$";
    // Scales 0 to 32767 down to 0 to 25: 16384 gives 13, the letter N, and 32767 gives 25, the
    // letter Z.
    for (int i = 0; i < 5; ++i) result += static_cast<char>('A' + (NextRandom() * 26) / 32768);
    result += extension;
  } while (FileExists(result.c_str()));
  return result.c_str();
}

void FileCopy(const char* source, const char* target) {
  void* buffer = AllocMem(16384);
  int in = FileOpen(source, OPEN_READ | OPEN_PRELOAD | OPEN_MUST);
  int out = FileOpen(target, OPEN_CREATE | OPEN_WRITE_CACHE | OPEN_MUST);
  copy.running = true;
  copy.source = in;
  copy.target = out;
  copy.targetName = target;
  uint32_t left = FileLength(in);
  while (left > 0) {
    // The buffer size also keeps each piece within the 16-bit count of FileRead.
    uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(left, 16384));
    uint16_t got = FileRead(buffer, in, piece);
    if (got == 0) break;
    FileWrite(buffer, out, got);
    left -= got;
  }
  // Closing the target writes out its cache and can still fail, so the copy state is cleared only
  // afterwards; until then an abort deletes the incomplete target.
  FileClose(out);
  FileClose(in);
  copy = CopyState{};
  FreeMem(buffer);
}

void AbortFileCopy() {
  if (!copy.running) return;
  CopyState c = copy;
  // Cleared before any closing or deleting, so a second call made while this one is at work
  // returns at once.
  copy = CopyState{};
  auto closeIfOpen = [](int slot) {
    if (slot >= 0 && slot < FILE_SLOTS && slots[slot].used) {
      // The target is going to be deleted, so its cached bytes are dropped instead of written.
      // Both files are closed before the delete.
      DiscardCache(slot);
      FileClose(slot);
    }
  };
  closeIfOpen(c.target);
  closeIfOpen(c.source);
  FileDelete(c.targetName.c_str());
}

void FlushSystemCache(const char* name) {
  // Durable first, whatever the reliability setting.
  dos::DosHandle h = dos::DOS_INVALID_HANDLE;
  if (dos::DosOpen(name, dos::DOS_ACCESS_READ, &h) == 0) {
    dos::DosCommit(h);
    dos::DosClose(h);
  }
  dos::DosSyncDirectoryOf(name);
  if (krx::shell::Config.reliability != krx::shell::RELIABILITY_ENSURE) return;
  krx::shell::ShowMessage(krx::shell::MASK_NOT_MINIMAL, "\x04" "Flush: %s\n\r", name);
  krx::shell::ShowMessage(krx::shell::MASK_MINIMAL, "\x04" "Flush\n\r");
  // Pushes out the program's own buffered output before another program runs, so that the texts
  // appear in order.
  std::fflush(nullptr);
  if (krx::shell::OutputLevel() != krx::shell::LEVEL_MINIMAL) {
    RunCommand("KVIS -I FLUSH-CACHE");
  } else {
    RunCommand("command /cKVIS -I FLUSH-CACHE > NUL");
  }
}

// Gives nullptr for a number that is out of range or not open, where Slot would raise an integrity
// failure.
const FileSlot* GetFileSlot(int slot) {
  return slot >= 0 && slot < FILE_SLOTS && slots[slot].used ? &slots[slot] : nullptr;
}

uint32_t FileHostCalls() { return hostCalls; }

// Makes the sequence of temporary names repeatable, as MakeTempName then skips its own seeding
// from the clock. Names that already exist are still passed over.
void SetTempNameSeed(unsigned seed) {
  tempSeed = seed;
  tempSeeded = true;
}

}  // namespace krx::services
