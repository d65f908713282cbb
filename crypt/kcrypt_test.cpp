/*
 * Checks password entry and the destruction of the plain archive without a real terminal.
 * ScriptTerminal feeds queued keys to the code under test and collects its output, errors and
 * pause seconds, which the tests then compare with exact strings and totals. The file tests work
 * on real files in a scratch directory that is made before each test and removed after it.
 */
#include "crypt/kcrypt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "platform/scratch_dir.h"

namespace krx::crypt {
namespace {

class ScriptTerminal : public Terminal {
 public:
  explicit ScriptTerminal(std::vector<int> keys = {}) : keys_(keys.begin(), keys.end()) {}
  void Out(std::string_view text) override { out += text; }
  void Err(std::string_view text) override { err += text; }
  // Once the queue is empty this keeps returning KEY_END_OF_INPUT, so a script without an Enter
  // still ends the entry instead of blocking.
  int ReadKey() override {
    if (keys_.empty()) return KEY_END_OF_INPUT;
    const int k = keys_.front();
    keys_.pop_front();
    return k;
  }
  void Pause(int seconds) override { paused += seconds; }
  std::string out, err;
  int paused = 0;

 private:
  std::deque<int> keys_;
};

std::vector<int> Keys(std::string_view text) {
  std::vector<int> k;
  for (unsigned char c : text) k.push_back(c);
  return k;
}

// Cuts the zero-padded 16 bytes to Length(), so a wrong length fails the comparison as well as
// wrong characters do.
std::string Stored(const Password& p) {
  return std::string(reinterpret_cast<const char*>(p.Bytes().data()), p.Length());
}

TEST(EnterPassword, EditsLikeTheKeyboardPrompt) {
  const std::string prompt = "Enter password : ";
  // The expected echo follows the prompt. In the backspace case, "abX" shows three stars, then the
  // line is redrawn as the prompt, two stars and a space that blanks the third; \b steps back over
  // it and "c" adds its star. The seventeenth key changes the password but echoes nothing.
  const struct {
    const char* name;
    std::vector<int> keys;
    std::string password;
    std::string shown;
  } cases[] = {
      {"plain", Keys("Secret 9\r"), "Secret 9", "********\n"},
      {"backspace", Keys("abX\bc\r"), "abc", "***\r" + prompt + "** \b*\n"},
      {"backspace on empty", Keys("\bx\r"), "x", "*\n"},
      {"seventeenth key replaces the sixteenth", Keys("0123456789abcdefZ\r"), "0123456789abcdeZ",
       std::string(16, '*') + "\n"},
      {"control and extended keys ignored",
       {'a', 27, 9, KEY_EXTENDED | 0x48, 'b', KEY_ENTER},
       "ab",
       "**\n"},
      {"end of input ends the entry", Keys("abc"), "abc", "***\n"},
      {"line feed ends the entry", Keys("xyz\nrest"), "xyz", "***\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptTerminal term(c.keys);
    const Password p = EnterPassword(term, prompt);
    EXPECT_EQ(Stored(p), c.password);
    EXPECT_EQ(term.out, prompt + c.shown);
  }
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kcrypt-unit");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, size_t size, char value) {
    std::ofstream(Path(name), std::ios::binary) << std::string(size, value);
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

using Destroy = ScratchDir;

TEST_F(Destroy, OverwritesToTheNextKilobyteFivePassesThenDeletes) {
  // The expected length is (size / 1024 + 1) * 1024: 1500 gives 2048, 4 gives 1024, and the exact
  // multiple 2048 still grows to 3072.
  for (size_t size : {1500u, 2048u, 4u}) {
    SCOPED_TRACE(size);
    WriteFile("A.KRX", size, 'k');
    // A second link keeps the overwritten data visible after the delete.
    std::filesystem::create_hard_link(Path("A.KRX"), Path("seen"));
    ScriptTerminal term;
    ASSERT_TRUE(DestroyPlain(term, Path("A.KRX"), "A.KRX", size));
    EXPECT_FALSE(std::filesystem::exists(Path("A.KRX")));
    const std::string left = ReadFile("seen");
    EXPECT_EQ(left, std::string((size / 1024 + 1) * 1024, '\xAA'));
    EXPECT_EQ(
        term.out,
        "\nDestroying A.KRX\nwipe wait fill wait scramble wait wipe wait scramble wait delete");
    // Total of the five waits in the output above; Pause only adds up seconds, so the test does
    // not sleep.
    EXPECT_EQ(term.paused, 15);
    // The name must be free again, because create_hard_link throws when its target exists.
    std::filesystem::remove(Path("seen"));
  }
}

TEST_F(Destroy, MissingFileIsReported) {
  ScriptTerminal term;
  EXPECT_FALSE(DestroyPlain(term, Path("GONE.KRX"), "GONE.KRX", 10));
  EXPECT_EQ(term.err, "\nFATAL ERROR: Cannot open GONE.KRX for writing\n");
}

}  // namespace
}  // namespace krx::crypt
