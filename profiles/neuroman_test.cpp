#include "profiles/neuroman.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "profiles/builtin.h"
#include "services/test_fixture.h"
#include "platform/scratch_dir.h"

namespace krx::profiles {
// Declared outside the unnamed namespace below: inside it the names would get internal linkage and
// no longer refer to the block defined elsewhere.
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable word salad: the same n and seed give the same bytes, so a test can regenerate its
// input. The last word is cut so that the result has exactly n bytes; n of 0 gives an empty
// result.
Bytes Text(size_t n, unsigned seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\r\n", "include ", "return ", "{ }; "};
  Bytes b;
  while (b.size() < n) {
    seed = seed * 1103515245u + 12345u;
    // Takes the generator's upper bits because the low bits of such a multiply-and-add sequence
    // repeat after very few steps.
    const char* w = words[(seed >> 16) % 7];
    while (*w && b.size() < n) b.push_back(static_cast<uint8_t>(*w++));
  }
  return b;
}

// Runs a whole buffer through the engine's callback interface. The read callback returns 0 once
// the input is used up, and the output grows by whatever pieces the compressor hands over.
Bytes Compress(uint16_t method, const Bytes& in, uint32_t master) {
  Bytes out;
  size_t at = 0;
  engine::CompressStream(
      method,
      [&](uint8_t* b, uint16_t m) -> uint16_t {
        // The count is capped by the 16-bit m, so the narrowing cast on return loses nothing; at
        // never passes in.size(), so the subtraction cannot wrap.
        const size_t n = std::min<size_t>(m, in.size() - at);
        std::copy_n(in.begin() + static_cast<long>(at), n, b);
        at += n;
        return static_cast<uint16_t>(n);
      },
      [&](const uint8_t* b, uint16_t c) { out.insert(out.end(), b, b + c); }, master);
  return out;
}

// Counterpart of Compress. Method and master have to be those the stream was made with, and length
// is the size of the unpacked data, which the caller supplies separately.
Bytes Decompress(uint16_t method, const Bytes& in, uint32_t master, uint32_t length) {
  Bytes out;
  size_t at = 0;
  engine::DecompressStream(
      method,
      [&](uint8_t* b, uint16_t m) -> uint16_t {
        const size_t n = std::min<size_t>(m, in.size() - at);
        std::copy_n(in.begin() + static_cast<long>(at), n, b);
        at += n;
        return static_cast<uint16_t>(n);
      },
      [&](const uint8_t* b, uint16_t c) { out.insert(out.end(), b, b + c); }, master, length);
  return out;
}

// The services' scratch fixture, but memory is started once per process:
// the compressor keeps pool pages for its tables for the whole run.
class NeuromanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxneu");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    unsetenv("KRX_VMEM");
    platform::ClearFaults();
    krx::shell::SetConfigDefaults(krx::shell::Config);
    krx::shell::Config.tempPath = ".";
    krx::shell::Config.logFile = "C:\\*";
    krx::shell::ResetMessageState();
    krx::shell::ResetExitState();
    krx::shell::ResetBreakState();
    krx::shell::ResetScreenState();
    platform::ConTestAttach(200, 60);
    krx::shell::InstallErrorHandlers();
    services::ResetDirectoryState();
    static bool memoryStarted = false;
    if (!memoryStarted) {
      platform::SetMemdrvMachine(platform::MemdrvMachine{});
      services::SetMemoryLimits(services::MemoryLimits{});
      services::MemoryStart();
      services::VmInit();
      memoryStarted = true;
    }
    unsetenv("KRX_PCP");
    unsetenv("KRX_PKC");
    ResetBuiltInMaster();
    SetBuiltInMasterBlock(std::span<const uint8_t>(BUILTIN_BLOCK, BUILTIN_BLOCK_SIZE));
    ResetPrivateProfile();
    ReleaseMasters();
    ResetCounts();
    EndSuperPass();
    SetRunMethod(engine::METHOD_TIGHT);
    engine::SetRunMethod(engine::METHOD_TIGHT);
    InstallMasterSource();
    InstallFileIo();
  }

  // ReleaseMasters forgets the callbacks: each archive installs its own.
  void InstallFileIo() {
    MasterIo fileIo;
    // The handle is simply the key of files_. A handle that was never added makes at() throw, so a
    // wrong reference shows up instead of reading as an empty file.
    fileIo.readFileStart = [this](FileRef f, uint8_t* buffer, uint32_t max) -> uint32_t {
      const Bytes& b = files_.at(f);
      const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(b.size()));
      std::copy_n(b.begin(), n, buffer);
      return n;
    };
    SetMasterIo(fileIo);
  }
  void TearDown() override {
    ReleaseMasters();
    ResetPrivateProfile();
    ResetBuiltInMaster();
    unsetenv("KRX_PCP");
    unsetenv("KRX_PKC");
    // The pool outlives the test because memory is started once per process. Pages not handed back
    // here would stay taken, and later tests that expect masters in pages would find them in the
    // temporary file.
    for (uint16_t p : held_) services::PageFree(services::POOL_MASTER_CACHE, p);
    held_.clear();
    services::FileCloseAll();
    platform::ClearFaults();
    platform::ConTestDetach();
    // Leaves the scratch directory before it is removed, so the process is not left with a deleted
    // current directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  // Files a file of name and content with its master; returns the master.
  uint32_t AddFile(FileRef ref, const char* name, const Bytes& data) {
    // Stored now but read later: AttachFile gets the size alone, and the content is fetched
    // through readFileStart when BuildMasters runs.
    files_[ref] = data;
    const uint32_t key = GetMasterFor(name);
    AttachFile(key, ref, static_cast<uint32_t>(data.size()));
    return key;
  }

  // The buffer exceeds the 64,000 bytes ReadMaster asks for; the result is then cut to the
  // reported size, which includes the zero padding up to a multiple of 512.
  Bytes MasterBytes(uint32_t key) {
    Bytes b(65536);
    uint32_t size = 0;
    ReadMaster(b.data(), &size, key);
    b.resize(size);
    return b;
  }

  // Leaves at most three master-cache pages free, so masters go to the file.
  void ExhaustCachePages() {
    // Three free pages are few enough to send even a master smaller than one 16,384-byte page to
    // the temporary file. The pages taken are remembered in held_ for TearDown to free.
    while (services::PagesAvailable(services::POOL_MASTER_CACHE) > 3)
      held_.push_back(services::PageAlloc(services::POOL_MASTER_CACHE));
  }

  std::map<FileRef, Bytes> files_;
  std::vector<uint16_t> held_;
  std::string dir_;
  std::filesystem::path old_;
};

// ---- keys ----

TEST(MasterKeys, TypeKeysFollowTheNameRules) {
  // Builds the expected key by arithmetic, with kind already holding the top byte. For "READ.ME"
  // that is (0x100 + 0x4D) << 16, plus 0x45 << 8, plus 0, giving 0x014D4500.
  auto key = [](int kind, char x, char y, char z) {
    return (static_cast<uint32_t>(kind + x) << 16) + (static_cast<uint32_t>(static_cast<uint8_t>(y)) << 8) +
           static_cast<uint8_t>(z);
  };
  // Rows cover the padding and digit rules: digits become '#', a one-letter extension is filled
  // with a space and then 0, and a name without extension uses its first three characters, filled
  // with a space.
  const struct {
    const char* name;
    uint32_t expected;
  } rows[] = {
      {"READ.ME", key(0x100, 'M', 'E', 0)},
      {"READ.1ST", key(0x100, '#', 'S', 'T')},
      {"README", key(0x200, 'R', 'E', 'A')},
      {"A.C", key(0x100, 'C', ' ', 0)},
      {"AB", key(0x200, 'A', 'B', ' ')},
      {"12345678", key(0x200, '#', '#', '#')},
      {"C:\\WORK\\READ.ME", key(0x100, 'M', 'E', 0)},
      {"README  TXT", key(0x100, 'T', 'X', 'T')},  // directory form
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(TypeKey(r.name), r.expected);
  }
  // Digits are merged but letters are not: 1ST and 2ND become #ST and #ND, whereas 1ST and 2ST
  // both become #ST and so share a master.
  EXPECT_NE(TypeKey("READ.1ST"), TypeKey("READ.2ND"));
  EXPECT_EQ(TypeKey("READ.1ST"), TypeKey("READ.2ST"));
  EXPECT_EQ(TypeKey("X.TXT"), TypeKey("OTHER.TXT"));
}

// With 256 - 23 = 233 the key comes out as 0x00E92000: its top byte is 0 and no longer the
// extension kind 1. Switching to unsigned characters would change such keys.
TEST(MasterKeys, HighCharactersCountAsSigned) {
  // 0xE9 is -23: it borrows from the kind byte.
  EXPECT_EQ(TypeKey("A.\xE9"), (0x100u - 23u) << 16 | (0x20u << 8));
}

// Traced through: 67 << 17 is 0x00860000, which turns 0x07410000 into 0x07C70000. 65 * 13 is
// 0x034D and 67 * 129 is 0x21C3; their exclusive or is 0x228E, the low half of the expected key.
TEST(MasterKeys, FileKeyWorkedByHand) {
  // A.C: 0x07410000 ^ (67 << 17) ^ 65*13 ^ 67*129.
  EXPECT_EQ(FileKey("A.C"), 0x07C7228Eu);
  // No digit replacement: two files of one type have their own keys.
  EXPECT_NE(FileKey("READ.1ST"), FileKey("READ.2ST"));
  EXPECT_EQ(FileKey("READ.ME") >> 24, KEY_KIND_FILE);
}

// A type key can be turned back into its pattern, with the filling spaces dropped. A file key is a
// hash, so the name has to be passed in; without it the key itself is shown in hex.
TEST(MasterKeys, DisplayNames) {
  const struct {
    uint32_t key;
    const char* file;
    const char* shown;
  } rows[] = {
      {TypeKey("X.TXT"), "", "*.TXT"},
      {TypeKey("A.C"), "", "*.C"},
      {TypeKey("README"), "", "REA*.*"},
      {TypeKey("AB"), "", "AB*.*"},
      {0, "", "*.*"},
      {FileKey("DATA.DBF"), "DATA.DBF", "DATA.DBF;*"},
      {0x07123456, "", "<FILE TYPE 07123456>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shown);
    EXPECT_EQ(MasterDisplayName(r.key, r.file), r.shown);
  }
}

// ---- choosing and building ----

TEST_F(NeuromanTest, FileMasterWinsOverTypeMaster) {
  const uint32_t own = FileKey("LOG.TXT");
  // Creating the record is enough: GetMasterFor prefers a file master as soon as it exists, even
  // in state NEW and without files.
  GetMaster(own);
  EXPECT_EQ(GetMasterFor("LOG.TXT"), own);
  EXPECT_EQ(GetMasterFor("NOTE.TXT"), TypeKey("NOTE.TXT"));
  EXPECT_EQ(GetMasterState(TypeKey("NOTE.TXT")), MasterState::NEW);
}

// 700 bytes are padded with zeros to 1,024, the next multiple of 512. The whole-file entry keeps
// the true length, so the padding never counts as part of the file.
TEST_F(NeuromanTest, LoneFileOf700BytesIsOneWholeMatch) {
  const Bytes data = Text(700, 3);
  const uint32_t key = AddFile(10, "ONLY.XYZ", data);
  BuildMasters();
  EXPECT_EQ(GetMasterState(key), MasterState::BUILT);
  const Bytes master = MasterBytes(key);
  ASSERT_EQ(master.size(), 1024u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), master.begin()));
  EXPECT_TRUE(std::all_of(master.begin() + 700, master.end(), [](uint8_t b) { return b == 0; }));

  uint32_t length = 0;
  uint16_t checksum = 0;
  ASSERT_TRUE(PrepareWholeMatch(key, 10, &length, &checksum));
  EXPECT_EQ(length, 700u);
  // The compressor sees no input in this case, so length and checksum must come from the entry
  // made when the master was built.
  EXPECT_EQ(checksum, engine::ChecksumOf(data.data(), data.size()));
  // The empty input is deliberate: the pending whole-match request supplies the one match that
  // produces all 700 bytes.
  const Bytes stream = Compress(engine::METHOD_TIGHT, Bytes{}, key);
  engine::ClearWholeMatchRequest();
  EXPECT_LT(stream.size(), 24u);  // one match and the block codes
  EXPECT_EQ(Decompress(engine::METHOD_TIGHT, stream, key, 700), data);
}

// The 70,000-byte file cannot fit in a master of at most 62,976 bytes, so it is cut and gets no
// whole-file entry, while the 900-byte file lies completely inside.
TEST_F(NeuromanTest, WholeFileStepWritesOnlyForContainedFiles) {
  const Bytes inside = Text(900, 4), cut = Text(70000, 5);
  const uint32_t key = AddFile(1, "IN.LOG", inside);
  AddFile(2, "CUT.LOG", cut);
  BuildMasters();
  const struct {
    FileRef file;
    uint16_t method;
  } rows[] = {{1, engine::METHOD_TIGHT}, {1, engine::METHOD_MULTIMEDIA}, {1, engine::METHOD_FASTEST}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    Bytes stream;
    uint32_t length = 0;
    uint16_t checksum = 0;
    ASSERT_TRUE(CompressWholeFile(r.method, key, r.file, [&](const uint8_t* b, uint16_t n) { stream.insert(stream.end(), b, b + n); },
                                  &length, &checksum));
    // Mirrors the substitution inside CompressWholeFile: methods from 11 up are written as method
    // 3, and decoding with the requested method instead would not match the stream.
    const uint16_t stored = r.method < 11 ? r.method : engine::METHOD_STANDARD;
    EXPECT_EQ(Decompress(stored, stream, key, length), inside);
  }
  Bytes none;
  uint32_t length = 0;
  uint16_t checksum = 0;
  EXPECT_FALSE(CompressWholeFile(engine::METHOD_TIGHT, key, 2, [&](const uint8_t* b, uint16_t n) { none.insert(none.end(), b, b + n); },
                                 &length, &checksum));
  EXPECT_TRUE(none.empty());
  // The request is gone: the next file is compressed from its input.
  const Bytes next = Compress(engine::METHOD_TIGHT, cut, key);
  EXPECT_EQ(Decompress(engine::METHOD_TIGHT, next, key, 70000), cut);
}

// 100 + 150 = 250 bytes round up to a single 512-byte block, and both files keep their own entry
// in it.
TEST_F(NeuromanTest, SmallTypeGetsA512ByteMaster) {
  const uint32_t key = AddFile(1, "A.INI", Text(100, 1));
  AddFile(2, "B.INI", Text(150, 2));
  BuildMasters();
  EXPECT_EQ(MasterBytes(key).size(), 512u);
  EXPECT_NE(FindWholeFile(key, 1), nullptr);
  EXPECT_NE(FindWholeFile(key, 2), nullptr);
}

// Size classes split at 2,000 and 10,000 bytes. The medium file fills 0 to 4,999, the small one
// 5,000 to 6,499, and the large one gets the remaining 62,976 - 6,500 = 56,476 bytes.
TEST_F(NeuromanTest, BuildTakesMediumThenSmallThenLargeAndStopsAtTheLimit) {
  const Bytes small = Text(1500, 1), medium = Text(5000, 2), large = Text(70000, 3);
  const uint32_t key = AddFile(1, "S.DOC", small);
  AddFile(2, "M.DOC", medium);
  AddFile(3, "L.DOC", large);
  BuildMasters();
  const Bytes master = MasterBytes(key);
  ASSERT_EQ(master.size(), MASTER_LIMIT);
  EXPECT_TRUE(std::equal(medium.begin(), medium.end(), master.begin()));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), master.begin() + 5000));
  EXPECT_TRUE(std::equal(large.begin(), large.begin() + (MASTER_LIMIT - 6500), master.begin() + 6500));
  EXPECT_EQ(FindWholeFile(key, 2)->offset, 0u);
  EXPECT_EQ(FindWholeFile(key, 1)->offset, 5000u);
  EXPECT_EQ(FindWholeFile(key, 3), nullptr);  // cut: no whole match
}

TEST_F(NeuromanTest, FastMethodHalvesTheLimits) {
  // Set before the master is built, since the limits are applied then. The 40,000-byte file would
  // fit under the normal limit but is cut here to 32,768, already a multiple of 512.
  SetRunMethod(engine::METHOD_FAST);
  const uint32_t key = AddFile(1, "BIG.DAT", Text(40000, 4));
  BuildMasters();
  EXPECT_EQ(MasterBytes(key).size(), MASTER_LIMIT_FAST);
}

TEST_F(NeuromanTest, OnlyFilesTakingPartAreRead) {
  MasterIo fileIo;
  fileIo.readFileStart = [this](FileRef f, uint8_t* b, uint32_t max) -> uint32_t {
    const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(files_.at(f).size()));
    std::copy_n(files_.at(f).begin(), n, b);
    return n;
  };
  // File 2 is still attached to the master's list; the filter acts during the build, so its bytes
  // are left out and it gets no whole-file entry.
  fileIo.takesPart = [](FileRef f) { return f != 2; };
  SetMasterIo(fileIo);
  const uint32_t key = AddFile(1, "A.PAS", Text(300, 1));
  AddFile(2, "B.PAS", Text(300, 2));
  BuildMasters();
  EXPECT_NE(FindWholeFile(key, 1), nullptr);
  EXPECT_EQ(FindWholeFile(key, 2), nullptr);
}

// ---- cache ----

TEST_F(NeuromanTest, FilesOfOneTypeCostOneMasterLoadFromTheFile) {
  // The pages have to be gone before BuildMasters, which decides where a finished master is kept
  // for the rest of the run.
  ExhaustCachePages();
  const uint32_t key = AddFile(1, "A.TXT", Text(3000, 1));
  AddFile(2, "B.TXT", Text(4000, 2));
  AddFile(3, "C.TXT", Text(2500, 3));
  BuildMasters();
  ASSERT_EQ(FindMaster(key)->place, MasterPlace::TEMP_FILE);
  for (FileRef f = 1; f <= 3; ++f) {
    const Bytes stream = Compress(engine::METHOD_TIGHT, files_[f], key);
    EXPECT_EQ(Decompress(engine::METHOD_TIGHT, stream, key, static_cast<uint32_t>(files_[f].size())), files_[f]);
  }
  EXPECT_EQ(Counts().built, 1u);
  EXPECT_EQ(Counts().tempReads, 1u);
  // The compressor keeps its window and the decoder its master from file to
  // file: only the decoder's first read is left for the recent pages.
  EXPECT_EQ(Counts().recentHits, 1u);
  // Fetched after the counters are checked, because this is itself a master read and would disturb
  // the expected numbers.
  const Bytes master = MasterBytes(key);
  ASSERT_EQ(master.size(), 9728u);  // 9,500 bytes padded
  EXPECT_TRUE(std::equal(files_[3].begin(), files_[3].end(), master.begin()));  // newest first
}

TEST_F(NeuromanTest, PagesAndTemporaryFileHoldTheSameMaster) {
  // 20,000 bytes pad to 20,480, more than one 16,384-byte page, so the paged copy has to be joined
  // correctly across a page boundary.
  const Bytes data = Text(20000, 9);
  const uint32_t inPages = AddFile(1, "P.ASM", data);
  BuildMasters();
  ASSERT_EQ(FindMaster(inPages)->place, MasterPlace::PAGES);
  // Copied out before ReleaseMasters frees the pages; the second build then uses the same name,
  // handle and data, leaving the storage place as the difference.
  const Bytes fromPages = MasterBytes(inPages);
  ReleaseMasters();
  InstallFileIo();
  ExhaustCachePages();
  const uint32_t inFile = AddFile(1, "P.ASM", data);
  BuildMasters();
  ASSERT_EQ(FindMaster(inFile)->place, MasterPlace::TEMP_FILE);
  EXPECT_EQ(MasterBytes(inFile), fromPages);
}

TEST_F(NeuromanTest, ReleaseDeletesTheTemporaryFile) {
  ExhaustCachePages();
  AddFile(1, "A.TXT", Text(3000, 1));
  BuildMasters();
  // Matches on both the K$$ prefix and the .TMP extension, so other files in the scratch directory
  // do not count.
  auto tmpFiles = [this] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".TMP" && e.path().filename().string().rfind("K$$", 0) == 0) ++n;
    return n;
  };
  EXPECT_GE(tmpFiles(), 1);
  ReleaseMasters();
  EXPECT_EQ(tmpFiles(), 0);
  EXPECT_TRUE(AllMasters().empty());
}

// ---- storing and loading ----

class StoreLoadTest : public NeuromanTest, public ::testing::WithParamInterface<bool> {};

// Runs once with KRX_PKC off and once with it on. The switch changes the history the master is
// compressed with: master 0 normally, none (key 1) when on.
TEST_P(StoreLoadTest, StoredMasterLoadsBackByteForByte) {
  if (GetParam()) setenv("KRX_PKC", "ON", 1);
  const uint32_t key = AddFile(1, "A.C", Text(9000, 5));
  AddFile(2, "B.C", Text(3000, 6));
  BuildMasters();
  const Bytes original = MasterBytes(key);
  // A non-zero start position makes the seek matter: a loader that ignored dataOffset would begin
  // decoding in the filler.
  Bytes archive(100, 0xAA);  // data that lies before the master
  std::vector<std::pair<uint32_t, StoreResult>> stored;
  StoreMasters([&](const uint8_t* b, uint16_t n) { archive.insert(archive.end(), b, b + n); },
               [&](uint32_t k, const StoreResult& r) { stored.emplace_back(k, r); });
  ASSERT_EQ(stored.size(), 1u);
  const StoreResult r = stored[0].second;
  EXPECT_EQ(r.ownMaster, GetParam() ? MASTER_KEY_NONE : MASTER_KEY_BUILTIN);
  EXPECT_EQ(r.method, engine::METHOD_TIGHT);
  EXPECT_EQ(r.compressedLength, archive.size() - 100);
  EXPECT_EQ(r.dataLength, original.size());
  EXPECT_EQ(GetMasterState(key), MasterState::WRITTEN);

  // Drops the built copy, so the comparison below can succeed only with bytes decoded from the
  // archive buffer.
  ReleaseMasters();
  size_t at = 0;
  MasterIo archiveIo;
  archiveIo.seekArchive = [&](uint32_t offset) { at = offset; };
  archiveIo.readArchive = [&](uint8_t* b, uint16_t max) -> uint16_t {
    const size_t n = std::min<size_t>(max, archive.size() - at);
    std::copy_n(archive.begin() + static_cast<long>(at), n, b);
    at += n;
    return static_cast<uint16_t>(n);
  };
  SetMasterIo(archiveIo);
  // Records the position and size alone; nothing is decoded until LoadMaster, which moves the
  // state from PRESENT to LOADED.
  NoteStoredMaster({key, r.dataLength, r.method, r.ownMaster, 100, r.compressedLength});
  EXPECT_EQ(GetMasterState(key), MasterState::PRESENT);
  LoadMaster(key);
  EXPECT_EQ(GetMasterState(key), MasterState::LOADED);
  EXPECT_EQ(MasterBytes(key), original);
  EXPECT_EQ(Counts().loaded, 1u);
}
INSTANTIATE_TEST_SUITE_P(OwnMaster, StoreLoadTest, ::testing::Values(false, true));

TEST_F(NeuromanTest, OwnMasterOfTheFreshBlockPatternReadsAsZero) {
  const uint32_t key = AddFile(1, "A.C", Text(2000, 5));
  BuildMasters();
  const Bytes original = MasterBytes(key);
  Bytes archive;
  const StoreResult r =
      StoreMaster(key, [&](const uint8_t* b, uint16_t n) { archive.insert(archive.end(), b, b + n); });
  // The substitution below is valid only if the stream really was compressed with master 0; with
  // another history the decoded bytes would not match.
  ASSERT_EQ(r.ownMaster, MASTER_KEY_BUILTIN);
  ReleaseMasters();
  size_t at = 0;
  MasterIo archiveIo;
  archiveIo.seekArchive = [&](uint32_t offset) { at = offset; };
  archiveIo.readArchive = [&](uint8_t* b, uint16_t max) -> uint16_t {
    const size_t n = std::min<size_t>(max, archive.size() - at);
    std::copy_n(archive.begin() + static_cast<long>(at), n, b);
    at += n;
    return static_cast<uint16_t>(n);
  };
  SetMasterIo(archiveIo);
  // Replaces the true own master, 0, with the fill pattern. NoteStoredMaster must map it back to
  // 0, or the load would look for a master that does not exist.
  NoteStoredMaster({key, r.dataLength, r.method, MASTER_ID_UNSET_FILL, 0, r.compressedLength});
  EXPECT_EQ(FindMaster(key)->ownMaster, MASTER_KEY_BUILTIN);
  LoadMaster(key);
  EXPECT_EQ(MasterBytes(key), original);
}

TEST_F(NeuromanTest, MastersAvailableForDecoding) {
  const uint32_t built = AddFile(1, "A.C", Text(2000, 5));
  // Has a record but no files, so BuildMasters leaves it unbuilt. Of the other unavailable rows,
  // X.ASM is noted but never loaded and X.BAS has no record.
  const uint32_t noFiles = GetMaster(TypeKey("X.PAS")).key;
  BuildMasters();
  NoteStoredMaster({TypeKey("X.ASM"), 512, 4, 0, 0, 10});
  const struct {
    uint32_t id;
    bool available;
  } rows[] = {{0, true}, {1, true}, {MASTER_ID_UNSET_FILL, true}, {built, true},
              {noFiles, false}, {TypeKey("X.ASM"), false}, {TypeKey("X.BAS"), false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(MasterAvailable(r.id), r.available);
  }
}

TEST_F(NeuromanTest, StoringAMasterNotBuiltIsAnIntegrityFailure) {
  // Leaves the master in state NEW, whereas StoreMaster requires BUILT. The fatal exit happens in
  // the death test's child process, so this process and its fixture carry on.
  GetMaster(TypeKey("X.TXT"));
  EXPECT_EXIT(StoreMaster(TypeKey("X.TXT"), [](const uint8_t*, uint16_t) {}), ::testing::ExitedWithCode(255), "");
}

TEST_F(NeuromanTest, StateOfAMasterNeverSetUpIsAnIntegrityFailure) {
  // GetMasterState does not create a missing record, unlike GetMaster, so an unknown key is fatal.
  EXPECT_EXIT(GetMasterState(0x01414141), ::testing::ExitedWithCode(255), "");
}

// ---- private compression profile ----

class ProfileTest : public NeuromanTest {
 protected:
  // The reset is needed because a loaded profile is kept: without it a second call in one test
  // would go on using the earlier content. The relative name works because SetUp made the scratch
  // directory current.
  void UseProfile(const Bytes& content) {
    Write("PROFILE.BIN", std::string(content.begin(), content.end()));
    setenv("KRX_PCP", "PROFILE.BIN", 1);
    ResetPrivateProfile();
  }
};

// A profile is cut down to a multiple of 512, so 1,300 bytes give 1,024, and capped at 59,392.
// Below 512 bytes it becomes one block of zeros, whose identity is then just its size, 512.
TEST_F(ProfileTest, SizeRulesAndIdentity) {
  const struct {
    size_t fileBytes;
    uint32_t size;
  } rows[] = {{300, 512}, {1300, 1024}, {512, 512}, {70000, PROFILE_MAX_BYTES}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fileBytes);
    const Bytes content = Text(r.fileBytes, 7);
    UseProfile(content);
    const Bytes master = MasterBytes(MASTER_KEY_BUILTIN);
    ASSERT_EQ(master.size(), r.size);
    uint32_t id = r.size;
    if (r.fileBytes < 512) {
      EXPECT_TRUE(std::all_of(master.begin(), master.end(), [](uint8_t b) { return b == 0; }));
    } else {
      EXPECT_TRUE(std::equal(master.begin(), master.end(), content.begin()));
      for (uint8_t b : master) id += b;
    }
    // The sum is kept in 32 bits and reduced modulo 65,536 by the cast, as the identity is
    // defined.
    EXPECT_EQ(PrivateProfileId(), static_cast<uint16_t>(id));
  }
}

TEST_F(ProfileTest, ProfilePrimesCompressionInPlaceOfTheBuiltInMaster) {
  // 4,096 is a multiple of 512, so the profile holds the content uncut and a single long match can
  // cover it.
  const Bytes content = Text(4096, 11);
  UseProfile(content);
  const Bytes stream = Compress(engine::METHOD_TIGHT, content, MASTER_KEY_BUILTIN);
  EXPECT_LT(stream.size(), 40u);  // the file is the profile
  EXPECT_EQ(Decompress(engine::METHOD_TIGHT, stream, MASTER_KEY_BUILTIN, 4096), content);
}

TEST_F(ProfileTest, ProfileTakesOverTheBuiltInSourceOfStartUp) {
  // Undoes the master source SetUp installed. EnsurePrivateProfile has to take it over again, or
  // master 0 would still be the built-in one and the output would not shrink below 40 bytes.
  InstallBuiltInMasterSource();
  const Bytes content = Text(4096, 12);
  UseProfile(content);
  EnsurePrivateProfile();
  EXPECT_LT(Compress(engine::METHOD_TIGHT, content, MASTER_KEY_BUILTIN).size(), 40u);
}

TEST_F(NeuromanTest, MastersTakeOverTheBuiltInSourceOfStartUp) {
  // Puts the start-up source back in place of the one from SetUp, so adding and building files
  // must themselves bring back the source that knows type masters.
  InstallBuiltInMasterSource();
  const Bytes data = Text(3000, 13);
  const uint32_t key = AddFile(1, "A.TXT", data);
  BuildMasters();
  const Bytes stream = Compress(engine::METHOD_TIGHT, data, key);
  EXPECT_EQ(Decompress(engine::METHOD_TIGHT, stream, key, 3000), data);
}

TEST_F(ProfileTest, SwitchingMasterZeroBetweenBuiltInAndProfileLoadsItAgain) {
  const Bytes content = Text(4096, 51);
  // Reference stream, made before the profile is set; the rounds with the profile off must
  // reproduce it exactly.
  const Bytes builtIn = Compress(engine::METHOD_TIGHT, content, MASTER_KEY_BUILTIN);
  UseProfile(content);
  // KRX_PCP alone decides; the profile is not loaded again.
  for (bool profileOn : {true, false, true, false}) {
    SCOPED_TRACE(profileOn);
    if (profileOn) setenv("KRX_PCP", "PROFILE.BIN", 1);
    else unsetenv("KRX_PCP");
    const Bytes stream = Compress(engine::METHOD_TIGHT, content, MASTER_KEY_BUILTIN);
    // Both contents go by identifier 0, so comparing identifiers is not enough to decide whether
    // the compressor may keep its window. Each round flips the source and must therefore reload.
    EXPECT_TRUE(engine::LastCompressorStart().masterReloaded);
    if (profileOn) EXPECT_LT(stream.size(), 40u);  // the file is the profile
    else EXPECT_EQ(stream, builtIn);
    EXPECT_EQ(Decompress(engine::METHOD_TIGHT, stream, MASTER_KEY_BUILTIN, 4096), content);
  }
}

// Both rounds use the same type key with different bytes. A window kept from the first round under
// that key would be stale in the second, so the reload must happen although the key is unchanged.
TEST_F(NeuromanTest, MasterBuiltAgainUnderItsKeyServesTheNextCall) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    ReleaseMasters();
    InstallFileIo();
    const Bytes data = Text(3000, seed);
    const uint32_t key = AddFile(1, "A.TXT", data);
    BuildMasters();
    const Bytes stream = Compress(engine::METHOD_TIGHT, data, key);
    EXPECT_TRUE(engine::LastCompressorStart().masterReloaded);
    EXPECT_LT(stream.size(), 40u);  // the file is its master
    EXPECT_EQ(Decompress(engine::METHOD_TIGHT, stream, key, 3000), data);
  }
}

TEST_F(ProfileTest, FatalErrors) {
  setenv("KRX_PCP", "MISSING.BIN", 1);
  EXPECT_EXIT(EnsurePrivateProfile(), ::testing::ExitedWithCode(215), "");
  UseProfile(Text(1024, 1));
  const uint16_t id = PrivateProfileId();
  // Adding 1 and casting back gives a different identity even at 65,535, which wraps to 0. The
  // codes are 225 for differing profiles, 230 when only the run has one and 220 when only the
  // archive needs one.
  EXPECT_EXIT(CheckArchiveProfile(true, static_cast<uint16_t>(id + 1)), ::testing::ExitedWithCode(225), "");
  EXPECT_EXIT(CheckArchiveProfile(false, 0), ::testing::ExitedWithCode(230), "");
  CheckArchiveProfile(true, id);  // the same profile passes
  unsetenv("KRX_PCP");
  EXPECT_EXIT(CheckArchiveProfile(true, id), ::testing::ExitedWithCode(220), "");
  CheckArchiveProfile(false, 0);
}

// ---- super-optimizing ----

TEST_F(NeuromanTest, SuperPassDrawsRepeatForASeedAndEndNormal) {
  SeedSuperOptimizing(1234);
  std::vector<SuperPassDraws> first;
  // Stores copies: StartSuperPass returns a reference, and the values have to survive the later
  // passes for the comparison.
  for (int i = 0; i < 40; ++i) first.push_back(StartSuperPass());
  SeedSuperOptimizing(1234);
  bool zeroSeen = false, chunksVaried = false;
  for (int i = 0; i < 40; ++i) {
    const SuperPassDraws d = StartSuperPass();
    EXPECT_EQ(d.typeKeysZero, first[i].typeKeysZero);
    EXPECT_EQ(d.skipLevel, first[i].skipLevel);
    EXPECT_EQ(d.classOrder, first[i].classOrder);
    EXPECT_EQ(d.chunks, first[i].chunks);
    EXPECT_GE(d.skipLevel, 0);
    EXPECT_LE(d.skipLevel, 4);
    EXPECT_TRUE(d.chunks == 28 || (d.chunks >= 10 && d.chunks <= 39));
    EXPECT_EQ(engine::BlockChunks(), d.chunks) << "the compressor takes the drawn count";
    zeroSeen |= d.typeKeysZero;
    chunksVaried |= d.chunks != 28;
  }
  // The range checks above would also pass if the draws never left their defaults; these two flags
  // prove that they vary.
  EXPECT_TRUE(zeroSeen);
  EXPECT_TRUE(chunksVaried);
  EndSuperPass();
  EXPECT_FALSE(CurrentSuperPass().typeKeysZero);
  EXPECT_EQ(CurrentSuperPass().chunks, 28);
  EXPECT_EQ(engine::BlockChunks(), 28) << "back to the default after the pass";
  EXPECT_EQ(GetMasterFor("A.TXT"), TypeKey("A.TXT"));
}

// Seeds the generator so that the next pass draws what want accepts.
void StartPassWhere(const std::function<bool(const SuperPassDraws&)>& want) {
  // Unbounded search, so want must accept a combination the generator can produce. The accepted
  // seed is set again and the pass redrawn, which leaves exactly that pass active; the caller ends
  // it with EndSuperPass.
  for (uint32_t seed = 1;; ++seed) {
    SeedSuperOptimizing(seed);
    if (want(StartSuperPass())) {
      SeedSuperOptimizing(seed);
      StartSuperPass();
      return;
    }
  }
}

TEST_F(NeuromanTest, PassOrderSmallFirstChangesTheMaster) {
  // Order 2 puts small files before medium ones. The low skip level is there to keep both files
  // in, and type keys must not be 0 or there would be no type master to inspect.
  StartPassWhere([](const SuperPassDraws& d) { return d.classOrder == 2 && d.skipLevel < 2 && !d.typeKeysZero; });
  const Bytes small = Text(1000, 1), medium = Text(4000, 2);
  const uint32_t key = AddFile(1, "M.TXT", medium);
  AddFile(2, "S.TXT", small);
  BuildMasters();
  // Ended only after the build, because the class order is applied while the master is put
  // together.
  EndSuperPass();
  const Bytes master = MasterBytes(key);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), master.begin()));
  EXPECT_EQ(FindWholeFile(key, 1)->offset, 1000u);
}

TEST_F(NeuromanTest, PassSkipLevelLeavesFilesOut) {
  StartPassWhere([](const SuperPassDraws& d) { return d.skipLevel == 4 && !d.typeKeysZero; });
  uint32_t key = 0;
  // The name repeats on purpose: the type key depends on the extension, while the handles and
  // contents differ. The 4,000 bytes fit easily, so files missing from the master were skipped,
  // not cut.
  for (FileRef f = 1; f <= 40; ++f) key = AddFile(f, "X.DAT", Text(100, f));
  BuildMasters();
  EndSuperPass();
  const size_t taken = FindMaster(key)->whole.size();
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 25u);  // three in four are skipped
}

TEST_F(NeuromanTest, MissingTemporaryDirectoryIsFatal110) {
  krx::shell::Config.tempPath = "C:\\NO\\SUCH\\DIR";
  // The path matters only once a master goes to the temporary file, hence the exhausted pages.
  // SetUp restores the setting for the next test.
  ExhaustCachePages();
  AddFile(1, "A.TXT", Text(3000, 1));
  EXPECT_EXIT(BuildMasters(), ::testing::ExitedWithCode(110), "");
}

TEST_F(NeuromanTest, PassWithTypeKeysZeroUsesMasterZeroUnlessAFileMasterExists) {
  const uint32_t own = FileKey("KEEP.DAT");
  GetMaster(own);
  // Stops with the matching pass still active, which the calls below depend on. The file master
  // created beforehand must still win, since the draw replaces type keys alone.
  for (uint32_t seed = 1;; ++seed) {
    SeedSuperOptimizing(seed);
    if (StartSuperPass().typeKeysZero) break;
  }
  EXPECT_EQ(AddFile(1, "OTHER.DAT", Text(100, 1)), MASTER_KEY_BUILTIN);
  EXPECT_EQ(GetMasterFor("KEEP.DAT"), own);
  BuildMasters();  // nothing to build for master 0
  EndSuperPass();
}

}  // namespace
}  // namespace krx::profiles
