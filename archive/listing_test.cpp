/*
 * Builds small archives, lists them in each ListForm and compares the captured text, the counters
 * or the written list file with what is expected. The List helper runs one whole command: open and
 * select, list, close, NewCommand. Options are therefore set before each call, while ListStats is
 * read after it. The last two tests call CompressionRatioText and DumpCheckText directly, with no
 * archive.
 */
#include "archive/listing.h"

#include <gtest/gtest.h>

#include "archive/adding_fixture.h"

namespace krx::archive {
namespace {

class ListTest : public AddingFixture {
 protected:
  std::string List(const std::string& archive, ListForm form, std::vector<std::string> specs = {"*.*"},
                   const std::string& listFile = {}) {
    if (form == ListForm::VERBOSE) commands::Command.verboseList = true;
    commands::Command.listCommand = true;
    OpenAndSelect(archive, specs, "");
    // Capturing starts after the selection and stops before the archive is closed, so the text
    // holds just what ListArchive prints.
    Capture out;
    ListArchive(commands::Inclusions, form, listFile);
    const std::string text = out.Stop();
    CloseArchive();
    NewCommand();
    return text;
  }
  // Adds A.TXT three times, with contents v0, v1, v2 and dates January 1, 2 and 3, 2000. The
  // newest version keeps the bare name; v1 is listed as A.TXT;1 and v0 as A.TXT;2. The incremental
  // option is set again for each Add.
  void ThreeVersions() {
    for (int i = 0; i < 3; ++i) {
      WriteFile("A.TXT", "v" + std::to_string(i), T(2000, 1, 1 + i));
      commands::Options.incremental = 1;
      Add("V.KRX", {"A.TXT"});
    }
  }
};

TEST_F(ListTest, ThreeVersionsListAsOneNameWithRevisions) {
  ThreeVersions();
  const std::string plain = List("V.KRX", ListForm::PLAIN, {"A.TXT;*"});
  // Plain entries fill 16 columns: A.TXT is 5 characters and 11 spaces, A.TXT;1 is 7 and 9. Three
  // versions of 2 bytes give the 6 bytes in the footer.
  EXPECT_NE(plain.find("A.TXT           A.TXT;1         A.TXT;2"), std::string::npos) << plain;
  EXPECT_EQ(ListStats.versions, 3u);
  EXPECT_EQ(ListStats.names, 1u);
  EXPECT_NE(plain.find("files listed = 3 (6 bytes)"), std::string::npos) << plain;

  const std::string verbose = List("V.KRX", ListForm::VERBOSE);
  EXPECT_NE(verbose.find("      1 matching file (3 file revisions)"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("A        TXT;1          2  JAN-02-2000  12:00:00  Arch"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("A        TXT            2  JAN-03-2000"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Archive is NOT damage protected, archive has no volume label"), std::string::npos);
  EXPECT_NE(verbose.find("files in archive       = 3       total length all files    = 6 bytes"),
            std::string::npos)
      << verbose;
}

TEST_F(ListTest, DirectoriesHeadersAndPlainColumns) {
  WriteFile("src/A.TXT", "a");
  WriteFile("src/SUB/B.TXT", "b");
  WriteFile("src/EMPTYSUB/C.DAT", "c");
  commands::Options.subdirectories = 1;
  Add("D.KRX", {"SRC\\*.*"});
  commands::Options.subdirectories = 1;
  const std::string plain = List("D.KRX", ListForm::PLAIN, {"*.TXT"});
  // The contents of SRC sit at the archive's root, and bracketed subdirectories come before files.
  // EMPTYSUB holds only C.DAT, which *.TXT does not match, yet its name still appears in its
  // parent's list.
  EXPECT_NE(plain.find("--> Directory of \\\n[EMPTYSUB]      [SUB]           A.TXT"), std::string::npos) << plain;
  EXPECT_NE(plain.find("--> Directory of \\SUB\\\nB.TXT"), std::string::npos) << plain;
  // A subdirectory without a selected version has no header in the plain form.
  EXPECT_EQ(plain.find("Directory of \\EMPTYSUB\\"), std::string::npos) << plain;

  // Two specifications reaching one file list it once.
  commands::Options.subdirectories = 1;
  // The first specification finds A.TXT and SUB\B.TXT, the second finds SUB\B.TXT again; counting
  // per specification would give 3.
  List("D.KRX", ListForm::PLAIN, {"*.TXT", "SUB\\B.TXT"});
  EXPECT_EQ(ListStats.versions, 2u);

  commands::Options.subdirectories = 1;
  const std::string dump = List("D.KRX", ListForm::DUMP);
  EXPECT_NE(dump.find("LIST [\\]\n   DIR\n      NAME=[EMPTYSUB]\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("LIST [\\SUB\\]\n   FILE\n      NAME=[B.TXT]\n      VERSION=0\n      SIZE=1\n"),
            std::string::npos)
      << dump;
}

TEST_F(ListTest, DumpFooterHasLabelOnlyWhenStored) {
  WriteFile("A.TXT", "a");
  Add("L.KRX");
  std::string dump = List("L.KRX", ListForm::DUMP);
  EXPECT_NE(dump.find("END\nSPEC-SECTION\n    DAMPRO = 0\n    KRX-REVISION = 3\nEND\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("VOLLABEL"), std::string::npos);

  // An archive with a label in its end record.
  ASSERT_TRUE(OpenArchiveRewrite("L.KRX"));
  // Six letters and five spaces make 11 characters. The dump keeps the padding inside the quotes.
  const std::string label = "BACKUP     ";
  std::copy(label.begin(), label.end(), CurrentSlot().endInfo.label.begin());
  TransferUnchanged();
  CloseArchive();
  dump = List("L.KRX", ListForm::DUMP);
  EXPECT_NE(dump.find("    VOLLABEL = \"BACKUP     \"\n"), std::string::npos) << dump;
}

TEST_F(ListTest, MonthOutsideTheYearPrintsQuestionMarks) {
  CreateArchive("M.KRX");
  for (const auto& [name, month] : {std::pair{"ZERO.TXT", 0u}, std::pair{"BIG.TXT", 13u}}) {
    const VmAddr v = AddVersion(N11(name));
    VersionNode vn = LoadVersion(v);
    // The upper 16 bits are a DOS date: years since 1980 from bit 9, month from bit 5, day below.
    // 20 gives 2000, and the 4-bit month field can hold 0 and 13, which no calendar month uses.
    // ZERO.TXT gets 0x28010000, BIG.TXT 0x29A10000.
    vn.entry.time = ((20u << 9) | (month << 5) | 1u) << 16;
    vn.state = VERSION_PRESENT;
    vn.compress.compressedLength = 0;
    vn.location = {1, 29};
    StoreVersion(v, vn);
  }
  CloseArchive();
  const std::string verbose = List("M.KRX", ListForm::VERBOSE);
  EXPECT_NE(verbose.find("ZERO     TXT            0  ?\?\?-01-2000"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("BIG      TXT            0  ?\?\?-01-2000"), std::string::npos) << verbose;
}

TEST_F(ListTest, ListFileHoldsDisplayNames) {
  ThreeVersions();
  List("V.KRX", ListForm::LIST_FILE, {"A.TXT;*"}, "NAMES.LST");
  // One name per line, newest version first, each ended by CR LF, the last one too.
  EXPECT_EQ(ReadFile("NAMES.LST"), "A.TXT\r\nA.TXT;1\r\nA.TXT;2\r\n");
}

TEST_F(ListTest, CompressionRatioLine) {
  // Ratio is total / archive and the part left is archive / total: 1000 and 400 give 2.50 and
  // 40.0%. A total of 0 gives no line. 30000000 times 1000 no longer fits 32 bits, so that row
  // needs wider arithmetic. 1000 / 999 is about 1.001, which shows as 1.00 and is dropped.
  struct Row {
    uint64_t total, archive;
    const char* text;
  } rows[] = {
      {1000, 400, "compression ratio = 1:2.50  (60.0% reduction, 40.0% left)"},
      {1000, 1000, ""},
      {1000, 1200, ""},
      {0, 100, ""},
      {30000000, 10000000, "compression ratio = 1:3.00  (66.7% reduction, 33.3% left)"},
      {1000, 999, ""},  // 1:1.00 is not shown
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.total);
    EXPECT_EQ(CompressionRatioText(row.total, row.archive, false), row.text);
  }
  EXPECT_EQ(CompressionRatioText(1000, 400, true),
            "compression ratio      = 1:2.50  (60.0% reduction, 40.0% left)");
}

TEST_F(ListTest, DumpCheckMixesChecksumIntoLength) {
  // The checksum comes first, then each half of the length XORed with the checksum and its key.
  // With zeros the keys themselves remain. For 0x1234 and 0x00010002 the high half is 0x0001 ^
  // 0x1234 ^ 0x5A3C = 0x4809, the low half 0x0002 ^ 0x1234 ^ 0xC35A = 0xD16C.
  EXPECT_EQ(DumpCheckText(0, 0), "00005A3CC35A");
  // Both halves carry the checksum, so equal lengths with different
  // checksums differ in every part.
  EXPECT_EQ(DumpCheckText(0x1234, 0x00010002), "12344809D16C");
}

}  // namespace
}  // namespace krx::archive
