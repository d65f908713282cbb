/*
 * Exercises the file slots end to end on host files: a test writes input, works through a slot,
 * then reads the file back and compares bytes. Along the way the slot's cache fields, the count of
 * host calls and the budget of POOL_FILE_CACHE show whether the cache was used. A randomised test
 * checks long mixes of operations against a string in memory. The fault tests arm a host error and
 * queue the answering key first, since the prompt appears inside the call under test; fatal
 * outcomes run in a child process and are judged by exit code.
 */
#include "services/llio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "services/test_fixture.h"

namespace krx::services {
namespace {

using krx::shell::StuffKey;

class LlioTest : public ServicesTest {
 protected:
  int Create(const char* name, uint16_t cache = OPEN_UNCACHED) {
    return FileOpen(name, OPEN_CREATE | OPEN_MUST | cache);
  }
  int Open(const char* name, uint16_t cache = OPEN_UNCACHED) {
    return FileOpen(name, OPEN_READ | OPEN_MUST | cache);
  }
  // The pool's budget falls by one per page taken and rises when the page is freed, so the
  // difference is the number of pages held since budgetBefore was read.
  int CachePagesTaken(int16_t budgetBefore) { return budgetBefore - PagesAvailable(POOL_FILE_CACHE); }
};

// 100 writes of 1000 bytes fill six 16 KB pages (98304 bytes) and part of a seventh. The call
// count is taken after the open, so the open's own host calls do not matter.
TEST_F(LlioTest, WriteCacheCollectsWritesAndKeepsTheBytes) {
  std::string data = Pattern(100000);
  int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  ASSERT_GE(s, 0);
  uint32_t callsBefore = FileHostCalls();
  for (size_t at = 0; at < data.size(); at += 1000) FileWrite(data.data() + at, s, 1000);
  EXPECT_EQ(FileHostCalls(), callsBefore);  // all of it in cache pages
  EXPECT_EQ(FileTell(s), data.size());
  EXPECT_EQ(FileLength(s), data.size());
  FileClose(s);
  EXPECT_EQ(Read("OUT.BIN"), data);
}

// A page has to be taken when the first byte for it arrives, not when the one before it fills up:
// 16384 bytes hold one page, 32768 hold two, and byte 32769 takes the third.
TEST_F(LlioTest, WriteCacheEndingOnAPageBoundaryHoldsNoEmptyPage) {
  int16_t budget = PagesAvailable(POOL_FILE_CACHE);
  int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  std::string data = Pattern(PAGE_BYTES * 2 + 1);
  FileWrite(data.data(), s, PAGE_BYTES);
  EXPECT_EQ(CachePagesTaken(budget), 1);
  FileWrite(data.data() + PAGE_BYTES, s, PAGE_BYTES);
  EXPECT_EQ(CachePagesTaken(budget), 2);
  FileWrite(data.data() + 2 * PAGE_BYTES, s, 1);
  EXPECT_EQ(CachePagesTaken(budget), 3);
  FileClose(s);
  EXPECT_EQ(CachePagesTaken(budget), 0);
  EXPECT_EQ(Read("OUT.BIN"), data);
}

TEST_F(LlioTest, WithoutCachePagesTheWriteCacheWritesDirectly) {
  // Draining the pool first leaves the write cache no page to take, so the writes must reach the
  // file directly while the position and a later seek back still work.
  std::vector<uint16_t> held;
  while (PagesAvailable(POOL_FILE_CACHE) > 0) held.push_back(PageAlloc(POOL_FILE_CACHE));
  std::string data = Pattern(50000, 3);
  int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  for (size_t at = 0; at < data.size(); at += 5000) FileWrite(data.data() + at, s, 5000);
  EXPECT_EQ(FileTell(s), data.size());
  FileSeek(s, 10);
  FileWrite("0123456789", s, 10);
  FileClose(s);
  data.replace(10, 10, "0123456789");
  EXPECT_EQ(Read("OUT.BIN"), data);
  for (uint16_t p : held) PageFree(POOL_FILE_CACHE, p);
}

TEST_F(LlioTest, WithoutVirtualMemoryFilesStayUncached) {
  VmShutdown();
  int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  FileWrite("abc", s, 3);
  EXPECT_EQ(GetFileSlot(s)->cacheMode, CACHE_NONE);
  FileClose(s);
  EXPECT_EQ(Read("OUT.BIN"), "abc");
}

TEST_F(LlioTest, SeekInTheWriteCacheWritesBackAndRewrites) {
  std::string data = Pattern(40000, 5);
  int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  FileWrite(data.data(), s, 40000);
  FileSeek(s, 100);
  FileWrite("HEADER", s, 6);
  FileSeek(s, 40000);
  FileWrite("END", s, 3);
  FileClose(s);
  data.replace(100, 6, "HEADER");
  EXPECT_EQ(Read("OUT.BIN"), data + "END");
}

TEST_F(LlioTest, ReadCacheServesWindowsAndStopsAtTheEnd) {
  std::string data = Pattern(30000, 9);
  Write("IN.BIN", data);
  int s = Open("IN.BIN", OPEN_READ_AHEAD);
  char buf[20000];
  EXPECT_EQ(FileRead(buf, s, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data.substr(0, 100));
  EXPECT_EQ(GetFileSlot(s)->cacheLength, 2048u);  // small reads: 2 KB window
  uint32_t calls = FileHostCalls();
  EXPECT_EQ(FileRead(buf, s, 100), 100);
  EXPECT_EQ(FileHostCalls(), calls);
  FileSeek(s, 29000);
  EXPECT_EQ(FileRead(buf, s, 5000), 1000);  // runs past the end
  EXPECT_EQ(std::string(buf, 1000), data.substr(29000));
  EXPECT_EQ(FileRead(buf, s, 10), 0);
  FileSeek(s, 31000);
  EXPECT_EQ(FileRead(buf, s, 10), 0);
  FileClose(s);
}

TEST_F(LlioTest, LargeReadsBypassTheReadCache) {
  std::string data = Pattern(40000, 11);
  Write("IN.BIN", data);
  int s = Open("IN.BIN", OPEN_READ_AHEAD);
  // One byte more than a 16 KB page goes around the cache and leaves the window empty. The next
  // read, of exactly 16384 bytes, does fill a window; it starts at 16385, so a wrong position
  // after the direct read would show in the bytes.
  std::string buf(16385, '\0');
  EXPECT_EQ(FileRead(buf.data(), s, 16385), 16385);
  EXPECT_EQ(buf, data.substr(0, 16385));
  EXPECT_EQ(GetFileSlot(s)->cacheLength, 0u);
  EXPECT_EQ(FileTell(s), 16385u);
  EXPECT_EQ(FileRead(buf.data(), s, 16384), 16384);
  EXPECT_EQ(buf.substr(0, 16384), data.substr(16385, 16384));
  EXPECT_EQ(GetFileSlot(s)->cacheLength, 16384u);
  FileClose(s);
}

TEST_F(LlioTest, PreloadedFileIsReadWithoutHostCalls) {
  std::string data = Pattern(70000, 13);
  Write("ARCH.KRX", data);
  int s = Open("ARCH.KRX", OPEN_PRELOAD);
  EXPECT_EQ(GetFileSlot(s)->cacheLength, data.size());
  uint32_t calls = FileHostCalls();
  std::string got;
  char buf[7000];
  for (uint32_t at : {50000u, 0u, 33000u}) {
    FileSeek(s, at);
    uint16_t n = FileRead(buf, s, sizeof buf);
    got.append(buf, n);
    EXPECT_EQ(std::string(buf, n), data.substr(at, n));
  }
  EXPECT_EQ(FileHostCalls(), calls);
  FileClose(s);
}

TEST_F(LlioTest, SeekToTheCurrentPositionMakesNoHostCall) {
  Write("IN.BIN", Pattern(1000));
  int s = Open("IN.BIN");
  char buf[10];
  FileRead(buf, s, 10);
  uint32_t calls = FileHostCalls();
  // Two counters are watched: the slot layer's own and the platform's count of seeks. The position
  // is 10 after the read, so the seek to 10 must be dropped before either moves.
  unsigned seeks = platform::FaultCallCount(platform::FaultKind::Seek);
  FileSeek(s, 10);
  EXPECT_EQ(FileHostCalls(), calls);
  EXPECT_EQ(platform::FaultCallCount(platform::FaultKind::Seek), seeks);
  FileSeek(s, 500);
  EXPECT_GT(FileHostCalls(), calls);
  FileClose(s);
}

TEST_F(LlioTest, ModeChangesKeepTheBytes) {
  std::string data = Pattern(20000, 17);
  Write("F.BIN", data);
  // OPEN_WRITE keeps the existing 20000 bytes, which OPEN_CREATE would truncate. The read leaves
  // the position at 100, so xyz replaces bytes 100 to 102.
  int s = FileOpen("F.BIN", OPEN_WRITE | OPEN_READ_AHEAD | OPEN_MUST);
  char buf[100];
  FileRead(buf, s, 100);
  FileWrite("xyz", s, 3);  // read cache: written directly
  EXPECT_EQ(GetFileSlot(s)->cacheMode, CACHE_READ);
  FileSetLength(s, 15000);
  EXPECT_EQ(GetFileSlot(s)->cacheMode, CACHE_WRITE);
  EXPECT_EQ(FileLength(s), 15000u);
  FileSeek(s, 0);
  EXPECT_EQ(FileRead(buf, s, 100), 100);  // write cache: read directly
  EXPECT_EQ(GetFileSlot(s)->cacheMode, CACHE_WRITE);
  FileClose(s);
  data.replace(100, 3, "xyz");
  EXPECT_EQ(Read("F.BIN"), data.substr(0, 15000));
}

TEST_F(LlioTest, DiscardCacheWritesNothingAndFreesThePages) {
  int16_t budget = PagesAvailable(POOL_FILE_CACHE);
  int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  FileWrite(Pattern(30000).data(), s, 30000);
  // The 30000 bytes lie in two pages that are dropped unwritten. The file itself exists already,
  // since the open created it, so it is left empty and not absent.
  DiscardCache(s);
  EXPECT_EQ(CachePagesTaken(budget), 0);
  FileClose(s);
  EXPECT_EQ(Read("OUT.BIN"), "");
}

TEST_F(LlioTest, DeviceNamesAreMapped) {
  // Mapping puts an underscore in front and gives one warning. NULL.TXT only begins like a device
  // name and COM5 is not in the mapped set, so both keep their names; lower-case nul passes
  // through to the device and leaves no file behind.
  const struct {
    const char* name;
    const char* hostName;
    bool warned;
  } cases[] = {{"CON.TXT", "_CON.TXT", true},   {"NUL", "_NUL", true},
               {"LPT1", "_LPT1", true},         {"NULL.TXT", "NULL.TXT", false},
               {"COM5.TXT", "COM5.TXT", false},
               {"nul", "nul", false}};  // nul is the NUL device itself
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    krx::shell::ResetMessageState();
    int s = Create(c.name);
    ASSERT_GE(s, 0);
    EXPECT_EQ(GetFileSlot(s)->name, c.hostName);
    FileClose(s);
    EXPECT_EQ(Exists(c.hostName), std::string(c.name) != "nul");
    EXPECT_EQ(krx::shell::WarningCount, c.warned ? 1 : 0);
  }
  // A directory in front is not mapped.
  std::filesystem::create_directory(dir_ + "/SUB");
  int s = Create("SUB\\CON.TXT");
  EXPECT_EQ(GetFileSlot(s)->name, "SUB\\CON.TXT");
  FileClose(s);
}

TEST_F(LlioTest, SilentOpenOfAMissingFileFails) {
  EXPECT_EQ(FileOpen("NONE.BIN", OPEN_READ | OPEN_UNCACHED | OPEN_SILENT), -1);
  EXPECT_EQ(krx::shell::ErrorCount, 0);
  EXPECT_FALSE(FileExists("NONE.BIN"));
  Write("SOME.BIN", "x");
  EXPECT_TRUE(FileExists("SOME.BIN"));
  std::filesystem::create_directory(dir_ + "/ADIR");
  EXPECT_FALSE(FileExists("ADIR"));
}

TEST_F(LlioTest, TempNamesAreFreshAndCreatedOwnerOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 30; ++i) {
    // The result sits in a static buffer that the next call overwrites, so it is copied to a
    // string at once. The directory and K$$ take five characters, which puts the random letters at
    // positions 5 to 9.
    std::string name = MakeTempName(".\\", true, ".TMP");
    ASSERT_EQ(name.size(), std::string(".\\K$$ABCDE.TMP").size());
    EXPECT_EQ(name.substr(0, 5), ".\\K$$");
    for (int k = 5; k < 10; ++k) EXPECT_TRUE(name[k] >= 'A' && name[k] <= 'Z') << name;
    EXPECT_FALSE(FileExists(name.c_str()));
    EXPECT_EQ(seen.count(name), 0u);
    seen.insert(name);
    int s = FileOpen(name.c_str(), OPEN_CREATE | OPEN_UNCACHED | OPEN_SILENT);
    ASSERT_GE(s, 0);
    FileClose(s);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/" + seen.begin()->substr(2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A temporary name that exists is not opened over.
  EXPECT_EQ(FileOpen(seen.begin()->c_str(), OPEN_CREATE | OPEN_UNCACHED | OPEN_SILENT), -1);
  // Beside a file, and in a directory given without a backslash.
  EXPECT_EQ(std::string(MakeTempName("C:\\TMP\\ARCH.KRX", false, ".KRX")).substr(0, 10), "C:\\TMP\\K$$");
  EXPECT_EQ(std::string(MakeTempName("C:\\TMP", true, ".TMP")).substr(0, 10), "C:\\TMP\\K$$");
}

TEST_F(LlioTest, TempNameSkipsNamesThatExist) {
  // The same seed gives the same sequence of letters, so the second call meets the file written in
  // between as its first candidate and has to move on.
  SetTempNameSeed(42);
  std::string first = MakeTempName(".", true, ".TMP");
  Write(first.substr(2), "taken");
  SetTempNameSeed(42);
  std::string second = MakeTempName(".", true, ".TMP");
  EXPECT_NE(second, first);
  EXPECT_FALSE(FileExists(second.c_str()));
}

TEST_F(LlioTest, CopyRenameDelete) {
  std::string data = Pattern(50000, 21);
  Write("A.BIN", data);
  FileCopy("A.BIN", "B.BIN");
  EXPECT_EQ(Read("B.BIN"), data);
  FileRename("B.BIN", "C.BIN");
  EXPECT_FALSE(Exists("B.BIN"));
  EXPECT_EQ(Read("C.BIN"), data);
  chmod((dir_ + "/C.BIN").c_str(), 0444);
  FileDelete("C.BIN");
  EXPECT_FALSE(Exists("C.BIN"));
  FileDelete("MISSING.BIN");
  EXPECT_EQ(krx::shell::ErrorCount, 0);
  Write("D.BIN", "new");
  FileReplace("D.BIN", "A.BIN");
  EXPECT_EQ(Read("A.BIN"), "new");
  EXPECT_FALSE(Exists("D.BIN"));
}

TEST_F(LlioTest, FlushRunsTheViewerCommandUnderEnsure) {
  Write("A.BIN", "x");
  // A shell script takes the place of the viewer and records its arguments, so flushed.txt shows
  // both whether the command ran and how it was called.
  Write("kvis", "#!/bin/sh\necho \"$@\" > flushed.txt\n");
  chmod((dir_ + "/kvis").c_str(), 0755);
  FlushSystemCache("A.BIN");
  EXPECT_FALSE(Exists("flushed.txt"));
  krx::shell::Config.reliability = krx::shell::RELIABILITY_ENSURE;
  FlushSystemCache("A.BIN");
  EXPECT_EQ(Read("flushed.txt"), "-I FLUSH-CACHE\n");
  // At MINIMAL output through a nested interpreter line, output to NUL.
  std::filesystem::remove(dir_ + "/flushed.txt");
  krx::shell::SetOutputLevel(krx::shell::LEVEL_MINIMAL);
  FlushSystemCache("A.BIN");
  krx::shell::SetOutputLevel(0);
  EXPECT_EQ(Read("flushed.txt"), "-I FLUSH-CACHE\n");
}

TEST_F(LlioTest, EdgesFoundByTheRandomTest) {
  Write("F.BIN", "0123456789");
  int s = FileOpen("F.BIN", OPEN_WRITE | OPEN_UNCACHED | OPEN_MUST);
  // A write of no bytes changes nothing.
  FileSeek(s, 4);
  FileWrite("", s, 0);
  EXPECT_EQ(FileLength(s), 10u);
  // A read that starts behind the end does not move the end.
  FileSeek(s, 50);
  char buf[8];
  EXPECT_EQ(FileRead(buf, s, 8), 0);
  EXPECT_EQ(FileLength(s), 10u);
  // Setting the length puts the position there, also when it stays.
  FileSeek(s, 7);
  FileSetLength(s, 5);
  EXPECT_EQ(FileTell(s), 5u);
  FileSeek(s, 2);
  FileSetLength(s, 5);
  EXPECT_EQ(FileTell(s), 5u);
  FileClose(s);
  EXPECT_EQ(Read("F.BIN"), "01234");
}

// Random operations on one slot against a model of the file's bytes.
class LlioRandomTest : public LlioTest, public ::testing::WithParamInterface<int> {};

// Each step applies one random operation to the slot and the same change to model and pos. Of the
// nine draws, one seeks, three read, two write, one sets the length, one changes the cache mode
// and one compares length and position; the file on disk is compared after the close.
TEST_P(LlioRandomTest, OperationsMatchAModel) {
  // The parameter is how many cache pages are left to the file cache.
  std::vector<uint16_t> held;
  while (GetParam() >= 0 && PagesAvailable(POOL_FILE_CACHE) > GetParam())
    held.push_back(PageAlloc(POOL_FILE_CACHE));
  unsigned seed = static_cast<unsigned>(time(nullptr));
  // The seed comes from the clock and is printed when a check fails; setting KRX_TEST_SEED to it
  // repeats the same sequence, and KRX_TEST_TRACE lists the steps.
  if (const char* v = getenv("KRX_TEST_SEED")) seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed));
  bool trace = getenv("KRX_TEST_TRACE") != nullptr;
  std::mt19937 rng(seed);
  std::string model = Pattern(30000, seed);
  Write("F.BIN", model);
  int s = FileOpen("F.BIN", OPEN_WRITE | OPEN_READ_AHEAD | OPEN_MUST);
  uint32_t pos = 0;
  std::vector<char> buf(70000);
  for (int step = 0; step < 2000; ++step) {
    int op = static_cast<int>(rng() % 9);
    if (trace) fprintf(stderr, "step %d op %d pos %u size %zu mode %d\n", step, op, pos, model.size(), GetFileSlot(s)->cacheMode);
    if (op == 0) {
      // Adding 100 lets the position fall behind the end and keeps the divisor above zero when the
      // file is empty.
      pos = static_cast<uint32_t>(rng() % (model.size() + 100));
      FileSeek(s, pos);
    } else if (op <= 3) {
      uint16_t n = static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 40000 : rng() % 600);
      uint16_t got = FileRead(buf.data(), s, n);
      // A read is expected to return what is left up to the end: at position 900 of 1000 bytes a
      // request for 300 gives 100, and at or behind the end it gives 0.
      uint32_t want = pos >= model.size() ? 0 : std::min<uint32_t>(n, static_cast<uint32_t>(model.size() - pos));
      ASSERT_EQ(got, want) << "step " << step;
      if (got > 0) {
        ASSERT_EQ(std::string(buf.data(), got), model.substr(pos, got)) << "step " << step;
      }
      pos += got;
    } else if (op <= 5) {
      // Writes start no later than the end of the file, so the model needs no rule for a gap
      // between the old end and the new bytes.
      if (pos > model.size()) {
        FileSeek(s, static_cast<uint32_t>(model.size()));
        pos = static_cast<uint32_t>(model.size());
      }
      uint32_t n = rng() % 3 == 0 ? rng() % 40000 : rng() % 700;
      std::string bytes = Pattern(n, static_cast<unsigned>(step));
      FileWrite(bytes.data(), s, n);
      // Overwrites what lies under the block and appends the rest: with 1000 bytes, position 900
      // and n 300, replace swaps the last 100 bytes for all 300 and the model grows to 1200.
      model.replace(pos, std::min<size_t>(n, model.size() - pos), bytes);
      pos += n;
    } else if (op == 6) {
      uint32_t len = static_cast<uint32_t>(rng() % (model.size() + 1000));
      FileSetLength(s, len);
      model.resize(len, '\0');
      pos = len;  // the position is the new length
    } else if (op == 7) {
      // A mode change may come at any position and with unwritten data in the cache, so it has to
      // keep both the bytes and the position; pos and model are left alone.
      switch (rng() % 4) {
        case 0: SetReadCache(s); break;
        case 1: SetWriteCache(s); break;
        case 2: PreloadFile(s); break;
        default: CacheOff(s); break;
      }
    } else {
      ASSERT_EQ(FileLength(s), model.size()) << "step " << step;
      ASSERT_EQ(FileTell(s), pos) << "step " << step;
    }
  }
  FileClose(s);
  EXPECT_EQ(Read("F.BIN"), model);
  for (uint16_t p : held) PageFree(POOL_FILE_CACHE, p);
}

// -1 holds no pages back, 3 leaves at most 49152 bytes of cache so that a cache can run full, and
// 0 forces the paths that work without cache pages.
INSTANTIATE_TEST_SUITE_P(CachePages, LlioRandomTest, ::testing::Values(-1, 3, 0));

// --- Faults through the host's fault hook ---

TEST_F(LlioTest, DriveNotReadyAnsweredWithTryAgainGoesOn) {
  std::string data = Pattern(3000, 23);
  Write("IN.BIN", data);
  int s = Open("IN.BIN");
  char buf[3000];
  FileRead(buf, s, 1000);
  platform::ArmFault(platform::FaultKind::Read, 1, ENXIO);
  // The key must be waiting before the read, because the prompt asks for it inside FileRead. After
  // T the read goes on at byte 1000 and still returns the full 2000.
  StuffKey('T');
  EXPECT_EQ(FileRead(buf, s, 2000), 2000);
  EXPECT_EQ(std::string(buf, 2000), data.substr(1000));
  EXPECT_NE(Screen().find("SYSTEM ERROR: drive not ready (on C:)"), std::string::npos) << Screen();
  // A second "not ready" later shows the prompt again.
  FileSeek(s, 0);
  platform::ClearFaults();
  platform::ArmFault(platform::FaultKind::Read, 1, ENXIO);
  StuffKey('T');
  EXPECT_EQ(FileRead(buf, s, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  FileClose(s);
}

TEST_F(LlioTest, DiskFullWritePromptsAndRepeatsTheWholeBlock) {
  std::string data = Pattern(5000, 29);
  int s = Create("OUT.BIN");
  FileWrite(data.data(), s, 1000);
  // The repeated write must start where the block started. If it went on behind bytes that a
  // failed attempt had already put down, the file would no longer equal data.
  platform::ArmFault(platform::FaultKind::Write, 1, ENOSPC);
  StuffKey('T');
  FileWrite(data.data() + 1000, s, 4000);
  EXPECT_NE(Screen().find("SYSTEM ERROR: write to OUT.BIN failed (disk full?)"), std::string::npos)
      << Screen();
  FileClose(s);
  EXPECT_EQ(Read("OUT.BIN"), data);
}

TEST_F(LlioTest, UnguardedCriticalErrorAsksAbortOrTryAgain) {
  Write("IN.BIN", "abc");
  platform::ArmFault(platform::FaultKind::Open, 1, ENXIO);
  StuffKey('T');
  platform::DosHandle h = -1;
  EXPECT_EQ(platform::DosOpen("IN.BIN", platform::DOS_ACCESS_READ, &h), 0);
  platform::DosClose(h);
  EXPECT_NE(Screen().find("CRITICAL ERROR: drive not ready (on C:)"), std::string::npos) << Screen();
}

TEST_F(LlioTest, LockedFileIsSkippedUnderAutoNetworking) {
  krx::shell::Config.advancedNetworking = krx::shell::NETWORK_AUTO;
  Write("LOCKED.TXT", "data");
  // Another process holds the file with deny-all until told to let go.
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  // The lock has to belong to another process, so a child takes it. One pipe tells the parent that
  // the lock is held, the other tells the child to end, which fixes the order without any timed
  // waits.
  pid_t child = fork();
  if (child == 0) {
    platform::DosHandle h = -1;
    int rc = platform::DosOpen("LOCKED.TXT", platform::DOS_ACCESS_READ_WRITE | platform::DOS_SHARE_DENY_ALL, &h);
    char c = rc == 0 ? 'L' : 'E';
    (void)!write(locked[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  EXPECT_EQ(FileOpen("LOCKED.TXT", OPEN_READ | OPEN_MAY_SKIP | OPEN_UNCACHED), -1);
  EXPECT_EQ(krx::shell::WarningCount, 1);
  EXPECT_EQ(krx::shell::ExitCode, 30);
  EXPECT_EQ(write(release[1], "x", 1), 1);
  // Once the child has ended its lock is gone, so the last open in this test can succeed.
  waitpid(child, nullptr, 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
  // A missing file is skipped too; a present one opens.
  EXPECT_EQ(FileOpen("GONE.TXT", OPEN_READ | OPEN_MAY_SKIP | OPEN_UNCACHED), -1);
  EXPECT_EQ(krx::shell::WarningCount, 2);
  int s = FileOpen("LOCKED.TXT", OPEN_READ | OPEN_MAY_SKIP | OPEN_UNCACHED);
  EXPECT_GE(s, 0);
  FileClose(s);
}

TEST_F(LlioTest, FailedOpenOffersSkip) {
  StuffKey('K');
  EXPECT_EQ(FileOpen("GONE.TXT", OPEN_READ | OPEN_MAY_SKIP | OPEN_UNCACHED), -1);
  EXPECT_NE(Screen().find("SYSTEM ERROR: file not found (attempting to read from GONE.TXT)"),
            std::string::npos)
      << Screen();
}

using LlioDeathTest = LlioTest;

TEST_F(LlioDeathTest, AbortAfterACriticalErrorIsFatal170) {
  Write("IN.BIN", "abc");
  int s = Open("IN.BIN");
  platform::ArmFault(platform::FaultKind::Read, 1, ENXIO);
  StuffKey('A');
  char buf[3];
  EXPECT_EXIT(FileRead(buf, s, 3), ::testing::ExitedWithCode(170), "");
}

TEST_F(LlioDeathTest, AnAbortedCopyLeavesNoTarget) {
  Write("SRC.BIN", Pattern(100000));
  platform::ArmFault(platform::FaultKind::Write, 1, EIO);  // while the target is written
  StuffKey('A');
  EXPECT_EXIT(FileCopy("SRC.BIN", "DST.BIN"), ::testing::ExitedWithCode(170), "");
  // The child has ended, so this sees what its exit path left on disk: the half-written target
  // removed and the source kept.
  EXPECT_FALSE(Exists("DST.BIN"));
  EXPECT_TRUE(Exists("SRC.BIN"));
}

TEST_F(LlioDeathTest, AnAbortedShortWriteIsNotWrittenAgainAtExit) {
  // Half the block reaches the disk, the user aborts: the exit path drops
  // the cached block instead of writing it again (behind the half).
  const std::string data = Pattern(3000, 31);
  const int s = Create("OUT.BIN", OPEN_WRITE_CACHE);
  FileWrite(data.data(), s, 3000);
  platform::ArmFault(platform::FaultKind::Write, 1, ENOSPC);
  StuffKey('A');
  EXPECT_EXIT(FileCommit(s), ::testing::ExitedWithCode(170), "");
  // The commit ran in the child, so this process still holds its own copy of the 3000 cached
  // bytes. They are discarded before the close, or the close would write them and hide what the
  // child left in the file.
  platform::ClearFaults();
  DiscardCache(s);
  FileClose(s);
  const std::string left = Read("OUT.BIN");
  EXPECT_LE(left.size(), data.size());
  EXPECT_EQ(left, data.substr(0, left.size()));
}

TEST_F(LlioDeathTest, ProgrammingErrorsAreIntegrityFailures) {
  // Three bad flag sets: no word on what a failed open does, no kind of access, and no cache mode.
  EXPECT_EXIT(FileOpen("X", OPEN_READ | OPEN_UNCACHED), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(FileOpen("X", OPEN_SILENT | OPEN_UNCACHED), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(FileOpen("X", OPEN_SILENT | OPEN_CREATE), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(FileClose(3), ::testing::ExitedWithCode(255), "");
  Write("A", "a");
  Write("B", "b");
  // B exists, and renaming onto an existing file ends with 175, not with the integrity code 255.
  EXPECT_EXIT(FileRename("A", "B"), ::testing::ExitedWithCode(175), "");
}

}  // namespace
}  // namespace krx::services
