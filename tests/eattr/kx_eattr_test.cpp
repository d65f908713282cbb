// User extended attributes of files and directories survive an add and an
// extraction when STORE-OS/2-EAS is on, and are left behind when it is off.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>

#include "tests/shell/kx_process.h"
#include "platform/scratch_dir.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A test calls SetIni before RoundTrip, because SetUp writes no TROVEK.INI. Each test gets its own
// scratch folder, so the two settings never share an archive.
class KxEattr : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxeattr");
    // With an empty dir_, P("tree/sub") would be "/tree/sub" at the file system root, so set-up
    // stops here and googletest skips the test body.
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    fs::create_directories(P("tree/sub"));
    WriteFile(P("tree/photo.jpg"), "jpeg bytes");
    WriteFile(P("tree/sub/PLAIN.TXT"), "plain");
    // One attribute sits on a file and one on a directory, while PLAIN.TXT gets none. The scratch
    // folder must be on a file system that accepts user attributes.
    Set(P("tree/photo.jpg"), "user.origin", "camera");
    Set(P("tree/sub"), "user.note", "dir");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // storeEas is written as is after STORE-OS/2-EAS, the one setting that differs between the
  // tests.
  void SetIni(const char* storeEas) {
    const std::string d = DosPath(dir_);
    WriteFile(P("TROVEK.INI"),
              "[VARIOUS]\n   TEMPORARY-FILES = " + d +
                  "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + d +
                  "\\KRXERROR.LOG\n   SWAPPING = ON\n"
                  "[KRX-GENERAL-OPTIONS]\n   OUTPUT-INFORMATION = NORMAL\n"
                  "   SHOW-BANNERS = OFF\n   STORE-SYSHID-FILES = ON\n   STORE-OS/2-EAS = " +
                  storeEas + "\n");
  }
  KxResult Kx(std::vector<std::string> args, std::string input = "") {
    return RunKxIn(dir_, std::move(args), std::move(input));
  }
  static void Set(const std::string& host, const char* name, const std::string& value) {
    ASSERT_EQ(setxattr(host.c_str(), name, value.data(), value.size(), 0), 0) << host;
  }
  static std::string Get(const std::string& host, const char* name) {
    char buf[64];
    const ssize_t n = getxattr(host.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  // Adds the tree and extracts it again under copy/.
  KxResult RoundTrip(KxResult* add) {
    *add = Kx({"A", "-S", "ARCH", "tree\\*.*"});
    // ASSERT_EQ needs a void function, so a failed add is recorded and the extraction still runs.
    EXPECT_EQ(add->exitCode, 0) << add->out;
    fs::create_directories(P("copy"));
    KxResult ext = Kx({"X", "-S", "ARCH", "#copy"}, "3\n");
    EXPECT_EQ(ext.exitCode, 0) << ext.out;
    return ext;
  }

  std::string dir_;
};

TEST_F(KxEattr, TravelWhenSwitchedOn) {
  SetIni("ON");
  KxResult add;
  const KxResult ext = RoundTrip(&add);
  EXPECT_TRUE(Contains(add.out, "[stored OS/2 EA]")) << add.out;
  EXPECT_TRUE(Contains(ext.out, "[OS/2 EA extracted]")) << ext.out;
  EXPECT_EQ(Get(P("copy/photo.jpg"), "user.origin"), "camera") << ext.out;
  EXPECT_EQ(Get(P("copy/sub"), "user.note"), "dir") << ext.out;
  // Shows that the photo's attribute does not spill over to a file stored without one.
  EXPECT_EQ(Get(P("copy/sub/PLAIN.TXT"), "user.origin"), "<none>");
}

TEST_F(KxEattr, LeftBehindWhenSwitchedOff) {
  SetIni("OFF");
  KxResult add;
  const KxResult ext = RoundTrip(&add);
  EXPECT_FALSE(Contains(add.out, "[stored OS/2 EA]")) << add.out;
  EXPECT_TRUE(fs::exists(P("copy/photo.jpg"))) << ext.out;
  EXPECT_EQ(Get(P("copy/photo.jpg"), "user.origin"), "<none>");
  EXPECT_EQ(Get(P("copy/sub"), "user.note"), "<none>");
}

}  // namespace
}  // namespace krx::test
