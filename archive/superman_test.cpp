/*
 * Drives the archive manager from both ends and checks that they agree. Some tests build a tree in
 * the current slot, close the archive and inspect the written bytes or read them back. Others
 * encode a hand-made list of records into an archive, open it and examine the tree. The slot with
 * its current directory and ArchiveOptions are shared state, so options are set before an open and
 * lookups depend on the directory selected last. Tests of fatal damage expect the open to end a
 * child process, then repeat it in repair mode, where the readable part of the tree must survive.
 */
#include "archive/superman.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive_fixture.h"
#include "archive/longname.h"

namespace krx::archive {
namespace {

// Two ways to make entries: PutVersion works on the open slot and its output, while RawDir,
// RawFile and WithLongName only fill records for an encoder and need no open archive.
class DirectoryTest : public ArchiveFixture {
 protected:
  // A version whose "stream" is `length` filler bytes written at the
  // output's current position.
  VmAddr PutVersion(std::string_view name, uint32_t length, uint32_t time = 0x2A210000) {
    ArchiveSlot& s = CurrentSlot();
    // The offset is taken before the write, because writing moves the position and the version
    // must point at the first byte of its stream.
    const uint32_t at = services::FileTell(s.output);
    // The size differs from the uncompressed length and is not zero even for length 0; length 10
    // gives 6 bytes, each of value 10.
    Bytes data(length / 2 + 1, static_cast<uint8_t>(length));
    ArchiveWrite(s.output, data.data(), static_cast<uint32_t>(data.size()));
    const VmAddr v = AddVersion(N11(name));
    // LoadVersion returns a copy, so nothing set below reaches the tree until StoreVersion puts
    // the node back.
    VersionNode vn = LoadVersion(v);
    vn.entry.time = time;
    vn.entry.attributes = ATTR_ARCHIVE;
    vn.info = {length, static_cast<uint16_t>(length * 3)};
    vn.compress = {static_cast<uint32_t>(data.size()), 4, MASTER_BUILTIN};
    vn.location = {1, at};
    vn.state = VERSION_PRESENT;
    StoreVersion(v, vn);
    return v;
  }

  // Parent 0 stands for the root. Neither the index nor the parent is checked here, so a test can
  // repeat an index or name a parent that does not exist.
  static CdirEntry RawDir(uint32_t parent, uint32_t index, std::string_view name) {
    CdirEntry e;
    e.kind = RECORD_DIR;
    e.dir.entry.parentIndex = parent;
    e.dir.entry.name = N11(name);
    e.dir.dirIndex = index;
    return e;
  }
  // The record claims a one-byte stream at offset 29 whatever its length says. That is enough for
  // tests that look at the directory and do not decompress the file.
  static CdirEntry RawFile(uint32_t parent, std::string_view name, uint32_t length, uint32_t time = 0,
                           uint32_t master = MASTER_BUILTIN) {
    CdirEntry e;
    e.kind = RECORD_FILE;
    e.file.entry.parentIndex = parent;
    e.file.entry.name = N11(name);
    e.file.entry.time = time;
    e.file.info.length = length;
    e.file.compress = {1, 4, master};
    e.file.location = {1, 29};
    return e;
  }

  // The entry with a long-name tag holding `longName`.
  static CdirEntry WithLongName(CdirEntry e, std::string_view longName) {
    // The entry came in by value, so the caller's own copy stays without the tag. The data has a
    // fixed size with zeros after the name, and longName must be shorter than that, since the copy
    // does not grow the buffer.
    CdirTag tag;
    tag.header.SetName(TAG_LONG_NAME);
    tag.data.assign(LONG_NAME_TAG_BYTES, 0);
    std::copy(longName.begin(), longName.end(), tag.data.begin());
    e.tags.push_back(tag);
    return e;
  }

  // A name node holds no name text, so the name comes from its newest version. NextName takes no
  // argument and continues from FirstName, so the current directory must not change during the
  // walk.
  std::vector<std::string> NamesOfCurrentDir() {
    std::vector<std::string> out;
    for (VmAddr n = FirstName(); !services::VmIsNull(n); n = NextName())
      out.push_back(Name11ToText(LoadVersion(LoadName(n).versions).entry.name));
    return out;
  }
};

TEST_F(DirectoryTest, EmptyArchiveHoldsOnlyTheEndRecord) {
  CreateArchive("EMPTY.KRX");
  CloseArchive();
  const Bytes file = ReadBytes("EMPTY.KRX");
  const ArchiveCheck c = CheckArchiveBytes(file);
  ASSERT_TRUE(c.ok()) << c.faults.front();
  EXPECT_TRUE(c.listing.entries.empty());
  EXPECT_EQ(c.header.protectedFlag, 0);
  EXPECT_EQ(c.info.dirLocation.offset, 29u);
  // L = ArchiveInfo + CompressInfo + the compressed 22-byte stream.
  EXPECT_EQ(c.header.length, file.size() - 26);
  EXPECT_EQ(c.info.createdRevision, 203);
  EXPECT_EQ(c.info.neededRevision, 200);
  EXPECT_EQ(Listing(), std::vector<std::string>{"EMPTY.KRX"});
}

TEST_F(DirectoryTest, TreeVersionsAndTagsRoundTrip) {
  CreateArchive("TREE.KRX");
  // The three versions are added oldest to newest, and each new one goes to the front of the
  // name's list. Writing turns the order round to oldest first, so adding them in file order on
  // reading restores the same list.
  PutVersion("A.TXT", 10, 0x2A210000);
  PutVersion("A.TXT", 20, 0x2A220000);
  PutVersion("A.TXT", 30, 0x2A230000);
  const VmAddr sub = AddSubdir(N11("SUB"));
  // The current directory is still the root here, since AddSubdir returns the new directory
  // without entering it. D therefore lands beside A.TXT and not in SUB.
  PutVersion("D", 5);
  SetCurrentDir(sub);
  DirNode sd = LoadDir(sub);
  AddTag(sd.tags, "DIRTAG", std::vector<uint8_t>{1, 2, 3});
  // The node has to go back before AddSubdir below links DEEP into it. Storing this copy later
  // would overwrite those links with the empty ones it was loaded with.
  StoreDir(sub, sd);
  const VmAddr deep = AddSubdir(N11("DEEP"));
  const VmAddr b = PutVersion("B.BIN", 40);
  VersionNode bn = LoadVersion(b);
  const std::string longName = "b with a long name.bin";
  // The length includes the terminating zero, so the name can be read back as a C string.
  AddTag(bn.tags, TAG_LONG_NAME, std::span(reinterpret_cast<const uint8_t*>(longName.c_str()), longName.size() + 1));
  // At 1000 bytes a chunk this tag needs three: 1000, 1000 and 500. The pattern repeats every 256
  // bytes, so the chunks begin with 0, 232 and 208, and swapped chunks would show in the
  // comparison.
  Bytes big(2500);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  AddTag(bn.tags, "BIG", big);
  StoreVersion(b, bn);
  SetCurrentDir(deep);
  PutVersion("C", 7);
  CurrentSlot().endInfo.label = {'L', 'A', 'B', 'E', 'L', ' ', ' ', ' ', ' ', ' ', ' '};
  CloseArchive();

  const ArchiveCheck c = CheckArchiveBytes(ReadBytes("TREE.KRX"));
  ASSERT_TRUE(c.ok()) << c.faults.front();
  // Depth first: the root's subdirectory, its files oldest first, then SUB's.
  std::vector<std::string> order;
  for (const CdirEntry& e : c.listing.entries)
    order.push_back(std::to_string(e.kind) + ":" +
                    Name11ToText(e.kind == RECORD_DIR ? e.dir.entry.name : e.file.entry.name));
  EXPECT_EQ(order, (std::vector<std::string>{"1:SUB", "2:A.TXT", "2:A.TXT", "2:A.TXT", "2:D", "1:DEEP",
                                             "2:B.BIN", "2:C"}));
  EXPECT_EQ(c.listing.entries[1].file.info.length, 10u);  // oldest first
  EXPECT_EQ(c.listing.entries[3].file.info.length, 30u);
  // Entry 6 is B.BIN and must name SUB, entry 0; entry 7 is C and must name DEEP, entry 5. The
  // indexes are compared with each other and not with fixed numbers, so the numbering itself is
  // left open.
  EXPECT_EQ(c.listing.entries[6].file.entry.parentIndex, c.listing.entries[0].dir.dirIndex);
  EXPECT_EQ(c.listing.entries[7].file.entry.parentIndex, c.listing.entries[5].dir.dirIndex);
  EXPECT_NE(c.listing.entries[0].dir.dirIndex, c.listing.entries[5].dir.dirIndex);

  ASSERT_TRUE(OpenArchiveRead("TREE.KRX"));
  const ArchiveStats& st = CurrentSlot().stats;
  // Each version has a record of its own, so A.TXT counts three times: 3 + D + B.BIN + C = 6.
  EXPECT_EQ(st.fileRecords, 6u);
  EXPECT_EQ(st.dirRecords, 2u);
  // 10 + 20 + 30 for A.TXT, 5 for D, 40 for B.BIN and 7 for C make 112.
  EXPECT_EQ(st.totalLength, 112u);
  EXPECT_EQ(st.newestTime, 0x2A230000u);
  EXPECT_EQ(CurrentSlot().endInfo.label[0], 'L');
  EXPECT_EQ(NamesOfCurrentDir(), (std::vector<std::string>{"A.TXT", "D"}));
  const VmAddr a = FindName(N11("A.TXT"));
  ASSERT_EQ(VersionCount(a), 3u);
  EXPECT_EQ(LoadVersion(VersionAt(a, 0)).info.length, 30u);  // the last read is current
  EXPECT_EQ(LoadVersion(VersionAt(a, 2)).info.length, 10u);
  EXPECT_EQ(VersionIndex(VersionAt(a, 1)), 1u);
  // NO_VERSION asks for the version's own index. Index 0, the newest, is shown without a suffix,
  // and index 1 as ";1".
  EXPECT_EQ(DisplayName(VersionAt(a, 1), NO_VERSION), "A.TXT;1");
  EXPECT_EQ(DisplayName(VersionAt(a, 0), NO_VERSION), "A.TXT");

  // A successful FindPath also makes the directory it found the current one, which is what the
  // name walk and the FindName calls below rely on.
  ASSERT_FALSE(services::VmIsNull(FindPath("SUB\\DEEP", false)));
  EXPECT_EQ(NamesOfCurrentDir(), std::vector<std::string>{"C"});
  ASSERT_FALSE(services::VmIsNull(FindPath("SUB", false)));
  const VmAddr bv = VersionAt(FindName(N11("B.BIN")), 0);
  const VmAddr ln = FindTag(LoadVersion(bv).tags, TAG_LONG_NAME);
  ASSERT_FALSE(services::VmIsNull(ln));
  const Bytes lnData = TagData(ln);
  // The string is built up to the first zero byte, so padding after the name would not disturb
  // this comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lnData.data())), longName);
  EXPECT_EQ(TagData(FindTag(LoadVersion(bv).tags, "BIG")), big);
  EXPECT_EQ(TagData(FindTag(LoadDir(CurrentDir()).tags, "DIRTAG")), (Bytes{1, 2, 3}));
  EXPECT_TRUE(services::VmIsNull(FindPath("NOPE", false)));
  // The path starts at the root and ";0" picks the newest version, so it must lead to the same
  // handle as the step by step lookup.
  const VmAddr viaPath = FindVersionByName("SUB\\B.BIN;0");
  EXPECT_EQ(viaPath, bv);
  CloseArchive();
}

TEST_F(DirectoryTest, TagDataComesBackWithItsPaddingAndBytesAfterTheName) {
  CreateArchive("PAD.KRX");
  const VmAddr v = PutVersion("A.TXT", 1);
  VersionNode vn = LoadVersion(v);
  // A tag of one chunk is kept without its trailing zeros. Here only bytes 201 to 269 may be
  // dropped, because the 7 at position 200 must survive; a cut at the first zero after the name
  // would lose it.
  Bytes padded(270, 0);
  padded[0] = 'a';
  padded[1] = 0;
  padded[200] = 7;  // not interpreted, but kept
  // With nothing but zeros no byte needs to be kept, so the 270 must come from the tag's header
  // and not from the bytes in the chunk.
  const Bytes zeros(270, 0);
  // 900 bytes is exactly TAG_SINGLE_CHUNK_MAX, the upper edge of the one-chunk form, and there is
  // no trailing zero to drop.
  const Bytes single(900, 0x55);
  AddTag(vn.tags, TAG_LONG_NAME, padded);
  AddTag(vn.tags, "ZEROS", zeros);
  AddTag(vn.tags, "FULL", single);
  AddTag(vn.tags, "EMPTY", {});
  StoreVersion(v, vn);
  const VmAddr tags = LoadVersion(v).tags;
  EXPECT_EQ(TagData(FindTag(tags, TAG_LONG_NAME)), padded);
  EXPECT_EQ(TagData(FindTag(tags, "ZEROS")), zeros);
  EXPECT_EQ(TagData(FindTag(tags, "FULL")), single);
  EXPECT_TRUE(TagData(FindTag(tags, "EMPTY")).empty());
  CloseArchive();
  // Written out and read back, byte for byte.
  const ArchiveCheck c = CheckArchiveBytes(ReadBytes("PAD.KRX"));
  ASSERT_TRUE(c.ok()) << c.faults.front();
  ASSERT_TRUE(OpenArchiveRead("PAD.KRX"));
  const VmAddr back = LoadVersion(VersionAt(FindName(N11("A.TXT")), 0)).tags;
  EXPECT_EQ(TagData(FindTag(back, TAG_LONG_NAME)), padded);
  EXPECT_EQ(TagData(FindTag(back, "ZEROS")), zeros);
  EXPECT_EQ(TagData(FindTag(back, "FULL")), single);
  CloseArchive();
}

TEST_F(DirectoryTest, ForeignArchivesAreReadWithEveryMethod) {
  RawArchive raw;
  // Y has index 3 under a parent with index 7, and H belongs to X although G, a file of Y, comes
  // just before it. A parent must be found by its index and not by its place in the list.
  raw.listing.entries = {RawDir(0, 7, "X"), RawFile(0, "R.TXT", 1), RawFile(7, "F", 2), RawFile(7, "F", 3),
                         RawDir(7, 3, "Y"), RawFile(3, "G", 4), RawFile(7, "H", 5)};
  // The same listing is packed with a different method each time, so the tree must come out alike
  // whatever the directory was compressed with.
  for (uint16_t method : {1, 2, 3, 4, 5, 24, 33, 80}) {
    SCOPED_TRACE(method);
    raw.method = method;
    WriteBytes("F.KRX", BuildArchiveBytes(raw));
    ASSERT_TRUE(OpenArchiveRead("F.KRX"));
    EXPECT_FALSE(CurrentSlot().damaged);
    // The next index follows the highest one read, 7, and not the last one read, 3, so a new
    // directory cannot take an index already in use.
    EXPECT_EQ(CurrentSlot().nextDirIndex, 8u);
    ASSERT_TRUE(FindDirByIndex(7));
    EXPECT_EQ(NamesOfCurrentDir(), (std::vector<std::string>{"F", "H"}));
    EXPECT_EQ(VersionCount(FindName(N11("F"))), 2u);
    ASSERT_TRUE(FindDirByIndex(3));
    EXPECT_EQ(NamesOfCurrentDir(), std::vector<std::string>{"G"});
    CloseArchive();
  }
}

TEST_F(DirectoryTest, RepeatedDirIndexResolvesToTheFirstInTreeOrder) {
  RawArchive raw;
  // Two directories claim index 5; a record naming 5 belongs to the first
  // one found from the root, as with the walk.
  raw.listing.entries = {RawDir(0, 1, "A"), RawDir(0, 2, "B"), RawDir(2, 5, "B5"), RawDir(1, 5, "A5"),
                         RawFile(5, "X", 1)};
  WriteBytes("R.KRX", BuildArchiveBytes(raw));
  ASSERT_TRUE(OpenArchiveRead("R.KRX"));
  // B5 is read before A5, but A is the root's first subdirectory, so a walk from the root meets A5
  // first and X goes there.
  ASSERT_FALSE(services::VmIsNull(FindPath("A\\A5", false)));
  EXPECT_EQ(NamesOfCurrentDir(), std::vector<std::string>{"X"});
  ASSERT_FALSE(services::VmIsNull(FindPath("B\\B5", false)));
  EXPECT_TRUE(NamesOfCurrentDir().empty());
  CloseArchive();
}

TEST_F(DirectoryTest, RewriteCopiesStoredMastersAndRecountsThem) {
  RawArchive raw;
  raw.dataBytes = 300;
  CdirEntry m;
  m.kind = RECORD_MASTER;
  // The reference figures 999 and 9 and the 0x7777 are wrong on purpose. The rewrite must count
  // again from the files and clear the reserved field, not copy what was stored.
  m.master.info = {2, MakeFileType(FILE_TYPE_EXTENSION, "TXT"), 999, 9, 1024, 0x7777};
  m.master.compress = {100, 4, MASTER_NONE};
  m.master.location = {1, 129};  // bytes 129..228 of the filler
  // No file refers to master 3, so the rewrite has to leave it out.
  CdirEntry unused = m;
  unused.master.info.masterId = 3;
  raw.listing.entries = {RawFile(0, "A.TXT", 40, 0, 2), RawFile(0, "B.TXT", 60, 0, 2), m, unused};
  raw.needed = 202;
  const Bytes old = BuildArchiveBytes(raw);
  WriteBytes("M.KRX", old);

  ASSERT_TRUE(OpenArchiveRewrite("M.KRX"));
  // The file streams are carried over as the adding layer would.
  CarryOverStreams();
  CloseArchive();

  const Bytes now = ReadBytes("M.KRX");
  const ArchiveCheck c = CheckArchiveBytes(now);
  ASSERT_TRUE(c.ok()) << c.faults.front();
  EXPECT_EQ(c.info.neededRevision, 202);
  ASSERT_EQ(c.listing.entries.size(), 3u);  // master 3 has no references
  const MasterRecord& mr = c.listing.entries[2].master;
  EXPECT_EQ(mr.info.masterId, 2u);
  EXPECT_EQ(mr.info.refCount, 2u);
  // A.TXT with 40 bytes and B.TXT with 60 both refer to master 2, which gives 2 references and 100
  // bytes.
  EXPECT_EQ(mr.info.refLength, 100u);
  EXPECT_EQ(mr.info.fileType, m.master.info.fileType);
  EXPECT_EQ(mr.info.reserved, 0);
  ASSERT_EQ(mr.compress.compressedLength, 100u);
  // The master's stream may sit at another offset in the new archive, so its bytes are compared
  // through the new location with the old ones at 129.
  EXPECT_TRUE(std::equal(now.begin() + mr.location.offset, now.begin() + mr.location.offset + 100,
                         old.begin() + 129));
}

TEST_F(DirectoryTest, TimeTravelHidesLaterVersionsButKeepsDirectories) {
  RawArchive raw;
  raw.listing.entries = {RawDir(0, 1, "D"), RawFile(0, "A", 1, 100), RawFile(0, "A", 2, 200),
                         RawFile(0, "A", 3, 300), RawFile(0, "LATE", 4, 400), RawFile(1, "E", 5, 500)};
  WriteBytes("T.KRX", BuildArchiveBytes(raw));
  ArchiveOptions.timeTravel = true;
  // The moment itself is still visible: A's versions of 100 and 200 stay and the one of 300 is
  // hidden. LATE has only a version of 400, so even its name is missing.
  ArchiveOptions.travelMoment = 200;
  ASSERT_TRUE(OpenArchiveRead("T.KRX"));
  EXPECT_EQ(NamesOfCurrentDir(), std::vector<std::string>{"A"});
  const VmAddr a = FindName(N11("A"));
  ASSERT_EQ(VersionCount(a), 2u);
  EXPECT_EQ(LoadVersion(VersionAt(a, 0)).info.length, 2u);
  ASSERT_TRUE(FindDirByIndex(1));
  EXPECT_TRUE(NamesOfCurrentDir().empty());
  // The record count includes the hidden versions, whereas loadedLength adds only those put into
  // the tree, 1 + 2 = 3.
  EXPECT_EQ(CurrentSlot().stats.fileRecords, 5u);
  EXPECT_EQ(CurrentSlot().stats.loadedLength, 3u);
  CloseArchive();
}

TEST_F(DirectoryTest, ControlNamesSetBannerAndLockFlags) {
  RawArchive raw;
  // The banner lies in a subdirectory, so control names must be noticed outside the root too.
  // K$~OTHER shares the prefix but must not switch on the add lock.
  raw.listing.entries = {RawDir(0, 1, "S"), RawFile(1, "K$~BAN.GIF", 1), RawFile(0, "K$~NODEL.LCK", 1),
                         RawFile(0, "K$~NOREV.LCK", 1), RawFile(0, "K$~OTHER", 1)};
  WriteBytes("C.KRX", BuildArchiveBytes(raw));
  ASSERT_TRUE(OpenArchiveRead("C.KRX"));
  const ArchiveSlot& s = CurrentSlot();
  EXPECT_TRUE(s.banner);
  EXPECT_TRUE(s.locks[LOCK_DEL]);
  EXPECT_TRUE(s.locks[LOCK_REV]);
  EXPECT_FALSE(s.locks[LOCK_ADD]);
  CloseArchive();
}

TEST_F(DirectoryTest, DeletedVersionsAndEmptyDirectoriesAreNotWritten) {
  CreateArchive("E.KRX");
  PutVersion("KEEP", 1);
  const VmAddr gone = PutVersion("GONE", 2);
  // Deleting is only a change of state: the node stays in the tree, and counting, indexing,
  // visiting and writing have to pass over it.
  VersionNode g = LoadVersion(gone);
  g.state = VERSION_DELETED;
  StoreVersion(gone, g);
  EXPECT_EQ(VersionIndex(gone), NO_VERSION);
  EXPECT_EQ(VersionCount(FindName(N11("GONE"))), 0u);
  const VmAddr empty = AddSubdir(N11("EMPTY"));
  SetCurrentDir(empty);
  // EMPTY holds a directory but no file at any depth, so it counts as empty in spite of INNER.
  AddSubdir(N11("INNER"));
  // Without the return to the root, FULL would be made inside EMPTY and its file would keep EMPTY
  // from being empty.
  SetCurrentDir(VM_NULL);
  const VmAddr full = AddSubdir(N11("FULL"));
  SetCurrentDir(full);
  PutVersion("X", 3);
  SetCurrentDir(VM_NULL);
  MarkEmptyDirs();
  EXPECT_EQ(LoadDir(empty).state, DIR_EMPTY);
  EXPECT_NE(LoadDir(full).state, DIR_EMPTY);
  int visited = 0;
  ForEachVersion([&](VmAddr, VmAddr, uint32_t) { ++visited; });
  // KEEP and X are visited; GONE is deleted.
  EXPECT_EQ(visited, 2);
  CloseArchive();
  const ArchiveCheck c = CheckArchiveBytes(ReadBytes("E.KRX"));
  ASSERT_TRUE(c.ok());
  std::vector<std::string> names;
  for (const CdirEntry& e : c.listing.entries)
    names.push_back(Name11ToText(e.kind == RECORD_DIR ? e.dir.entry.name : e.file.entry.name));
  EXPECT_EQ(names, (std::vector<std::string>{"FULL", "KEEP", "X"}));
}

TEST_F(DirectoryTest, NamesOfALargeDirectoryAreFoundAndKeepTheirOrder) {
  RawArchive raw;
  // A directory name given twice is damage; repaired, paths go to the first
  // one, which holds the entries of both.
  raw.listing.entries = {RawDir(0, 1, "SAME"), RawDir(0, 2, "SAME"), RawFile(2, "IN2", 1), RawFile(1, "IN1", 1)};
  for (int i = 0; i < 3000; ++i) raw.listing.entries.push_back(RawFile(0, "F" + std::to_string(i), 1));
  WriteBytes("B.KRX", BuildArchiveBytes(raw));
  // Repair is on only for the open. Without it the repeated directory name would end the run
  // instead of setting the damaged flag.
  ArchiveOptions.testAndRepair = true;
  ASSERT_TRUE(OpenArchiveRewrite("B.KRX"));
  ArchiveOptions.testAndRepair = false;
  EXPECT_TRUE(CurrentSlot().damaged);
  ASSERT_FALSE(services::VmIsNull(FindPath("SAME", false)));
  EXPECT_EQ(LoadDir(CurrentDir()).dirIndex, 1u);
  EXPECT_EQ(NamesOfCurrentDir(), (std::vector<std::string>{"IN2", "IN1"}));
  SetCurrentDir(VM_NULL);
  EXPECT_EQ(LoadDir(FindSubdir(N11("SAME"))).dirIndex, 1u);
  EXPECT_TRUE(services::VmIsNull(FindSubdir(N11("OTHER"))));
  // New versions of names read, and new names, in one directory of 3000.
  for (int i = 2999; i >= 0; i -= 7) {
    const VmAddr name = FindName(N11("F" + std::to_string(i)));
    ASSERT_FALSE(services::VmIsNull(name)) << i;
    EXPECT_EQ(LoadVersion(AddVersion(N11("F" + std::to_string(i)))).name, name);
  }
  AddVersion(N11("NEW"));
  const std::vector<std::string> names = NamesOfCurrentDir();
  // The 3000 names read plus NEW; the added versions bring no further names.
  ASSERT_EQ(names.size(), 3001u);
  EXPECT_EQ(names.front(), "F0");
  EXPECT_EQ(names[2999], "F2999");
  EXPECT_EQ(names.back(), "NEW");
  // The same tree under another archive: nothing of the first one is found.
  AbortArchiveFile();
  // Releasing the tree has to empty the name and directory indexes as well. A leftover entry would
  // lead a lookup in the next archive to a node of this one.
  ReleaseTree();
  RawArchive other;
  other.listing.entries = {RawDir(0, 1, "ELSE")};
  WriteBytes("C.KRX", BuildArchiveBytes(other));
  ASSERT_TRUE(OpenArchiveRead("C.KRX"));
  EXPECT_TRUE(services::VmIsNull(FindPath("SAME", false)));
  EXPECT_TRUE(services::VmIsNull(FindName(N11("F1"))));
  CloseArchive();
}

TEST_F(DirectoryTest, PathsWalksAndNewIndexesAfterTheHighestRead) {
  RawArchive raw;
  raw.listing.entries = {RawDir(0, 40, "OLD"), RawDir(0, 7, "TWO")};
  WriteBytes("W.KRX", BuildArchiveBytes(raw));
  ASSERT_TRUE(OpenArchiveRewrite("W.KRX"));
  // Blanks, '/' and '\\' all separate; missing directories are made.
  const VmAddr c = FindPath("OLD NEW/INNER", true);
  ASSERT_FALSE(services::VmIsNull(c));
  EXPECT_EQ(LoadDir(c).dirIndex, 42u);
  EXPECT_EQ(CurrentDir(), c);
  // ParentDir moves as well as answers: afterwards NEW is the current directory, as the index 41
  // shows.
  ASSERT_FALSE(services::VmIsNull(ParentDir()));
  EXPECT_EQ(LoadDir(CurrentDir()).dirIndex, 41u);
  EXPECT_EQ(FindPath("OLD\\NEW\\INNER", false), c);
  EXPECT_TRUE(services::VmIsNull(FindPath("OLD/NONE", false)));
  SetCurrentDir(VM_NULL);
  std::vector<std::string> subdirs;
  for (VmAddr d = FirstSubdir(); !services::VmIsNull(d); d = NextSubdir())
    subdirs.push_back(Name11ToText(LoadDir(d).entry.name));
  // Subdirectories come in the order they were read, not sorted by index. NEW is missing because
  // it lies one level down.
  EXPECT_EQ(subdirs, (std::vector<std::string>{"OLD", "TWO"}));
  EXPECT_TRUE(services::VmIsNull(ParentDir()));  // the root has none
  CloseArchive();
  const ArchiveCheck check = CheckArchiveBytes(ReadBytes("W.KRX"));
  ASSERT_TRUE(check.ok());
  // OLD, TWO, NEW and INNER hold no files and are written all the same; the test does not call
  // MarkEmptyDirs.
  ASSERT_EQ(check.listing.entries.size(), 4u);
  EXPECT_EQ(check.listing.entries[2].dir.entry.parentIndex, 40u);  // NEW under OLD
  EXPECT_EQ(check.listing.entries[3].dir.entry.parentIndex, 41u);  // INNER under NEW
}

// One takes the singular and other counts the plural, bytes are grouped in thousands, and with no
// files the file part is left out together with the "and".
TEST(SummaryText, CountsAndGrouping) {
  EXPECT_EQ(SummaryText(0, 0, 0), "is empty");
  EXPECT_EQ(SummaryText(1, 1, 0), "contains 1 file (1 byte)");
  EXPECT_EQ(SummaryText(2, 1234567, 1), "contains 2 files (1,234,567 bytes) and 1 directory");
  EXPECT_EQ(SummaryText(0, 0, 3), "contains 3 directories");
}

TEST(Name11Text, OnlySafeStoredNamesAreUsable) {
  // Takes the stored form as it is: 8 name bytes and 3 extension bytes, blank padded and without a
  // dot. The literal must have at least 11 characters, because exactly 11 are copied.
  auto raw = [](const char* eleven) {
    Name11 n;
    std::memcpy(n.data(), eleven, 11);
    return n;
  };
  const struct {
    Name11 name;
    bool safe;
  } rows[] = {
      {raw("README  TXT"), true}, {raw("K$~BAN  GIF"), true}, {raw("..         "), false},
      {raw(".          "), false}, {raw("           "), false}, {raw("A/B     TXT"), false},
      {raw("A\\B     TXT"), false}, {raw("C:X     TXT"), false}, {raw("A\x01         "), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name.begin(), r.name.end()));
    EXPECT_EQ(SafeName11(r.name), r.safe);
  }
  Name11 nul = raw("ABC        ");
  // A zero inside the name is refused like the other control bytes, even though the letters before
  // it would make a good name.
  nul[3] = 0;
  EXPECT_FALSE(SafeName11(nul));
}

TEST(Name11Text, ConvertsBothWays) {
  EXPECT_EQ(Name11ToText(TextToName11("readme.txt")), "README.TXT");
  EXPECT_EQ(Name11ToText(TextToName11("K$~BAN.GIF")), "K$~BAN.GIF");
  EXPECT_EQ(Name11ToText(TextToName11("NOEXT")), "NOEXT");
  const Name11 n = TextToName11("A.B");
  // The extension starts at byte 8 however short the name is: A and seven blanks, then B and two
  // blanks.
  EXPECT_EQ(std::string(n.begin(), n.end()), "A       B  ");
}

// ---- damage, revisions and profiles: each ends the run ----

class DirectoryDeathTest : public DirectoryTest {
 protected:
  void SetUp() override {
    // The fast style forks the child at the tested statement, so it inherits the options and files
    // prepared so far instead of running the test again from the start.
    GTEST_FLAG_SET(death_test_style, "fast");
    DirectoryTest::SetUp();
  }
};

TEST_F(DirectoryDeathTest, RevisionAndProfileChecksEndTheRun) {
  struct Row {
    uint16_t needed;
    bool pcpSet;
    uint16_t pcpId;
    int exitCode;
    const char* text;
  } rows[] = {
      {204, false, 0, 145, "you need at least Karvex 2 revision 4 for this archive"},
      {203, false, 0, 220, "A Private Compression Profile is needed for this archive"},
      {203, true, 0x1235, 225, "This archive needs a different Private Compression Profile"},
      {202, true, 0x1234, 230, "This archive does not use a Private Compression Profile"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    RawArchive raw;
    raw.needed = r.needed;
    Bytes file = BuildArchiveBytes(raw);
    // The identity is stored in two separate places of the archive info, which begins after the
    // 13-byte header: the high byte at offset 10 and the low byte at offset 15.
    file[13 + 10] = 0x12;  // profile 0x1234
    file[13 + 15] = 0x34;
    WriteBytes("R.KRX", file);
    ArchiveOptions.pcpSet = r.pcpSet;
    ArchiveOptions.pcpId = r.pcpId;
    // The open runs in a child process, so its exit ends neither the test nor the loop, and the
    // slot in this process stays untouched.
    EXPECT_EXIT(OpenArchiveRead("R.KRX"), ::testing::ExitedWithCode(r.exitCode), r.text);
  }
  // The matching profile opens.
  RawArchive raw;
  raw.needed = 203;
  Bytes file = BuildArchiveBytes(raw);
  file[13 + 10] = 0x12;
  file[13 + 15] = 0x34;
  WriteBytes("R.KRX", file);
  ArchiveOptions.pcpSet = true;
  ArchiveOptions.pcpId = 0x1234;
  EXPECT_TRUE(OpenArchiveRead("R.KRX"));
  CloseArchive();
}

TEST_F(DirectoryDeathTest, DamageIsFatalOutsideRepairAndKeepsEarlierRecordsInRepair) {
  // Unknown parent: a file record naming dir 9, which never appears.
  RawArchive raw;
  raw.listing.entries = {RawFile(0, "A", 1), RawFile(0, "B", 1), RawFile(9, "X", 1), RawFile(0, "C", 1)};
  WriteBytes("P.KRX", BuildArchiveBytes(raw));
  EXPECT_EXIT(OpenArchiveRead("P.KRX"), ::testing::ExitedWithCode(200), "fatal damage in central directory");
  ArchiveOptions.testAndRepair = true;
  ASSERT_TRUE(OpenArchiveRead("P.KRX"));
  EXPECT_TRUE(CurrentSlot().damaged);
  // Reading stops at the record with the unknown parent. A and B came before it and are kept; C is
  // sound but comes after it and is lost.
  EXPECT_EQ(NamesOfCurrentDir(), (std::vector<std::string>{"A", "B"}));
  CloseArchive();
  // The option is global. Left on, it would keep the next expected exit from happening.
  ArchiveOptions.testAndRepair = false;

  // Checksum of the directory differs from the one stored.
  raw.listing.entries = {RawFile(0, "A", 1), RawFile(0, "B", 1)};
  Bytes file = BuildArchiveBytes(raw);
  // One flipped bit in the stored checksum leaves the directory data itself intact, which is why
  // repair gets back both files here.
  file[13 + 8] ^= 1;
  WriteBytes("S.KRX", file);
  EXPECT_EXIT(OpenArchiveRead("S.KRX"), ::testing::ExitedWithCode(200), "central directory is damaged");
  ArchiveOptions.testAndRepair = true;
  ASSERT_TRUE(OpenArchiveRead("S.KRX"));
  EXPECT_TRUE(CurrentSlot().damaged);
  EXPECT_EQ(NamesOfCurrentDir(), (std::vector<std::string>{"A", "B"}));
  CloseArchive();
  ArchiveOptions.testAndRepair = false;
}

// Stored names the disk must not get: two entries of one name in one
// directory, and control bytes in names. Each is "file is damaged" naming
// the entry (control bytes shown as \xHH), fatal outside repair; repair keeps
// every entry under a name of its own.
std::string RegexQuote(std::string_view text) {
  // EXPECT_EXIT matches a regular expression, while the expected texts contain brackets, dots and
  // backslashes that must be taken literally. "A (x.txt)" becomes "A \(x\.txt\)".
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.[](){}*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST_F(DirectoryDeathTest, NameCollisionsAndControlBytesAreDamage) {
  using E = std::vector<CdirEntry>;
  auto file = [](std::string_view name, uint32_t time = 0) { return RawFile(0, name, 1, time); };
  auto named = [&](std::string_view name, std::string_view longName, uint32_t time = 0) {
    return WithLongName(file(name, time), longName);
  };
  CdirEntry ctl83 = file("A");
  ctl83.file.entry.name[1] = 0x01;
  CdirEntry lower = file("A");
  lower.file.entry.name[0] = 'a';
  CdirEntry blank = file("A");
  blank.file.entry.name[2] = 'B';  // "A B": shown and used as A
  CdirEntry ctlDir = RawDir(0, 1, "D");
  ctlDir.dir.entry.name[1] = 0x1B;
  // Records of one name are versions only while they follow one another. In A, B, A the name
  // returns after its run has ended, which is damage; repair adds the late record to the first A
  // as its newest version, giving "A=;2" and "B=;1".
  struct Row {
    const char* what;
    E entries;
    const char* busy;  // "" when the archive is sound
    // In repair: each file of the root as "NAME=long name;versions".
    std::vector<std::string> repaired;
  } rows[] = {
      {"same 8.3 name twice", {file("A"), file("B"), file("A")}, "file A", {"A=;2", "B=;1"}},
      {"same 8.3 name after another directory", {RawDir(0, 1, "D"), file("A"), RawFile(1, "X", 1), file("A")},
       "file A", {"A=;2"}},
      {"long name equal to another's", {named("A", "x.txt"), named("B", "x.txt")}, "file B (x.txt)",
       {"A=x.txt;1", "B=;1"}},
      {"long name equal to another's 8.3 name", {file("README.TXT"), named("REA~0001.TXT", "README.TXT")},
       "file REA~0001.TXT (README.TXT)", {"README.TXT=;1", "REA~0001.TXT=;1"}},
      {"8.3 name equal to an earlier long name", {named("A", "B"), file("B")}, "file B (B)",
       {"A=;1", "B=;1"}},
      {"long name with a newline", {named("A", "a\nb")}, "long name of A (a\\x0Ab)", {"A=;1"}},
      {"long name with an escape sequence", {named("A", "\x1B[31mred")}, "long name of A (\\x1B[31mred)",
       {"A=;1"}},
      {"long name with DEL", {named("A", "a\x7F")}, "long name of A (a\\x7F)", {"A=;1"}},
      {"8.3 name with a control byte", {ctl83}, "file A\\x01", {"A_=;1"}},
      // Stored forms that one DOS look-up reaches: the second joins the first.
      {"8.3 names differing in case", {file("A"), file("B"), lower}, "file a", {"a=;2", "B=;1"}},
      {"8.3 name with a blank inside", {file("A"), blank}, "file A", {"A=;2"}},
      {"directory 8.3 name with a control byte", {ctlDir}, "directory D\\x1B", {}},
      {"directory long name with a control byte", {WithLongName(RawDir(0, 1, "D"), "d\tx")},
       "long name of D (d\\x09x)", {}},
      // Sound: names that differ in case, versions sharing a long name, an
      // old version's long name that another file has now.
      {"case-distinct long names", {file("README.TXT"), named("REA~0001.TXT", "readme.txt")}, "",
       {"README.TXT=;1", "REA~0001.TXT=readme.txt;1"}},
      {"versions of one name",
       {named("A", "a.txt", 1), named("A", "a.txt", 2), named("B", "b.txt", 1), file("B", 2),
        named("C", "b.txt", 3)},
       "", {"A=a.txt;2", "B=;2", "C=b.txt;1"}},
  };
  auto rootFiles = [this] {
    std::vector<std::string> out;
    // The root is selected each time, because the walk lists the current directory.
    SetCurrentDir(VM_NULL);
    for (VmAddr n = FirstName(); !services::VmIsNull(n); n = NextName()) {
      // The list is newest first, so only the newest version's long name is shown. When B's older
      // version has b.txt and its newer one has none, the result is "B=;2", and C is free to use
      // b.txt.
      const VmAddr v = LoadName(n).versions;
      const VmAddr tag = FindTag(LoadVersion(v).tags, TAG_LONG_NAME);
      const std::string l = services::VmIsNull(tag) ? "" : LongNameFromTagData(TagData(tag)).value_or("?");
      out.push_back(Name11ToText(LoadVersion(v).entry.name) + "=" + l + ";" + std::to_string(VersionCount(n)));
    }
    return out;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RawArchive raw;
    raw.listing.entries = r.entries;
    WriteBytes("N.KRX", BuildArchiveBytes(raw));
    ArchiveOptions.testAndRepair = false;
    // A damaged row is opened twice: first without repair, where the exit must name the offending
    // entry, then with repair, where the tree is compared. A sound row is opened once with repair
    // off, so a false alarm would end the run.
    if (*r.busy) {
      EXPECT_EXIT(OpenArchiveRead("N.KRX"), ::testing::ExitedWithCode(200),
                  "ERROR 90: file is damaged \\(busy with " + RegexQuote(r.busy) + "\\)");
      ArchiveOptions.testAndRepair = true;
    }
    ASSERT_TRUE(OpenArchiveRead("N.KRX"));
    EXPECT_EQ(CurrentSlot().damaged, *r.busy != 0);
    EXPECT_EQ(rootFiles(), r.repaired);
    CloseArchive();
  }
  // The repaired tree, written out, reads back without damage.
  RawArchive raw;
  raw.listing.entries = {named("A", "x.txt"), named("B", "x.txt"), file("A"), ctl83};
  WriteBytes("N.KRX", BuildArchiveBytes(raw));
  ArchiveOptions.testAndRepair = true;
  ASSERT_TRUE(OpenArchiveRewrite("N.KRX"));
  EXPECT_TRUE(CurrentSlot().damaged);
  CarryOverStreams();
  CloseArchive();
  ArchiveOptions.testAndRepair = false;
  // Repair is off for this open, so any damage left in the written archive would already be fatal
  // here.
  ASSERT_TRUE(OpenArchiveRead("N.KRX"));
  EXPECT_FALSE(CurrentSlot().damaged);
  // B gave up x.txt when its run ended (A held it then); the second run of
  // A is A's newer version.
  EXPECT_EQ(rootFiles(), (std::vector<std::string>{"A=;2", "B=;1", "A_=;1"}));
  CloseArchive();
}

// Builds the directory stream by hand so kinds and lengths can be anything.
Bytes ArchiveWithStream(const Bytes& cdir) {
  // The head is only reserved at first. Its fields depend on the finished size, so they are
  // encoded after the packed stream has been appended.
  Bytes file(ARCHIVE_HEAD_SIZE, 0);
  ArchiveInfo info;
  info.dirLocation = {1, ARCHIVE_HEAD_SIZE};
  // The checksum is taken over the stream as given, broken or not, so it matches, and damage can
  // be found only while the records are parsed.
  info.checksum = engine::ChecksumOf(cdir.data(), cdir.size());
  info.createdRevision = 203;
  info.neededRevision = 200;
  std::array<uint8_t, COMPRESS_INFO_SIZE> ci{};
  // The method given here must be the one passed to Compress below, since the reader learns from
  // this field how to unpack the directory.
  EncodeCompressInfo(CompressInfo{0, 4, MASTER_NONE}, ci);
  file.insert(file.end(), ci.begin(), ci.end());
  const Bytes packed = Compress(cdir, 4);
  file.insert(file.end(), packed.begin(), packed.end());
  EncodeArchiveInfo(info, std::span(file).subspan<13, ARCHIVE_INFO_SIZE>());
  // At this point the size lacks the copy of the header at the end, so taking off 13 leaves out
  // both the header and that copy.
  EncodeFileHeader(MakeFileHeader(static_cast<uint32_t>(file.size() - 13), false),
                   std::span(file).first<FILE_HEADER_SIZE>());
  file.insert(file.end(), file.begin(), file.begin() + 13);
  return file;
}

TEST_F(DirectoryDeathTest, UnknownKindCutStreamAndOverlongTagAreDamage) {
  CdirListing l;
  CdirEntry a;
  a.kind = RECORD_FILE;
  a.file.entry.name = N11("A");
  l.entries.push_back(a);
  const Bytes good = EncodeCdir(l);

  Bytes unknownKind = good;
  // A's record is one kind byte and its body, so the unknown kind 9 lands where the next record
  // would begin.
  unknownKind.insert(unknownKind.begin() + 1 + FILE_RECORD_BODY, 9);
  // The stream ends right after A's body, so whatever should follow the record is missing.
  Bytes cut(good.begin(), good.begin() + 1 + FILE_RECORD_BODY);
  CdirEntry t = a;
  CdirTag tag;
  tag.header.SetName("T");
  tag.data = {1};
  t.tags.push_back(tag);
  CdirListing tl;
  tl.entries.push_back(t);
  Bytes longTag = EncodeCdir(tl);
  // The tag's length comes after the kind byte, the body and the tag name. It is set one above the
  // maximum, although only one byte of data follows.
  PutU32(longTag, 1 + FILE_RECORD_BODY + TAG_NAME_SIZE, TAG_MAX_DATA + 1);

  for (const Bytes* stream : {&unknownKind, &cut, &longTag}) {
    WriteBytes("K.KRX", ArchiveWithStream(*stream));
    // The previous round left repair on, so it is switched off again before the exit is expected.
    ArchiveOptions.testAndRepair = false;
    EXPECT_EXIT(OpenArchiveRead("K.KRX"), ::testing::ExitedWithCode(200), "fatal damage in central directory");
    ArchiveOptions.testAndRepair = true;
    ASSERT_TRUE(OpenArchiveRead("K.KRX"));
    EXPECT_TRUE(CurrentSlot().damaged);
    // In all three streams A's own record is complete before the fault, so repair keeps A even
    // when it is A's tag that cannot be read.
    EXPECT_EQ(NamesOfCurrentDir(), std::vector<std::string>{"A"});
    CloseArchive();
  }
}

}  // namespace
}  // namespace krx::archive
