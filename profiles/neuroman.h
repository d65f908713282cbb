#pragma once
// File analysis: masters per file type and per file, built from the opening
// bytes of the files to add, stored once in the archive and kept in pool
// pages or a temporary file for the run; whole-file matches for files that
// lie completely inside their master; the private compression profile that
// replaces master 0; the random draws of super-optimizing passes.
//
// The archive layer owns the directory; it hands file analysis opaque file
// handles (FileRef) and the callbacks that read a file's opening bytes and
// the archive's data area.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bitstream.h"

namespace krx::profiles {

// The caller's handle of one file version (a virtual address in the archive).
using FileRef = uint32_t;

constexpr uint32_t MASTER_KEY_BUILTIN = 0;
constexpr uint32_t MASTER_KEY_NONE = 1;
// High bytes of the two kinds of type key and of a file key.
constexpr uint32_t KEY_KIND_EXTENSION = 1;
constexpr uint32_t KEY_KIND_PREFIX = 2;
constexpr uint32_t KEY_KIND_FILE = 7;
// The fill pattern of a fresh virtual-memory block: an identifier never set.
constexpr uint32_t MASTER_ID_UNSET_FILL = 0xDEDEDEDE;

constexpr uint32_t MASTER_PAD = 512;
constexpr uint32_t MASTER_LIMIT_FAST = 32768;
constexpr uint32_t MASTER_LIMIT = 62976;
// Bound handed to the decoder when a stored master is loaded.
constexpr uint32_t MASTER_LOAD_BOUND = 63000;
constexpr uint32_t MASTER_CACHE_PAGE_BYTES = 16384;
constexpr int RECENT_MASTER_PAGES = 4;

// Size classes of a master's file lists.
constexpr uint32_t CLASS_MEDIUM_FROM = 2000;
constexpr uint32_t CLASS_LARGE_FROM = 10000;
enum SizeClass : int { CLASS_SMALL = 0, CLASS_MEDIUM = 1, CLASS_LARGE = 2 };
SizeClass SizeClassOf(uint32_t fileSize);

// KRX_PKC is ON (any case): masters are stored without a master and the
// default extension is .PKX.
bool PkcSwitchOn();

// Private compression profile.
constexpr uint32_t PROFILE_MAX_BYTES = 0xE800;
constexpr uint16_t REVISION_PROFILE = 203;
constexpr uint16_t REVISION_PKC_MASTERS = 202;

// ---- keys and names ----

// fileName is an 8.3 name ("READ.ME", "README"); a path is cut at its last
// separator.
uint32_t TypeKey(std::string_view fileName);
uint32_t FileKey(std::string_view fileName);
// "*.TXT", "REA*.*", "*.*", "NAME.EXT;*" or "<FILE TYPE 07123456>".
// fileName is the file a file master serves, when known.
std::string MasterDisplayName(uint32_t key, std::string_view fileName = {});

// ---- master records ----

enum class MasterState : uint8_t { UNSET, NEW, BUILT, PRESENT, LOADED, WRITTEN };

struct WholeFile {
  FileRef file = 0;
  uint32_t offset = 0;  // in the master
  uint32_t length = 0;
  uint16_t checksum = 0;
  uint32_t crc = 0;  // CRC-32C of the file's bytes
};

// Where a master's bytes are for the rest of the run.
enum class MasterPlace : uint8_t { NONE, PAGES, TEMP_FILE };

struct MasterRecord {
  uint32_t key = 0;
  uint32_t size = 0;       // padded size, multiple of 512
  uint16_t method = 0;     // of the stored master; 0: the run's method
  uint32_t ownMaster = 0;  // history the master itself is compressed with
  MasterState state = MasterState::UNSET;
  std::vector<FileRef> files[3];  // by SizeClass, head first
  std::vector<WholeFile> whole;
  std::string fileName;  // for display
  // Stored in the old archive.
  uint32_t dataOffset = 0;
  uint32_t compressedLength = 0;
  bool recount = false;  // a user was deleted
  // Cache.
  MasterPlace place = MasterPlace::NONE;
  std::vector<uint16_t> pages;
  uint32_t tempOffset = 0;
};

// Limits of the run's method (call when the method is chosen).
void SetRunMethod(uint16_t method);
uint32_t MasterByteLimit();
uint32_t FileByteLimit();
// Overrides the per-file limit after SetRunMethod (benchmarks measuring
// master content); 0 goes back to the method's limit.
void SetFileByteLimitForMeasuring(uint32_t bytes);

MasterRecord* FindMaster(uint32_t key);
// Created in state NEW when missing.
MasterRecord& GetMaster(uint32_t key);
// Integrity failure for a master never set up.
MasterState GetMasterState(uint32_t key);
// True when masterId's bytes can be read now: 0, 1, or a master built or
// loaded. A stream naming any other master is damage to its archive.
bool MasterAvailable(uint32_t masterId);
// Every master, in list order.
const std::vector<MasterRecord>& AllMasters();

// The master a file to add uses: its file master when one exists, else its
// type master (created when missing); 0 in a super pass that draws type
// keys 0. The name is kept for display.
uint32_t GetMasterFor(std::string_view fileName);
// Files the file into the list of its size class (keys 0 and 1: nothing).
void AttachFile(uint32_t key, FileRef file, uint32_t fileSize);

// A master record read from the archive: state PRESENT.
struct StoredMaster {
  uint32_t key = 0;
  uint32_t dataLength = 0;
  uint16_t method = 0;
  uint32_t ownMaster = 0;
  uint32_t dataOffset = 0;
  uint32_t compressedLength = 0;
};
void NoteStoredMaster(const StoredMaster& stored);

// What file analysis needs of the archive layer.
struct MasterIo {
  // Reads up to max opening bytes of file; returns the count (0: unreadable).
  std::function<uint32_t(FileRef file, uint8_t* buffer, uint32_t max)> readFileStart;
  // True when the file is to be compressed in this run (default: all).
  std::function<bool(FileRef file)> takesPart;
  // Positions the archive input at offset of the data area.
  std::function<void(uint32_t offset)> seekArchive;
  engine::ReadFn readArchive;
};
void SetMasterIo(const MasterIo& io);

// Builds every NEW master with files and loads every PRESENT one that files
// to compress need.
void BuildMasters();
// Builds one master now (BuildMasters does it for all).
void BuildMaster(uint32_t key);
// Loads a PRESENT master from the archive into the cache (no-op otherwise).
void LoadMaster(uint32_t key);

// The whole-file entry of file in master key, or null.
const WholeFile* FindWholeFile(uint32_t key, FileRef file);
// When file lies completely in its master: sets the compressor's
// whole-match request and returns true with the length and checksum to
// record (the compressor reads no input then). The caller clears the
// request after the compression.
bool PrepareWholeMatch(uint32_t key, FileRef file, uint32_t* length, uint16_t* checksum);
// The whole step for the adding pass: when file lies in its master, writes
// its stream (method: the run's below 11, else 3) and returns true with the
// length and checksum to record; false leaves nothing written.
bool CompressWholeFile(uint16_t method, uint32_t key, FileRef file, const engine::WriteFn& write,
                       uint32_t* length, uint16_t* checksum);

// Compresses a BUILT master through write; fills what its record needs.
struct StoreResult {
  uint16_t method = 0;
  uint32_t ownMaster = 0;
  uint32_t compressedLength = 0;
  uint32_t dataLength = 0;
};
StoreResult StoreMaster(uint32_t key, const engine::WriteFn& write);
// Compresses every BUILT master with users, in list order; at(key) is
// called before each with the master so the caller can note the position.
void StoreMasters(const engine::WriteFn& write,
                  const std::function<void(uint32_t key, const StoreResult&)>& done);

// A deleted version's master is recounted when the directory is written.
void MarkForRecount(uint32_t key);

// Frees every cache and the temporary file; forgets the masters.
void ReleaseMasters();

// ---- master bytes ----

// Master bytes by identifier (buffer at least 64,000 bytes; null: size only).
void ReadMaster(uint8_t* buffer, uint32_t* size, uint32_t masterId);
// Installs ReadMaster as the engine's master source (master 0 included).
void InstallMasterSource();

struct MasterCounts {
  uint32_t built = 0;       // masters built from files
  uint32_t loaded = 0;      // masters decompressed from an archive
  uint32_t tempReads = 0;   // reads from the temporary file
  uint32_t recentHits = 0;  // reads served by the recent-master pages
  uint32_t pageReads = 0;   // reads from the master cache pages
};
const MasterCounts& Counts();
void ResetCounts();

// ---- private compression profile ----

// True when KRX_PCP names a file.
bool PrivateProfileSet();
// Loads the profile at its first use (fatal 215 when it cannot be read).
void EnsurePrivateProfile();
// Size plus the sum of its bytes, modulo 65,536.
uint16_t PrivateProfileId();
uint32_t PrivateProfileSize();
// Fatal 220, 225 or 230 when an archive's profile and the run's disagree.
// archiveUsesProfile: the archive's needed revision is 203.
void CheckArchiveProfile(bool archiveUsesProfile, uint16_t archiveProfileId);
// Test support: forget the profile so KRX_PCP is read again.
void ResetPrivateProfile();

// ---- super-optimizing ----

struct SuperPassDraws {
  bool typeKeysZero = false;
  int skipLevel = 0;  // 0..4
  int classOrder = 0; // 0 normal, 1 large-small-medium, 2 small-medium-large
  int chunks = 28;    // token chunks per block
};
// Seeds the generator once per run (from the clock unless seeded here).
void SeedSuperOptimizing(uint32_t seed);
// Draws the settings of one pass; EndSuperPass returns to normal.
const SuperPassDraws& StartSuperPass();
void EndSuperPass();
const SuperPassDraws& CurrentSuperPass();

}  // namespace krx::profiles
