// krxsea and the native extraction module as a user runs them: an archive
// made by kx becomes a self-extracting program, which unpacks the same
// files as kx itself does.

#include "tests/sea/sea_fixture.h"

namespace krx::sea::test {
namespace {

namespace fs = std::filesystem;
namespace pf = krx::platform;

using Sea = SeaFixture;

// Runs krxsea and the programs it builds with the native module as processes, and judges them by
// exit code, printed text and the files they leave. Most tests put files under src, let Build pack
// them with kx and turn the archive into T.EXE, then start that in a directory of its own with the
// answers to its prompts as input. Others damage a built program, put one together by hand, or
// give the builder arguments it must turn down. In the programs run here, exit code 0 stands for
// success, 1 for quitting or usage, and 13 for a damaged payload.
TEST_F(Sea, TheNativeModuleIsAProgramWithoutAHeaderOfItsOwn) {
  // The module lies beside the krxsea executable, and Build names it with -sHOST.
  const std::string module = krx::test::ReadFile(DirOf(KRX_KRXSEA_PATH) + "/HOST.SEA");
  ASSERT_GT(module.size(), SEA_SEARCH_START);
  EXPECT_EQ(HeaderOffset(module), 0u);
}

TEST_F(Sea, ExtractsTheSameFilesNamesDatesAndAttributesAsKx) {
  MakeTree();
  Build();
  struct stat st {};
  ASSERT_EQ(stat(P("T.EXE").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the archive runs as a program";

  const KxResult x = RunExe("T.EXE", {"."}, "native");
  ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
  EXPECT_NE(x.out.find("files in this archive"), std::string::npos);
  EXPECT_NE(x.out.find("Everything went OK"), std::string::npos);
  fs::create_directories(P("bykx"));
  const KxResult k = Kx({"X", "-S", "-F", "../T"}, P("bykx"));
  ASSERT_EQ(k.exitCode, 0) << k.out << k.err;

  const Tree native = ReadTree(P("native")), bykx = ReadTree(P("bykx"));
  // The tree counts directories as well: 127 files and the 6 directories Level 1 to Level 3, each
  // with its deeper.
  EXPECT_GT(native.size(), 120u);
  EXPECT_TRUE(native.count("Release Notes (final).txt"));
  EXPECT_TRUE(native.count("Level 2/deeper/file5.C"));
  // MakeTree also set the archive bit, but ReadTree masks it away, so hidden alone is left.
  EXPECT_EQ(native.at("HIDDEN.SYS").attributes, pf::DOS_ATTR_HIDDEN);
  EXPECT_EQ(native.at("LOCKED.TXT").attributes, pf::DOS_ATTR_READ_ONLY);
  EXPECT_EQ(native.at("BIG.BIN").bytes.size(), 1200000u);
  // DOS stamps count in steps of two seconds. This time falls on a full minute, so it can come
  // back unchanged.
  EXPECT_EQ(native.at("LOCKED.TXT").mtime, 504930600);
  // This direction finds files that are missing or different; the equal sizes after the loop rule
  // out extra ones.
  for (const auto& [name, e] : bykx) {
    ASSERT_TRUE(native.count(name)) << name;
    EXPECT_TRUE(native.at(name) == e) << name;
  }
  EXPECT_EQ(native.size(), bykx.size());
}

TEST_F(Sea, VolumesHaveTheirSizesAndJoinUp) {
  Put("src/A.BIN", RandomBytes(150000, 3));
  Put("src/b.txt", Text(9000, 4));
  // The native module is larger than a floppy: a first size below it ends
  // the first volume behind the header.
  const uint32_t moduleKb =
      static_cast<uint32_t>(fs::file_size(DirOf(KRX_KRXSEA_PATH) + "/HOST.SEA") / 1024) + 40;
  struct Case {
    std::string option;
    std::vector<uint32_t> sizes;  // of all volumes but the last; 0: not checked
  } cases[] = {{"-v32", {0, 32768}},
               {"-v" + std::to_string(moduleKb) + ",32", {moduleKb * 1024, 32768}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Build({c.option});
    std::vector<std::string> volumes = {"T.EXE"};
    for (int n = 1; fs::exists(P(SeaVolumeName("T.EXE", n))); ++n) volumes.push_back(SeaVolumeName("T.EXE", n));
    ASSERT_GE(volumes.size(), 4u);
    // The last volume is left out because it holds whatever remains.
    for (size_t i = 0; i + 1 < volumes.size(); ++i) {
      // The last size in the list stands for all later volumes: with {0, 32768}, volume 0 is not
      // checked and volumes 1, 2, 3 and on must have 32768 bytes.
      const uint32_t want = c.sizes[std::min(i, c.sizes.size() - 1)];
      if (want) {
        EXPECT_EQ(fs::file_size(P(volumes[i])), want) << volumes[i];
      }
    }
    const std::string out = "vol" + c.option;
    const KxResult x = RunExe("T.EXE", {"."}, out);
    ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
    EXPECT_EQ(krx::test::ReadFile(P(out + "/A.BIN")), krx::test::ReadFile(P("src/A.BIN")));
    EXPECT_EQ(krx::test::ReadFile(P(out + "/b.txt")), krx::test::ReadFile(P("src/b.txt")));
    // The next round finds its volumes by counting up until a number is missing, so old ones with
    // higher numbers would be counted in.
    for (const std::string& v : volumes) fs::remove(P(v));
  }
  // A missing volume asks for the next disk; Q quits.
  Build({"-v32"});
  fs::remove(P("T.002"));
  const KxResult q = RunExe("T.EXE", {"."}, "missing", "q\n");
  EXPECT_EQ(q.exitCode, 1);
  EXPECT_NE(q.out.find("Insert next disk and press [Enter"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("Quit..."), std::string::npos);
}

TEST_F(Sea, TheBannerIsStoredWithLineFeedsAndShownFirst) {
  Put("src/a.txt", "a");
  Put("BANNER.TXT", "Welcome to\r\nthe \x1b archive\r\n\x1a after the end");
  Build({"-bBANNER.TXT"});
  const std::string exe = krx::test::ReadFile(P("T.EXE"));
  // CR LF became LF, the escape byte became a space, which makes three in a row, and the text ends
  // before the 0x1A byte, the DOS end-of-file mark.
  const std::string stored = "Welcome to\nthe   archive\n";
  const size_t header = HeaderOffset(exe);
  // Without a header the offset would be 0, and the subtraction below would wrap around.
  ASSERT_NE(header, 0u);
  // The banner lies directly in front of the header, with nothing between them.
  EXPECT_EQ(exe.substr(header - stored.size(), stored.size()), stored);
  const KxResult x = RunExe("T.EXE", {"."}, "out");
  ASSERT_EQ(x.exitCode, 0);
  EXPECT_LT(x.out.find("Welcome to"), x.out.find("There are 1 files in this archive"));
}

TEST_F(Sea, AStartFileInTheRootRunsAfterExtractionAndGoes) {
  Put("src/a.txt", "a");
  Put("src/SEASTART.BAT", "@echo started in %1 > STARTED.TXT\r\n");
  Put("src/sub/SEASTART.BAT", "echo never > NEVER.TXT\r\n");
  Build();
  const KxResult x = RunExe("T.EXE", {"."}, "out");
  ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
  // The batch file names STARTED.TXT without a path, so finding it in out also shows which
  // directory was current when it ran.
  EXPECT_TRUE(fs::exists(P("out/STARTED.TXT")));
  EXPECT_FALSE(fs::exists(P("out/SEASTART.BAT")));
  EXPECT_TRUE(fs::exists(P("out/sub/SEASTART.BAT")));
  EXPECT_FALSE(fs::exists(P("out/NEVER.TXT")));

  // In a subdirectory alone it sets no start flag.
  fs::remove(P("src/SEASTART.BAT"));
  // Build adds to T.KRX if it exists, and the archive from the first part holds the root
  // SEASTART.BAT. A new archive has only the one in sub.
  fs::remove(P("T.KRX"));
  Build();
  const KxResult y = RunExe("T.EXE", {"."}, "out2");
  ASSERT_EQ(y.exitCode, 0);
  EXPECT_FALSE(fs::exists(P("out2/NEVER.TXT")));
  EXPECT_TRUE(fs::exists(P("out2/sub/SEASTART.BAT")));
}

TEST_F(Sea, ExistingFilesOverwriteModes) {
  Put("src/one.txt", "new one");
  Put("src/two.txt", "new two");
  Build();
  struct Case {
    std::vector<std::string> args;
    std::string keys;
    std::string one, two;
    int prompts;
  } cases[] = {
      {{"."}, "a\n", "new one", "new two", 1},   // Always: no second question
      {{"."}, "e\n", "old one", "old two", 1},   // nEver
      {{"."}, "y\nn\n", "new one", "old two", 2},
      {{"-o", "."}, "", "new one", "new two", 0},
      {{".", "-o"}, "", "new one", "new two", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "out" + std::to_string(n++);
    SCOPED_TRACE(dir);
    Put(dir + "/one.txt", "old one");
    Put(dir + "/two.txt", "old two");
    // The answers are used in payload order: with "y\nn\n" the first goes to one.txt, which is
    // replaced, and the second to two.txt, which is kept.
    const KxResult x = RunExe("T.EXE", c.args, dir, c.keys);
    ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
    EXPECT_EQ(krx::test::ReadFile(P(dir + "/one.txt")), c.one);
    EXPECT_EQ(krx::test::ReadFile(P(dir + "/two.txt")), c.two);
    size_t prompts = 0;
    // Counting the questions tells "asked once" from "asked for each file", which the file
    // contents alone would not show for Always and nEver.
    for (size_t at = x.out.find("Overwrite '"); at != std::string::npos; at = x.out.find("Overwrite '", at + 1))
      ++prompts;
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << x.out;
  }
  // Q at the question quits.
  Put("outq/one.txt", "old one");
  // Only one.txt is in the way, so there is one question. Quitting there must leave the old file
  // as it was, and the exit code is 1, unlike nEver, which ends with 0.
  const KxResult q = RunExe("T.EXE", {"."}, "outq", "q\n");
  EXPECT_EQ(q.exitCode, 1);
  EXPECT_EQ(krx::test::ReadFile(P("outq/one.txt")), "old one");
}

TEST_F(Sea, UsageAndMenuKeys) {
  Put("src/a.txt", "a");
  Build();
  const KxResult usage = RunExe("T.EXE", {"-?"}, "u");
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_NE(usage.out.find(" [-o] destination-directory"), std::string::npos) << usage.out;
  EXPECT_FALSE(fs::exists(P("u/a.txt")));
  // Without arguments the program shows its menu. Escape leaves it with exit code 1, while Enter
  // alone, below, extracts into the current directory.
  const KxResult esc = RunExe("T.EXE", {}, "m1", "\x1b\n");
  EXPECT_EQ(esc.exitCode, 1);
  EXPECT_NE(esc.out.find("Quit..."), std::string::npos);
  const KxResult enter = RunExe("T.EXE", {}, "m2", "\n");
  EXPECT_EQ(enter.exitCode, 0);
  EXPECT_TRUE(fs::exists(P("m2/a.txt")));
  // Space asks for a directory: the directories are made.
  const KxResult space = RunExe("T.EXE", {}, "m3", " \nd\ne\ne\np\n\\\ns\nu\nb\n\n");
  EXPECT_EQ(space.exitCode, 0) << space.out << space.err;
  EXPECT_TRUE(fs::exists(P("m3/DEEP/SUB/a.txt"))) << space.out;
}

TEST_F(Sea, ADamagedPayloadIsReportedNotExtracted) {
  Put("src/a.bin", RandomBytes(60000, 11));
  Build();
  std::string exe = krx::test::ReadFile(P("T.EXE"));
  const size_t header = HeaderOffset(exe);
  ASSERT_NE(header, 0u);
  // Half of what follows the header start, moved on by the header size, lies well inside the
  // compressed data. XOR with 0x10 flips one bit, so the byte is certain to differ.
  const size_t at = header + SEA_HEADER_SIZE + (exe.size() - header) / 2;
  exe[at] = static_cast<char>(exe[at] ^ 0x10);
  krx::test::WriteFile(P("T.EXE"), exe);
  const KxResult x = RunExe("T.EXE", {"."}, "out");
  EXPECT_EQ(x.exitCode, 13) << x.out << x.err;
  // The message goes to standard error, and the success line must be absent from standard output.
  EXPECT_NE(x.err.find("FATAL ERROR: Self extracting archive is damaged"), std::string::npos) << x.err;
  EXPECT_EQ(x.out.find("Everything went OK"), std::string::npos);
}

TEST_F(Sea, ANameThatWouldLeaveTheDestinationIsDamage) {
  const std::string module = krx::test::ReadFile(DirOf(KRX_KRXSEA_PATH) + "/HOST.SEA");
  // The names leave the destination in different ways: one level up, down one and up two, from the
  // root, and through a drive letter. The last one stays inside but has a line feed in it, which
  // counts as damage too.
  for (const std::string name : {"..\\OUTSIDE.TXT", "SUB\\..\\..\\OUTSIDE.TXT", "\\OUTSIDE.TXT",
                                 "C:OUTSIDE.TXT", "BAD\nNAME"}) {
    SCOPED_TRACE(name);
    // A fresh directory for each name, or the FIRST.TXT of an earlier round would satisfy the
    // check below.
    fs::remove_all(P("x"));
    fs::create_directories(P("x/dest"));
    krx::test::WriteFile(P("x/T.EXE"), HandMadeProgram(module, {{"FIRST.TXT", "fine"}, {name, "evil"}}));
    // The program was written as plain bytes, so it needs the execute permission before Run can
    // start it.
    fs::permissions(P("x/T.EXE"), fs::perms::owner_all);
    const KxResult r = Run(P("x/T.EXE"), {"."}, P("x/dest"));
    EXPECT_EQ(r.exitCode, 13) << r.out << r.err;
    EXPECT_NE(r.err.find("Self extracting archive is damaged"), std::string::npos);
    EXPECT_TRUE(fs::exists(P("x/dest/FIRST.TXT")));
    // From x/dest, one level up is x and two levels up is the work directory; the file system root
    // is where a leading backslash would lead.
    EXPECT_FALSE(fs::exists(P("x/OUTSIDE.TXT")));
    EXPECT_FALSE(fs::exists(P("OUTSIDE.TXT")));
    EXPECT_FALSE(fs::exists("/OUTSIDE.TXT"));
  }
}

TEST_F(Sea, WithoutASettingsFileTheTemporaryDirectoryComesFromKxsRecord) {
  // A kx of this build whose record names a temporary directory of ours.
  const std::string bin = root_ + "/bin", temp2 = root_ + "/tmp2";
  fs::create_directories(bin);
  fs::create_directories(temp2);
  // A copy is stamped, so the kx that the other tests run keeps its own record.
  fs::copy_file(KRX_KX_PATH, bin + "/kx");
  const std::string restamp = std::string("'") + KRX_KXSTAMP_PATH + "' --restamp --temp '" +
                              krx::test::DosPath(temp2) + "' '" + bin + "/kx'";
  ASSERT_EQ(std::system(restamp.c_str()), 0);
  // SetUp wrote this file, and it names temp_. With it in place the record in kx would not be put
  // to the test.
  fs::remove(P("TROVEK.INI"));
  Put("src/a.txt", "a");
  KxRun add;
  add.program = bin + "/kx";
  add.args = {"A", "-S", "T", "src\\*.*"};
  add.cwd = work_;
  add.env = {{"KRX_NOINI", "ON"}};
  ASSERT_EQ(krx::test::RunKx(add).exitCode, 0);
  KxRun sea;
  sea.program = KRX_KRXSEA_PATH;
  sea.args = {"-sHOST", "T"};
  sea.cwd = work_;
  // bin comes first in PATH, so a search for kx there meets the stamped copy. TMP points to temp_,
  // a different directory, which shows that the record goes before that variable.
  sea.env = {{"KRX_NOINI", "ON"}, {"PATH", bin + ":" + DirOf(KRX_KRXSEA_PATH) + ":/usr/bin:/bin"},
             {"TMP", krx::test::DosPath(temp_)}};
  const KxResult r = krx::test::RunKx(sea);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(krx::test::DosPath(temp2) + "\\K$$"), std::string::npos) << r.out;
  // The working files were made in temp2, so this is the directory that must be empty again;
  // TempIsEmpty would look at temp_.
  EXPECT_TRUE(fs::is_empty(temp2));
}

TEST_F(Sea, BuilderRefusalsLeaveNothingBehind) {
  Put("src/a.txt", "a");
  // T.KRX is a good archive, so the cases that name T fail because of their options and not
  // because of the archive.
  ASSERT_EQ(Kx({"A", "-S", "T", "src\\*.*"}).exitCode, 0);
  Put("BIG.BAN", std::string(5000, 'b'));
  krx::test::WriteFile(P("BAD.KRX"), "KRX\x1a this is no archive at all");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string text;  // on standard output, or (FATAL) on standard error
  } cases[] = {
      {{}, 0, "Usage: KRXSEA [options] [archive]"},
      {{"-sHOST", "NONE"}, 1, "FATAL ERROR: cannot open NONE.KRX"},
      {{"-sNOWHERE", "T"}, 1, "FATAL ERROR: Cannot find NOWHERE.SEA"},
      {{"-sHOST", "-bBIG.BAN", "T"}, 1, "FATAL ERROR: banner cannot be larger than 4000 bytes"},
      {{"-sHOST", "-bNOBANNER", "T"}, 1, "FATAL ERROR: cannot open NOBANNER"},
      {{"-sHOST", "-v0", "T"}, 0, "Usage: KRXSEA [options] [archive]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back() + " " + c.args.front());
    const KxResult r = Krxsea(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Refusals go to standard error, the usage text to standard output. Usage ends with exit code
    // 0, also for -v0, so the text has to be checked along with the code.
    const std::string& where = c.text.starts_with("FATAL") ? r.err : r.out;
    EXPECT_NE(where.find(c.text), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(TempIsEmpty());
    EXPECT_FALSE(fs::exists(P("T.EXE")));
    // K$$DUMP would lie in the current directory, where TempIsEmpty does not look.
    EXPECT_FALSE(fs::exists(P("K$$DUMP")));
  }
  // kx cannot read the archive: its failure ends the run, not success.
  const KxResult bad = Krxsea({"-sHOST", "BAD"});
  EXPECT_NE(bad.exitCode, 0) << bad.out << bad.err;
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_FALSE(fs::exists(P("BAD.EXE")));
  EXPECT_FALSE(fs::exists(P("K$$DUMP")));
}

}  // namespace
}  // namespace krx::sea::test
