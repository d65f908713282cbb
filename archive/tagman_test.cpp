/*
 * Builds small archives through the real write calls and checks how tags travel through the
 * interchange file, how a keep list thins an archive out, and when lock files count. Most tests
 * start from the tree of WriteTree, assemble file bytes by hand with Word, Entry and AddOp, run
 * the call under test and read the result back with AllTags or as raw bytes. The helpers work on
 * the current archive slot, so versions and tags can be put in only between CreateArchive and
 * CloseArchive. Faulty input runs in a death test's child process, and the parent then looks at
 * the files it left.
 */
#include "archive/tagman.h"

#include "archive/archive_fixture.h"

namespace krx::archive {
namespace {

class TagFileTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    // The fast style forks at the death statement, so the child goes on with the archive and
    // globals the parent has set up instead of running the test again from its start.
    GTEST_FLAG_SET(death_test_style, "fast");
    ArchiveFixture::SetUp();
    // A fatal exit has to put the archive back and remove its recover file, and that is work of
    // the exit stages; the death tests compare the files afterwards.
    RegisterArchiveExitStages();
  }

  // Adds a version to the current directory with a filler stream of length + 1 bytes, each of
  // value length. The position is taken before the write, since it becomes the stream's location.
  // Adding a name a second time makes the new version the newest: after lengths 3 and 4, "A.TXT"
  // has length 4 and "A.TXT;1" has length 3.
  VmAddr PutVersion(std::string_view name, uint32_t length, uint32_t time = 0x2A210000) {
    ArchiveSlot& s = CurrentSlot();
    const uint32_t at = services::FileTell(s.output);
    Bytes data(length + 1, static_cast<uint8_t>(length));
    ArchiveWrite(s.output, data.data(), static_cast<uint32_t>(data.size()));
    const VmAddr v = AddVersion(N11(name));
    VersionNode vn = LoadVersion(v);
    vn.entry.time = time;
    vn.info = {length, 0};
    vn.compress = {static_cast<uint32_t>(data.size()), 4, MASTER_BUILTIN};
    vn.location = {1, at};
    vn.state = VERSION_PRESENT;
    StoreVersion(v, vn);
    return v;
  }

  // Loads a copy of the node, lets AddTag change the list head in it and stores it again; without
  // the StoreVersion the version would not know its first tag.
  static void Tag(VmAddr v, std::string_view name, const Bytes& data) {
    VersionNode vn = LoadVersion(v);
    AddTag(vn.tags, name, data);
    StoreVersion(v, vn);
  }

  // Root: A.TXT (2 versions), SUB\B; tags as asked.
  void WriteTree(const char* name, bool tags) {
    CreateArchive(name);
    const VmAddr a0 = PutVersion("A.TXT", 3);
    const VmAddr a1 = PutVersion("A.TXT", 4);
    const VmAddr sub = AddSubdir(N11("SUB"));
    // From here on PutVersion adds to SUB, which makes the next file SUB\B.
    SetCurrentDir(sub);
    const VmAddr b = PutVersion("B", 5);
    if (tags) {
      Tag(a0, "OLD", Bytes{9});
      Tag(a1, "FIRST", Bytes{1, 2});
      Tag(a1, "SECOND", Bytes{});
      // More than two pieces of TAGFILE_PIECE: 2500 = 1024 + 1024 + 452. The pattern ends in 2499
      // * 13 mod 256 = 231, so AllTags shows this tag as "SUB\B:BIG=2500/231".
      Bytes big(2500);
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
      Tag(b, "BIG", big);
      DirNode d = LoadDir(sub);
      AddTag(d.tags, "DIRTAG", Bytes{7});
      StoreDir(sub, d);
    }
    CloseArchive();
  }

  // Name, data of every tag of every version and directory, in tree order.
  std::vector<std::string> AllTags(const char* archive) {
    OpenArchiveRead(archive);
    std::vector<std::string> out;
    // Gives one line per tag, "path:name=size/last byte", in list order, so a changed order shows
    // as well as a lost tag. A tag without data reads "=0/0", which keeps back() off an empty
    // vector.
    auto add = [&](const std::string& where, VmAddr head) {
      for (VmAddr t = head; !services::VmIsNull(t); t = LoadTag(t).next) {
        const Bytes d = TagData(t);
        out.push_back(where + ":" + std::string(LoadTag(t).header.Name()) + "=" +
                      std::to_string(d.size()) + "/" + std::to_string(d.empty() ? 0 : d.back()));
      }
    };
    ForEachVersion([&](VmAddr, VmAddr v, uint32_t) { add(VersionPathText(v), LoadVersion(v).tags); });
    // ForEachVersion delivers versions, not directories, so the tags of SUB are fetched separately
    // and come last.
    const VmAddr sub = FindPath("SUB", false);
    if (!services::VmIsNull(sub)) add("SUB", LoadDir(sub).tags);
    CloseArchive();
    return out;
  }

  static void Word(Bytes& b, uint16_t w) {
    b.push_back(static_cast<uint8_t>(w));
    b.push_back(static_cast<uint8_t>(w >> 8));
  }
  // The length counts the NUL: "A.TXT" as a version gives 0x8000 | 6 = 0x8006, stored as 06 80.
  // The operations and their ending 0 are left to the caller.
  static void Entry(Bytes& b, bool version, std::string_view path) {
    Word(b, static_cast<uint16_t>((version ? 0x8000 : 0) | (path.size() + 1)));
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
  }
  // The name field is 16 bytes whatever the name's length, padded with NULs, so name must not be
  // longer than that. The length follows low byte first.
  static void AddOp(Bytes& b, std::string_view name, const Bytes& data) {
    b.push_back(TAGOP_ADD);
    Bytes n(16, 0);
    std::copy(name.begin(), name.end(), n.begin());
    b.insert(b.end(), n.begin(), n.end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
  }
};

// An entry without tags is still listed but carries no operation, not even a remove-all. The order
// is the tree's: newest version first, a directory before its contents.
TEST_F(TagFileTest, ExportOfAnArchiveWithoutTagsHasOnlyPathsAndEnds) {
  WriteTree("T.KRX", false);
  ExportTags("T.KRX", "TAGS.DAT");
  Bytes want;
  Entry(want, true, "A.TXT");
  want.push_back(0);
  Entry(want, true, "A.TXT;1");
  want.push_back(0);
  Entry(want, false, "SUB");
  want.push_back(0);
  Entry(want, true, "SUB\\B");
  want.push_back(0);
  Word(want, 0);
  EXPECT_EQ(ReadBytes("TAGS.DAT"), want);
}

TEST_F(TagFileTest, ExportWritesRemoveThenEveryTag) {
  CreateArchive("T.KRX");
  const VmAddr v = PutVersion("X", 1);
  Tag(v, "ONE", Bytes{5});
  Tag(v, "TWO", Bytes{6, 7});
  CloseArchive();
  ExportTags("T.KRX", "TAGS.DAT");
  Bytes want;
  Entry(want, true, "X");
  want.push_back(TAGOP_REMOVE_ALL);
  AddOp(want, "ONE", Bytes{5});
  AddOp(want, "TWO", Bytes{6, 7});
  want.push_back(0);
  Word(want, 0);
  EXPECT_EQ(ReadBytes("TAGS.DAT"), want);
}

// DST has the same tree as SRC, so each exported path names something there. The five tags are
// OLD, FIRST, SECOND, BIG and DIRTAG, which covers an empty one, one longer than a piece and one
// on a directory. The recover file DST.KRR must be gone after a successful close.
TEST_F(TagFileTest, ExportThenImportCarriesEveryTagInOrder) {
  WriteTree("SRC.KRX", true);
  WriteTree("DST.KRX", false);
  ExportTags("SRC.KRX", "TAGS.DAT");
  ImportTags("DST.KRX", "TAGS.DAT");
  const std::vector<std::string> tags = AllTags("DST.KRX");
  EXPECT_EQ(tags, AllTags("SRC.KRX"));
  EXPECT_EQ(tags.size(), 5u);
  EXPECT_FALSE(Exists("DST.KRR"));
  const ArchiveCheck c = CheckArchiveBytes(ReadBytes("DST.KRX"));
  EXPECT_TRUE(c.ok()) << c.faults.front();
}

// Remove-all works on the named entry alone: A.TXT loses both tags, SUB\B trades BIG for NEW,
// while OLD on A.TXT;1 and DIRTAG on SUB stay because the file does not mention them.
TEST_F(TagFileTest, RemoveAllWithoutAddsClearsTheVersion) {
  WriteTree("T.KRX", true);
  Bytes file;
  Entry(file, true, "A.TXT");
  file.push_back(TAGOP_REMOVE_ALL);
  file.push_back(0);
  Entry(file, true, "SUB\\B");
  file.push_back(TAGOP_REMOVE_ALL);
  AddOp(file, "NEW", Bytes{42});
  file.push_back(0);
  Word(file, 0);
  WriteBytes("TAGS.DAT", file);
  ImportTags("T.KRX", "TAGS.DAT");
  EXPECT_EQ(AllTags("T.KRX"),
            (std::vector<std::string>{"A.TXT;1:OLD=1/9", "SUB\\B:NEW=1/42", "SUB:DIRTAG=1/7"}));
}

using TagFileDeathTest = TagFileTest;

TEST_F(TagFileDeathTest, MalformedDataIsRefusedAndTheArchiveRestored) {
  struct Row {
    const char* what;
    Bytes file;
  };
  std::vector<Row> rows;
  {
    Bytes b;
    Entry(b, true, "A.TXT");
    b.push_back(TAGOP_REMOVE_ALL);
    b.push_back(3);
    rows.push_back({"unknown operation", b});
  }
  {
    Bytes b;
    Entry(b, true, "A.TXT");
    b.push_back(TAGOP_ADD);
    // All sixteen bytes are used, which leaves no room for the NUL; 15 characters is the longest
    // name allowed.
    b.insert(b.end(), 16, 'N');
    rows.push_back({"16-character tag name", b});
  }
  {
    Bytes b;
    // The tree holds only A.TXT and A.TXT;1, so version 7 names nothing. The path itself is well
    // formed.
    Entry(b, true, "A.TXT;7");
    b.push_back(TAGOP_REMOVE_ALL);
    rows.push_back({"no such version", b});
  }
  {
    Bytes b;
    Entry(b, true, "SUB\\A.TXT");
    b.push_back(TAGOP_REMOVE_ALL);
    rows.push_back({"no such file", b});
  }
  {
    Bytes b;
    Entry(b, true, "A.TXT");
    b.push_back(TAGOP_REMOVE_ALL);
    AddOp(b, "CUT", Bytes(10, 1));
    // The length field still says 10, but only 6 data bytes remain.
    b.resize(b.size() - 4);
    rows.push_back({"data cut short", b});
  }
  {
    Bytes b;
    // The word announces 4 bytes and the fourth is a NUL as required, but the path already ends at
    // the second.
    Word(b, 0x8000 | 4);
    b.insert(b.end(), {'A', 0, 'B', 0});
    rows.push_back({"path with an inner NUL", b});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The child works on the same files on disk as the parent, so each row starts from a fresh
    // archive and the parent can compare the bytes once the child has ended.
    WriteTree("T.KRX", true);
    const Bytes before = ReadBytes("T.KRX");
    WriteBytes("TAGS.DAT", r.file);
    EXPECT_EXIT(ImportTags("T.KRX", "TAGS.DAT"), ::testing::ExitedWithCode(210), "");
    EXPECT_EQ(ReadBytes("T.KRX"), before);
    EXPECT_FALSE(Exists("T.KRR"));
  }
}

// A salvage leaves damaged versions out: their entries go, and the older
// versions of the same name move up once for each dropped newer one.
TEST(TagFileRenumber, DroppedVersionsGoAndOlderOnesMoveUp) {
  // The tag is named after the original path, so an entry can be recognised after its path has
  // been renumbered.
  auto entry = [](const std::string& path, bool version = true) {
    TagFileEntry e;
    e.version = version;
    e.path = path;
    e.ops.push_back(TagFileOp{TAGOP_ADD, path, {}});
    return e;
  };
  std::vector<TagFileEntry> entries = {entry("A.TXT"),        entry("A.TXT;1"), entry("A.TXT;2"),
                                       entry("A.TXT;3"),      entry("B.TXT;1"), entry("SUB\\A.TXT;1"),
                                       entry("SUB", false)};
  // A.TXT;3 has two dropped versions above it and becomes A.TXT;1. SUB\A.TXT;1 moves to index 0,
  // which is written without a suffix. B.TXT;1 stays, since drops count for the same full path
  // only.
  const std::vector<std::string> dropped = {"A.TXT;1", "A.TXT;2", "SUB\\A.TXT"};
  RenumberAfterDrops(entries, dropped);
  std::vector<std::pair<std::string, std::string>> got;  // path now, tag (the path before)
  for (const TagFileEntry& e : entries) got.emplace_back(e.path, e.ops[0].name);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A.TXT", "A.TXT"}, {"A.TXT;1", "A.TXT;3"}, {"B.TXT;1", "B.TXT;1"},
      {"SUB\\A.TXT", "SUB\\A.TXT;1"}, {"SUB", "SUB"}};
  EXPECT_EQ(got, want);
}

TEST_F(TagFileTest, KeepListKeepsExactlyTheNamedVersions) {
  WriteTree("T.KRX", false);
  Bytes list;
  for (std::string_view p : {"A.TXT;1", "SUB\\B"}) {
    Word(list, static_cast<uint16_t>(p.size() + 1));
    list.insert(list.end(), p.begin(), p.end());
    list.push_back(0);
  }
  Word(list, 0);
  WriteBytes("KEEP.DAT", list);
  OpenArchiveRead("T.KRX");
  KeepListed("KEEP.DAT");
  std::vector<std::string> kept;
  ForEachVersion([&](VmAddr, VmAddr v, uint32_t) {
    // The name comes without a version index, so the length tells which version survived: 3 is the
    // older A.TXT, while the newer one of length 4 is deleted.
    kept.push_back(Name11ToText(LoadVersion(v).entry.name) + "/" + std::to_string(LoadVersion(v).info.length));
  });
  EXPECT_EQ(kept, (std::vector<std::string>{"A.TXT/3", "B/5"}));
  CloseArchive();
}

TEST_F(TagFileDeathTest, KeepListWithAnUnknownPathEndsBeforeWriting) {
  WriteTree("T.KRX", false);
  Bytes list;
  Word(list, 6);
  list.insert(list.end(), {'N', 'O', 'N', 'E', '1', 0});
  Word(list, 0);
  WriteBytes("KEEP.DAT", list);
  const Bytes before = ReadBytes("T.KRX");
  // Opened for rewriting, so a write before the path check would show up in the archive's bytes or
  // as an extra file in the listing.
  OpenArchiveRewrite("T.KRX");
  EXPECT_EXIT(KeepListed("KEEP.DAT"), ::testing::ExitedWithCode(210), "NONE1");
  // The child's exit leaves the parent's tree open, so it is released here without closing the
  // archive.
  ReleaseTree();
  EXPECT_EQ(ReadBytes("T.KRX"), before);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"KEEP.DAT", "T.KRX"}));
}

// Travelling to moment 200 hides the lock of time 300 but not the one of time 100; without travel
// both count. Both lie in DEEP, so a search of the root alone would find neither.
TEST_F(TagFileTest, LocksInSubdirectoriesCountAndLaterOnesDoNotUnderTimeTravel) {
  CreateArchive("L.KRX");
  PutVersion("A", 1, 100);
  SetCurrentDir(AddSubdir(N11("DEEP")));
  PutVersion("K$~NOOPT.LCK", 1, 100);
  PutVersion("K$~NODEL.LCK", 1, 300);
  CloseArchive();
  struct Row {
    bool travel;
    bool opt;
    bool del;
  } rows[] = {{false, true, true}, {true, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.travel);
    // The options must be set before the archive is opened, as the locks are collected while the
    // directory is read.
    ArchiveOptions.timeTravel = r.travel;
    ArchiveOptions.travelMoment = 200;
    OpenArchiveRead("L.KRX");
    EXPECT_EQ(CurrentSlot().locks[LOCK_OPT], r.opt);
    EXPECT_EQ(CurrentSlot().locks[LOCK_DEL], r.del);
    CloseArchive();
  }
}

}  // namespace
}  // namespace krx::archive
