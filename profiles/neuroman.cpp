/*
 * Collects the opening bytes of the files to add into masters, one per file type or single file,
 * and serves them to the compression engine as history. Files are first assigned to a master and
 * put in its lists. Building then reads them, or a stored master is decompressed instead, and the
 * bytes go to pool pages or a temporary file. Storing compresses the built masters into the
 * archive, while the engine fetches master bytes back through ReadMaster. The records, caches,
 * callbacks and random draws are module state, so the run's method and the callbacks must be set
 * before building, and ReleaseMasters ends the use of an archive.
 */
#include "profiles/neuroman.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <random>
#include <unordered_map>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "platform/clock.h"
#include "platform/dosenv.h"
#include "profiles/builtin.h"
#include "services/dirman.h"
#include "services/llio.h"
#include "services/mem.h"
#include "base/breaks.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::profiles {

namespace {

using namespace krx::services;
using krx::shell::MASK_NOT_MINIMAL;

// Leaves room above both limits: 62976 bytes plus one probe byte fit, and so does a load of 63000
// bytes rounded up to 63488.
constexpr uint32_t READ_BUFFER_BYTES = 64000;

// ---- module state ----

std::vector<MasterRecord> masters;
// Maps a key to an index rather than a pointer, because masters moves its records when it grows. A
// MasterRecord reference is good only until GetMaster adds another record.
std::unordered_map<uint32_t, size_t> byKey;
// Whole-file entries by file: master key and index in its list.
std::unordered_map<FileRef, std::pair<uint32_t, size_t>> wholeByFile;
MasterIo io;
uint32_t masterLimit = MASTER_LIMIT;
// Share of a master that one file may fill. It equals masterLimit unless an override for measuring
// is set.
uint32_t fileLimit = MASTER_LIMIT;
uint16_t runMethod = 4;
MasterCounts counts;
bool optimizingShown = false;

// Temporary file of the archive's masters.
int tempSlot = -1;
std::string tempName;
// Offset at which the next master is appended. It only grows until the file is deleted, so the
// space of a replaced master is not used again.
uint32_t tempEnd = 0;

// Pages of the most recent master read from the temporary file.
std::vector<uint16_t> recentPages;
// Has a meaning only while recentValid is true.
uint32_t recentKey = 0;
bool recentValid = false;

// Private profile.
bool profileLoaded = false;
bool zeroFromProfile = false;  // what master 0 was read from last
std::vector<uint8_t> profile;
uint16_t profileId = 0;

// Super-optimizing.
std::mt19937 rng;
bool seeded = false;
bool inSuperPass = false;
SuperPassDraws draws;

// Sign-extends the character, so a byte of 0x80 or more borrows from the higher bytes when a key
// is summed: 0x82 becomes 0xFFFFFF82. Keys are stored in archives, so a change here would stop
// such names from finding their stored masters.
uint32_t Signed(char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))); }

// Name part and extension of an 8.3 name; a path is cut at its last
// separator, an 11-byte directory form (no dot, blank padded) is accepted.
void SplitName(std::string_view fileName, std::string& name, std::string& ext) {
  const size_t sep = fileName.find_last_of("\\/:");
  if (sep != std::string_view::npos) fileName.remove_prefix(sep + 1);
  // The first dot divides the name, so "A.B.C" gives the name "A" and the extension "B.C".
  const size_t dot = fileName.find('.');
  if (dot == std::string_view::npos && fileName.size() == 11) {
    // Directory form: eight name characters and three of the extension.
    name = std::string(fileName.substr(0, 8));
    ext = std::string(fileName.substr(8));
  } else if (dot == std::string_view::npos) {
    name = std::string(fileName);
    ext.clear();
  } else {
    name = std::string(fileName.substr(0, dot));
    ext = std::string(fileName.substr(dot + 1));
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (name.size() > 8) name.resize(8);
  if (ext.size() > 3) ext.resize(3);
}

// The parameter is unsigned, so bytes from 0x80 up count as shown, while blanks, control
// characters and zero do not.
bool Shown(uint8_t c) { return c > ' '; }

// Strict lookup for keys that must already exist; FindMaster returns null and GetMaster creates a
// record instead. The last line relies on IntegrityFailure not returning.
MasterRecord& Record(uint32_t key) {
  auto it = byKey.find(key);
  if (it == byKey.end()) krx::shell::IntegrityFailure("NEUROMAN", 374);
  return masters[it->second];
}

// Gives 0 to n - 1, both included. n must be at least 1, since n - 1 would wrap for 0.
uint32_t RandomBelow(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

// A seed set earlier through SeedSuperOptimizing is kept, which makes the draws of a run
// repeatable.
void EnsureSeeded() {
  if (seeded) return;
  rng.seed(platform::BiosTicks() ^ static_cast<uint32_t>(std::time(nullptr)));
  seeded = true;
}

// ---- cache ----

void DeleteTempFile() {
  // Called by ReleaseMasters and also as an exit stage. Each part checks and then resets its own
  // variable, so a second call touches no file.
  if (tempSlot >= 0) {
    FileKeepOpen(tempSlot, false);
    FileClose(tempSlot);
    tempSlot = -1;
  }
  if (!tempName.empty()) {
    FileDelete(tempName.c_str());
    tempName.clear();
  }
  tempEnd = 0;
  engine::NoteMasterChange();
}

// The first use of masters for an archive opens the temporary file.
void OpenTempFile() {
  // Later calls end here: all masters that do not get pages share one temporary file.
  if (tempSlot >= 0) return;
  const char* place = TemporaryLocation();
  if (!DirectoryExists(place))
    krx::shell::FatalError(110, "the location for temporary files does not exist (see 'KX -!' S)");
  // Two silent attempts come first, and the third passes OPEN_MUST. The code below uses tempSlot
  // without a test, so it depends on that last open not returning a failure.
  for (int attempt = 0; attempt < 3 && tempSlot < 0; ++attempt) {
    const uint16_t mode = OPEN_CREATE | OPEN_UNCACHED | (attempt < 2 ? OPEN_SILENT : OPEN_MUST);
    tempName = MakeTempName(place, true, ".TMP");
    tempSlot = FileOpen(tempName.c_str(), mode);
  }
  FileKeepOpen(tempSlot, true);
  tempEnd = 0;
  // Registered so that the file is also removed when the program ends before ReleaseMasters is
  // called.
  krx::shell::RegisterExitStage(krx::shell::STAGE_TEMP_FILES, DeleteTempFile);
}

// Rounds up: 16384 bytes need one page, 16385 need two, and a full master of 62976 needs four,
// which is also the size of the recent-master set.
uint16_t PagesFor(uint32_t bytes) { return static_cast<uint16_t>((bytes + MASTER_CACHE_PAGE_BYTES - 1) / MASTER_CACHE_PAGE_BYTES); }

// Every change of a master's cached bytes tells the engine, so that no
// window or table it kept of the old bytes is used again.
void FreeCache(MasterRecord& m) {
  // Gives back pages only. Bytes in the temporary file stay there, but nothing refers to them once
  // place is NONE.
  for (uint16_t p : m.pages) PageFree(POOL_MASTER_CACHE, p);
  m.pages.clear();
  m.place = MasterPlace::NONE;
  engine::NoteMasterChange();
}

// Keeps size bytes of data for m: pages when more than three are free,
// else the temporary file at its end.
void PutInCache(MasterRecord& m, const uint8_t* data, uint32_t size) {
  // Freeing comes first, so that the pages this master held count as available in the test below.
  FreeCache(m);
  // The recent pages may hold the old bytes under the same key and would otherwise be served for
  // the new ones.
  if (recentValid && recentKey == m.key) recentValid = false;
  const uint16_t need = PagesFor(size);
  // With four free pages even the largest master fits. With three free, even a master of one page
  // goes to the temporary file.
  if (MemoryStarted() && PagesAvailable(POOL_MASTER_CACHE) > 3 && PagesAvailable(POOL_MASTER_CACHE) >= need) {
    for (uint16_t i = 0; i < need; ++i) {
      const uint16_t page = PageAlloc(POOL_MASTER_CACHE);
      const uint32_t at = i * MASTER_CACHE_PAGE_BYTES;
      // The last page takes only the rest: 40960 bytes are put as 16384, 16384 and 8192.
      PagePut(page, 0, data + at, static_cast<uint16_t>(std::min(MASTER_CACHE_PAGE_BYTES, size - at)));
      m.pages.push_back(page);
    }
    m.place = MasterPlace::PAGES;
    engine::NoteMasterChange();
    return;
  }
  OpenTempFile();
  m.tempOffset = tempEnd;
  // The position must be set for each write, because ReadFromCache moves it in the same file.
  FileSeek(tempSlot, tempEnd);
  FileWrite(data, tempSlot, size);
  tempEnd += size;
  m.place = MasterPlace::TEMP_FILE;
  engine::NoteMasterChange();
}

// Tries the master's own pages, then the recent-master pages, then the temporary file. The buffer
// must hold m.size bytes.
void ReadFromCache(const MasterRecord& m, uint8_t* buffer) {
  if (m.place == MasterPlace::PAGES) {
    for (size_t i = 0; i < m.pages.size(); ++i) {
      const uint32_t at = static_cast<uint32_t>(i) * MASTER_CACHE_PAGE_BYTES;
      PageGet(buffer + at, m.pages[i], 0, static_cast<uint16_t>(std::min(MASTER_CACHE_PAGE_BYTES, m.size - at)));
    }
    ++counts.pageReads;
    return;
  }
  if (m.place != MasterPlace::TEMP_FILE) krx::shell::IntegrityFailure("NEUROMAN", 420);
  if (recentValid && recentKey == m.key) {
    for (size_t i = 0; i < PagesFor(m.size); ++i) {
      const uint32_t at = static_cast<uint32_t>(i) * MASTER_CACHE_PAGE_BYTES;
      PageGet(buffer + at, recentPages[i], 0, static_cast<uint16_t>(std::min(MASTER_CACHE_PAGE_BYTES, m.size - at)));
    }
    ++counts.recentHits;
    return;
  }
  FileSeek(tempSlot, m.tempOffset);
  uint32_t got = 0;
  // The count is 16 bits wide, so a request is capped at 32768 bytes: 62976 bytes are asked for as
  // 32768 and then 30208. A read of 0 ends the loop, and the size test below turns a short file
  // into a fatal error.
  while (got < m.size) {
    const uint16_t n = FileRead(buffer + got, tempSlot, static_cast<uint16_t>(std::min<uint32_t>(32768, m.size - got)));
    if (n == 0) break;
    got += n;
  }
  if (got != m.size) krx::shell::FatalError(105, "cannot read %s\n\r", tempName.c_str());
  ++counts.tempReads;
  // Keep it in the recent-master pages so the next file of this type gets
  // it by a page copy.
  if (recentPages.empty() && MemoryStarted() && PagesAvailable(POOL_RECENT_MASTER) >= RECENT_MASTER_PAGES)
    for (int i = 0; i < RECENT_MASTER_PAGES; ++i) recentPages.push_back(PageAlloc(POOL_RECENT_MASTER));
  // The set is still empty when the pool was short of pages. The caller's buffer is already filled
  // by then, so only the later page copy is lost, and the next read from the file tries again.
  if (!recentPages.empty()) {
    for (size_t i = 0; i < PagesFor(m.size); ++i) {
      const uint32_t at = static_cast<uint32_t>(i) * MASTER_CACHE_PAGE_BYTES;
      PagePut(recentPages[i], 0, buffer + at, static_cast<uint16_t>(std::min(MASTER_CACHE_PAGE_BYTES, m.size - at)));
    }
    recentKey = m.key;
    recentValid = true;
  }
}

// Scratch memory that is released on leaving the scope. The zero fill matters, because building
// and loading round the size up and count on zeros behind the data. Copying is barred, since two
// owners would free the same block.
struct Buffer {
  uint8_t* p;
  explicit Buffer(uint32_t n) : p(static_cast<uint8_t*>(AllocMem(n))) { std::memset(p, 0, n); }
  ~Buffer() { FreeMem(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// Whatever the engine kept of a master may be out of date now.
void ForgetKeptWindow() { engine::NoteMasterChange(); }

// The order decides which files get in, because building stops once the master is full: the
// classes named last get only the room that is left.
std::array<SizeClass, 3> BuildOrder() {
  if (inSuperPass && draws.classOrder == 1) return {CLASS_LARGE, CLASS_SMALL, CLASS_MEDIUM};
  if (inSuperPass && draws.classOrder == 2) return {CLASS_SMALL, CLASS_MEDIUM, CLASS_LARGE};
  return {CLASS_MEDIUM, CLASS_SMALL, CLASS_LARGE};
}

void EnsureMasterZero();

// Start-up installs the built-in master's source; once masters or a
// profile are in use, the engine must read them through ours.
void WidenMasterSource() {
  // Compares the installed callback with the built-in one, so a source that is neither, or ours
  // already, is left alone.
  if (engine::InstalledMasterSource().ensureBuiltIn == &EnsureBuiltInMaster) InstallMasterSource();
}

// Levels 0 and 1 skip nothing. Level k keeps about one file in k: at level 4 the draw is 0 to 3,
// and 0, 1 and 2 skip. Each call uses up a random number, so the order of calls affects the later
// draws.
bool SkippedInPass() {
  if (!inSuperPass || draws.skipLevel < 2) return false;
  const uint32_t k = static_cast<uint32_t>(draws.skipLevel);
  return RandomBelow(k) < k - 1;
}

}  // namespace

// ---- keys and names ----

SizeClass SizeClassOf(uint32_t fileSize) {
  // The larger bound is tested first: 1999 bytes are small, 2000 medium, 9999 medium and 10000
  // large.
  if (fileSize >= CLASS_LARGE_FROM) return CLASS_LARGE;
  if (fileSize >= CLASS_MEDIUM_FROM) return CLASS_MEDIUM;
  return CLASS_SMALL;
}

// Digits become '#', so the extensions R01 and R02 share one master. "READ.TXT" gives 0x01545854:
// kind 1, then the bytes of T, X and T. Letter case is not folded here.
uint32_t TypeKey(std::string_view fileName) {
  std::string name, ext;
  SplitName(fileName, name, ext);
  auto hash = [](std::string& s) {
    for (char& c : s)
      if (c >= '0' && c <= '9') c = '#';
  };
  hash(name);
  hash(ext);
  char x, y, z;
  uint32_t kind;
  if (!ext.empty()) {
    // The dot takes position 0 and the padding stops at three characters, so the extension "C"
    // yields 'C', a blank and a zero byte, key 0x01432000.
    std::string padded = "." + ext;
    while (padded.size() < 3) padded += ' ';
    x = padded[1];
    y = padded[2];
    z = padded.size() > 3 ? padded[3] : '\0';
    kind = 0x100;
  } else {
    while (name.size() < 8) name += ' ';
    // Without an extension the first three name characters make the key: "README" gives
    // 0x02524541. Shorter names are filled with blanks.
    x = name[0];
    y = name[1];
    z = name[2];
    kind = 0x200;
  }
  return ((kind + Signed(x)) << 16) + (Signed(y) << 8) + Signed(z);
}

// Mixes all eight name and three extension characters, with 0 for missing ones. It is a hash, so
// two names can share a key, and every constant must stay as it is for stored keys to be found
// again.
uint32_t FileKey(std::string_view fileName) {
  std::string name, ext;
  SplitName(fileName, name, ext);
  auto at = [](const std::string& s, size_t i) { return i < s.size() ? Signed(s[i]) : 0u; };
  const uint32_t a = at(name, 0), b = at(name, 1), c = at(name, 2), d = at(name, 3), e = at(name, 4),
                 f = at(name, 5), g = at(name, 6), h = at(name, 7);
  const uint32_t p = at(ext, 0), q = at(ext, 1), r = at(ext, 2);
  // The 7 in the top byte keeps file keys apart from type keys. For characters below 0x80 the
  // terms mixed in later stay under 2^24; the largest product is 127 * 64327 = 8169529.
  uint32_t k = (a << 16) + (b << 8) + c + 0x07000000u;
  k ^= (d << 16) + (e << 8) + f;
  k ^= (p << 17) + (q << 10) + (r << 2);
  k ^= (g << 16) + (h << 9);
  k ^= a * 13u;
  k ^= b * 317u;
  k ^= c * 46513u;
  k ^= d * 9361u;
  k ^= e * 3u;
  k ^= f * 17513u;
  k ^= g * 32513u;
  k ^= h * 7517u;
  k ^= p * 129u;
  k ^= q * 64327u;
  k ^= r * 3541u;
  return k;
}

std::string MasterDisplayName(uint32_t key, std::string_view fileName) {
  if (key == MASTER_KEY_BUILTIN) return "*.*";
  const uint8_t chars[3] = {static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                            static_cast<uint8_t>(key)};
  auto filled = [&chars] {
    std::string s;
    for (uint8_t c : chars) {
      // Stops at the first blank or zero byte, so key 0x01432000 is shown as "*.C" and 0x01522323
      // as "*.R##".
      if (!Shown(c)) break;
      s += static_cast<char>(c);
    }
    return s;
  };
  const uint32_t kind = key >> 24;
  if (kind == KEY_KIND_EXTENSION) return "*." + filled();
  if (kind == KEY_KIND_PREFIX) return filled() + "*.*";
  if (!fileName.empty()) return std::string(fileName) + ";*";
  char text[32];
  std::snprintf(text, sizeof text, "<FILE TYPE %08lX>", static_cast<unsigned long>(key));
  return text;
}

// ---- records ----

void SetRunMethod(uint16_t method) {
  // Also discards an override of the per-file limit, because fileLimit is set again from
  // masterLimit.
  runMethod = method;
  masterLimit = method == engine::METHOD_FAST ? MASTER_LIMIT_FAST : MASTER_LIMIT;
  fileLimit = masterLimit;
}
void SetFileByteLimitForMeasuring(uint32_t bytes) { fileLimit = bytes ? std::min(bytes, masterLimit) : masterLimit; }
uint32_t MasterByteLimit() { return masterLimit; }
uint32_t FileByteLimit() { return fileLimit; }

MasterRecord* FindMaster(uint32_t key) {
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : &masters[it->second];
}

MasterRecord& GetMaster(uint32_t key) {
  if (MasterRecord* m = FindMaster(key)) return *m;
  MasterRecord m;
  m.key = key;
  m.state = MasterState::NEW;
  // The index is taken before push_back, so it is that of the record about to be added.
  byKey.emplace(key, masters.size());
  masters.push_back(std::move(m));
  return masters.back();
}

MasterState GetMasterState(uint32_t key) {
  const MasterRecord& m = Record(key);
  if (m.state == MasterState::UNSET) krx::shell::IntegrityFailure("NEUROMAN", 374);
  return m.state;
}

// The states accepted here are those whose bytes are in the cache. ReadMaster ends in an integrity
// failure for NEW and PRESENT masters, so an identifier from a stream should be tested here first.
bool MasterAvailable(uint32_t masterId) {
  if (masterId == MASTER_KEY_BUILTIN || masterId == MASTER_KEY_NONE || masterId == MASTER_ID_UNSET_FILL) return true;
  const MasterRecord* m = FindMaster(masterId);
  return m && (m->state == MasterState::BUILT || m->state == MasterState::LOADED || m->state == MasterState::WRITTEN);
}

const std::vector<MasterRecord>& AllMasters() { return masters; }

uint32_t GetMasterFor(std::string_view fileName) {
  // Looks without creating, so a file master is used only if its record was already made. This
  // comes before the super-pass test, so file masters still serve when type keys are drawn as 0.
  if (MasterRecord* own = FindMaster(FileKey(fileName))) {
    own->fileName = std::string(fileName);
    return own->key;
  }
  if (inSuperPass && draws.typeKeysZero) return MASTER_KEY_BUILTIN;
  MasterRecord& m = GetMaster(TypeKey(fileName));
  if (m.fileName.empty()) m.fileName = std::string(fileName);
  return m.key;
}

void AttachFile(uint32_t key, FileRef file, uint32_t fileSize) {
  // Master 0 and no master keep no lists.
  if (key == MASTER_KEY_BUILTIN || key == MASTER_KEY_NONE) return;
  // The record must exist already, normally through GetMasterFor, or Record reports an integrity
  // failure.
  std::vector<FileRef>& list = Record(key).files[SizeClassOf(fileSize)];
  // Normally a new file goes first; a super pass puts it second now and then.
  size_t at = 0;
  // Happens in two draws out of three: adding C to the list A, B gives A, C, B. An empty list must
  // take position 0, since position 1 would lie past its end.
  if (inSuperPass && !list.empty() && RandomBelow(3) < 2) at = 1;
  list.insert(list.begin() + static_cast<long>(at), file);
}

void NoteStoredMaster(const StoredMaster& s) {
  MasterRecord& m = GetMaster(s.key);
  m.size = s.dataLength;
  m.method = s.method;
  // An identifier that was never set counts as the built-in master.
  m.ownMaster = s.ownMaster == MASTER_ID_UNSET_FILL ? MASTER_KEY_BUILTIN : s.ownMaster;
  m.dataOffset = s.dataOffset;
  m.compressedLength = s.compressedLength;
  m.state = MasterState::PRESENT;
  engine::NoteMasterChange();
}

void SetMasterIo(const MasterIo& newIo) { io = newIo; }

void BuildMaster(uint32_t key) {
  MasterRecord& m = Record(key);
  // Masters that are stored, loaded or already built are left as they are, so repeated calls do no
  // harm.
  if (m.state != MasterState::NEW) return;
  krx::shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07" "Analyzing %s files \r",
                            MasterDisplayName(m.key, m.fileName).c_str());
  Buffer data(READ_BUFFER_BYTES);
  uint32_t filled = 0;
  // The entries hold indexes into m.whole and must go before that list is cleared.
  for (const WholeFile& w : m.whole) wholeByFile.erase(w.file);
  m.whole.clear();
  for (SizeClass cls : BuildOrder()) {
    for (FileRef f : m.files[cls]) {
      // Leaves only the list of this class; the remaining classes then stop at the same test.
      if (filled >= masterLimit) break;
      if (io.takesPart && !io.takesPart(f)) continue;
      if (SkippedInPass()) continue;
      const uint32_t want = std::min(masterLimit - filled, fileLimit);
      // One byte more tells a file that fits from one that is cut.
      const uint32_t probe = std::min<uint32_t>(want + 1, READ_BUFFER_BYTES - filled);
      const uint32_t got = io.readFileStart ? io.readFileStart(f, data.p + filled, probe) : 0;
      if (got == 0) continue;
      const uint32_t n = std::min(got, want);
      // With an empty master and a limit of 32768, a file of 32768 bytes returns no more than that
      // and is recorded as whole. One of 32769 bytes returns the extra byte and counts as cut.
      if (got <= want) {
        WholeFile w;
        w.file = f;
        w.offset = filled;
        w.length = n;
        // Taken now, while the bytes are at hand, so that a whole match can later be recorded
        // without reading the file again.
        w.checksum = engine::ChecksumOf(data.p + filled, n);
        w.crc = engine::Crc32cOf(data.p + filled, n);
        wholeByFile[f] = {m.key, m.whole.size()};
        m.whole.push_back(w);
      } else {
        // Clears the probe byte, which would otherwise remain in the padding if no further file
        // overwrites it.
        std::memset(data.p + filled + n, 0, got - n);
      }
      filled += n;
    }
  }
  // Rounds up to a multiple of 512: 513 bytes become 1024. If no file could be read, the master is
  // a single block of 512 zeros.
  uint32_t size = (filled + MASTER_PAD - 1) / MASTER_PAD * MASTER_PAD;
  if (size < MASTER_PAD) size = MASTER_PAD;
  m.size = size;
  PutInCache(m, data.p, size);
  // Set after the bytes are cached, because ReadMaster takes this state to mean that they can be
  // read.
  m.state = MasterState::BUILT;
  ++counts.built;
  ForgetKeptWindow();
}

void LoadMaster(uint32_t key) {
  MasterRecord& m = Record(key);
  if (m.state != MasterState::PRESENT) return;
  // Needed before decoding: the stored master may itself use master 0 as history, and that may be
  // the private profile.
  WidenMasterSource();
  if (!io.seekArchive || !io.readArchive) krx::shell::IntegrityFailure("NEUROMAN", 530);
  krx::shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07" "Loading %s statistics \r",
                            MasterDisplayName(m.key, m.fileName).c_str());
  Buffer data(READ_BUFFER_BYTES);
  uint32_t filled = 0;
  engine::WriteFn write = [&](const uint8_t* b, uint16_t n) {
    // Output beyond the buffer is dropped instead of being written past its end.
    const uint32_t k = std::min<uint32_t>(n, READ_BUFFER_BYTES - filled);
    std::memcpy(data.p + filled, b, k);
    filled += k;
  };
  io.seekArchive(m.dataOffset);
  const uint32_t own = m.ownMaster == MASTER_ID_UNSET_FILL ? MASTER_KEY_BUILTIN : m.ownMaster;
  engine::DecompressStream(m.method, io.readArchive, write, own, MASTER_LOAD_BOUND);
  // A short stream leaves zeros: the size stays a multiple of 512.
  uint32_t size = (filled + MASTER_PAD - 1) / MASTER_PAD * MASTER_PAD;
  if (size < MASTER_PAD) size = MASTER_PAD;
  m.size = size;
  PutInCache(m, data.p, size);
  m.state = MasterState::LOADED;
  ++counts.loaded;
  ForgetKeptWindow();
}

void BuildMasters() {
  bool any = false;
  // Looks ahead so that a run with nothing to build or load shows no message and leaves the
  // engine's source unchanged.
  for (const MasterRecord& m : masters) {
    const bool hasFiles = !m.files[0].empty() || !m.files[1].empty() || !m.files[2].empty();
    if (hasFiles && (m.state == MasterState::NEW || m.state == MasterState::PRESENT)) any = true;
  }
  if (!any) return;
  WidenMasterSource();
  krx::shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07" "Analyzing \r");
  for (size_t i = 0; i < masters.size(); ++i) {
    const MasterRecord& m = masters[i];
    bool needed = false;
    for (const auto& list : m.files)
      for (FileRef f : list)
        if (!io.takesPart || io.takesPart(f)) needed = true;
    if (!needed) continue;
    // Masters in other states are passed over, so a second call handles only what has been added
    // since.
    if (m.state == MasterState::NEW) BuildMaster(m.key);
    else if (m.state == MasterState::PRESENT) LoadMaster(m.key);
    krx::shell::PollBreak();
  }
}

const WholeFile* FindWholeFile(uint32_t key, FileRef file) {
  const auto it = wholeByFile.find(file);
  // A file has one entry, that of the master built with it last, so the key must match as well.
  if (it == wholeByFile.end() || it->second.first != key) return nullptr;
  const MasterRecord* m = FindMaster(key);
  return m ? &m->whole[it->second.second] : nullptr;
}

bool PrepareWholeMatch(uint32_t key, FileRef file, uint32_t* length, uint16_t* checksum) {
  const WholeFile* w = FindWholeFile(key, file);
  if (!w || w->length == 0) return false;
  const MasterRecord& m = Record(key);
  // The second value is the distance from the file's start to the padded end of the master: a file
  // at offset 300 in a master of 1024 bytes gives 724.
  engine::SetWholeMatchRequest(w->length, m.size - w->offset);
  *length = w->length;
  *checksum = w->checksum;
  return true;
}

bool CompressWholeFile(uint16_t method, uint32_t key, FileRef file, const engine::WriteFn& write,
                       uint32_t* length, uint16_t* checksum) {
  if (!PrepareWholeMatch(key, file, length, checksum)) return false;
  // Plain LZ: a delta filter would see the master's bytes filtered.
  const uint16_t plain = method < 11 ? method : engine::METHOD_STANDARD;
  // Reports the end of input at once; the content comes from the whole-match request alone.
  engine::ReadFn nothing = [](uint8_t*, uint16_t) -> uint16_t { return 0; };
  engine::CompressStream(plain, nothing, write, key);
  // The request is engine state and would otherwise still be set when the next stream is
  // compressed.
  engine::ClearWholeMatchRequest();
  return true;
}

StoreResult StoreMaster(uint32_t key, const engine::WriteFn& write) {
  MasterRecord& m = Record(key);
  // A loaded master is already in the archive, and a written one must not be stored twice.
  if (m.state != MasterState::BUILT) krx::shell::IntegrityFailure("NEUROMAN", 966);
  if (!optimizingShown) {
    krx::shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07" "Optimizing compression \r");
    optimizingShown = true;
  }
  krx::shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07" "Optimizing %s compression \r",
                            MasterDisplayName(m.key, m.fileName).c_str());
  StoreResult r;
  r.method = m.method ? m.method : runMethod;
  r.ownMaster = PkcSwitchOn() ? MASTER_KEY_NONE : MASTER_KEY_BUILTIN;
  Buffer data(READ_BUFFER_BYTES);
  ReadFromCache(m, data.p);
  uint32_t at = 0;
  const uint32_t size = m.size;
  engine::ReadFn read = [&](uint8_t* b, uint16_t max) -> uint16_t {
    // Hands out the master in pieces, and returns 0 once at reaches size, which ends the stream.
    const uint32_t n = std::min<uint32_t>(max, size - at);
    std::memcpy(b, data.p + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  };
  uint32_t written = 0;
  engine::WriteFn counted = [&](const uint8_t* b, uint16_t n) {
    write(b, n);
    written += n;
  };
  engine::CompressStream(r.method, read, counted, r.ownMaster);
  r.compressedLength = written;
  r.dataLength = size;
  m.method = r.method;
  m.ownMaster = r.ownMaster;
  m.compressedLength = written;
  // The cache is kept, so files can still be compressed against the master after it is written.
  m.state = MasterState::WRITTEN;
  return r;
}

void StoreMasters(const engine::WriteFn& write,
                  const std::function<void(uint32_t key, const StoreResult&)>& done) {
  for (size_t i = 0; i < masters.size(); ++i) {
    if (masters[i].state != MasterState::BUILT) continue;
    const uint32_t key = masters[i].key;
    const StoreResult r = StoreMaster(key, write);
    // Called after the master's bytes have gone through write and before the next master starts.
    if (done) done(key, r);
  }
}

void MarkForRecount(uint32_t key) {
  if (MasterRecord* m = FindMaster(key)) m->recount = true;
}

void ReleaseMasters() {
  // The page numbers are kept only in the records, so they must be freed before the list is
  // cleared.
  for (MasterRecord& m : masters) FreeCache(m);
  masters.clear();
  byKey.clear();
  wholeByFile.clear();
  for (uint16_t p : recentPages) PageFree(POOL_RECENT_MASTER, p);
  recentPages.clear();
  recentValid = false;
  DeleteTempFile();
  optimizingShown = false;
  // The callbacks are dropped too, so SetMasterIo must be called again before the next archive.
  // The run's method, its limits, the counts and the private profile stay.
  io = MasterIo{};
  ForgetKeptWindow();
}

// ---- master bytes ----

void ReadMaster(uint8_t* buffer, uint32_t* size, uint32_t masterId) {
  if (masterId == MASTER_ID_UNSET_FILL) masterId = MASTER_KEY_BUILTIN;
  if (masterId == MASTER_KEY_NONE) {
    *size = MASTER_PAD;
    // No master is served as one block of 512 zeros, not as an empty history.
    if (buffer) std::memset(buffer, 0, MASTER_PAD);
    return;
  }
  if (masterId == MASTER_KEY_BUILTIN) {
    // Master 0 is the private profile while KRX_PCP names one: a switch
    // between the two gives master 0 other bytes.
    const bool fromProfile = PrivateProfileSet();
    if (fromProfile != zeroFromProfile) {
      // The engine may still keep tables of the other bytes under the same key 0, so it is told
      // before the new ones are handed out.
      zeroFromProfile = fromProfile;
      engine::NoteMasterChange();
    }
    if (fromProfile) {
      EnsurePrivateProfile();
      *size = static_cast<uint32_t>(profile.size());
      if (buffer) std::memcpy(buffer, profile.data(), profile.size());
      return;
    }
    *size = BUILTIN_MASTER_BYTES;
    if (buffer) ReadBuiltInMaster(buffer);
    return;
  }
  const MasterRecord& m = Record(masterId);
  if (m.state == MasterState::UNSET) krx::shell::IntegrityFailure("NEUROMAN", 374);
  // A stored master is loaded before the files that need it; decoding it
  // here would nest inside the caller's stream.
  if (m.state == MasterState::NEW || m.state == MasterState::PRESENT) krx::shell::IntegrityFailure("NEUROMAN", 610);
  *size = m.size;
  if (buffer) ReadFromCache(m, buffer);
}

namespace {
// Must make the same choice as ReadMaster does for key 0, so that what is prepared is what gets
// read.
void EnsureMasterZero() {
  if (PrivateProfileSet()) EnsurePrivateProfile();
  else EnsureBuiltInMaster();
}
}  // namespace

bool PkcSwitchOn() {
  const auto v = platform::GetDosEnv("KRX_PKC");
  // The length test makes both index uses below valid; "ON " with a trailing blank does not count.
  if (!v || v->size() != 2) return false;
  return std::toupper(static_cast<unsigned char>((*v)[0])) == 'O' &&
         std::toupper(static_cast<unsigned char>((*v)[1])) == 'N';
}

void InstallMasterSource() {
  engine::MasterSource src;
  src.read = ReadMaster;
  src.ensureBuiltIn = EnsureMasterZero;
  engine::InstallMasterSource(src);
}

const MasterCounts& Counts() { return counts; }
void ResetCounts() { counts = MasterCounts{}; }

// ---- private compression profile ----

bool PrivateProfileSet() {
  const auto v = platform::GetDosEnv("KRX_PCP");
  return v && !v->empty();
}

void EnsurePrivateProfile() {
  // A later change of KRX_PCP to another file goes unnoticed until ResetPrivateProfile is called.
  if (profileLoaded) return;
  const auto name = platform::GetDosEnv("KRX_PCP");
  const int slot = name && !name->empty() ? FileOpen(name->c_str(), OPEN_READ | OPEN_SILENT | OPEN_UNCACHED) : -1;
  if (slot < 0) krx::shell::FatalError(215, "Cannot read Private Compression Profile");
  const uint32_t length = FileLength(slot);
  // Rounds down, unlike the masters: a file of 1300 bytes gives 1024. One of 300 bytes gives 0,
  // and the profile is then 512 zeros.
  uint32_t size = std::min(length / MASTER_PAD * MASTER_PAD, PROFILE_MAX_BYTES);
  profile.assign(std::max(size, MASTER_PAD), 0);
  uint32_t got = 0;
  while (got < size) {
    const uint16_t n = FileRead(profile.data() + got, slot, static_cast<uint16_t>(std::min<uint32_t>(32768, size - got)));
    if (n == 0) break;
    got += n;
  }
  FileClose(slot);
  if (got != size) krx::shell::FatalError(215, "Cannot read Private Compression Profile");
  // The sum starts with the padded size, so a profile of 512 zeros has the identifier 512. At most
  // 59392 bytes are added, so 32 bits cannot overflow before the cut to 16.
  uint32_t sum = static_cast<uint32_t>(profile.size());
  for (uint8_t b : profile) sum += b;
  profileId = static_cast<uint16_t>(sum);
  profileLoaded = true;
  engine::NoteMasterChange();
  WidenMasterSource();
}

uint16_t PrivateProfileId() {
  EnsurePrivateProfile();
  return profileId;
}

uint32_t PrivateProfileSize() {
  EnsurePrivateProfile();
  return static_cast<uint32_t>(profile.size());
}

// The order of the tests matters: the identifier is asked for only after a missing profile has
// been ruled out, because asking loads the file and would end with error 215 instead of 220.
void CheckArchiveProfile(bool archiveUsesProfile, uint16_t archiveProfileId) {
  const bool set = PrivateProfileSet();
  if (archiveUsesProfile && !set)
    krx::shell::FatalError(220, "A Private Compression Profile is needed for this archive");
  if (archiveUsesProfile && PrivateProfileId() != archiveProfileId)
    krx::shell::FatalError(225, "This archive needs a different Private Compression Profile");
  if (!archiveUsesProfile && set)
    krx::shell::FatalError(230, "This archive does not use a Private Compression Profile");
}

void ResetPrivateProfile() {
  profileLoaded = false;
  profile.clear();
  profileId = 0;
  // Needed here because ReadMaster notices only a switch between profile and built-in master, not
  // one from a profile to another.
  engine::NoteMasterChange();
}

// ---- super-optimizing ----

void SeedSuperOptimizing(uint32_t seed) {
  rng.seed(seed);
  seeded = true;
}

// Must be paired with EndSuperPass, which resets the block chunks and the draws. The reference
// returned is to the module's own draws, so copy them if they are needed after that.
const SuperPassDraws& StartSuperPass() {
  EnsureSeeded();
  draws = SuperPassDraws{};
  // The draws share one generator, so with a fixed seed their order must stay the same to give the
  // same passes.
  draws.typeKeysZero = RandomBelow(4) == 0;
  draws.skipLevel = static_cast<int>(RandomBelow(5));
  draws.classOrder = static_cast<int>(RandomBelow(3));
  // One pass in four uses 10 to 39 chunks; the others keep the normal 28.
  draws.chunks = RandomBelow(4) == 0 ? static_cast<int>(10 + RandomBelow(30)) : 28;
  engine::SetBlockChunks(draws.chunks);
  inSuperPass = true;
  return draws;
}

void EndSuperPass() {
  engine::ResetBlockChunks();
  inSuperPass = false;
  draws = SuperPassDraws{};
}

const SuperPassDraws& CurrentSuperPass() { return draws; }

}  // namespace krx::profiles
