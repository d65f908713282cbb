/*
 * Lends out one work buffer at a time and offers small helpers for names, text, file search and
 * elapsed time. The buffer comes from the heap, or from memory lent through LendWorkBuffer, whose
 * contents are parked in pages until ReleaseWorkBuffer copies them back. The name and search
 * helpers return static storage, so a result must be used or copied before the same function is
 * called again.
 */
#include "services/diverse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "platform/dosenv.h"
#include "services/llio.h"
#include "services/mem.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"

namespace krx::services {
namespace {

constexpr uint32_t WORK_BUFFER_MAX = 65024;

struct WorkState {
  bool busy = false;
  int mode = 0;  // 1 heap block, 2 the lent buffer
  WorkBuffer out;
  uint8_t* lent = nullptr;
  uint32_t lentSize = 0;
  // Pages with the lent buffer's own contents, in order; the size handed out must not need more
  // than four.
  uint16_t parked[4] = {};
  int parkedPages = 0;
  uint32_t parkedBytes = 0;
};
WorkState work;

// Tick count at the last TimeElapsed call that returned 1, shared by all callers.
uint32_t stamp = 0;

}  // namespace

// --- Work buffer ---

WorkBuffer GetWorkBuffer() {
  if (work.busy) {
    // A second request is an error in normal running. During shutdown the earlier holder may have
    // been cut off, so its buffer is taken back instead.
    if (krx::shell::ShutdownStage == 0) krx::shell::IntegrityFailure("DIVERSE", 236);
    ReleaseWorkBuffer();
  }
  work.busy = true;
  int16_t available = PagesAvailable(POOL_WORK_BUFFER);
  if (work.lent != nullptr && available > 0) {
    uint32_t size = work.lentSize;
    // No more is handed out than can be parked: with two pages free, at most 2 * PAGE_BYTES.
    if (available < 4) size = std::min<uint32_t>(size, static_cast<uint32_t>(available) * PAGE_BYTES);
    work.parkedPages = 0;
    work.parkedBytes = size;
    for (uint32_t done = 0; done < size; done += PAGE_BYTES) {
      uint16_t page = PageAlloc(POOL_WORK_BUFFER);
      work.parked[work.parkedPages++] = page;
      // The contents are saved before the caller gets the memory; the last page may be filled only
      // in part.
      PagePut(page, 0, work.lent + done, static_cast<uint16_t>(std::min(PAGE_BYTES, size - done)));
    }
    work.mode = 2;
    work.out = {work.lent, size};
    return work.out;
  }
  uint32_t free = ConventionalFree();
  // Takes the largest step that leaves some memory over: 70000 bytes free give 65024, 20000 give
  // 16384, 6000 give 4096, and 5000 give 512.
  uint32_t size = free > 66000 ? WORK_BUFFER_MAX : free > 16400 ? 16384 : free > 5100 ? 4096 : 512;
  work.mode = 1;
  work.out = {static_cast<uint8_t*>(AllocMem(size)), size};
  return work.out;
}

void ReleaseWorkBuffer() {
  if (!work.busy) return;
  if (work.mode == 1) {
    FreeMem(work.out.data);
  } else {
    for (int i = 0; i < work.parkedPages; ++i) {
      uint32_t done = static_cast<uint32_t>(i) * PAGE_BYTES;
      // Page i goes back to the offset it was taken from.
      PageGet(work.lent + done, work.parked[i], 0,
              static_cast<uint16_t>(std::min(PAGE_BYTES, work.parkedBytes - done)));
      PageFree(POOL_WORK_BUFFER, work.parked[i]);
    }
    work.parkedPages = 0;
  }
  work.busy = false;
  work.mode = 0;
  work.out = {};
}

void LendWorkBuffer(void* p, uint32_t size) {
  // One lending at a time; the earlier one has to be ended first.
  if (work.lent != nullptr) krx::shell::IntegrityFailure("DIVERSE", 215);
  work.lent = static_cast<uint8_t*>(p);
  work.lentSize = std::min(size, WORK_BUFFER_MAX);
}

// A buffer taken from lent memory must be released before this, because the release copies the
// parked pages back through work.lent.
void EndLendWorkBuffer() {
  work.lent = nullptr;
  work.lentSize = 0;
}

void FarCopy(void* destination, const void* source, uint32_t count) {
  // The two areas may overlap.
  std::memmove(destination, source, count);
}

// Host pointers are flat: nothing to normalise.
void* NormalizePointer(void* p) { return p; }

uint8_t ProcessorClass() { return 0x20; }

// --- Name fields ---

const char* ToNameField(const char* path) {
  static char field[NAME_FIELD_BYTES + 1];
  const char* file = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') file = p + 1;
  }
  std::memset(field, ' ', NAME_FIELD_BYTES);
  field[NAME_FIELD_BYTES] = 0;
  const char* dot = std::strrchr(file, '.');
  // "." and ".." are names in themselves, not an empty name with an extension.
  if (dot != nullptr && (std::strcmp(file, ".") == 0 || std::strcmp(file, "..") == 0)) dot = nullptr;
  // The last dot divides: "C:\A\ARCHIVE01.TEXT" gives "ARCHIVE0TEX". Letter case is kept.
  size_t nameLen = dot != nullptr ? static_cast<size_t>(dot - file) : std::strlen(file);
  std::memcpy(field, file, std::min<size_t>(nameLen, 8));
  if (dot != nullptr) std::memcpy(field + 8, dot + 1, std::min<size_t>(std::strlen(dot + 1), 3));
  return field;
}

// "README  TXT" becomes "README.TXT"; a blank extension leaves out the dot. The longest result is
// 8 + 1 + 3 characters and the zero.
const char* FromNameField(const char* field) {
  static char text[13];
  int n = 8;
  while (n > 0 && field[n - 1] == ' ') --n;
  int e = 3;
  while (e > 0 && field[8 + e - 1] == ' ') --e;
  std::memcpy(text, field, static_cast<size_t>(n));
  int at = n;
  if (e > 0) {
    text[at++] = '.';
    std::memcpy(text + at, field + 8, static_cast<size_t>(e));
    at += e;
  }
  text[at] = 0;
  return text;
}

// Blanks are kept so that names line up in a listing.
const char* NameFieldDisplay(const char* field) {
  static char text[13];
  std::memcpy(text, field, 8);
  text[8] = ' ';
  std::memcpy(text + 9, field + 8, 3);
  text[12] = 0;
  return text;
}

void TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

void TrimTrailingBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

void ReplaceAll(std::string& text, const char* oldText, const char* newText) {
  size_t oldLen = std::strlen(oldText);
  if (oldLen == 0) return;
  // Each search starts at the beginning, so matches formed by a replacement are replaced too: "--"
  // to "-" turns "----" into "-". newText must therefore not contain oldText.
  for (size_t at = text.find(oldText); at != std::string::npos; at = text.find(oldText))
    text.replace(at, oldLen, newText);
}

const char* LocateFile(const char* name) {
  static std::string found;
  auto tryPath = [&](const std::string& candidate) {
    if (!FileExists(candidate.c_str())) return false;
    found = candidate;
    return true;
  };
  auto join = [](std::string dir, const char* n) {
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + n;
  };
  if (tryPath(name)) return found.c_str();
  std::string n(name);
  // Only a bare name is looked for further, first along PATH and then in the program's directory.
  if (n.find_first_of("\\/:") == std::string::npos) {
    if (std::optional<std::string> path = platform::GetDosEnv("PATH")) {
      size_t start = 0;
      // For "A;B" start goes 0, 2, 4 and the loop ends past the length 3; empty elements are
      // skipped.
      while (start <= path->size()) {
        size_t end = path->find(';', start);
        if (end == std::string::npos) end = path->size();
        std::string element = path->substr(start, end - start);
        start = end + 1;
        if (!element.empty() && tryPath(join(element, name))) return found.c_str();
      }
    }
    if (!krx::shell::ProgramDirectory.empty() && tryPath(join(krx::shell::ProgramDirectory, name)))
      return found.c_str();
  }
  return nullptr;
}

int TimeElapsed(uint32_t ticks) {
  uint32_t now = platform::BiosTicks();
  // BIOS ticks start again at midnight, so now can be below stamp; the plain difference avoids
  // unsigned wraparound.
  uint32_t diff = now > stamp ? now - stamp : stamp - now;
  if (diff < ticks) return 0;
  // The stamp moves only on success, so calls that come too early do not push the moment back.
  stamp = now;
  return 1;
}

}  // namespace krx::services
