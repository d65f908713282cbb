/*
 * Pins down the dispatcher's rules for lock file names, the seal marker, refused formats and
 * banner files. Each test names or writes its own small files, calls the dispatcher, and checks
 * the result or the fatal code with its message.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include "archive/archive_fixture.h"
#include "commands/commands_fixture.h"

namespace krx::commands {
namespace {

class DispatchTest : public CommandsTest {};

TEST_F(DispatchTest, CompanionFileNames) {
  EXPECT_EQ(LockFileName("ARCH.KRX"), "ARCH.KLC");
  // The dot in the directory A.B is no extension, so .KLC is added after DATA and nothing is
  // replaced.
  EXPECT_EQ(LockFileName("C:\\A.B\\DATA"), "C:\\A.B\\DATA.KLC");
  EXPECT_EQ(LockFileName("SUB\\X.PKX"), "SUB\\X.KLC");
}

TEST_F(DispatchTest, SealIsLookedForInTheTail) {
  const std::string seal("\xDB\x3A\x0F\x20\x02\x20\x13\x45", 8);
  // The rows fix the edges of the search. With 24 bytes after it the marker is still found; as the
  // very last 8 bytes of the file it is not, and neither is one with 2000 bytes behind it.
  struct Row {
    const char* what;
    std::string bytes;
    bool sealed;
  } rows[] = {
      {"small file", "abc" + seal + "def", true},
      {"in the tail", std::string(5000, 'x') + seal + std::string(100, 'y'), true},
      {"just inside the first 1000 of the tail", std::string(3000, 'x') + seal + std::string(24, 'y'), true},
      {"in the last 24 bytes", std::string(3000, 'x') + std::string(1016, 'y') + seal, false},
      {"before the tail", seal + std::string(2000, 'x'), false},
      {"half a marker", std::string(100, 'x') + seal.substr(0, 5), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Write("S.KRX", r.bytes);
    EXPECT_EQ(ArchiveHasSeal("S.KRX"), r.sealed);
  }
  EXPECT_FALSE(ArchiveHasSeal("MISSING.KRX"));
}

TEST_F(DispatchTest, FormatRefusals) {
  Write("ZIP.ZIP", "PK\x03\x04rest");
  Write("ENC.KRE", "KRE....");
  Write("EMPTY.KRX", "");
  std::string n;
  n = "ZIP.ZIP";
  KRX_FATAL(CheckArchiveFormat(n, true), 100, "ZIP.ZIP is not in KRX format, conversion not allowed");
  n = "ENC.KRE";
  KRX_FATAL(CheckArchiveFormat(n, true), 125, "ENC.KRE is encrypted with Cyphrel");
  // An empty file exists, so it must fail as unknown (120) and not as missing (130).
  n = "EMPTY.KRX";
  KRX_FATAL(CheckArchiveFormat(n, true), 120, "EMPTY.KRX has a completely unknown file format");
  n = "NONE.KRX";
  KRX_FATAL(CheckArchiveFormat(n, true), 130, "NONE.KRX does not exist");
  CheckArchiveFormat(n, false);  // a missing archive is fine where it may be created

  // A converter takes over foreign archives when conversion is allowed.
  SetConvertHandler([](const std::string&) { return std::string("ZIP.KRX"); });
  // The first ZIP.ZIP case ran without force and without a converter and was refused. With both
  // set, n comes back through the reference as the converter's result.
  Options.force = 1;
  n = "ZIP.ZIP";
  CheckArchiveFormat(n, true);
  EXPECT_EQ(n, "ZIP.KRX");
  SetConvertHandler(nullptr);
}

// An archive with a banner text and one ordinary file; the data area is
// filler, so nothing in it can be extracted for real.
void WriteBannerArchive(const std::string& name) {
  archive::RawArchive raw;
  raw.dataBytes = 64;
  for (const char* n : {"K$~BAN.TXT", "R.TXT"}) {
    archive::CdirEntry e;
    e.kind = archive::RECORD_FILE;
    e.file.entry.parentIndex = 0;
    e.file.entry.name = archive::N11(n);
    e.file.info.length = 5;
    e.file.compress = {1, 4, archive::MASTER_NONE};
    e.file.location = {1, 29};
    raw.listing.entries.push_back(e);
  }
  archive::WriteBytes(name, archive::BuildArchiveBytes(raw));
}

TEST_F(DispatchTest, BannerFilesInTheCurrentDirectoryStopTheExtraction) {
  WriteBannerArchive("ARCH.KRX");
  Write("K$~BAN.TXT", "mine");
  shell::SavedConfig.showBanners = shell::BANNERS_ON;
  // The user's own K$~BAN.TXT would collide with the banner of the same name in the archive, so
  // the run must end before R.TXT is written and leave the user's text as it was.
  KRX_FATAL(RunCommands({"KX", "E", "ARCH"}), 155,
            "cannot show banners if K\\$~BAN\\.\\* files are present in the current directory");
  EXPECT_FALSE(Exists("R.TXT"));
  EXPECT_EQ(Read("K$~BAN.TXT"), "mine");
}

}  // namespace
}  // namespace krx::commands
