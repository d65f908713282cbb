// kcrypt as users run it: command lines, messages, exit codes and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_fixture.h"
#include "crypt/passes.h"
#include "platform/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test starts the real kcrypt program in a fresh scratch directory and judges it by its exit
// code, its two output streams and the files left behind. Start forks and launches the program
// with its standard streams on pipes, Finish drains those pipes and turns the wait status into a
// Result, and Run joins the two; a test that must act during the run calls them separately. Input
// archives are generated in memory, so that a decrypted file can be compared byte for byte with
// what went in. A derived fixture at the end drives the same program in a tmux session for the
// behaviour that needs a terminal.
struct Result {
  int code = -1;
  std::string out, err;
};

// Fixture with one scratch directory per test. Since SetUp fills dir_ before the test body runs
// and TearDown removes the whole tree, tests can check the complete set of files without clearing
// up first. closeStreams_ and locale_ are settings that Start reads in the child, so they have to
// be assigned before the run they are meant for.
class Kcrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kcrypt-e2e");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts kcrypt in the scratch directory; stdin is the given text.
  // fileLimit > 0 caps the size of every file the run writes.
  pid_t Start(const std::vector<std::string>& args, const std::string& input, int& outFd,
              int& errFd, rlim_t fileLimit = 0) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The pipe ends are closed only after dup2 has copied them onto 0, 1 and 2. A leftover copy
      // of in[1] in the child would keep its own standard input from ever reaching end of file.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      // Leaves the program without standard input and output but with standard error, so fatal
      // messages still reach the test.
      if (closeStreams_) {
        close(0);
        close(1);
      }
      // An ignored signal stays ignored across execv, so the launched program sees a failing write
      // instead of being killed. The limit applies to regular files, not to the pipes that carry
      // its messages.
      if (fileLimit > 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        const struct rlimit lim = {fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      // The locale decides the character set of the output.
      unsetenv("LANG");
      unsetenv("LC_CTYPE");
      unsetenv("KRX_CP437");
      setenv("LC_ALL", locale_.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KRX_KCRYPT_PATH));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KRX_KCRYPT_PATH, argv.data());
      // Reached only when execv fails. Status 127 keeps a program that could not be started apart
      // from the 0 and 1 the tests expect; _exit avoids running the test process's own exit
      // handlers in the forked copy.
      _exit(127);
    }
    // The parent must drop its copies of the child's ends: while out[1] or err[1] stayed open
    // here, Finish would never read end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The whole input is written before any output is read, so it must be small enough for the
    // pipe's buffer. The tests pass a few short lines at most.
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // Closing the write end gives the program end of file after the supplied text, so a prompt
    // without an answer ends instead of waiting for ever.
    close(in[1]);
    outFd = out[0];
    errFd = err[0];
    return pid;
  }

  // Collects both streams until each reaches end of file, then reaps the process. Polling them
  // together matters: reading one to its end first could deadlock with a child blocked on the
  // other, full pipe. Both descriptors are closed on return.
  static Result Finish(pid_t pid, int outFd, int errFd) {
    Result r;
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      poll(fds, 2, -1);
      for (int i = 0; i < 2; ++i) {
        // A hang-up also sets revents, so the last read returns 0 and closes the stream. The
        // descriptor then becomes -1, which poll skips, and the loop ends when both are gone.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as the shell does it: SIGTERM, number 15, would give 143. That
    // keeps a killed run apart from one that exits with 1 by itself.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  Result Run(const std::vector<std::string>& args, const std::string& input = "",
             rlim_t fileLimit = 0) {
    int outFd, errFd;
    const pid_t pid = Start(args, input, outFd, errFd, fileLimit);
    return Finish(pid, outFd, errFd);
  }

  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A whole archive of exactly size bytes: filler bytes in its data area
  // and a directory of a few entries behind them.
  static std::string MakeArchive(size_t size, unsigned seed = 1) {
    // Built twice: the first pass, before dataBytes is set, measures everything except the filler,
    // and the second adds exactly the missing bytes. This relies on the overhead not changing with
    // dataBytes, and size must not be below it because the subtraction is unsigned.
    krx::archive::RawArchive a;
    for (uint32_t i = 0; i < 3; ++i) {
      krx::archive::CdirEntry e;
      e.kind = krx::archive::RECORD_FILE;
      e.file.entry.name = krx::archive::N11("FILE" + std::to_string(i) + "   TXT");
      e.file.info.length = 10 + i;
      e.file.location = {1, 29};
      a.listing.entries.push_back(e);
    }
    const size_t overhead = krx::archive::BuildArchiveBytes(a).size();
    EXPECT_GE(size, overhead);
    a.dataBytes = static_cast<uint32_t>(size - overhead);
    std::vector<uint8_t> bytes = krx::archive::BuildArchiveBytes(a);
    // A fixed generator makes the filler repeatable for a given seed. Bits 16 to 23 are used
    // because the low bits of such a generator repeat after very few steps.
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < a.dataBytes; ++i) {
      x = x * 1103515245u + 12345u;
      bytes[krx::archive::ARCHIVE_HEAD_SIZE + i] = static_cast<uint8_t>(x >> 16);
    }
    return std::string(bytes.begin(), bytes.end());
  }
  // Returns the bytes it wrote, which the tests keep as the reference for a later decryption.
  std::string WriteArchive(const std::string& name, size_t size, unsigned seed = 1) {
    const std::string a = MakeArchive(size, seed);
    WriteFile(name, a);
    return a;
  }
  // Names directly inside the scratch directory, as a set, so a comparison does not depend on the
  // order of the directory listing. An exact match also catches temporary files left behind.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // Flips the lowest bit, which guarantees a changed byte whatever its value was. The position
  // must lie inside the file.
  void FlipByte(const std::string& name, size_t at) {
    std::string s = ReadFile(name);
    s[at] = static_cast<char>(s[at] ^ 0x01);
    WriteFile(name, s);
  }

  std::string dir_;
  // Makes Start close descriptors 0 and 1 in the child.
  bool closeStreams_ = false;
  // Becomes LC_ALL in the child. The plain C locale is the default, so most expected texts here
  // hold the code page 437 byte \xfe as the progress mark.
  std::string locale_ = "C";
};

// The title box and the progress marks are code page 437 bytes in files
// and pipes, and their glyphs in UTF-8 under a UTF-8 locale.
TEST_F(Kcrypt, OutputFollowsTheLocale) {
  // Runs the same encryption under both locales and looks for the box corner at the very start of
  // the output and for the first progress mark after its label.
  WriteArchive("DEMO.KRX", 500);
  const struct {
    const char* locale;
    std::string corner, mark;
  } rows[] = {{"C", "\xda\xc4", "\xfe"}, {"C.UTF-8", "\u250C\u2500", "\u25A0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.locale);
    locale_ = row.locale;
    fs::remove(Path("DEMO.KRE"));
    const Result r = Run({"CF", "DEMO", "12345678"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(row.corner)) << r.out;
    EXPECT_NE(r.out.find("\nMD5-Encrypting " + row.mark), std::string::npos) << r.out;
  }
}

TEST_F(Kcrypt, FasterRoundTripKeepsPlainAndDate) {
  const std::string plain = WriteArchive("DEMO.KRX", 5000);
  const time_t old = 1000000000;  // an even second
  // Sets access and modification time alike. DOS file times count in steps of two seconds, so an
  // even second can pass through such a format unchanged.
  const struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("DEMO.KRX").c_str(), times, 0), 0);

  Result r = Run({"CF", "DEMO", "12345678"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nMD5-Encrypting \xfe"), std::string::npos);
  EXPECT_NE(r.out.find(" \n\nWARNING: plain archive is still available\n"), std::string::npos);
  const std::string kre = ReadFile("DEMO.KRE");
  // The faster method adds a 23-byte header and no padding, so 5000 plain bytes become 5023.
  ASSERT_EQ(kre.size(), 23 + plain.size());
  EXPECT_EQ(kre.substr(0, 5), "KREF\x1a");
  EXPECT_EQ(fs::last_write_time(Path("DEMO.KRE")), fs::last_write_time(Path("DEMO.KRX")));
  EXPECT_EQ(Files(), (std::set<std::string>{"DEMO.KRE", "DEMO.KRX"}));

  // With the original gone, the archive and its date compared below can only come from the
  // decryption. The lower-case command and name, given with its extension, must work as well.
  fs::remove(Path("DEMO.KRX"));
  r = Run({"d", "demo.kre", "12345678"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Using the faster method\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nFile has been successfully decrypted\n"), std::string::npos);
  EXPECT_EQ(ReadFile("DEMO.KRX"), plain);
  struct stat st;
  ASSERT_EQ(stat(Path("DEMO.KRX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, old);
}

TEST_F(Kcrypt, StandardRoundTripShowsItsStepsAndCleansUp) {
  // The sizes cover a multiple of eight and two remainders. 4096 needs no padding, 4101 leaves 5
  // and is padded to 4104, and 100 leaves 4 and is padded to 104.
  for (size_t size : {4096u, 4101u, 100u}) {
    SCOPED_TRACE(size);
    const std::string plain = WriteArchive("ARC.KRX", size, static_cast<unsigned>(size));
    // Separate password words are joined with one space, which is why the decryption below passes
    // the single argument "pass word".
    Result r = Run({"C", "arc.krx", "pass", "word"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* step :
         {"\nSTEP1: MD5 determining crypto-random numbers <ran1> and <ran2> \xfe",
          "\nSTEP2: DES encrypt with password <ran1> \xfe",
          "\nSTEP3: DES decrypt with password <ran2> \xfe",
          "\nSTEP4: DES encrypt with password <ran1> \xfe",
          "\nSTEP5: MD5 encrypt <ran1> and <ran2> with password and encrypted file \xfe\xfe\n"})
      EXPECT_NE(r.out.find(step), std::string::npos) << step;
    const std::string kre = ReadFile("ARC.KRE");
    // Rounds up to whole 8-byte DES blocks behind the 23-byte header: 4101 plain bytes give 23 +
    // 4104 = 4127.
    EXPECT_EQ(kre.size(), 23 + (size + 7) / 8 * 8);
    EXPECT_EQ(kre.substr(0, 5), "KRES\x1a");
    // The last header byte keeps the size modulo 8, from which decryption can tell how much of the
    // final block is padding. For 4101 it is 5.
    EXPECT_EQ(static_cast<size_t>(kre[22]), size % 8);
    EXPECT_EQ(Files(), (std::set<std::string>{"ARC.KRE", "ARC.KRX"}));

    fs::remove(Path("ARC.KRX"));
    r = Run({"D", "ARC", "pass word"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\nSTEP4: DES decrypt with password <ran1> \xfe"), std::string::npos);
    // The method is not named here, where a plain D meets a file of the standard method. It is
    // named for D on a faster file and for DF on a standard one.
    EXPECT_EQ(r.out.find("Using the"), std::string::npos);
    EXPECT_EQ(ReadFile("ARC.KRX"), plain);
    EXPECT_EQ(Files(), (std::set<std::string>{"ARC.KRE", "ARC.KRX"}));
    fs::remove(Path("ARC.KRE"));
  }
}

// The same archive and password must give a different file each time, and both files must still
// decrypt. Copying each to X.KRE also shows that decryption does not depend on the name used for
// encryption.
TEST_F(Kcrypt, TwoEncryptionsDifferAndBothDecrypt) {
  const std::string plain = WriteArchive("TWO.KRX", 777);
  for (const char* cmd : {"C", "CF"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(Run({cmd, "TWO", "password"}).code, 0);
    const std::string first = ReadFile("TWO.KRE");
    ASSERT_EQ(Run({cmd, "TWO", "password"}).code, 0);
    const std::string second = ReadFile("TWO.KRE");
    EXPECT_NE(first, second);
    for (const std::string* kre : {&first, &second}) {
      WriteFile("X.KRE", *kre);
      ASSERT_EQ(Run({"D", "X", "password"}).code, 0);
      EXPECT_EQ(ReadFile("X.KRX"), plain);
    }
  }
}

TEST_F(Kcrypt, CommandLettersAndTheirPrecedence) {
  WriteArchive("P.KRX", 300);
  ASSERT_EQ(Run({"C", "P", "password"}).code, 0);
  // The plain archive is removed first, so its return proves that CD decrypted; an encryption
  // would have failed for want of input.
  fs::remove(Path("P.KRX"));
  // D wins over C; DF names the method the file was made with.
  Result r = Run({"CD", "P", "password"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(Path("P.KRX")));
  r = Run({"DF", "P", "password"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Using the standard method\n"), std::string::npos);
  // C wins over E: the plain archive stays.
  r = Run({"ce", "P", "password"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("WARNING: plain archive is still available"), std::string::npos);
}

TEST_F(Kcrypt, UsageAndRefusals) {
  // The folder holds just these two files, and each refusal must leave it exactly so. A.ZIP does
  // not exist, yet the answer is about the archive type and not a missing file: the name is judged
  // before the file is opened. NOTARC.KRX has the right extension and is refused for its content.
  WriteArchive("A.KRX", 100);
  WriteFile("NOTARC.KRX", "PK\x03\x04 something else");
  const std::string usage =
      "Encrypt     :  KCRYPT C  name \"passwd\"   (protect archive with password)\n"
      "Encrypt D   :  KCRYPT E  name \"passwd\"   (like C but destroys plain archive)\n"
      "F-Encrypt   :  KCRYPT CF name \"passwd\"   (faster but secure protect)\n"
      "F-Encrypt D :  KCRYPT EF name \"passwd\"   (like CF but destroys plain archive)\n"
      "Decrypt     :  KCRYPT D  name \"passwd\"   (unprotect protected archive)\n"
      "\n(When the password is not specified KCRYPT will prompt for it.)\n";
  // Password lengths count the joining spaces. The words a, b, c and d make 4 + 3 = 7 characters,
  // one too few; 0123456789 and abcdef make 10 + 1 + 6 = 17, one too many. The other cases with a
  // complete command use the valid eight-letter "password", so that only the fault being tested
  // can cause the refusal.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
    bool showsUsage;
  } cases[] = {
      {"no arguments", {}, 1, "", true},
      {"one argument", {"C"}, 1, "", true},
      {"no command letter", {"X", "A", "password"}, 1, "", true},
      {"F alone", {"F", "A", "password"}, 1, "", true},
      {"zip refused",
       {"C", "A.ZIP", "password"},
       1,
       "Only KRX (plain) archives can be used for encryption\n",
       false},
      {"krx refused for decryption",
       {"D", "A.KRX", "password"},
       1,
       "Only KRE archives (encrypted with Cyphrel 2.x) can be decrypted\n",
       false},
      {"no archive magic",
       {"C", "NOTARC", "password"},
       1,
       "Only KRX (plain) archives can be used for encryption\n",
       false},
      {"four letters make 7 characters",
       {"C", "A", "a", "b", "c", "d"},
       1,
       "ERROR: Password should be at least 8 characters\n",
       false},
      {"password too long",
       {"CF", "A", "0123456789", "abcdef"},
       1,
       "ERROR: Password should be at most 16 characters\n",
       false},
      {"missing input",
       {"C", "NOPE", "password"},
       1,
       "FATAL ERROR: Cannot open file 'NOPE.KRX'\n\n",
       false},
      {"other drive",
       {"D", "D:\\ARC", "password"},
       1,
       "FATAL ERROR: Cannot open file 'D:\\ARC.KRE'\n\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Compares two truth values, so the usage text must be absent from the specific refusals just
    // as it must be present for malformed commands.
    EXPECT_EQ(r.out.find(usage) != std::string::npos, c.showsUsage);
    EXPECT_EQ(Files(), (std::set<std::string>{"A.KRX", "NOTARC.KRX"}));
  }
  // The faster method holds a short password from the command line to the rule too.
  EXPECT_EQ(Run({"CF", "A", "abc"}).code, 1);
  EXPECT_FALSE(fs::exists(Path("A.KRE")));
}

TEST_F(Kcrypt, PasswordRuleHoldsForEveryMethodAndWayIn) {
  // Crosses the four encryption commands with six ways of giving an unacceptable password. For E
  // and EF this also shows that a rejected password never leads to the plain archive being
  // destroyed.
  const std::string plain = WriteArchive("PW.KRX", 700);
  const struct {
    const char* name;
    std::vector<std::string> words;  // on the command line
    std::string typed;               // else at the prompts
    std::string err;
  } ways[] = {
      {"short on the command line", {"short"}, "", "ERROR: Password should be at least 8 characters\n"},
      {"seven as four words", {"a", "b", "c", "d"}, "", "ERROR: Password should be at least 8 characters\n"},
      {"short typed", {}, "short\nshort\n", "ERROR: Password should be at least 8 characters\n"},
      {"seven typed", {}, "abcdefg\nabcdefg\n", "ERROR: Password should be at least 8 characters\n"},
      {"seventeen on the command line", {"0123456789abcdefg"}, "",
       "ERROR: Password should be at most 16 characters\n"},
      {"typed twice differently", {}, "password1\npassword2\n", "ERROR: Passwords are different\n"},
  };
  for (const char* cmd : {"C", "CF", "E", "EF"}) {
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(cmd) + ": " + w.name);
      // Without words on the command line the program turns to its prompts, and then w.typed
      // supplies the answers through standard input.
      std::vector<std::string> args = {cmd, "PW"};
      args.insert(args.end(), w.words.begin(), w.words.end());
      const Result r = Run(args, w.typed);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, w.err);
      EXPECT_EQ(ReadFile("PW.KRX"), plain);
      EXPECT_EQ(Files(), (std::set<std::string>{"PW.KRX"}));
    }
  }
}

TEST_F(Kcrypt, DamagedKreIsRefusedAndReplacesNothing) {
  const std::string plain = WriteArchive("DM.KRX", 20000);
  // Takes the position of the directory from the four bytes at offset 17 of the plain archive, so
  // the damage below hits the directory wherever the filler size puts it.
  const size_t dirAt = krx::archive::GetU32(std::vector<uint8_t>(plain.begin(), plain.end()), 17);
  // KRE offset of a plain offset: the data follows the 23-byte header.
  const size_t streamByte = 23 + dirAt + krx::archive::COMPRESS_INFO_SIZE;
  // A flipAt of 0 means no flip, and negative values count from the end, so -5 changes the fifth
  // byte from the last. Cutting 8 bytes removes one whole DES block: since 20000 is a multiple of
  // 8, the shortened file still has a valid block count and cannot be refused for its length
  // modulo 8 alone.
  const struct {
    const char* name;
    size_t cut;   // bytes cut off the end
    long flipAt;  // from the end when negative
    bool append;
  } damages[] = {
      {"cut 1", 1, 0, false},          {"cut 7", 7, 0, false},
      {"cut 8", 8, 0, false},          {"cut 13", 13, 0, false},
      {"cut 30", 30, 0, false},        {"flip in the spare header", 0, -5, false},
      {"flip in the last byte", 0, -1, false},
      {"flip in the directory", 0, static_cast<long>(streamByte), false},
      {"a byte appended", 0, 0, true},
  };
  for (const char* cmd : {"C", "CF"}) {
    ASSERT_EQ(Run({cmd, "DM", "password"}).code, 0);
    const std::string kre = ReadFile("DM.KRE");
    fs::remove(Path("DM.KRX"));
    for (const auto& d : damages) {
      // Each damage is tried with and without an archive under the output name: an existing one
      // must stay unchanged, and otherwise none may appear.
      for (bool existing : {false, true}) {
        SCOPED_TRACE(std::string(cmd) + ": " + d.name + (existing ? ", archive there" : ""));
        std::string bad = kre.substr(0, kre.size() - d.cut);
        if (d.flipAt != 0) {
          const size_t at = d.flipAt < 0 ? bad.size() - static_cast<size_t>(-d.flipAt)
                                         : static_cast<size_t>(d.flipAt);
          bad[at] = static_cast<char>(bad[at] ^ 0x10);
        }
        if (d.append) bad += 'x';
        WriteFile("DM.KRE", bad);
        if (existing) WriteFile("DM.KRX", "an older plain archive");
        const Result r = Run({"D", "DM", "password"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "\nFATAL ERROR: Damaged archive 'DM.KRE'\n\n");
        EXPECT_EQ(r.out.find("successfully decrypted"), std::string::npos);
        if (existing) {
          EXPECT_EQ(ReadFile("DM.KRX"), "an older plain archive");
          EXPECT_EQ(Files(), (std::set<std::string>{"DM.KRE", "DM.KRX"}));
          fs::remove(Path("DM.KRX"));
        } else {
          EXPECT_EQ(Files(), (std::set<std::string>{"DM.KRE"}));
        }
      }
    }
    // The undamaged file must still decrypt, which shows that the refusals came from the damage.
    // This step also restores DM.KRX, which the next method needs as its input.
    WriteFile("DM.KRE", kre);
    ASSERT_EQ(Run({"D", "DM", "password"}).code, 0);
    EXPECT_EQ(ReadFile("DM.KRX"), plain);
    fs::remove(Path("DM.KRE"));
  }
}

TEST_F(Kcrypt, EncryptionTakesOnlyWholeArchives) {
  // The four inputs are an invalid body behind the right magic, two truncations and one changed
  // bit near the end. None may be encrypted, and the destroying commands E and EF must leave the
  // bad input as it is.
  const std::string whole = MakeArchive(3000);
  std::string flipped = whole;
  flipped[flipped.size() - 3] = static_cast<char>(flipped[flipped.size() - 3] ^ 1);
  const struct {
    const char* name;
    std::string bytes;
  } inputs[] = {
      {"the magic and garbage", std::string("KRX\x1agarbage!")},
      {"cut by one byte", whole.substr(0, whole.size() - 1)},
      {"cut to its head", whole.substr(0, 40)},
      {"a flipped spare header", flipped},
  };
  for (const char* cmd : {"C", "CF", "E", "EF"}) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(cmd) + ": " + in.name);
      WriteFile("G.KRX", in.bytes);
      const Result r = Run({cmd, "G", "password"});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "FATAL ERROR: Damaged archive 'G.KRX'\n\n");
      EXPECT_EQ(ReadFile("G.KRX"), in.bytes);
      EXPECT_EQ(Files(), (std::set<std::string>{"G.KRX"}));
    }
  }
}

TEST_F(Kcrypt, PlainArchiveIsDestroyedOnlyAfterTheKreDecryptsToIt) {
  const std::string plain = WriteArchive("VERIFY.KRX", 5000);
  for (const char* cmd : {"E", "EF"}) {
    SCOPED_TRACE(cmd);
    // The read-back of the encrypted archive fails.
    setenv("KRX_FAULT", "read@VERIFY.KRE:1:EIO", 1);
    const Result r = Run({cmd, "VERIFY", "password"});
    unsetenv("KRX_FAULT");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "FATAL ERROR: Cannot verify file 'VERIFY.KRE': the plain archive is kept\n\n");
    EXPECT_EQ(r.out.find("Destroying"), std::string::npos);
    EXPECT_EQ(ReadFile("VERIFY.KRX"), plain);
    // Both files remain: the failed check withholds the destruction but does not remove the
    // encrypted archive.
    EXPECT_EQ(Files(), (std::set<std::string>{"VERIFY.KRE", "VERIFY.KRX"}));
  }
}

TEST_F(Kcrypt, WrongPasswordLeavesTheExistingArchive) {
  const std::string plain = WriteArchive("W.KRX", 2000);
  for (const char* cmd : {"C", "CF"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(Run({cmd, "W", "rightpassword"}).code, 0);
    const Result r = Run({"D", "W", "wrongpassword"});
    EXPECT_EQ(r.code, 1);
    // The message ends in two groups of four characters that are not fixed here, so only its total
    // length and its first 29 characters are compared.
    ASSERT_EQ(r.err.size(), std::string("\nFATAL ERROR: Wrong password 0000 0000\n\n").size())
        << r.err;
    EXPECT_EQ(r.err.substr(0, 29), "\nFATAL ERROR: Wrong password ");
    EXPECT_EQ(ReadFile("W.KRX"), plain);
    EXPECT_EQ(Files(), (std::set<std::string>{"W.KRE", "W.KRX"}));
  }
}

// A check of one byte lets about one wrong password in 256 through. This test finds such a
// password and shows that the decrypted result itself is examined before it may replace anything.
TEST_F(Kcrypt, LuckyWrongPasswordNeverReplacesAnArchive) {
  WriteArchive("L.KRX", 1000);
  ASSERT_EQ(Run({"CF", "L", "rightpassword"}).code, 0);
  const std::string kre = ReadFile("L.KRE");
  // A wrong password whose check byte happens to match.
  const std::vector<uint8_t> bytes(kre.begin(), kre.end());
  std::string lucky;
  // Guesses go straight to the library, which is far quicker than starting a process for each. At
  // one hit in about 256, 20000 guesses practically never run out.
  for (int i = 0; i < 20000 && lucky.empty(); ++i) {
    const std::string guess = "wrong" + std::to_string(i);
    if (krx::crypt::DecryptArchive(bytes, krx::crypt::Password(guess)).status ==
        krx::crypt::DecryptStatus::OK)
      lucky = guess;
  }
  ASSERT_FALSE(lucky.empty());
  WriteFile("L.KRX", "KRX\x1a an archive kept beside the encrypted one");
  const Result r = Run({"D", "L", lucky});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, 29), "\nFATAL ERROR: Wrong password ");
  EXPECT_EQ(ReadFile("L.KRX"), "KRX\x1a an archive kept beside the encrypted one");
  EXPECT_EQ(Files(), (std::set<std::string>{"L.KRE", "L.KRX"}));
  // With nothing to lose, the output is still no archive: it is refused.
  fs::remove(Path("L.KRX"));
  // The same password now gets a different message: with an archive in the way it was reported as
  // wrong, without one the encrypted file is reported as damaged. In neither case is output left.
  const Result again = Run({"D", "L", lucky});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "\nFATAL ERROR: Damaged archive 'L.KRE'\n\n");
  EXPECT_EQ(Files(), (std::set<std::string>{"L.KRE"}));
}

TEST_F(Kcrypt, DamagedHeaderIsFatal) {
  WriteArchive("H.KRX", 500);
  for (const char* cmd : {"C", "CF"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(Run({cmd, "H", "password"}).code, 0);
    // Offset 4 is the last byte of the five-byte magic, so 0x1a becomes 0x1b while the letters
    // before it stay intact.
    FlipByte("H.KRE", 4);
    const Result r = Run({"D", "H", "password"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "\nFATAL ERROR: Damaged header\n");
    EXPECT_EQ(Files(), (std::set<std::string>{"H.KRE", "H.KRX"}));
  }
}

TEST_F(Kcrypt, TypedPasswordsAreAskedTwiceForEncryption) {
  const std::string plain = WriteArchive("T.KRX", 300);
  Result r = Run({"C", "T"}, "secret12\nsecret12\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // One star stands for each of the eight characters, and the typed text itself must not show up
  // in the output.
  EXPECT_NE(r.out.find("Enter password  : ********\nRepeat password : ********\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);

  r = Run({"C", "T"}, "secret12\nsecret13\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: Passwords are different\n");

  // Only one line is supplied, yet the complaint must be about the length and not about two
  // differing entries.
  r = Run({"CF", "T"}, "short\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: Password should be at least 8 characters\n");

  fs::remove(Path("T.KRX"));
  // Decryption asks once. That "secret12" still works also shows that the two failed encryptions
  // in between left the first encrypted file in place.
  r = Run({"D", "T"}, "secret12\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Enter password : ********\n"), std::string::npos);
  EXPECT_EQ(ReadFile("T.KRX"), plain);
}

TEST_F(Kcrypt, FindsHostNamesIgnoringCase) {
  fs::create_directory(Path("Sub"));
  const std::string plain = WriteArchive("Sub/mixed.krx", 900);
  // Mixes a drive letter, the host's absolute path and a DOS-style tail in upper case. The
  // existing directory Sub is found whatever the case, while the new file takes the typed
  // upper-case name MIXED.KRE.
  const std::string absolute = "C:" + Path("SUB\\MIXED");
  Result r = Run({"C", absolute, "password"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(Path("Sub/MIXED.KRE")));
  fs::remove(Path("Sub/mixed.krx"));
  r = Run({"D", "sub/mixed", "password"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile("Sub/MIXED.KRX"), plain);
}

TEST_F(Kcrypt, StaleTemporaryFilesDoNotBlockARun) {
  WriteArchive("S.KRX", 3000);
  WriteFile("victim", "keep me");
  WriteFile("K$~TEMP1.TMP", "left by a killed run");
  // The second leftover is a symbolic link to victim. A run that simply opened the temporary name
  // for writing would overwrite victim through it, so the link itself has to be replaced. The
  // standard method is used because it is the one that works through these temporary files.
  ASSERT_EQ(symlink("victim", Path("K$~TEMP2.TMP").c_str()), 0);
  const Result r = Run({"C", "S", "password"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile("victim"), "keep me");
  EXPECT_EQ(Files(), (std::set<std::string>{"S.KRE", "S.KRX", "victim"}));
}

TEST_F(Kcrypt, InterruptedRunRemovesItsFiles) {
  // 40 MiB keeps the run busy long enough to be caught in the middle.
  WriteArchive("BIG.KRX", 40 << 20);
  WriteFile("BIG.KRE", "an older encrypted archive");
  int outFd, errFd;
  const pid_t pid = Start({"C", "BIG", "password"}, "", outFd, errFd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The second temporary file shows that the work is well under way. The deadline keeps the test
  // from hanging if that file never appears; the signal is then sent all the same and the checks
  // below decide.
  while (!fs::exists(Path("K$~TEMP2.TMP")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGTERM);
  const Result r = Finish(pid, outFd, errFd);
  // Exit code 1, not 143, means that the program caught the signal, cleaned up and ended by
  // itself.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Files(), (std::set<std::string>{"BIG.KRE", "BIG.KRX"}));
  EXPECT_EQ(ReadFile("BIG.KRE"), "an older encrypted archive");
}

TEST_F(Kcrypt, FailedWritesLeaveNoPartialOutput) {
  const std::string plain = WriteArchive("F.KRX", 200000);
  WriteFile("F.KRE", "an older encrypted archive");
  const struct {
    const char* cmd;
    const char* err;
  } cases[] = {
      {"C", "FATAL ERROR: Cannot write file 'K$~TEMP1.TMP'\n\n"},
      {"CF", "FATAL ERROR: Cannot write file 'F.KRE'\n\n"},
      {"E", "FATAL ERROR: Cannot write file 'K$~TEMP1.TMP'\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The limit of 100000 bytes is half the archive's size, so the write fails midway with part of
    // the output already on disk. The older F.KRE must survive even with CF, whose error message
    // names F.KRE itself.
    const Result r = Run({c.cmd, "F", "password"}, "", 100000);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile("F.KRE"), "an older encrypted archive");
    EXPECT_EQ(ReadFile("F.KRX"), plain);
    EXPECT_EQ(Files(), (std::set<std::string>{"F.KRE", "F.KRX"}));
  }
  // Decryption that cannot write its output keeps the archive already there.
  ASSERT_EQ(Run({"C", "F", "password"}).code, 0);
  WriteFile("F.KRX", "an older plain archive");
  const Result r = Run({"D", "F", "password"}, "", 100000);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "FATAL ERROR: Cannot write file 'K$~TEMP1.TMP'\n\n");
  EXPECT_EQ(ReadFile("F.KRX"), "an older plain archive");
  EXPECT_EQ(Files(), (std::set<std::string>{"F.KRE", "F.KRX"}));
}

TEST_F(Kcrypt, ClosedStandardStreamsDoNotReachTheFiles) {
  const std::string plain = WriteArchive("Q.KRX", 3000);
  // A newly opened file takes the lowest free descriptor, so with 0 and 1 closed an archive could
  // land on 1 and receive the program's messages among its data. The exact round trip shows that
  // this does not happen in either direction.
  closeStreams_ = true;
  for (const char* cmd : {"C", "CF"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(Run({cmd, "Q", "password"}).code, 0);
    fs::remove(Path("Q.KRX"));
    ASSERT_EQ(Run({"D", "Q", "password"}).code, 0);
    EXPECT_EQ(ReadFile("Q.KRX"), plain);
  }
}

TEST_F(Kcrypt, DestroyOverwritesToTheNextKilobyteAndDeletes) {
  WriteArchive("E.KRX", 1500);
  // A second link shows what the destruction left in the file.
  ASSERT_EQ(link(Path("E.KRX").c_str(), Path("seen").c_str()), 0);
  const Result r = Run({"E", "E", "password"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.out.find("\nDestroying E.KRX\nwipe wait fill wait scramble wait wipe wait scramble wait "
                 "delete\n\nPlain archive (E.KRX) has been destroyed\n"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(Path("E.KRX")));
  // The overwriting runs to the next multiple of 1024, so 1500 bytes become 2048, and the final
  // pass leaves 0xAA throughout.
  EXPECT_EQ(ReadFile("seen"), std::string(2048, '\xAA'));
  fs::rename(Path("seen"), Path("keep"));
  EXPECT_EQ(Run({"D", "E", "password"}).code, 0);
  EXPECT_EQ(ReadFile("E.KRX").size(), 1500u);
}

}  // namespace

namespace {

// kcrypt on a real terminal, driven through tmux.
class KcryptTerminal : public Kcrypt {
 protected:
  void SetUp() override {
    // The base part must run first because the socket path is built from dir_.
    Kcrypt::SetUp();
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    socket_ = Path("tmux.sock");  // the server's socket stays in the scratch folder
  }
  void TearDown() override {
    // socket_ is still empty when SetUp skipped the test, and then there is no server to stop.
    // Otherwise the server goes before its directory is removed.
    if (!socket_.empty()) Tmux("kill-server");
    Kcrypt::TearDown();
  }
  int Tmux(const std::string& args) {
    // The explicit socket keeps these commands away from any tmux server the user is already
    // running.
    return system(("tmux -S '" + socket_ + "' " + args + " >/dev/null 2>&1").c_str());
  }
  std::string Screen() {
    const std::string file = Path("screen.txt");
    // The session name kc must match the one given to new-session. The capture passes through a
    // file because system returns only a status.
    system(("tmux -S '" + socket_ + "' capture-pane -p -t kc > '" + file + "' 2>/dev/null").c_str());
    std::string s = ReadFile("screen.txt");
    fs::remove(file);
    return s;
  }
  // Polls the visible screen for up to ten seconds, since the program draws at its own pace.
  // Returns false on timeout and leaves it to the caller to fail the test.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string socket_;
};

TEST_F(KcryptTerminal, PasswordIsTypedBlindWithStars) {
  const std::string plain = WriteArchive("T.KRX", 5000);
  // The escaped $? reaches tmux unexpanded, so it gives kcrypt's exit code and not that of an
  // earlier command in the outer shell. The final sleep keeps the session open after kcrypt ends,
  // so its last screen can still be read.
  ASSERT_EQ(Tmux("new-session -d -s kc -x 100 -y 30 \"cd '" + dir_ + "' && '" KRX_KCRYPT_PATH
                 "' C T; echo EXIT=\\$?; sleep 30\""),
            0);
  ASSERT_TRUE(WaitFor("Enter password  :"));
  // Backspace arrives as DEL and arrow keys as escape sequences.
  Tmux("send-keys -t kc abcdefgX BSpace h Left Enter");
  ASSERT_TRUE(WaitFor("Repeat password :"));
  Tmux("send-keys -t kc abcdefgh Enter");
  ASSERT_TRUE(WaitFor("EXIT="));
  const std::string screen = Screen();
  EXPECT_NE(screen.find("Enter password  : ********\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Repeat password : ********\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("abcdefg"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u25A0"), std::string::npos) << screen;  // the progress mark as a glyph
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  fs::remove(Path("T.KRX"));
  // Decrypting with the plain word proves which characters were accepted; the stars alone show
  // only their number.
  ASSERT_EQ(Run({"D", "T", "abcdefgh"}).code, 0);
  EXPECT_EQ(ReadFile("T.KRX"), plain);
}

}  // namespace
