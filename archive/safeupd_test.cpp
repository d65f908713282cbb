/*
 * Drives archive updates against real files in a scratch directory and compares the bytes left on
 * disk with the old archive, the new one, or both. An update opens the current slot either as a
 * rewrite into a temporary archive or in place with a recover file beside it; streams and their
 * version nodes are then added, and closing the archive finishes it. Failure cases end in a child
 * process, by a fatal exit or by SIGKILL, and the parent inspects the files afterwards. The kill
 * tests run through the update probe: they count its calls in one whole run, then repeat the run
 * and die at a chosen call. Options, abort flags, the test hook and the probe are process globals,
 * so values set in the parent carry into its children.
 */
#include "archive/safeupd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "archive/archive_fixture.h"
#include "base/breaks.h"
#include "base/screen.h"

namespace krx::archive {
namespace {

// Shared helpers build small archives whose stream bytes are plain fill values, which keeps the
// result of an update predictable byte for byte.
class UpdateTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    // The fast style forks and runs only the death statement, so the child starts with the
    // archives, open slots and options the test has already set up.
    GTEST_FLAG_SET(death_test_style, "fast");
    ArchiveFixture::SetUp();
    // One test sets this flag and the variable is global, so each test starts by clearing it.
    shell::UserAborted = false;
    shell::BreakState = shell::BREAK_NONE;
  }

  // Appends `count` pieces of stream data to the open output and a version
  // for them, as the adding layer would.
  static void AddFile(std::string_view name, uint32_t bytes, uint8_t fill) {
    ArchiveSlot& s = CurrentSlot();
    // The stream offset has to be read before the writes move the position; it goes into the
    // version's location below.
    const uint32_t at = services::FileTell(s.output);
    Bytes data(1024, fill);
    // Writes in pieces of at most 1024 bytes, each a separate ArchiveWrite. 5000 bytes become four
    // pieces of 1024 and a last one of 904; a count of zero writes nothing but still adds a
    // version.
    for (uint32_t left = bytes; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, 1024);
      ArchiveWrite(s.output, data.data(), n);
      left -= n;
    }
    // The node is changed in a loaded copy, so it must be stored back or the directory written
    // later would lack the sizes and location.
    const VmAddr v = AddVersion(N11(name));
    VersionNode vn = LoadVersion(v);
    vn.info = {bytes * 2, fill};
    vn.compress = {bytes, 4, MASTER_BUILTIN};
    vn.location = {1, at};
    vn.state = VERSION_PRESENT;
    StoreVersion(v, vn);
  }

  // A valid archive with `files` entries of `bytes` stream bytes each.
  static Bytes MakeArchive(const char* name, int files, uint32_t bytes, bool protect = false) {
    // Protection is chosen while the archive is created and closed, then put back to PROTECT_KEEP
    // so that later updates in the test follow what the archive itself has.
    ArchiveOptions.protect = protect ? PROTECT_ON : PROTECT_KEEP;
    CreateArchive(name);
    for (int i = 0; i < files; ++i)
      AddFile("F" + std::to_string(i) + ".DAT", bytes, static_cast<uint8_t>(i));
    CloseArchive();
    ArchiveOptions.protect = PROTECT_KEEP;
    return ReadBytes(name);
  }

  // An in-place update of `name` that stops as a killed run does: the
  // archive changed, its recover file beside it, nothing restored.
  static void LeaveUnfinishedUpdate(const char* name, uint32_t bytes) {
    // A failed assertion here returns from this helper only; the calling test runs on.
    ASSERT_TRUE(OpenArchiveInPlace(name));
    AddFile("NEW.DAT", bytes, 7);
    // The directory is written and committed first, so the archive on disk really differs from the
    // old one before the update is dropped.
    WriteCentralDirectory();
    services::FileCommit(CurrentSlot().output);
    // Clearing the slot's flag before the abort detaches the recover file from the slot, so the
    // file stays on disk for the tests that restore from it.
    CurrentSlot().recoverFile = false;
    AbortArchiveFile();
    services::FileCloseAll();
  }

  // Also checks the whole archive, so a comparison of names is a check of soundness too. Only file
  // records are returned, in directory order; other record kinds are skipped.
  static std::vector<std::string> Names(const Bytes& file) {
    const ArchiveCheck c = CheckArchiveBytes(file);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.faults.front());
    std::vector<std::string> out;
    for (const CdirEntry& e : c.listing.entries)
      if (e.kind == RECORD_FILE) out.push_back(Name11ToText(e.file.entry.name));
    return out;
  }
};

TEST_F(UpdateTest, RewriteReplacesTheArchiveAndLeavesNoWorkFile) {
  const Bytes old = MakeArchive("A.KRX", 2, 100);
  ASSERT_TRUE(OpenArchiveRewrite("A.KRX"));
  // A temporary name in the slot shows that output goes to a second file, which is why A.KRX can
  // still equal its old bytes just before the close.
  EXPECT_NE(CurrentSlot().tempName, "");
  // A rewrite starts with an empty output, so the old streams must be copied over before the new
  // one is added.
  CarryOverStreams();
  AddFile("NEW.DAT", 50, 9);
  // The old archive is untouched until the end.
  EXPECT_EQ(ReadBytes("A.KRX"), old);
  CloseArchive();
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});
  EXPECT_EQ(Names(ReadBytes("A.KRX")), (std::vector<std::string>{"F0.DAT", "F1.DAT", "NEW.DAT"}));
}

TEST_F(UpdateTest, StrictReliabilityReadsTheResultBackBeforeReplacing) {
  // The archive is made with protection because the expected output speaks of testing its sectors.
  // No test hook is installed, so the built-in read-back does the checking.
  const Bytes old = MakeArchive("A.KRX", 2, 100, true);
  shell::Config.reliability = shell::RELIABILITY_CHECK;
  ASSERT_TRUE(OpenArchiveRewrite("A.KRX"));
  CarryOverStreams();
  AddFile("NEW.DAT", 50, 9);
  testing::internal::CaptureStdout();
  CloseArchive();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Testing archive sectors"), std::string::npos);
  EXPECT_EQ(Names(ReadBytes("A.KRX")), (std::vector<std::string>{"F0.DAT", "F1.DAT", "NEW.DAT"}));
  // Repeats the check for an in-place update of the archive just rewritten: two original files
  // plus NEW.DAT and MORE.DAT give the four names expected.
  ASSERT_TRUE(OpenArchiveInPlace("A.KRX"));
  AddFile("MORE.DAT", 50, 3);
  CloseArchive();
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});
  EXPECT_EQ(Names(ReadBytes("A.KRX")).size(), 4u);
  EXPECT_FALSE(Slot(1).open);
}

TEST_F(UpdateTest, BackupCopiesTheOldArchive) {
  const struct {
    const char* archive;
    const char* backup;
  } rows[] = {{"X.KRX", "X.BAK"}, {"Y.BAK", "Y.BAC"}, {"NOEXT", "NOEXT.BAK"}};
  // An archive already named .BAK would be its own backup, so that row expects .BAC; a name
  // without an extension gets .BAK added.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.archive);
    EXPECT_EQ(BackupFileName(r.archive), r.backup);
    const Bytes old = MakeArchive(r.archive, 1, 10);
    // Opening for reading and closing is enough to produce the backup. The option goes off again
    // before the next row creates its archive.
    ArchiveOptions.backup = true;
    ASSERT_TRUE(OpenArchiveRead(r.archive));
    CloseArchive();
    ArchiveOptions.backup = false;
    EXPECT_EQ(ReadBytes(r.backup), old);
  }
  EXPECT_EQ(RecoverFileName("C:\\A.B\\ARCH.KRX"), "C:\\A.B\\ARCH.KRR");
  // The dot in the directory A.B is not an extension: only the last path component may be changed,
  // here by adding .KRR.
  EXPECT_EQ(RecoverFileName("C:\\A.B\\ARCH"), "C:\\A.B\\ARCH.KRR");
}

TEST_F(UpdateTest, DamagedHeaderIsFatalOutsideRepair) {
  Bytes file = MakeArchive("H.KRX", 1, 10);
  // One flipped bit in the first 13 bytes is enough for the header check to fail. Both opens run
  // in child processes, so neither leaves an archive open in the parent.
  file[5] ^= 1;
  WriteBytes("H.KRX", file);
  EXPECT_EXIT(OpenArchiveRead("H.KRX"), ::testing::ExitedWithCode(200),
              "file header is damaged, repair this archive with 'KX T'");
  EXPECT_EXIT(OpenArchiveInPlace("H.KRX"), ::testing::ExitedWithCode(200),
              "file header is damaged, repair this archive with 'KX T'");
}

TEST_F(UpdateTest, RepairModeFallsBackToTheSpareHeader) {
  const Bytes good = MakeArchive("H.KRX", 3, 10, true);
  struct Row {
    const char* what;
    size_t at;           // byte to flip (from the end when >= size)
    bool fromEnd;
    const char* message;
    bool readable;
  } rows[] = {
      {"header", 5, false, "File header has been reconstructed with spare copy of file header", true},
      {"spare", 5, true, "file header and spare file header are different", true},
  };
  // Repair mode turns the header failure, fatal in the previous test, into a message and a flag on
  // the slot.
  ArchiveOptions.testAndRepair = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes file = good;
    // The spare header is the last 13 bytes of the file. With at = 5 the flipped byte is size - 13
    // + 5, eight bytes before the end, the counterpart of header byte 5.
    file[r.fromEnd ? file.size() - 13 + r.at : r.at] ^= 1;
    WriteBytes("H.KRX", file);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(OpenArchiveRead("H.KRX"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    // The slot counts as damaged even when only the spare copy is wrong, while one good copy is
    // enough to keep the protection usable.
    EXPECT_TRUE(CurrentSlot().damaged);
    EXPECT_TRUE(CurrentSlot().storedProtection);
    EXPECT_EQ(CurrentSlot().stats.fileRecords, 3u);
    CloseArchive();
  }
  // Both copies bad: no protection can be trusted.
  Bytes file = good;
  file[5] ^= 1;
  // The same bit of the same byte is flipped in both copies, so they still agree with each other;
  // agreement alone must not make a header acceptable.
  file[file.size() - 8] ^= 1;
  WriteBytes("H.KRX", file);
  testing::internal::CaptureStdout();
  OpenArchiveRead("H.KRX");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("spare copy of file header is damaged, unable to test for damage protection"),
            std::string::npos);
  EXPECT_FALSE(CurrentSlot().storedProtection);
  CloseArchive();
}

TEST_F(UpdateTest, InPlaceUpdateAppendsAfterTheOldDataAndDropsTheRecoverFile) {
  const Bytes old = MakeArchive("I.KRX", 2, 300);
  // The archive info follows the 13-byte header and gives the directory's offset. New streams are
  // written from there on, so this is the cut: everything behind it gets overwritten.
  const uint32_t cut = DecodeArchiveInfo(std::span(old).subspan<13, ARCHIVE_INFO_SIZE>()).dirLocation.offset;
  ASSERT_TRUE(OpenArchiveInPlace("I.KRX"));
  // The recover file holds the head and everything from the cut on.
  // Behind it, the identity of the archive state it was made for.
  const Bytes krr = ReadBytes("I.KRR");
  // The size proves the layout: recover header, then the old bytes from the cut to the end, then
  // the identity record.
  ASSERT_EQ(krr.size(), RECOVER_HEADER_SIZE + old.size() - cut + RECOVER_IDENTITY_SIZE);
  const RecoverHeader rh = DecodeRecoverHeader(std::span(krr).first<RECOVER_HEADER_SIZE>());
  EXPECT_TRUE(rh.MagicValid());
  EXPECT_EQ(rh.cutOffset, cut);
  EXPECT_TRUE(std::equal(rh.head.begin(), rh.head.end(), old.begin()));
  EXPECT_TRUE(std::equal(krr.begin() + RECOVER_HEADER_SIZE, krr.end() - RECOVER_IDENTITY_SIZE, old.begin() + cut));
  const RecoverIdentity id = DecodeRecoverIdentity(std::span(krr).last<RECOVER_IDENTITY_SIZE>());
  EXPECT_TRUE(id.MagicValid());
  EXPECT_EQ(id.archiveLength, old.size());
  // The saved checksum is chained: the sum over the 29-byte head seeds the sum over the tail. The
  // kept checksum covers bytes 29 up to the cut, which the update leaves alone, so the two
  // together cover the old archive exactly once.
  EXPECT_EQ(id.savedCheck, RecoverChecksum(std::span(old).subspan(cut), RecoverChecksum(std::span(old).first(29))));
  EXPECT_EQ(id.keptCheck, RecoverChecksum(std::span(old).subspan(29, cut - 29)));
  // The output must stand at the cut, or the first new stream would leave a gap or overwrite old
  // data.
  EXPECT_EQ(services::FileTell(CurrentSlot().output), cut);
  AddFile("NEW.DAT", 70, 7);
  CloseArchive();
  EXPECT_EQ(Listing(), std::vector<std::string>{"I.KRX"});
  const Bytes now = ReadBytes("I.KRX");
  EXPECT_EQ(Names(now), (std::vector<std::string>{"F0.DAT", "F1.DAT", "NEW.DAT"}));
  // The comparison starts at 29 because the head is rewritten with the new directory location.
  EXPECT_TRUE(std::equal(old.begin() + 29, old.begin() + cut, now.begin() + 29));  // old data kept
}

TEST_F(UpdateTest, InPlaceOnAMissingArchiveMakesANewOne) {
  // False means the archive did not exist, not that the open failed: the slot is ready for
  // AddFile.
  EXPECT_FALSE(OpenArchiveInPlace("NEW.KRX"));
  AddFile("A.DAT", 10, 1);
  CloseArchive();
  EXPECT_EQ(Names(ReadBytes("NEW.KRX")), std::vector<std::string>{"A.DAT"});
  EXPECT_EQ(Listing(), std::vector<std::string>{"NEW.KRX"});
}

TEST_F(UpdateTest, UnfinishedInPlaceUpdateIsRestoredAtExit) {
  const Bytes old = MakeArchive("I.KRX", 2, 300, true);
  // Runs the undo stages by hand. The output is closed before RecoverAtExit, which then puts the
  // old bytes back and removes the recover file.
  ASSERT_TRUE(OpenArchiveInPlace("I.KRX"));
  AddFile("NEW.DAT", 5000, 7);
  AbortArchiveFile();
  services::FileCloseAll();
  RecoverAtExit();
  EXPECT_EQ(ReadBytes("I.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"I.KRX"});
}

TEST_F(UpdateTest, FatalErrorDuringInPlaceUpdateRestoresThroughTheExitPath) {
  const Bytes old = MakeArchive("I.KRX", 2, 300);
  // The child writes streams and a new directory, then dies through FatalError; its own exit
  // sequence must restore the archive, since the parent only looks at the files.
  EXPECT_EXIT(
      {
        OpenArchiveInPlace("I.KRX");
        AddFile("NEW.DAT", 5000, 7);
        WriteCentralDirectory();
        shell::FatalError(210, "update failed");
      },
      ::testing::ExitedWithCode(210), "update failed");
  EXPECT_EQ(ReadBytes("I.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"I.KRX"});
}

TEST_F(UpdateTest, AfterAnAbortTheArchiveIsRestoredAtOnce) {
  const Bytes old = MakeArchive("I.KRX", 2, 300);
  ASSERT_TRUE(OpenArchiveInPlace("I.KRX"));
  AddFile("NEW.DAT", 5000, 7);
  // The flag is set before the abort, as a user break would leave it; the archive must come back
  // to its old bytes in this state too.
  shell::UserAborted = true;
  AbortArchiveFile();
  services::FileCloseAll();
  RecoverAtExit();
  EXPECT_EQ(ReadBytes("I.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"I.KRX"});
}

TEST_F(UpdateTest, ALeftRecoverFileRestoresACopyOrTheArchive) {
  const Bytes old = MakeArchive("I.KRX", 2, 300);
  LeaveUnfinishedUpdate("I.KRX", 5000);
  ASSERT_TRUE(Exists("I.KRR"));
  EXPECT_NE(ReadBytes("I.KRX"), old);
  // Restoring into a copy comes first and must leave the recover file in place, because the second
  // restore reads it again.
  EXPECT_TRUE(RestoreFromRecoverFile("I.KRX", "I.KRR", "FIX.KRX"));
  EXPECT_EQ(ReadBytes("FIX.KRX"), old);
  EXPECT_TRUE(RestoreFromRecoverFile("I.KRX", "I.KRR", "I.KRX"));
  EXPECT_EQ(ReadBytes("I.KRX"), old);
}

TEST_F(UpdateTest, TestCommandRepairAsksThenRestoresIntoTheCopy) {
  const Bytes old = MakeArchive("I.KRX", 2, 300);
  LeaveUnfinishedUpdate("I.KRX", 100);
  const Bytes updated = ReadBytes("I.KRX");
  EXPECT_EXIT(
      {
        const char answer[] = "N\n";
        WriteBytes("keys.txt", Bytes(answer, answer + 2));
        std::freopen("keys.txt", "r", stdin);
        RepairFromRecoverFile("I.KRX", "I.KRR", "FIX.KRX");
      },
      ::testing::ExitedWithCode(100), "user did not allow archive repair");
  EXPECT_FALSE(Exists("FIX.KRX"));
  // With force on there is no question, so no input is needed. The result goes to the copy, and
  // the unfinished archive must keep its bytes.
  ArchiveOptions.force = true;
  testing::internal::CaptureStdout();
  RepairFromRecoverFile("I.KRX", "I.KRR", "FIX.KRX");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Archive will be repaired with the crash recover file I.KRR"), std::string::npos);
  EXPECT_EQ(ReadBytes("FIX.KRX"), old);
  EXPECT_EQ(ReadBytes("I.KRX"), updated);
}

TEST_F(UpdateTest, RecoverFilesOfTheWrongKindAreRefusedWithoutHarm) {
  // The other archive holds the same amount of stream data, 3 x 200 against 2 x 300 bytes, so its
  // recover file is a plausible stranger and not an obviously wrong one.
  MakeArchive("J.KRX", 3, 200);
  LeaveUnfinishedUpdate("J.KRX", 100);
  const Bytes other = ReadBytes("J.KRR");
  MakeArchive("I.KRX", 2, 300);
  LeaveUnfinishedUpdate("I.KRX", 100);
  const Bytes updated = ReadBytes("I.KRX");
  const Bytes krr = ReadBytes("I.KRR");
  struct Row {
    const char* what;
    Bytes recover;
  } rows[] = {
      {"magic", [&] { Bytes b = krr; b[3] = '?'; return b; }()},
      {"cut tail", Bytes(krr.begin(), krr.end() - 1)},
      {"short head", Bytes(krr.begin(), krr.begin() + 20)},
      {"cut past the archive", [&] { Bytes b = krr; PutU32(b, 33, 0x7FFFFFFF); return b; }()},
      {"made for another archive", other},
      {"saved tail damaged", [&] { Bytes b = krr; b[RECOVER_HEADER_SIZE + 3] ^= 0x10; return b; }()},
      {"identity damaged", [&] { Bytes b = krr; b[b.size() - 1] ^= 1; return b; }()},
  };
  // The rows range from files that fail on their length or magic to ones that look complete and
  // fail only on a checksum. Losing one byte leaves a length that fits neither with nor without
  // the identity record.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteBytes("BAD.KRR", r.recover);
    EXPECT_EXIT(RestoreFromRecoverFile("I.KRX", "BAD.KRR", "COPY.KRX"), ::testing::ExitedWithCode(195),
                "BAD.KRR is not an Mendrix II file, please remove it");
    EXPECT_FALSE(Exists("COPY.KRX"));
    // Restoring over the archive itself must be refused before the first write, which the
    // unchanged bytes afterwards prove.
    EXPECT_EXIT(RestoreFromRecoverFile("I.KRX", "BAD.KRR", "I.KRX"), ::testing::ExitedWithCode(195), "");
    EXPECT_EQ(ReadBytes("I.KRX"), updated);
  }
}

TEST_F(UpdateTest, ARecoverFileWithoutIdentityRestoresWithTheLengthCheck) {
  const Bytes old = MakeArchive("I.KRX", 2, 300);
  LeaveUnfinishedUpdate("I.KRX", 100);
  const Bytes krr = ReadBytes("I.KRR");
  // Cutting off the identity record leaves the header and the whole tail, a form that is still
  // accepted although no checksums can be compared.
  WriteBytes("I.KRR", Bytes(krr.begin(), krr.end() - RECOVER_IDENTITY_SIZE));
  EXPECT_TRUE(RestoreFromRecoverFile("I.KRX", "I.KRR", "I.KRX"));
  EXPECT_EQ(ReadBytes("I.KRX"), old);
}

TEST_F(UpdateTest, FailedRewriteLeavesTheOldArchiveAndNoTemporary) {
  const Bytes old = MakeArchive("A.KRX", 2, 100);
  // Disk full while the temporary archive is written: the write prompt
  // finds no keyboard input and the run ends.
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "r", stdin);
        platform::ArmFault(platform::FaultKind::Write, 3, ENOSPC, true, "K$$");
        OpenArchiveRewrite("A.KRX");
        AddFile("NEW.DAT", 20000, 1);
        CloseArchive();
        std::exit(0);
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
  EXPECT_EQ(ReadBytes("A.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});

  // A test at the strict settings that fails.
  shell::Config.reliability = shell::RELIABILITY_CHECK;
  // A hook that always fails makes the finished archive count as bad. For a rewrite this happens
  // before the rename, so the old archive is still there.
  SetArchiveTestHook([](const char*) { return false; });
  EXPECT_EXIT(
      {
        OpenArchiveRewrite("A.KRX");
        AddFile("NEW.DAT", 100, 1);
        CloseArchive();
      },
      ::testing::ExitedWithCode(210), "operation failed \\(archive has been restored to original state\\)");
  EXPECT_EQ(ReadBytes("A.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});

  // The same in place: the recover file puts the old archive back.
  EXPECT_EXIT(
      {
        OpenArchiveInPlace("A.KRX");
        AddFile("NEW.DAT", 100, 1);
        CloseArchive();
      },
      ::testing::ExitedWithCode(210), "update failed");
  // The hook is a process global and would fail strict updates in later tests.
  SetArchiveTestHook(nullptr);
  EXPECT_EQ(ReadBytes("A.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});
}

TEST_F(UpdateTest, AnArchivePastFourGibibytesIsRefusedBeforeItIsWritten) {
  const Bytes old = MakeArchive("A.KRX", 1, 100);
  EXPECT_EXIT(
      {
        ArchiveOptions.protect = PROTECT_ON;
        OpenArchiveRewrite("A.KRX");
        // A sparse stretch brings the output near the limit.
        services::FileSetLength(CurrentSlot().output, 0xFFFFF000u);
        services::FileSeek(CurrentSlot().output, 0xFFFFF000u);
        CloseArchive();
      },
      ::testing::ExitedWithCode(210), "4 GiB");
  EXPECT_EQ(ReadBytes("A.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});
  // A stream that would run past the last 32-bit offset, in place.
  EXPECT_EXIT(
      {
        OpenArchiveInPlace("A.KRX");
        services::FileSeek(CurrentSlot().output, 0xFFFFFF00u);
        AddFile("BIG.DAT", 1024, 1);
      },
      ::testing::ExitedWithCode(210), "4 GiB");
  EXPECT_EQ(ReadBytes("A.KRX"), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"A.KRX"});
}

// ---- real process kills ----

int gKillAt = 0;
// The count starts at 1 with the first probe, so a kill point of 0 never matches.
int gProbes = 0;

// A probe comes before its step, so dying at probe n leaves the steps before it done and step n
// not begun. SIGKILL cannot be caught, so no exit stage gets to tidy up.
void CountingProbe(const char*) {
  if (++gProbes == gKillAt) raise(SIGKILL);
}

// Runs `update` in a child that kills itself at probe `killAt` (0: never);
// returns true when it was killed.
bool RunChild(int killAt, void (*update)()) {
  // Buffered output is flushed before the fork, or the child would hold a second copy of it.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    shell::SetOutputLevel(shell::LEVEL_MINIMAL);
    // These assignments change the child's memory only; the parent's counters stay as they were.
    gKillAt = killAt;
    gProbes = 0;
    SetUpdateProbe(CountingProbe);
    update();
    // Leaves without running exit handlers, so a completed child neither goes on with the test
    // program nor starts the undo stages.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Any other ending, a normal exit or a different signal, gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Seven streams of 30 writes each make 210 probed writes, which alone exceeds the 200 probe points
// the kill test asks for.
void InPlaceUpdate() {
  ArchiveOptions.protect = PROTECT_ON;
  OpenArchiveInPlace("K.KRX");
  for (int i = 0; i < 7; ++i) {
    ArchiveSlot& s = CurrentSlot();
    const uint32_t at = services::FileTell(s.output);
    Bytes data(30000, static_cast<uint8_t>(i + 1));
    for (size_t k = 0; k < data.size(); k += 1000) ArchiveWrite(s.output, data.data() + k, 1000);
    const VmAddr v = AddVersion(N11("NEW" + std::to_string(i)));
    VersionNode vn = LoadVersion(v);
    vn.info = {60000, 1};
    vn.compress = {30000, 4, 0};
    vn.location = {1, at};
    StoreVersion(v, vn);
  }
  CloseArchive();
}

// The 160 writes here fall short of 200 probe points; copying the 40 old streams and finishing the
// archive must supply the rest.
void RewriteUpdate() {
  OpenArchiveRewrite("K.KRX");
  CarryOverStreams();
  ArchiveSlot& s = CurrentSlot();
  const uint32_t at = services::FileTell(s.output);
  Bytes data(1000, 0x55);
  for (int k = 0; k < 160; ++k) ArchiveWrite(s.output, data.data(), 1000);
  const VmAddr v = AddVersion(N11("NEW.DAT"));
  VersionNode vn = LoadVersion(v);
  vn.info = {160000, 1};
  vn.compress = {160000, 4, 0};
  vn.location = {1, at};
  StoreVersion(v, vn);
  CloseArchive();
}

// Repeats one update with a kill at a different probe each time. The update must give identical
// bytes on each full run, because the result is compared with a reference made once.
class KillTest : public UpdateTest {
 protected:
  // Kills `update` at every probe point in turn (evenly spread when there
  // are many) and checks what is left each time.
  void KillEverywhere(void (*update)(), bool inPlace) {
    const Bytes old = MakeArchive("K.KRX", 40, 2000, true);
    // The reference result comes from an undisturbed child; the later run in the parent must match
    // it.
    ASSERT_FALSE(RunChild(0, update));
    const Bytes fresh = ReadBytes("K.KRX");
    ASSERT_NE(fresh, old);
    ASSERT_TRUE(CheckArchiveBytes(fresh).ok());
    // Count the probes of a whole run.
    WriteBytes("K.KRX", old);
    gKillAt = 0;
    gProbes = 0;
    // Counting needs a run in the parent, since a child's counter is lost when it ends.
    SetUpdateProbe(CountingProbe);
    update();
    SetUpdateProbe(nullptr);
    const int total = gProbes;
    ASSERT_EQ(ReadBytes("K.KRX"), fresh);
    std::printf("%d probe points\n", total);
    ASSERT_GE(total, 200);
    // Up to 599 probes, each one is a kill point. With 900 the step is 3, giving points 1, 4, 7
    // and so on, 300 kills in all.
    const int step = std::max(1, total / 300);
    int kills = 0;
    for (int n = 1; n <= total; n += step) {
      SCOPED_TRACE(n);
      WriteBytes("K.KRX", old);
      // A temporary archive or recover file left by the previous kill would falsify the next
      // round.
      for (const std::string& f : Listing())
        if (f != "K.KRX") std::filesystem::remove(dir_ + "/" + f);
      ASSERT_TRUE(RunChild(n, update));
      ++kills;
      const Bytes left = ReadBytes("K.KRX");
      // While the recover file exists the archive may be in any state, but restoring must give the
      // old one, even if the update was nearly complete. Without it the archive must already be
      // wholly old or wholly new.
      if (Exists("K.KRR")) {
        ASSERT_TRUE(inPlace);
        RestoreFromRecoverFile("K.KRX", "K.KRR", "K.KRX");
        ASSERT_EQ(ReadBytes("K.KRX"), old);
      } else {
        ASSERT_TRUE(left == old || left == fresh) << "archive neither old nor new";
      }
    }
    EXPECT_GE(kills, 200);
  }
};

// Drops the result so that the restore fits the plain function pointer RunChild takes.
void RestoreInPlace() { RestoreFromRecoverFile("K.KRX", "K.KRR", "K.KRX"); }

TEST_F(KillTest, RestoreKilledAnywhereCanBeRunAgain) {
  const Bytes old = MakeArchive("K.KRX", 40, 2000, true);
  // A recover file left by an update killed after its data went out.
  ASSERT_TRUE(RunChild(150, InPlaceUpdate));
  ASSERT_TRUE(Exists("K.KRR"));
  const Bytes damaged = ReadBytes("K.KRX");
  ASSERT_NE(damaged, old);
  gKillAt = 0;
  gProbes = 0;
  SetUpdateProbe(CountingProbe);
  RestoreInPlace();
  SetUpdateProbe(nullptr);
  const int total = gProbes;
  ASSERT_GE(total, 3);
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    // Only the archive is reset in each round. The recover file is used again and again, so a
    // restore, finished or killed, must leave it intact.
    WriteBytes("K.KRX", damaged);
    ASSERT_TRUE(RunChild(n, RestoreInPlace));
    // The second restore meets a half-restored archive and must accept it: its checks may not
    // depend on bytes that the first attempt was overwriting.
    RestoreInPlace();
    ASSERT_EQ(ReadBytes("K.KRX"), old);
  }
}

TEST_F(KillTest, InPlaceUpdateKilledAnywhereLeavesOldOrNewOrARecoverFile) {
  // With true, a leftover recover file is allowed and is used to restore.
  KillEverywhere(InPlaceUpdate, true);
}

// A rewrite makes no recover file, so finding one fails the test; each kill must leave the whole
// old or the whole new archive under the name.
TEST_F(KillTest, RewriteKilledAnywhereLeavesOldOrNew) { KillEverywhere(RewriteUpdate, false); }

}  // namespace
}  // namespace krx::archive
