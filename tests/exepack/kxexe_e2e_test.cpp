// kxexe as a process: compress, test and expand in scratch directories.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "exepack/coder.h"
#include "exepack/format.h"
#include "exepack/image.h"

namespace fs = std::filesystem;
using namespace krx::exepack;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so a test that cares about the
// difference asks Has as well.
Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation replaces any longer earlier content, and the stream closes on return, so a process
// started afterwards sees the whole file.
void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The exit code together with standard output and standard error, merged in the order they were
// written to one file.
struct Outcome {
  int code = -1;
  std::string out;
};

// The directory name joins the process id and the test name, so tests running side by side in
// separate processes do not share files. Tests place programs with Put or PutProgram, run kxexe
// there through Kxexe, then look at the results with Get and Has.
class KxexeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kxexe_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers under the same name are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs kxexe in the scratch directory; answers feeds its questions.
  Outcome Kxexe(const std::vector<std::string>& args, const std::string& answers = "") {
    // Standard input is a file even when there are no answers, so a question that was not expected
    // meets end of file instead of hanging the test.
    WriteBytes(dir_ / "answers.in", Bytes(answers.begin(), answers.end()));
    std::string cmd = "cd '" + dir_.string() + "' && '" KRX_KXEXE_PATH "'";
    // The single quotes keep the shell from expanding wildcards: the "*" in the recursion test
    // must reach kxexe as it is. An argument must therefore not contain a single quote itself.
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " < answers.in > run.out 2>&1";
    Outcome r;
    int status = std::system(cmd.c_str());
    // This is the status of the shell, which passes on the exit code of kxexe as its last command;
    // -1 means that the shell did not exit normally.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Bytes out = ReadBytes(dir_ / "run.out");
    r.out.assign(out.begin(), out.end());
    // Both helper files go away, so the directory holds only what the test and kxexe put there.
    fs::remove(dir_ / "run.out");
    fs::remove(dir_ / "answers.in");
    return r;
  }

  fs::path Put(const std::string& name, const Bytes& b) {
    WriteBytes(dir_ / name, b);
    return dir_ / name;
  }
  fs::path PutProgram(const std::string& name, const std::string& from) {
    return Put(name, ReadBytes(fs::path(KRX_DOSPROGS_DIR) / from));
  }
  Bytes Get(const std::string& name) { return ReadBytes(dir_ / name); }
  bool Has(const std::string& name) { return fs::exists(dir_ / name); }

  fs::path dir_;
};

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  // The search resumes one byte after each hit, so overlapping occurrences count too.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A .COM of the given size: text-like bytes that compress well.
Bytes TextCom(std::size_t size) {
  Bytes b(size);
  // The letter index steps 0, 1, 2, 4, 5, 7 and so on, and the pattern repeats after 130 bytes
  // (130 * 7 / 5 = 182 = 7 * 26), which gives the packer long matches.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>('a' + (i * 7 / 5) % 26);
  // 0xC3 is the x86 near return, so the program would end at once if it were run.
  b[0] = 0xC3;
  return b;
}

// The fixed seed makes the same bytes on every run, so whether they can be compressed does not
// vary.
Bytes Noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A plain .EXE: 32-byte header, no relocations, the given image.
Bytes PlainExe(const Bytes& image, const Bytes& tail = {}) {
  ExeHeader h;
  h.headerParas = 2;
  // The size in the header covers header and image but not the tail. A non-empty tail thus makes
  // the file longer than its header claims, which the overlay and debug information tests depend
  // on.
  h.SetFileSize(static_cast<std::uint32_t>(32 + image.size()));
  h.minExtra = 0x10;
  h.maxExtra = 0xFFFF;
  h.sp = 0x100;
  // The image size is rounded up to paragraphs so that the stack starts behind the image: 3000
  // bytes give 188, which is offset 3008.
  h.ss = static_cast<std::uint16_t>((image.size() + 15) / 16);
  h.relocOffset = 28;
  auto hb = EncodeExeHeader(h);
  Bytes out(hb.begin(), hb.end());
  // The encoded header is padded to the two paragraphs that headerParas promises, so the image
  // starts at byte 32.
  out.resize(32, 0);
  out.insert(out.end(), image.begin(), image.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST_F(KxexeTest, UsageWithoutArguments) {
  Outcome r = Kxexe({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("KXEXE"), std::string::npos);
  EXPECT_NE(r.out.find("  C   compress program(s)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  X   expand program(s)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  T   test integrity of compressed program(s)\n"), std::string::npos);
  EXPECT_NE(r.out.find("device drivers"), std::string::npos);
}

TEST_F(KxexeTest, BadSwitchesAreFatal) {
  // The message repeats the switch just as typed, with "-" or "/". The last case puts -L= at the
  // end because its string is taken from the following argument, and here there is none.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-Q", "X.EXE"}, "unknown switch -Q"},
      {{"-M4", "X.EXE"}, "wrong switch -M4"},
      {{"-M", "X.EXE"}, "wrong switch -M"},
      {{"-B*", "X.EXE"}, "wrong switch -B*"},
      {{"/CX", "X.EXE"}, "wrong switch /CX"},
      {{"X.EXE", "-L="}, "no string given for `-L='"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = Kxexe(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Fatal error: " + c.message), std::string::npos) << r.out;
  }
}

TEST_F(KxexeTest, ComRoundTripByteForByte) {
  PutProgram("HELLO.COM", "HELLO.COM");
  Bytes original = Get("HELLO.COM");
  // The name is given without an extension, so kxexe has to find HELLO.COM by itself.
  Outcome r = Kxexe({"HELLO"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Pressed   HELLO.COM"), std::string::npos);
  EXPECT_NE(r.out.find("File(s): 1  Original: " + std::to_string(original.size())), std::string::npos) << r.out;
  // A compressed .COM becomes an .EXE, so the old name disappears and the original lives on only
  // as the backup.
  EXPECT_FALSE(Has("HELLO.COM"));
  EXPECT_EQ(Get("HELLO.~OM"), original);  // backups are kept by default
  ASSERT_TRUE(Has("HELLO.EXE"));
  EXPECT_LT(Get("HELLO.EXE").size(), original.size());

  r = Kxexe({"T", "HELLO.EXE"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Tested   HELLO.EXE     OK\n"), std::string::npos) << r.out;

  fs::remove(dir_ / "HELLO.~OM");
  // The command is accepted with a leading dash as well as bare. With -B- the compressed file
  // leaves no .~XE behind.
  r = Kxexe({"-X", "-B-", "HELLO.EXE"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Expressed   HELLO.EXE     OK\n"), std::string::npos) << r.out;
  EXPECT_EQ(Get("HELLO.COM"), original);
  EXPECT_FALSE(Has("HELLO.EXE"));
  EXPECT_FALSE(Has("HELLO.~XE"));
}

// An expanded .EXE need not match the original byte for byte, as its header may be laid out
// differently. The test therefore compares entry point, stack, image and relocations one by one.
TEST_F(KxexeTest, ExeExpandsToSameImageEntryAndRelocations) {
  PutProgram("MZ.EXE", "MZSMALL.EXE");
  Bytes original = Get("MZ.EXE");
  ASSERT_EQ(Kxexe({"-B-", "MZ.EXE"}).code, 0);
  EXPECT_FALSE(Has("MZ.~XE"));
  ASSERT_EQ(Kxexe({"X", "MZ.EXE"}).code, 0);
  Bytes expanded = Get("MZ.EXE");
  EXPECT_EQ(Get("MZ.~XE").size() < original.size(), true);  // the compressed one is the backup

  ExeHeader a = DecodeExeHeader(original), b = DecodeExeHeader(expanded);
  EXPECT_EQ(std::tie(a.cs, a.ip, a.ss, a.sp, a.relocCount), std::tie(b.cs, b.ip, b.ss, b.sp, b.relocCount));
  EXPECT_EQ(b.relocOffset, 28);
  EXPECT_EQ(b.FileSize(), expanded.size());
  // The image starts where each file's own header ends, so the two header sizes may differ.
  Bytes imageA(original.begin() + a.headerParas * 16, original.end());
  Bytes imageB(expanded.begin() + b.headerParas * 16, expanded.end());
  EXPECT_EQ(imageA, imageB);
  std::vector<Reloc> ra, rb;
  // One address can be written as several segment and offset pairs, for example 0001:0000 and
  // 0000:0010, and the entries may come in any order. Both tables are brought to one form before
  // they are compared.
  ASSERT_TRUE(NormaliseRelocs(std::span(original).subspan(a.relocOffset), a.relocCount, ra, nullptr));
  ASSERT_TRUE(NormaliseRelocs(std::span(expanded).subspan(28), b.relocCount, rb, nullptr));
  EXPECT_EQ(ra, rb);
  // The table itself is in normalised, sorted form.
  for (std::size_t i = 0; i < rb.size(); ++i) {
    // An entry is four bytes, the offset word before the segment word, so entry 1 is read at bytes
    // 32 and 34.
    EXPECT_EQ(GetU16(expanded, 28 + 4 * i), rb[i].offset);
    EXPECT_EQ(GetU16(expanded, 30 + 4 * i), rb[i].paragraph);
  }
}

TEST_F(KxexeTest, UnexpandableTestsWithWarningAndRefusesExpand) {
  PutProgram("HELLO.COM", "HELLO.COM");
  ASSERT_EQ(Kxexe({"-U", "HELLO.COM"}).code, 0);
  Bytes packed = Get("HELLO.EXE");
  // The test pins byte 34 of an unexpandable file to the range 10 to 240, both ends included.
  EXPECT_GE(packed[34], 10);
  EXPECT_LE(packed[34], 240);
  Outcome t = Kxexe({"T", "HELLO.EXE"});
  // The test of the program succeeds, yet the single warning is enough to make the exit code 1.
  EXPECT_EQ(t.code, 1);
  EXPECT_NE(t.out.find("program \"HELLO.EXE\" is unexpandable"), std::string::npos);
  EXPECT_NE(t.out.find("Tested   HELLO.EXE"), std::string::npos);
  EXPECT_NE(t.out.find("Total 0 error(s), 1 warning(s)"), std::string::npos) << t.out;
  Outcome x = Kxexe({"X", "HELLO.EXE"});
  EXPECT_EQ(x.code, 1);
  EXPECT_NE(x.out.find("Total 1 error(s), 0 warning(s)"), std::string::npos) << x.out;
  // A refused expansion must leave the compressed file untouched and no temporary file behind.
  EXPECT_EQ(Get("HELLO.EXE"), packed);
  EXPECT_FALSE(Has("HELLO.TMP"));
}

TEST_F(KxexeTest, ComSizeLimits) {
  // 65279 is the largest size accepted: a 64 KB segment less the 256-byte program segment prefix
  // is 65280, and a program of that size is already refused.
  Put("EDGE.COM", TextCom(65279));
  Outcome r = Kxexe({"EDGE.COM"});
  EXPECT_EQ(r.code, 0) << r.out;
  Put("OVER.COM", TextCom(65280));
  r = Kxexe({"OVER.COM"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("too long (65280 bytes) program"), std::string::npos) << r.out;
  EXPECT_TRUE(Has("OVER.COM"));
  EXPECT_FALSE(Has("OVER.EXE"));
  Put("TINY.COM", TextCom(127));
  r = Kxexe({"TINY.COM"});
  EXPECT_NE(r.out.find("too short (127 bytes) program"), std::string::npos) << r.out;
  // EDGE.EXE from the first run is still there, so this shows that a program of the greatest
  // length also unpacks correctly.
  EXPECT_EQ(Kxexe({"T", "EDGE.EXE"}).code, 0);
}

TEST_F(KxexeTest, AlreadyCompressedAndIncompressibleAreLeftAlone) {
  PutProgram("HELLO.COM", "HELLO.COM");
  ASSERT_EQ(Kxexe({"-B-", "HELLO.COM"}).code, 0);
  Bytes packed = Get("HELLO.EXE");
  // The second run must see that its input is its own output and leave it alone rather than pack
  // it twice.
  Outcome r = Kxexe({"HELLO.EXE"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("program is already compressed"), std::string::npos);
  EXPECT_EQ(Get("HELLO.EXE"), packed);

  // Random bytes offer nothing to save, so kxexe has to give up, keep the .COM and remove its
  // temporary file.
  Bytes noise = Noise(3000, 7);
  Put("NOISE.COM", noise);
  r = Kxexe({"NOISE.COM"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("cannot compress program NOISE.COM"), std::string::npos) << r.out;
  EXPECT_EQ(Get("NOISE.COM"), noise);
  EXPECT_FALSE(Has("NOISE.EXE"));
  EXPECT_FALSE(Has("NOISE.TMP"));
}

TEST_F(KxexeTest, LongerFileAsksAboutOverlaysAndKeepsBackup) {
  Bytes image = TextCom(4000);
  // The file is 32 + 4000 + 600 = 4632 bytes while its header claims 4032, and this gap of 600 is
  // what raises the question.
  Bytes withOverlay = PlainExe(image, Bytes(600, 0x41));
  Put("OVL.EXE", withOverlay);
  Outcome no = Kxexe({"-B-", "OVL.EXE"}, "n\n");
  EXPECT_NE(no.out.find("Program size = 4632\n"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("Difference   = 600\n"), std::string::npos);
  EXPECT_NE(no.out.find("--------  This program may contain overlay(s). Continue [Y/N]? No"), std::string::npos);
  EXPECT_EQ(Get("OVL.EXE"), withOverlay);

  Outcome yes = Kxexe({"-B-", "OVL.EXE"}, "x\ny\n");
  EXPECT_NE(yes.out.find("x ???"), std::string::npos) << yes.out;
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_EQ(Get("OVL.~XE"), withOverlay);  // kept although -B-
  Unpacked u;
  // The packed file is unpacked inside the test process, so the check does not rely on the expand
  // command of kxexe.
  ASSERT_TRUE(UnpackProgram(Get("OVL.EXE"), u));
  EXPECT_EQ(u.image, image);  // the overlay is not part of the image
}

TEST_F(KxexeTest, BreakAtAQuestionEndsTheRunCleanly) {
  Bytes withOverlay = PlainExe(TextCom(4000), Bytes(600, 0x41));
  Put("OVL.EXE", withOverlay);
  // The question waits on a pipe that stays open; a break ends the wait.
  std::string script =
      "cd '" + dir_.string() + "' && mkfifo keys && exec 3<>keys && { '" KRX_KXEXE_PATH "' OVL.EXE < keys > run.out 2>&1 & "
      "pid=$!; i=0; until grep -q 'Y/N' run.out 2>/dev/null || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done; "
      "kill -INT $pid; wait $pid; echo $? > rc.out; }";
  // Opening the pipe for reading and writing on descriptor 3 keeps it from blocking and from ever
  // giving end of file. The script polls up to 100 times, 0.1 seconds apart, until the question is
  // on screen, and only then sends SIGINT. A shell without job control starts background commands
  // with SIGINT ignored, so kxexe must set its own handler to notice the break. The exit code goes
  // through rc.out, as the script itself ends with 0.
  ASSERT_EQ(std::system(script.c_str()), 0);
  Bytes rc = Get("rc.out"), out = Get("run.out");
  EXPECT_EQ(std::string(rc.begin(), rc.end()), "1\n");
  EXPECT_NE(std::string(out.begin(), out.end()).find("Fatal error: Control Break pressed"), std::string::npos);
  EXPECT_EQ(Get("OVL.EXE"), withOverlay);
  EXPECT_FALSE(Has("OVL.TMP"));
}

TEST_F(KxexeTest, DebugInformationIsDroppedWithWarning) {
  const struct {
    Bytes tail;
    std::string warning;
  } cases[] = {
      {{'N', 'B', '0', '9', 1, 2, 3, 4}, "Microsoft Code View symbolic debug information lost"},
      {{0xFB, 0x52, 1, 2, 3, 4}, "Borland Turbo Debugger symbolic debug information lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // The tail starts right behind the image, at file offset 3032, so the file is longer than its
    // header claims, just as with an overlay. The signature at the start of the tail is what tells
    // the two apart.
    Put("DBG.EXE", PlainExe(TextCom(3000), c.tail));
    Outcome r = Kxexe({"-B-", "DBG.EXE"});
    EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    // Known debug information must not raise the overlay question, and no answer is supplied for
    // one.
    EXPECT_EQ(r.out.find("overlay"), std::string::npos);
    // Here -B- is obeyed, whereas a program with an overlay keeps its backup regardless.
    EXPECT_FALSE(Has("DBG.~XE"));
    Unpacked u;
    ASSERT_TRUE(UnpackProgram(Get("DBG.EXE"), u));
    EXPECT_EQ(u.image, TextCom(3000));
    fs::remove(dir_ / "DBG.EXE");
  }
}

TEST_F(KxexeTest, HeaderValidationErrors) {
  Bytes good = PlainExe(TextCom(2000));
  // Makes a copy of the good 2032-byte program, lets the caller change the decoded header and
  // writes only the header back, so each case differs from a valid file in just the changed
  // fields.
  auto with = [&](auto change) {
    Bytes b = good;
    ExeHeader h = DecodeExeHeader(b);
    change(h);
    auto hb = EncodeExeHeader(h);
    std::copy(hb.begin(), hb.end(), b.begin());
    return b;
  };
  // Each case breaks one limit. Two relocations need 28 + 2 * 4 = 36 bytes but the header has 32;
  // a file size of 132 less the header leaves an image of 100 bytes; a claimed size of 3000
  // exceeds the real 2032.
  const struct {
    Bytes file;
    std::string message;
  } cases[] = {
      {with([](ExeHeader& h) { h.magic = 0x4D4E; }), "not a MS DOS program"},
      {with([](ExeHeader& h) { h.relocCount = 16384; }), "too many relocation entries: 16384"},
      {with([](ExeHeader& h) { h.relocCount = 2; }), "2 relocation does not fit in 32 bytes in header"},
      {with([](ExeHeader& h) { h.lastPageBytes = 600; }), "wrong header (partpages 600 must be less 512)"},
      {with([](ExeHeader& h) { h.pages = 2000; }), "cannot compress too large ("},
      {with([](ExeHeader& h) { h.SetFileSize(100 + 32); }), "cannot compress too short (100 bytes) program"},
      {with([](ExeHeader& h) { h.SetFileSize(3000); }), "bad program header (real size shorter than header claims)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Put("BAD.EXE", c.file);
    // The "y" stands ready because some headers claim less than the real file size, and a question
    // about overlays must not end the run before the error.
    Outcome r = Kxexe({"BAD.EXE"}, "y\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Error: " + c.message), std::string::npos) << r.out;
    EXPECT_EQ(Get("BAD.EXE"), c.file);
  }
  Put("NAME.TXT", good);
  // Only .EXE and .COM names are found at all.
  EXPECT_NE(Kxexe({"NAME.TXT"}).out.find("Nothing to do!"), std::string::npos);
}

TEST_F(KxexeTest, NewExecutableIsRefused) {
  Bytes b = PlainExe(TextCom(3000));
  ExeHeader h = DecodeExeHeader(b);
  // A relocation table at 64 or beyond is the usual sign that the word at 60 points to a newer
  // header. That word is set to 200, where the letters NE are written.
  h.relocOffset = 64;
  // The header grows to 128 bytes so that the table offset of 64 still lies inside it.
  h.headerParas = 8;
  auto hb = EncodeExeHeader(h);
  std::copy(hb.begin(), hb.end(), b.begin());
  PutU16(b, 60, 200);
  b[200] = 'N';
  b[201] = 'E';
  Put("WIN.EXE", b);
  Outcome r = Kxexe({"WIN.EXE"});
  EXPECT_NE(r.out.find("cannot compress New Executable program"), std::string::npos) << r.out;
}

TEST_F(KxexeTest, DamageIsReported) {
  PutProgram("MZ.EXE", "MZSMALL.EXE");
  ASSERT_EQ(Kxexe({"-B-", "MZ.EXE"}).code, 0);
  Bytes packed = Get("MZ.EXE");
  // The damage is tried near the start, further in and at the very last byte, so no part of the
  // file may go unchecked.
  for (std::size_t at : {std::size_t{40}, std::size_t{100}, packed.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = packed;
    // Every round starts from the intact file and flips a single bit, so the damage does not add
    // up.
    bad[at] ^= 0x10;
    Put("MZ.EXE", bad);
    for (const char* cmd : {"T", "X"}) {
      Outcome r = Kxexe({cmd, "MZ.EXE"});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.out.find("program is corrupted"), std::string::npos) << r.out;
      // The file must stay as it was, also because the second command has to meet the same damage.
      EXPECT_EQ(Get("MZ.EXE"), bad);
      EXPECT_FALSE(Has("MZ.TMP"));
    }
  }
}

TEST_F(KxexeTest, ProgStandsForExeAndComAndRecursion) {
  Put("PROG.COM", TextCom(3000));
  PutProgram("PROG.EXE", "MZSMALL.EXE");
  fs::create_directories(dir_ / "SUB" / "DEEP");
  Put("SUB/DEEP/PROG.EXE", ReadBytes(fs::path(KRX_DOSPROGS_DIR) / "MZSMALL.EXE"));
  Put("SUB/OTHER.EXE", ReadBytes(fs::path(KRX_DOSPROGS_DIR) / "MZSMALL.EXE"));
  // A name without an extension stands for both PROG.EXE and PROG.COM, and -R looks for it in the
  // subdirectories too. SUB/OTHER.EXE has another name and must stay unpacked.
  Outcome r = Kxexe({"-R", "-B-", "PROG"});
  // PROG.EXE is done first; PROG.COM must not replace it.
  EXPECT_LT(r.out.find("Pressed   PROG.EXE"), r.out.find("Pressing  PROG.COM"));
  EXPECT_NE(r.out.find("file PROG.EXE already exists"), std::string::npos) << r.out;
  EXPECT_TRUE(Has("PROG.COM"));
  EXPECT_TRUE(IsPacked(Get("PROG.EXE")));
  EXPECT_TRUE(IsPacked(Get("SUB/DEEP/PROG.EXE")));
  EXPECT_FALSE(IsPacked(Get("SUB/OTHER.EXE")));
  // Only the two PROG.EXE files count. PROG.COM would have to become PROG.EXE, which is taken, so
  // it fails and makes the exit code 1.
  EXPECT_NE(r.out.find("File(s): 2"), std::string::npos);
  EXPECT_EQ(r.code, 1);
  // Lower case works for commands and switches. The wildcard also meets PROG.COM and
  // SUB/OTHER.EXE, which are not packed; they are neither counted nor treated as errors.
  Outcome t = Kxexe({"t", "-r", "*"});
  EXPECT_EQ(Count(t.out, "Tested   PROG.EXE"), 2) << t.out;
  EXPECT_NE(t.out.find("File(s): 2\n"), std::string::npos);
  EXPECT_EQ(t.code, 0);
  EXPECT_NE(Kxexe({"NONE*"}).out.find("Nothing to do!"), std::string::npos);
}

// A program wrapped in 32 bytes that carry an LZEXE signature; the stand-in
// expander unwraps it.
Bytes LzWrapped(const Bytes& program, const char version[2]) {
  Bytes w = PlainExe(Bytes(16, 0));
  w.resize(32);
  w[28] = 'L';
  w[29] = 'Z';
  w[30] = static_cast<std::uint8_t>(version[0]);
  w[31] = static_cast<std::uint8_t>(version[1]);
  w.insert(w.end(), program.begin(), program.end());
  ExeHeader h = DecodeExeHeader(w);
  // The claimed size has to include the wrapped program, or the file would look as if it carried
  // an overlay.
  h.SetFileSize(static_cast<std::uint32_t>(w.size()));
  auto hb = EncodeExeHeader(h);
  std::copy(hb.begin(), hb.end(), w.begin());
  return w;
}

TEST_F(KxexeTest, ForeignPackerExpandedFirst) {
  Bytes inner = ReadBytes(fs::path(KRX_DOSPROGS_DIR) / "MZSMALL.EXE");
  Put("LZ.EXE", LzWrapped(inner, "91"));
  // The argument after -L= is a whole command line, here the expander with its mode; kxexe has to
  // add the file name.
  Outcome r = Kxexe({"-L=", std::string(KRX_FAKEX_PATH) + " ok", "-B-", "LZ.EXE"});
  EXPECT_EQ(r.code, 1);  // the packer's warning counts
  EXPECT_NE(r.out.find("program is compressed by LZEXE version 0.91"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("expanded"), std::string::npos);  // its output went to the null device
  // The expander leaves a backup of its own, and kxexe must clear it away.
  EXPECT_FALSE(Has("LZ.OLZ"));
  Unpacked u;
  ASSERT_TRUE(UnpackProgram(Get("LZ.EXE"), u));
  EXPECT_EQ(RebuildProgram(u).size() > 0, true);
  // The image equals that of the inner program without its header. Had the wrapper been packed as
  // it was, the image would start with the inner header instead.
  EXPECT_EQ(u.image, Bytes(inner.begin() + DecodeExeHeader(inner).headerParas * 16, inner.end()));
}

TEST_F(KxexeTest, ForeignExpanderFailures) {
  // The three ways to fail are an exit code other than zero, success without any change to the
  // file, and a command that cannot be started. The version text comes from the signature digits:
  // "09" is shown as 0.90, "91" as 0.91, and "ab" as unknown.
  const struct {
    std::string command;
    std::string warning;
    std::string version;
    std::string versionText;
  } cases[] = {
      {std::string(KRX_FAKEX_PATH) + " fail", "error (3) executing \"", "09", "LZEXE version 0.90"},
      {std::string(KRX_FAKEX_PATH) + " same", "cannot decompress using \"", "ab", "unknown (0.ab?) version of LZEXE"},
      {"NOSUCHEXPANDER", "cannot execute \"NOSUCHEXPANDER\"", "91", "LZEXE version 0.91"},
  };
  Bytes inner = PlainExe(TextCom(3000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    Bytes packed = LzWrapped(inner, c.version.c_str());
    Put("LZ.EXE", packed);
    Outcome no = Kxexe({"-L=", c.command, "LZ.EXE"}, "n\n");
    EXPECT_NE(no.out.find(c.versionText), std::string::npos) << no.out;
    EXPECT_NE(no.out.find(c.warning), std::string::npos) << no.out;
    EXPECT_NE(no.out.find("--------  try to compress anyway [Y/N]? No"), std::string::npos) << no.out;
    EXPECT_EQ(Get("LZ.EXE"), packed);
    // With "y" the still wrapped file is compressed as it stands, since none of the commands has
    // changed it.
    Outcome yes = Kxexe({"-L=", c.command, "-B-", "LZ.EXE"}, "y\n");
    EXPECT_TRUE(IsPacked(Get("LZ.EXE"))) << yes.out;
  }
}

TEST_F(KxexeTest, PkliteComIsRecognised) {
  Bytes com = TextCom(3000);
  const char sig[] = "PKLITE";
  // The two bytes before the signature carry the version: 3 is the minor number, the low digit of
  // 0x11 is the major number 1, and its high digit marks extra compression.
  com[44] = 3;
  com[45] = 0x11;  // extra compression, version 1.3
  // Only the six letters are copied, without the terminating null of the string.
  std::copy(sig, sig + 6, com.begin() + 46);
  Put("PK.COM", com);
  // The expander fails and the answer is no, so the program must stay exactly as it was.
  Outcome r = Kxexe({"-P=", std::string(KRX_FAKEX_PATH) + " fail", "PK.COM"}, "n\n");
  EXPECT_NE(r.out.find("program is extra compressed by PKLITE -e version 1.3"), std::string::npos) << r.out;
  EXPECT_EQ(Get("PK.COM"), com);
}

}  // namespace
