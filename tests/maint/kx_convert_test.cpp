// kx converting archives that the host's own packers made, with kvis as the
// expander, and revising a comment with an editor from $EDITOR.

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tests/shell/kx_process.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

// Temporary files get a directory of their own, dir\TMP, while the log file and TROVEK.INI stay
// one level up, so a test can demand that TMP is empty after a run. AUTO-CONVERSION = ON is what
// lets a plain L on a ZIP convert it first.
std::string Ini(const std::string& dir) {
  return "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir) + "\\TMP" +
         "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir) +
         "\\KRXERROR.LOG\n   VIDEO = COLOR\n   SWAPPING = OFF\n   EMS = 4.0+\n   XMS = ON\n"
         "   386+FEATURES = ON\n   ADVANCED-NETWORKING = ON\n"
         "[KRX-GENERAL-OPTIONS]\n   COMPRESSION = NORMAL\n   OPERATION = BASIC\n"
         "   RELIABILITY = DETECT\n   AUTO-CONVERSION = ON\n   CONVERT-VIRUS-SCAN = OFF\n"
         "   SMART-SKIPPING = ON\n   OUTPUT-INFORMATION = NORMAL\n   SHOW-BANNERS = OFF\n"
         "   STORE-OS/2-EAS = OFF\n   STORE-SYSHID-FILES = ALWAYS\n";
}

// name -> bytes and modification time (files), or "<dir>" (directories).
using Tree = std::map<std::string, std::string>;

// Keys are paths relative to root and the map sorts them, so two trees under different roots
// compare equal whatever order the directory walk takes. Directories carry no time, so a change of
// a directory's date does not count as a difference.
Tree ReadTree(const std::string& root) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      t[rel] = "<dir>";
    } else {
      struct stat st;
      stat(e.path().c_str(), &st);
      // The time is joined to the bytes: a file holding "x" dated 1500000000 becomes
      // "x@1500000000". One comparison of maps then covers names, contents and dates.
      t[rel] = ReadFile(e.path().string()) + "@" + std::to_string(st.st_mtime);
    }
  }
  return t;
}

class KxConvert : public ::testing::Test {
 protected:
  // TMP must exist before a test looks at it, because fs::is_empty throws on a missing path.
  void SetUp() override {
    dir_ = krx::platform::MakeScratchDir("kxconvert");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/TMP");
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_));
    MakeSourceTree();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Subdirectories, long names with blanks and mixed case, even-second
  // dates (the DOS-era formats keep two-second steps).
  void MakeSourceTree() {
    const std::string s = dir_ + "/src";
    fs::create_directories(s + "/Mixed Case Dir/deeper still");
    fs::create_directories(s + "/docs");
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i % 97) + " of the report\n";
    WriteFile(s + "/README", "read me first\n");
    WriteFile(s + "/docs/a rather long file name.txt", text);
    WriteFile(s + "/Mixed Case Dir/Notes.Markdown", text.substr(0, 7000));
    WriteFile(s + "/Mixed Case Dir/deeper still/data.bin", std::string(5000, '\x01') + "end");
    // Dates are set after all the writing, since a write would reset them. The start is even and
    // each step is 259202 seconds, also even, so the four files get 1500000000, 1500259202,
    // 1500518404 and 1500777606. Which file gets which depends on the directory walk, so tests
    // read the dates back instead of assuming them.
    time_t t = 1500000000;
    for (const auto& e : fs::recursive_directory_iterator(s)) {
      if (!e.is_regular_file()) continue;
      struct utimbuf u {t, t};
      utime(e.path().c_str(), &u);
      t += 86400 * 3 + 2;
    }
  }

  // PATH is set after env is moved in and replaces one the caller passed, so a run without kvis
  // cannot go through this helper. The directory of kvis stands before the system ones.
  KxResult Kx(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    KxRun run;
    run.cwd = dir_;
    run.args = std::move(args);
    run.env = std::move(env);
    run.env["PATH"] = fs::path(KRX_KVIS_PATH).parent_path().string() + ":/usr/bin:/bin";
    return RunKx(run);
  }
  // Each call starts its own shell, so the cd does not outlast it and the lines can use names
  // relative to dir_. The quotes keep a path with blanks in one piece. A return of 0 means that
  // the line succeeded.
  int Shell(const std::string& line) { return std::system(("cd '" + dir_ + "' && " + line).c_str()); }

  std::string dir_;
};

// Each packer of the host makes an archive of the tree; kx C turns it into
// a .KRX whose extraction is the tree again (names, bytes, file dates).
TEST_F(KxConvert, ConvertsArchivesOfTheHostPackersIntoTheSameTree) {
  struct Row {
    const char* name;
    const char* make;
  } rows[] = {
      {"T.ZIP", "cd src && zip -qrX ../T.ZIP ."},
      {"T.7Z", "cd src && 7z a -bd -y ../T.7Z . >/dev/null"},
      {"T.TGZ", "tar -C src -czf T.TGZ ."},
      {"T.TXZ", "tar -C src -cJf T.TXZ ."},
      {"T.LZH", "cd src && lha aq ../T.LZH . >/dev/null"},
      {"T.ARJ", "cd src && arj a -r -y ../T.ARJ '*' >/dev/null"},
  };
  // Taken once before the loop, because the packers read src and do not write to it.
  const Tree source = ReadTree(dir_ + "/src");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(Shell(r.make), 0);
    // The bytes are kept to show later that the conversion left the foreign archive as it was.
    const std::string foreign = ReadFile(dir_ + "/" + r.name);
    const KxResult c = Kx({"C", r.name});
    ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("has been successfully expanded"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Old = "), std::string::npos) << c.out;
    EXPECT_EQ(ReadFile(dir_ + "/" + r.name), foreign);
    EXPECT_TRUE(fs::is_empty(dir_ + "/TMP"));
    // Extraction runs inside a fresh directory, so the comparison also catches a stray extra file,
    // not just a missing or changed one.
    fs::create_directories(dir_ + "/out");
    KxRun x;
    x.cwd = dir_ + "/out";
    x.args = {"XSF", DosPath(dir_) + "\\T.KRX"};
    const KxResult e = RunKx(x);
    ASSERT_EQ(e.exitCode, 0) << e.out << e.err;
    EXPECT_EQ(ReadTree(dir_ + "/out"), source);
    fs::remove_all(dir_ + "/out");
    // Each row converts to the same T.KRX. Left in place, it would make the next conversion end
    // with 65 because the target already exists.
    fs::remove(dir_ + "/T.KRX");
    fs::remove(dir_ + "/" + std::string(r.name));
  }
}

TEST_F(KxConvert, AutomaticConversionConvertsOnceThenUsesTheNewArchive) {
  ASSERT_EQ(Shell("cd src && zip -qrX ../OLD.ZIP ."), 0);
  // L is given the ZIP but must leave OLD.KRX behind and list from it. Exit code 0 and the name
  // README show that the listing itself still took place.
  const KxResult l = Kx({"L", "OLD.ZIP"});
  ASSERT_EQ(l.exitCode, 0) << l.out << l.err;
  EXPECT_NE(l.out.find("README"), std::string::npos) << l.out;
  ASSERT_TRUE(fs::exists(dir_ + "/OLD.KRX"));
  const std::string krx = ReadFile(dir_ + "/OLD.KRX");
  const KxResult again = Kx({"L", "OLD.KRX"});
  EXPECT_EQ(again.exitCode, 0);
  // Equal bytes show that listing the new archive neither converts nor rewrites it.
  EXPECT_EQ(ReadFile(dir_ + "/OLD.KRX"), krx);
  // With OLD.KRX there, the convert command reports 65 and leaves both.
  const KxResult c = Kx({"C", "OLD.ZIP"});
  EXPECT_EQ(c.exitCode, 65) << c.out << c.err;
  EXPECT_NE(c.out.find("cannot convert OLD.ZIP to OLD.KRX, OLD.KRX already exists"), std::string::npos)
      << c.out;
  EXPECT_EQ(ReadFile(dir_ + "/OLD.KRX"), krx);
}

TEST_F(KxConvert, NotAnArchiveFindsNothingAndLeavesNoTemporaryFiles) {
  WriteFile(dir_ + "/NOTE.TXT", "just some words, not an archive\n");
  const KxResult c = Kx({"C", "NOTE.TXT"});
  EXPECT_EQ(c.exitCode, 65) << c.out << c.err;
  EXPECT_NE(c.out.find("something went wrong during decompression of NOTE.TXT"), std::string::npos)
      << c.out;
  EXPECT_FALSE(fs::exists(dir_ + "/NOTE.KRX"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/TMP"));
}

TEST_F(KxConvert, MissingExpanderIsError65AndLeavesNoTemporaryFiles) {
  ASSERT_EQ(Shell("cd src && zip -qrX ../OLD.ZIP ."), 0);
  KxRun run;
  run.cwd = dir_;
  run.args = {"C", "OLD.ZIP"};
  // Kx() would put the directory of kvis in front, so the run is built by hand here.
  run.env["PATH"] = "/usr/bin:/bin";  // no kvis
  const KxResult c = RunKx(run);
  EXPECT_EQ(c.exitCode, 65) << c.out << c.err;
  EXPECT_NE(c.out.find("something went wrong during decompression of OLD.ZIP"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/OLD.KRX"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/TMP"));
}

TEST_F(KxConvert, TimeStampOptionDatesTheNewArchive) {
  ASSERT_EQ(Shell("cd src && zip -qrX ../OLD.ZIP ."), 0);
  const KxResult c = Kx({"C", "OLD.ZIP", "!TSN"});
  ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
  // The expected date is the newest among the files alone; directories are left out, though the
  // walk visits them. With the dates of MakeSourceTree it is 1500777606, an even number, so the
  // exact comparison below survives two-second DOS times.
  time_t newest = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/src")) {
    struct stat st;
    if (e.is_regular_file() && stat(e.path().c_str(), &st) == 0) newest = std::max(newest, st.st_mtime);
  }
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/OLD.KRX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, newest);
}

TEST_F(KxConvert, EncryptedArchiveIsRefusedWith125) {
  // The blank after \x01 ends the hex escape; a hex digit in that place would be read as part of
  // it.
  WriteFile(dir_ + "/S.KRE", "KRE\x01 sealed bytes");
  const KxResult c = Kx({"C", "S.KRE"});
  EXPECT_EQ(c.exitCode, 125) << c.out << c.err;
  EXPECT_TRUE(fs::is_empty(dir_ + "/TMP"));
}

// One ustar header block (plus data) for name.
std::string TarMember(const std::string& name, const std::string& data) {
  // Starting from zero bytes leaves unset fields and the ends of the number fields as NUL. The
  // name must fit the 100 bytes of its field, as the mode is written from offset 100 on.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  // Writes width - 1 octal digits with leading zeros and leaves the last byte NUL: a size of 5 in
  // a field of 12 becomes "00000000005" and a NUL.
  auto octal = [&](size_t at, size_t width, unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lo", static_cast<int>(width - 1), v);
    h.replace(at, width - 1, buf);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, data.size());
  octal(136, 12, 1500000000);
  h[156] = '0';
  // The explicit length keeps the NUL that belongs to the magic; a plain literal would end before
  // it.
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The ustar checksum counts its own field as eight blanks, so they must be in place before the
  // summing. Six digits, a NUL and the last of these blanks then fill the field.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  h.replace(148, 7, std::string(buf, 6) + '\0');
  std::string body = data;
  // Data is padded to whole 512-byte blocks: 5 bytes give (5 + 511) / 512 * 512 = 512, and empty
  // data stays empty.
  body.resize((data.size() + 511) / 512 * 512, '\0');
  return h + body;
}

TEST_F(KxConvert, NamesThatClimbOutAreLeftOutOfTheConversion) {
  const std::string outside = dir_ + "/TMP/escaped";
  const std::string absolute = dir_ + "/absolute-escape";
  // One member climbs one step, one climbs two and one has an absolute path. From a work directory
  // inside TMP the first two would land in TMP/escaped and dir_/escaped. The 1024 zero bytes are
  // the two empty blocks that end a tar file.
  const std::string tar = TarMember("../escaped", "bad\n") + TarMember("../../escaped", "bad\n") +
                          TarMember(absolute, "bad\n") + TarMember("good/kept.txt", "good\n") +
                          std::string(1024, '\0');
  WriteFile(dir_ + "/EVIL.TAR", tar);
  const KxResult c = Kx({"C", "EVIL.TAR"});
  // Leaving members out does not fail the conversion: the exit code stays 0 and the notice goes to
  // the error output.
  EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_ + "/escaped"));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_TRUE(fs::is_empty(dir_ + "/TMP"));
  EXPECT_NE(c.err.find("leads outside"), std::string::npos) << c.err;
  const KxResult l = Kx({"LS", "EVIL.KRX"});
  EXPECT_NE(l.out.find("kept.txt"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("ESCAPED"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("escaped"), std::string::npos) << l.out;
}

TEST_F(KxConvert, ReviseEditsTheCommentWithTheEditorOfTheEnvironment) {
  WriteFile(dir_ + "/A.TXT", "some text\n");
  ASSERT_EQ(Kx({"A", "ARCH", "A.TXT"}).exitCode, 0);
  const std::string editor = dir_ + "/editor.sh";
  // The script copies the comment file it is handed to seen.txt beside itself, then appends one
  // line. Each run thus records what kx offered for editing before changing it.
  WriteFile(editor, "#!/bin/sh\ncat \"$1\" > \"$(dirname \"$0\")/seen.txt\"\necho \"comment from the editor\" >> \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  // VISUAL is set empty so that EDITOR alone names an editor.
  const std::map<std::string, std::string> env{{"EDITOR", editor}, {"VISUAL", ""}};
  const KxResult r = Kx({"R", "ARCH"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/seen.txt"), "");
  const KxResult again = Kx({"R", "ARCH"}, env);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  // The second run is offered what the first one stored, which proves that the edited text went
  // into the archive and came out again.
  EXPECT_EQ(ReadFile(dir_ + "/seen.txt"), "comment from the editor\n");
  EXPECT_FALSE(fs::exists(dir_ + "/K$~COMM.TXT"));
}

}  // namespace
}  // namespace krx::test
