#pragma once
// Test fixture of the self-extracting archives: a scratch folder with a
// work directory (the current one, with a settings file that names the
// temporary directory), kx, krxsea and the built programs run as processes,
// and a decoder of a built program's payload.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "platform/dosfs.h"
#include "platform/scratch_dir.h"
#include "sea/layout.h"
#include "tests/shell/kx_process.h"

namespace krx::sea::test {

namespace fs = std::filesystem;
namespace pf = krx::platform;
using krx::test::KxResult;
using krx::test::KxRun;

inline std::string DirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Where the header of a built program is, as the modules find it.
inline uint32_t HeaderOffset(const std::string& exe) {
  const SeaReadAt readAt = [&](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
    if (offset >= exe.size()) return 0;
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(exe.size() - offset));
    std::memcpy(buffer, exe.data() + offset, n);
    return n;
  };
  uint32_t at = 0;
  SeaHeader h;
  return FindSeaHeader(readAt, &at, &h) ? at : 0;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline std::string Text(size_t n, unsigned seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma\r\n", "delta ", "sea ", "volume "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += words[gen() % 6];
  s.resize(n);
  return s;
}

// What a tree holds, as a user compares it: bytes, time stamp and the DOS
// attributes of each file, and the directories.
struct Entry {
  std::string bytes;
  long mtime = 0;
  unsigned attributes = 0;
  bool directory = false;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline Tree ReadTree(const std::string& root) {
  pf::DosFlushDirectoryCache();
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    Entry x;
    const std::string rel = fs::relative(e.path(), root).string();
    x.directory = e.is_directory();
    struct stat st {};
    stat(e.path().c_str(), &st);
    unsigned attributes = 0;
    pf::DosGetAttributes(pf::HostToDosPath(e.path().string()), &attributes);
    x.attributes = attributes & (pf::DOS_ATTR_READ_ONLY | pf::DOS_ATTR_HIDDEN | pf::DOS_ATTR_SYSTEM);
    if (!x.directory) {
      x.bytes = krx::test::ReadFile(e.path().string());
      x.mtime = static_cast<long>(st.st_mtime);
    }
    t[rel] = x;
  }
  return t;
}

class SeaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::MakeScratchDir("sea-e2e");
    ASSERT_FALSE(root_.empty());
    work_ = root_ + "/work";
    temp_ = root_ + "/tmp";
    fs::create_directories(work_);
    fs::create_directories(temp_);
    // The builder's temporary directory comes from the settings file it
    // finds first: the one in the current directory.
    krx::test::WriteFile(work_ + "/TROVEK.INI",
                    "[VARIOUS]\r\n   TEMPORARY-FILES = " + krx::test::DosPath(temp_) + "\r\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  KxResult Run(const std::string& program, std::vector<std::string> args,
               const std::string& cwd = "", const std::string& input = "") {
    KxRun run;
    run.program = program;
    run.args = std::move(args);
    run.cwd = cwd.empty() ? work_ : cwd;
    run.input = input;
    run.env["PATH"] = DirOf(KRX_KX_PATH) + ":" + DirOf(KRX_KRXSEA_PATH) + ":/usr/bin:/bin";
    run.env["KRX_NOINI"] = "ON";
    return krx::test::RunKx(run);
  }
  // Hidden and system files are taken without a question.
  KxResult Kx(std::vector<std::string> args, const std::string& cwd = "") {
    return Run(KRX_KX_PATH, std::move(args), cwd, "3\n");
  }
  KxResult Krxsea(std::vector<std::string> args) { return Run(KRX_KRXSEA_PATH, std::move(args)); }
  // Runs the built program in a directory of the work folder.
  KxResult RunExe(const std::string& exe, std::vector<std::string> args, const std::string& dir,
                  const std::string& input = "") {
    fs::create_directories(P(dir));
    return Run(P(exe), std::move(args), P(dir), input);
  }
  std::string P(const std::string& rel) const { return work_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    krx::test::WriteFile(P(rel), bytes);
  }
  void SetTime(const std::string& rel, long when) {
    struct utimbuf t {when, when};
    ASSERT_EQ(utime(P(rel).c_str(), &t), 0);
  }
  bool TempIsEmpty() const { return fs::is_empty(temp_); }

  // A real tree: nested directories, some hundred files, empty files, one
  // over 1 MB, names that need 8.3 aliases, hidden and read-only files, old
  // dates.
  void MakeTree() {
    for (int d = 0; d < 4; ++d) {
      for (int f = 0; f < 30; ++f) {
        const std::string dir = d == 0 ? "src" : "src/Level " + std::to_string(d) + "/deeper";
        const char* ext[] = {".txt", ".C", ".dat", ""};
        Put(dir + "/file" + std::to_string(f) + ext[f % 4], Text(40 + 97 * f, f + 10 * d));
      }
    }
    Put("src/EMPTY.TXT", "");
    Put("src/Level 1/empty too", "");
    Put("src/BIG.BIN", RandomBytes(1200000, 7));
    Put("src/Release Notes (final).txt", "long name\r\n");
    Put("src/readme.md", "lower case\n");
    Put("src/HIDDEN.SYS", "hidden");
    Put("src/LOCKED.TXT", "read-only");
    SetTime("src/LOCKED.TXT", 504930600);  // 1986-01-01 02:30 UTC
    SetTime("src/file1.C", 315540000);     // 1980-01-01 02:00 UTC
    pf::DosFlushDirectoryCache();
    ASSERT_EQ(pf::DosSetAttributes(pf::HostToDosPath(P("src/HIDDEN.SYS")),
                                   pf::DOS_ATTR_HIDDEN | pf::DOS_ATTR_ARCHIVE),
              0);
    chmod(P("src/LOCKED.TXT").c_str(), 0444);
  }
  // kx AS T 'src\*.*', then krxsea with a module (HOST: the native one).
  // A self-extracting archive carries DOS times and attributes only, so
  // the archive it is compared with holds no host tags either.
  void Build(std::vector<std::string> extra = {}, const std::string& module = "HOST") {
    const KxResult add = Kx({"A", "-S", "T", "!HTAGS=OF", "src\\*.*"});
    ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
    std::vector<std::string> args = {"-s" + module};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("T");
    const KxResult sea = Krxsea(args);
    ASSERT_EQ(sea.exitCode, 0) << sea.out << sea.err;
    EXPECT_NE(sea.out.find("Everything went OK."), std::string::npos) << sea.out;
    EXPECT_TRUE(TempIsEmpty());
  }

  std::string root_, work_, temp_;
};

// A self-extracting program made by hand: module, header, and a payload of
// the given records (names as given, checks computed).
inline std::string HandMadeProgram(const std::string& module,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  std::string payload;
  std::vector<uint8_t> rec;
  for (const auto& [name, data] : files) {
    SeaEntry e;
    e.name = name;
    e.attributes = 0x20;
    e.date = 0x2A21;
    e.length = static_cast<uint32_t>(data.size());
    e.check = SeaCheckValue(e.length, engine::ChecksumOf(
                                          reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EncodeSeaEntry(e, &rec);
    payload.append(rec.begin(), rec.end());
    payload += data;
  }
  std::string out = module;
  SeaHeader h;
  h.fileCount = static_cast<uint32_t>(files.size());
  h.streamOffset = static_cast<uint32_t>(module.size() + SEA_HEADER_SIZE);
  std::array<uint8_t, SEA_HEADER_SIZE> hb{};
  EncodeSeaHeader(h, hb);
  out.append(hb.begin(), hb.end());
  size_t at = 0;
  engine::ReadFn read = [&](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    const size_t n = std::min<size_t>(maxBytes, payload.size() - at);
    std::memcpy(buffer, payload.data() + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  };
  engine::WriteFn write = [&](const uint8_t* buffer, uint16_t count) {
    out.append(reinterpret_cast<const char*>(buffer), count);
  };
  engine::CompressStream(engine::METHOD_STANDARD, read, write, engine::MASTER_NONE);
  return out;
}

// The files a built program holds, decoded from its payload (all volumes
// joined), in payload order.
struct PayloadFile {
  SeaEntry entry;
  std::string bytes;
};
inline std::vector<PayloadFile> DecodePayload(const std::string& joined, SeaHeader* header = nullptr) {
  std::vector<PayloadFile> files;
  const uint32_t at = HeaderOffset(joined);
  SeaHeader h;
  DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE>(
                      reinterpret_cast<const uint8_t*>(joined.data()) + at, SEA_HEADER_SIZE),
                  &h);
  if (header) *header = h;
  size_t pos = at + SEA_HEADER_SIZE;
  SeaPayloadParser parser({
      [&](const SeaEntry& e) {
        files.push_back({e, {}});
        return true;
      },
      [&](std::span<const uint8_t> d) {
        files.back().bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
        return true;
      },
      [](const SeaEntry&) { return true; },
  });
  engine::ReadFn read = [&](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    const size_t n = std::min<size_t>(maxBytes, joined.size() - std::min(pos, joined.size()));
    std::memcpy(buffer, joined.data() + pos, n);
    pos += n;
    return static_cast<uint16_t>(n);
  };
  engine::WriteFn write = [&](const uint8_t* buffer, uint16_t count) {
    parser.Feed(std::span<const uint8_t>(buffer, count));
  };
  engine::DecompressStream(engine::METHOD_STANDARD, read, write, engine::MASTER_NONE, 1000000000);
  EXPECT_TRUE(parser.AtEntryBoundary());
  return files;
}

}  // namespace krx::sea::test
