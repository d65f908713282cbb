/*
 * Exercises loading and storing of the settings against real files in a scratch directory,
 * comparing the record in the program's tail, the INI text and the globals Config and SavedConfig.
 * A typical test stamps a program file, optionally writes TROVEK.INI, calls ReadConfiguration and
 * then checks which of the two files changed. Tests of ApplyIniKeys alone need no program file,
 * but must open the INI first. Fatal paths run as death tests that expect exit code 105.
 */
#include "shell/configio.h"

#include <gtest/gtest.h>

#include "shell/scratch_test.h"

namespace krx::shell {
namespace {

using ConfigFile = ScratchDir;

// A record that went through a configuration before.
ConfigRecord Configured() {
  ConfigRecord r;
  SetConfigDefaults(r);
  return r;
}

// Key names and words match in any case, and one line may name several keys: "VIDEO, SWAPPING =
// OFF" reaches both, but only SWAPPING knows the word OFF.
TEST_F(ConfigFile, KeysOverrideTheRecord) {
  Write("TROVEK.INI",
        "[VARIOUS]\n"
        "TEMPORARY-FILES = temp\n"
        "[KRX-SYSTEM-OPTIONS]\n"
        "LOGFILE = d:\\logs\\kx.log\n"
        "VIDEO, SWAPPING = OFF\n"
        "   ; XMS = OFF\n"
        "EMS = any\n"
        "[KRX-GENERAL-OPTIONS]\n"
        "compression = tight\n"
        "OPERATION = SUPER\n"
        "OUTPUT-INFORMATION = minimal\n");
  ConfigRecord r = Configured();
  // Set away from the default BASIC, so a fallback to the default on the unknown word SUPER would
  // show up as a failure.
  r.operation = OPERATION_INCREMENTAL;
  IniOpen("TROVEK.INI");
  // Only the two path keys decide about a rewrite; the many other keys absent here do not matter.
  EXPECT_FALSE(ApplyIniKeys(r));
  EXPECT_EQ(r.tempPath, "C:\\TEMP");
  EXPECT_EQ(r.logFile, "D:\\LOGS\\KX.LOG");
  EXPECT_EQ(r.compression, COMPRESSION_TIGHT);
  EXPECT_EQ(r.operation, OPERATION_INCREMENTAL) << "an unknown word leaves the value";
  EXPECT_EQ(r.outputInformation, OUTPUT_MINIMAL) << "word 0 of the output level is 4";
  EXPECT_EQ(r.video, VIDEO_COLOR) << "OFF is no VIDEO word";
  EXPECT_EQ(r.swapping, CFG_OFF);
  EXPECT_EQ(r.xms, CFG_ON) << "commented out";
  EXPECT_EQ(r.ems, EMS_ANY);
}

// A one-character path such as "?" or "X" counts as missing, just like an absent key.
TEST_F(ConfigFile, MissingOrShortPathsNeedARewrite) {
  struct Case {
    const char* ini;
    bool rewrite;
  } cases[] = {
      {"[VARIOUS]\nTEMPORARY-FILES = C:\\T\n[KRX-SYSTEM-OPTIONS]\nLOGFILE = C:\\L\n", false},
      {"[VARIOUS]\nTEMPORARY-FILES = ?\n[KRX-SYSTEM-OPTIONS]\nLOGFILE = C:\\L\n", true},
      {"[KRX-SYSTEM-OPTIONS]\nLOGFILE = C:\\L\n", true},
      {"[VARIOUS]\nTEMPORARY-FILES = C:\\T\n[KRX-SYSTEM-OPTIONS]\nLOGFILE = X\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    Write("TROVEK.INI", c.ini);
    ConfigRecord r = Configured();
    IniOpen("TROVEK.INI");
    EXPECT_EQ(ApplyIniKeys(r), c.rewrite);
    // The rejected name must not reach the record: the field holds KRXERROR.LOG in the program
    // directory instead.
    if (std::string(c.ini).find("LOGFILE = X") != std::string::npos) {
      EXPECT_EQ(r.logFile, ProgramDirectory + "\\KRXERROR.LOG");
    }
    IniSave();
  }
}

TEST_F(ConfigFile, FirstRunWritesEveryKeyInItsWrittenForm) {
  WriteProgram(Configured());
  ReadConfiguration();
  const std::string d = ProgramDirectory;
  // Comparing the whole text pins the section order, the key order, the three-space indent and the
  // written word of each default.
  EXPECT_EQ(Read("TROVEK.INI"),
            "[VARIOUS]\n"
            "   TEMPORARY-FILES = " + d + "\n"
            "[KRX-SYSTEM-OPTIONS]\n"
            "   LOGFILE = " + d + "\\KRXERROR.LOG\n"
            "   VIDEO = COLOR\n"
            "   SWAPPING = ON\n"
            "   EMS = 4.0+\n"
            "   XMS = ON\n"
            "   386+FEATURES = ON\n"
            "   ADVANCED-NETWORKING = ON\n"
            "[KRX-GENERAL-OPTIONS]\n"
            "   COMPRESSION = NORMAL\n"
            "   OPERATION = BASIC\n"
            "   RELIABILITY = DETECT\n"
            "   AUTO-CONVERSION = OFF\n"
            "   CONVERT-VIRUS-SCAN = OFF\n"
            "   SMART-SKIPPING = ON\n"
            "   OUTPUT-INFORMATION = NORMAL\n"
            "   SHOW-BANNERS = ASK\n"
            "   STORE-OS/2-EAS = OFF\n"
            "   STORE-SYSHID-FILES = ASK\n");
  EXPECT_EQ(SavedConfig, Config);
  EXPECT_EQ(ProgramRecord(), Config);
}

// STRONG-CHECK lives in the INI file alone: read in any case, kept through a
// rewrite (which never writes it), and not part of the stored record.
TEST_F(ConfigFile, StrongCheckIsReadFromTheIniOnly) {
  WriteProgram(Configured());
  // Both path keys are absent, so ReadConfiguration has to rewrite the INI; that rewrite is what
  // the strong-check line must survive.
  Write("TROVEK.INI", "[KRX-GENERAL-OPTIONS]\n   strong-check = off\n");
  ReadConfiguration();
  EXPECT_EQ(Config.strongCheck, CFG_OFF);
  EXPECT_EQ(SavedConfig.strongCheck, CFG_OFF);
  EXPECT_NE(Read("TROVEK.INI").find("   strong-check = off\n"), std::string::npos);
  EXPECT_EQ(ProgramRecord().strongCheck, CFG_ON);
  ConfigRecord stored = ProgramRecord();
  // Evens out the one field the stored record lacks, so the comparison covers all the others.
  stored.strongCheck = CFG_OFF;
  EXPECT_EQ(stored, Config) << "nothing else differs";
}

// Without an INI, the values in the record are dropped for defaults, so FAST and MONO must
// disappear from both places. The offset is not a setting and must be carried over.
TEST_F(ConfigFile, ADeletedIniResetsTheRecordToo) {
  ConfigRecord r = Configured();
  r.compression = COMPRESSION_FAST;
  r.video = VIDEO_MONO;
  r.masterOffset = 4321;
  WriteProgram(r);
  ReadConfiguration();
  EXPECT_EQ(Config.compression, COMPRESSION_NORMAL);
  EXPECT_EQ(ProgramRecord().video, VIDEO_COLOR);
  EXPECT_EQ(ProgramRecord().masterOffset, 4321u) << "the block's offset survives";
  EXPECT_EQ(Read("KX").substr(0, 1000), std::string(1000, 'I')) << "the image is untouched";
}

TEST_F(ConfigFile, ACompleteIniIsReadAndNothingIsWritten) {
  ConfigRecord r = Configured();
  WriteProgram(r);
  // The comment line and the missing spaces around "=" differ from the written form, so any
  // rewrite would change the bytes and be caught.
  const std::string ini =
      "; kept\n[VARIOUS]\nTEMPORARY-FILES=C:\\TMP\n[KRX-SYSTEM-OPTIONS]\nLOGFILE=*\n"
      "[KRX-GENERAL-OPTIONS]\nCOMPRESSION = S-TIGHT\n";
  Write("TROVEK.INI", ini);
  std::string programBefore = Read("KX");
  ReadConfiguration();
  EXPECT_EQ(Config.compression, COMPRESSION_STIGHT);
  EXPECT_EQ(Config.tempPath, "C:\\TMP");
  // A lone "*" is a valid log name meaning no log, so unlike "X" it does not ask for a rewrite.
  EXPECT_TRUE(LogFileInactive(Config));
  EXPECT_EQ(Read("TROVEK.INI"), ini);
  EXPECT_EQ(Read("KX"), programBefore);
}

TEST_F(ConfigFile, NoIniMeansTheRecordAloneAndNoWrites) {
  ConfigRecord r = Configured();
  r.compression = COMPRESSION_FAST;
  WriteProgram(r);
  // This INI disagrees with the record (TIGHT against FAST) and lacks both paths, so reading it or
  // rewriting it would be noticed.
  Write("TROVEK.INI", "[KRX-GENERAL-OPTIONS]\nCOMPRESSION = TIGHT\n");
  std::string programBefore = Read("KX");
  setenv("KRX_NOINI", "on", 1);
  ReadConfiguration();
  EXPECT_EQ(Config.compression, COMPRESSION_FAST);
  WriteConfiguration();
  EXPECT_EQ(Read("TROVEK.INI"), "[KRX-GENERAL-OPTIONS]\nCOMPRESSION = TIGHT\n");
  unsetenv("KRX_NOINI");
  // Only the size is compared, because WriteConfiguration still stores the record when the INI is
  // switched off.
  EXPECT_EQ(Read("KX").size(), programBefore.size());
}

TEST_F(ConfigFile, TheBuilderUsesTheIniWhateverNoIniSays) {
  Write("TROVEK.INI", "[S]\nK = old\n");
  setenv("KRX_NOINI", "ON", 1);
  IniOpen("TROVEK.INI");
  EXPECT_EQ(IniGet("S", "K"), "");
  IniSet("S", "K", "new");
  IniSave();
  EXPECT_EQ(Read("TROVEK.INI"), "[S]\nK = old\n");
  // With false as second argument, IniOpen ignores KRX_NOINI: the same file that just read as
  // empty now yields its value and is saved.
  IniOpen("TROVEK.INI", false);
  EXPECT_EQ(IniGet("S", "K"), "old");
  IniSet("S", "K", "new");
  IniSave();
  unsetenv("KRX_NOINI");
  EXPECT_EQ(Read("TROVEK.INI"), "[S]\nK = new\n");
}

TEST_F(ConfigFile, WriteKeepsTheImageAndReplacesTheRecord) {
  WriteProgram(Configured());
  ReadConfiguration();
  Config.reliability = RELIABILITY_ENSURE;
  Config.logFile = "C:\\*";
  WriteConfiguration();
  EXPECT_EQ(ProgramRecord(), Config);
  // The new record takes the place of the old one; appending it would make the file longer by
  // another CONFIG_RECORD_SIZE.
  EXPECT_EQ(Read("KX").size(), 1000 + CONFIG_RECORD_SIZE);
  EXPECT_FALSE(Exists("K$$KXCFA.TMP"));
  IniOpen("TROVEK.INI");
  EXPECT_EQ(IniGet("KRX-GENERAL-OPTIONS", "RELIABILITY"), "ENSURE");
  EXPECT_EQ(IniGet("KRX-SYSTEM-OPTIONS", "LOGFILE"), "C:\\*");
}

TEST_F(ConfigFile, StaleWorkFilesDoNotBlockARewrite) {
  WriteProgram(Configured());
  ReadConfiguration();
  // Occupies the eight work file names from K$$KXCFA.TMP to K$$KXCFH.TMP before the rewrite.
  for (char c = 'A'; c <= 'H'; ++c) Write(std::string("K$$KXCF") + c + ".TMP", "stale");
  Config.compression = COMPRESSION_TIGHT;
  WriteConfiguration();
  EXPECT_EQ(ProgramRecord().compression, COMPRESSION_TIGHT);
  EXPECT_EQ(Read("KX").size(), 1000 + CONFIG_RECORD_SIZE);
}

TEST_F(ConfigFile, AReadOnlyIniIsLeftAlone) {
  WriteProgram(Configured());
  Write("TROVEK.INI", "[KRX-GENERAL-OPTIONS]\nCOMPRESSION = TIGHT\n");
  std::filesystem::permissions(dir_ + "/TROVEK.INI", std::filesystem::perms::owner_read);
  ReadConfiguration();  // incomplete: a rewrite is needed but cannot happen
  EXPECT_EQ(Read("TROVEK.INI"), "[KRX-GENERAL-OPTIONS]\nCOMPRESSION = TIGHT\n");
  EXPECT_EQ(ProgramRecord(), Config) << "the record is still written";
}

TEST_F(ConfigFile, AReadOnlyProgramCannotBeWritten) {
  WriteProgram(Configured());
  ReadConfiguration();
  std::filesystem::permissions(dir_ + "/KX", std::filesystem::perms::owner_read);
  // EXPECT_EXIT runs the call in a child process, so the fatal exit does not end the test program;
  // the empty pattern accepts any error output.
  EXPECT_EXIT(WriteConfiguration(), ::testing::ExitedWithCode(105), "");
}

TEST_F(ConfigFile, DamagedRecordIsFatal) {
  // The file is long enough to hold a record, but its tail of plain 'I' bytes does not decode as
  // one.
  std::string bytes(2000, 'I');
  Write("KX", bytes);
  EXPECT_EXIT(ReadConfiguration(), ::testing::ExitedWithCode(105), "");
}

TEST_F(ConfigFile, UnwritableProgramIsFatal) {
  WriteProgram(Configured());
  ReadConfiguration();
  // Armed only after ReadConfiguration, which itself writes on this first run. Here the program
  // file stays writable and creating the work file fails, unlike the read-only case above.
  platform::ArmFault(platform::FaultKind::Create, 1, EACCES, true, "K$$KXCF");
  EXPECT_EXIT(WriteConfiguration(), ::testing::ExitedWithCode(105), "");
}

}  // namespace
}  // namespace krx::shell
