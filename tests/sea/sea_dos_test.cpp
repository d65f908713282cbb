// DOS.SEA in DOS (DOSBox): self-extracting archives built by krxsea with the
// real-mode module unpack the files the payload holds, which are the files
// kx extracts. DOSBox fakes setting dates and attributes, so those are
// checked in the payload's records.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/sea/sea_fixture.h"

namespace krx::sea::test {
namespace {

namespace fs = std::filesystem;
namespace pf = krx::platform;

// Runs self-extracting programs that hold the real-mode module inside DOSBox and compares what
// they leave on disk with the source files, the decoded payload and kx's own extraction. The tests
// fill the fixture's work directory, build T.EXE there or put one together by hand, place it in a
// directory that becomes C:, and run one command line. The outcome comes back in a DosRun:
// complete tells that the runner reported ok, and the tests assert it before they look at the exit
// code, which stays -1 if none was reported.
struct DosRun {
  int exitCode = -1;
  bool complete = false;
  std::string out;
};

class SeaDos : public SeaFixture {
 protected:
  // Runs one command line in DOSBox with dir as C:, keys from input.
  DosRun InDos(const std::string& dir, const std::string& command, const std::string& input = "") {
    const std::string el = root_ + "/el.txt", out = root_ + "/dosout.txt", in = root_ + "/keys.txt";
    krx::test::WriteFile(in, input);
    // Paths and the DOS command stand in single quotes, so the shell leaves backslashes alone; a
    // single quote inside one of them would end the quoting and split the line.
    std::string line = "'" KRX_RUN_IN_DOS "' -q -t 120 -e '" + el + "' -o '" + out + "'";
    if (!input.empty()) line += " -i '" + in + "'";
    line += " '" + P(dir) + "' '" + command + "' >/dev/null 2>&1";
    std::system(line.c_str());
    DosRun r;
    std::istringstream status(krx::test::ReadFile(el));
    std::string word;
    int n = 0, code = -1;
    // The report is read word by word. "1 13 status ok" gives exitCode 13, as a number is followed
    // by the code that belongs to it, and then complete = true. With several such pairs the last
    // code wins.
    while (status >> word) {
      if (word == "status") {
        status >> word;
        r.complete = word == "ok";
      } else if (std::istringstream(word) >> n) {
        status >> code;
        r.exitCode = code;
      }
    }
    r.out = krx::test::ReadFile(out);
    return r;
  }
  // The built program and its volumes copied into a DOS directory.
  void CopyInto(const std::string& dir) {
    fs::create_directories(P(dir));
    // Only the top level of work_ is looked at. T.KRX stays behind because the program must do
    // without the archive it was made from. copy_file throws if the target exists, so dir has to
    // be a fresh one.
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("T.", 0) == 0 && name != "T.KRX") fs::copy_file(e.path(), P(dir + "/" + name));
    }
  }
  std::string Joined() {
    std::string all = krx::test::ReadFile(P("T.EXE"));
    // Volumes are appended in number order, T.001, T.002 and so on, until the first one that is
    // not there; DecodePayload needs them as one unbroken stream.
    for (int n = 1; fs::exists(P(SeaVolumeName("T.EXE", n))); ++n)
      all += krx::test::ReadFile(P(SeaVolumeName("T.EXE", n)));
    return all;
  }
};

// The DOS tree: every file by its DOS path.
std::map<std::string, std::string> DosFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    // Entry names in the payload have backslashes, so the host's separators are turned to make
    // both usable as the same key: SUB/A.BIN becomes SUB\A.BIN.
    for (char& c : rel) c = c == '/' ? '\\' : c;
    files[rel] = krx::test::ReadFile(e.path().string());
  }
  return files;
}

TEST_F(SeaDos, ModuleIsAnExecutableWithoutAHeaderOfItsOwn) {
  const std::string module = krx::test::ReadFile(KRX_DOS_SEA);
  ASSERT_GT(module.size(), SEA_SEARCH_START);
  EXPECT_EQ(module.substr(0, 2), "MZ");
  // HeaderOffset gives 0 for "not found". A header inside the module itself could be taken for the
  // one that is put behind it.
  EXPECT_EQ(HeaderOffset(module), 0u);
}

TEST_F(SeaDos, ExtractsWhatThePayloadHoldsWhichIsWhatKxExtracts) {
  MakeTree();
  fs::copy_file(KRX_DOS_SEA, P("DOS.SEA"));
  Build({}, "DOS");
  // The payload against kx's own extraction: bytes, dates, attributes.
  SeaHeader header;
  const std::vector<PayloadFile> payload = DecodePayload(Joined(), &header);
  // Without this flag payload[0] would be an ordinary file and not the list of real names, and the
  // loops below that start at 1 would skip it unchecked.
  ASSERT_TRUE(header.flags & SEA_FLAG_NAMES);
  // MakeTree writes 4 * 30 numbered files and 7 single ones; with the list of names that makes 128
  // entries.
  ASSERT_GT(payload.size(), 120u);
  fs::create_directories(P("bykx"));
  ASSERT_EQ(Kx({"X", "-S", "-F", "../T"}, P("bykx")).exitCode, 0);
  const Tree bykx = ReadTree(P("bykx"));
  std::map<std::string, std::string> realName;
  {
    std::istringstream lines(payload[0].bytes);
    std::string line;
    // A line holds the DOS name, a tab and the real name. X, tab, Level 1\empty too gives
    // realName["X"] = "Level 1/empty too", the form that ReadTree uses for its keys.
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      std::string real = line.substr(tab + 1);
      for (char& c : real) c = c == '\\' ? '/' : c;
      realName[line.substr(0, tab)] = real;
    }
  }
  for (size_t i = 1; i < payload.size(); ++i) {
    const SeaEntry& e = payload[i].entry;
    // A name missing from the list is used as it stands, backslashes included, so it can match a
    // key of bykx only for a file in the root.
    std::string name = realName.count(e.name) ? realName[e.name] : e.name;
    SCOPED_TRACE(name);
    ASSERT_TRUE(bykx.count(name));
    const Entry& k = bykx.at(name);
    EXPECT_EQ(payload[i].bytes, k.bytes);
    // The low three bits are read-only, hidden and system, the same ones ReadTree keeps; the
    // archive bit, 0x20, is left out on both sides.
    EXPECT_EQ(e.attributes & 0x07, k.attributes);
    struct stat st {};
    ASSERT_EQ(stat(P("bykx/" + name).c_str(), &st), 0);
    uint32_t stamp = 0;
    pf::DosFlushDirectoryCache();
    ASSERT_EQ(pf::DosGetPathTime(pf::HostToDosPath(P("bykx/" + name)), &stamp), 0);
    // The date goes into the upper 16 bits and the time into the lower: date 0x2A21 with time 0
    // makes 0x2A210000.
    EXPECT_EQ((static_cast<uint32_t>(e.date) << 16) | e.time, stamp);
  }
  // In DOS: the same bytes under the DOS names, the list of real names not
  // written.
  CopyInto("dos");
  const DosRun run = InDos("dos", "T.EXE .");
  ASSERT_TRUE(run.complete);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Everything went OK"), std::string::npos) << run.out;
  std::map<std::string, std::string> dos = DosFiles(P("dos"));
  // The program unpacked into its own directory. With T.EXE taken out, the map holds just what the
  // run wrote.
  dos.erase("T.EXE");
  EXPECT_FALSE(dos.count(std::string(SEA_NAMES_ENTRY)));
  // One less for the list of names. The equal count and the lookups below together show that no
  // extra file was written.
  EXPECT_EQ(dos.size(), payload.size() - 1);
  for (size_t i = 1; i < payload.size(); ++i) {
    SCOPED_TRACE(payload[i].entry.name);
    ASSERT_TRUE(dos.count(payload[i].entry.name));
    EXPECT_TRUE(dos.at(payload[i].entry.name) == payload[i].bytes);
  }
}

TEST_F(SeaDos, VolumesBannerAndStartFile) {
  Put("src/A.BIN", RandomBytes(90000, 5));
  Put("src/B.TXT", Text(3000, 6));
  Put("src/SEASTART.BAT", "@ECHO STARTED> STARTED.TXT\r\n");
  Put("src/SUB/SEASTART.BAT", "@ECHO NEVER> NEVER.TXT\r\n");
  Put("BANNER.TXT", "First line\r\nSecond line\r\n");
  fs::copy_file(KRX_DOS_SEA, P("DOS.SEA"));
  for (const std::string option : {"-v32", "-v40,32"}) {
    SCOPED_TRACE(option);
    // Volumes of the round before must go, or CopyInto would take them along and the check for
    // T.002 could pass on an old one. T.KRX is kept.
    for (const auto& e : fs::directory_iterator(work_))
      if (e.path().filename().string().rfind("T.", 0) == 0 && e.path().filename() != "T.KRX")
        fs::remove(e.path());
    Build({option, "-bBANNER.TXT"}, "DOS");
    // Random bytes do not shrink, so the 90000 of A.BIN alone outgrow two volumes: 32768 + 32768 =
    // 65536, or 40960 + 32768 = 73728.
    ASSERT_TRUE(fs::exists(P("T.002")));
    EXPECT_EQ(fs::file_size(P("T.EXE")), option == "-v32" ? 32768u : 40960u);
    EXPECT_EQ(fs::file_size(P("T.001")), 32768u);
    const std::string dir = "dos" + option;
    CopyInto(dir);
    const DosRun run = InDos(dir, "T.EXE .");
    ASSERT_TRUE(run.complete);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // A banner that is missing gives npos, the largest value, and fails the comparison. The four
    // files are those put under src.
    EXPECT_LT(run.out.find("First line\nSecond line\n"), run.out.find("There are 4 files"));
    EXPECT_EQ(krx::test::ReadFile(P(dir + "/A.BIN")), krx::test::ReadFile(P("src/A.BIN")));
    // STARTED.TXT proves that the root SEASTART.BAT ran before it was deleted. The one in SUB is
    // plain data: it stays and is not run.
    EXPECT_TRUE(fs::exists(P(dir + "/STARTED.TXT"))) << run.out;
    EXPECT_FALSE(fs::exists(P(dir + "/SEASTART.BAT")));
    EXPECT_TRUE(fs::exists(P(dir + "/SUB/SEASTART.BAT")));
    EXPECT_FALSE(fs::exists(P(dir + "/NEVER.TXT")));
  }
  // A volume that is not there: the next-disk prompt, answered Q.
  CopyInto("missing");
  // The volumes are those of the last round, -v40,32. T.001 is still there, so the prompt comes in
  // the middle of the extraction.
  fs::remove(P("missing/T.002"));
  const DosRun q = InDos("missing", "T.EXE .", "q");
  ASSERT_TRUE(q.complete);
  EXPECT_EQ(q.exitCode, 1);
  EXPECT_NE(q.out.find("Insert next disk and press [Enter"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("Quit..."), std::string::npos);
}

TEST_F(SeaDos, OverwriteAnswersAndDamage) {
  Put("src/ONE.TXT", "new one");
  Put("src/TWO.TXT", "new two");
  Put("src/RND.BIN", RandomBytes(60000, 9));
  fs::copy_file(KRX_DOS_SEA, P("DOS.SEA"));
  Build({}, "DOS");
  struct Case {
    std::string command, keys, one, two;
  } cases[] = {
      {"T.EXE .", "a", "new one", "new two"},
      {"T.EXE .", "e", "old one", "old two"},
      {"T.EXE -o .", "", "new one", "new two"},
  };
  int n = 0;
  // Three files are in the way but a single key is supplied, so "a" and "e" have to settle the
  // later ones too. With -o the input is empty and InDos passes no key file at all.
  for (const Case& c : cases) {
    const std::string dir = "ow" + std::to_string(n++);
    SCOPED_TRACE(dir);
    CopyInto(dir);
    Put(dir + "/ONE.TXT", "old one");
    Put(dir + "/TWO.TXT", "old two");
    Put(dir + "/RND.BIN", "old");
    const DosRun run = InDos(dir, c.command, c.keys);
    ASSERT_TRUE(run.complete);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(krx::test::ReadFile(P(dir + "/ONE.TXT")), c.one);
    EXPECT_EQ(krx::test::ReadFile(P(dir + "/TWO.TXT")), c.two);
  }
  // One byte of the payload changed (in the stored bytes of RND.BIN).
  std::string exe = krx::test::ReadFile(P("T.EXE"));
  const size_t header = HeaderOffset(exe);
  // The middle of the data is sure to fall into RND.BIN: ONE.TXT and TWO.TXT have 7 bytes each
  // against its 60000. The header stays whole, so the program still finds its payload.
  const size_t at = header + SEA_HEADER_SIZE + (exe.size() - header) / 2;
  exe[at] = static_cast<char>(exe[at] ^ 0x20);
  fs::create_directories(P("bad"));
  krx::test::WriteFile(P("bad/T.EXE"), exe);
  const DosRun bad = InDos("bad", "T.EXE .");
  ASSERT_TRUE(bad.complete);
  EXPECT_EQ(bad.exitCode, 13) << bad.out;
  EXPECT_EQ(bad.out.find("Everything went OK"), std::string::npos);
}

TEST_F(SeaDos, ANameThatWouldLeaveTheDestinationIsDamage) {
  const std::string module = krx::test::ReadFile(KRX_DOS_SEA);
  fs::create_directories(P("dos/DEST"));
  krx::test::WriteFile(P("dos/T.EXE"),
                       HandMadeProgram(module, {{"FIRST.TXT", "fine"}, {"..\\OUTSIDE.TXT", "evil"}}));
  const DosRun r = InDos("dos", "T.EXE DEST");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.exitCode, 13) << r.out;
  EXPECT_TRUE(fs::exists(P("dos/DEST/FIRST.TXT")));
  EXPECT_FALSE(fs::exists(P("dos/OUTSIDE.TXT")));
}

}  // namespace
}  // namespace krx::sea::test
