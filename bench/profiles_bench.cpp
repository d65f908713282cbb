// What masters buy on a collection of small files: every file of DIR is
// compressed at each kx method twice, once primed with master 0 only and
// once with masters built per file type (whole-file matches included), and
// the archive size is estimated from the streams, the masters and a
// compressed directory of real file records. Every stream is decoded back
// and compared.
//
//   profiles_bench DIR [METHOD...]     (bench/profiles.sh adds the peer tools)
// PROFILES_BENCH_FILE_LIMIT=N takes at most N bytes from each file into a
// master (a measurement of master content; the archiver uses the method's
// limit).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/format.h"
#include "engine/checksum.h"
#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "platform/memdrv.h"
#include "profiles/builtin.h"
#include "profiles/neuroman.h"
#include "services/mem.h"
#include "services/vmem.h"
#include "base/config.h"

namespace krx::profiles {
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;
}  // namespace krx::profiles

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using namespace krx;

// The position of a File in the vector serves as its FileRef, so the vector must not be reordered
// once files are attached to masters.
struct File {
  std::string path;
  std::string dosName;  // NAME.EXT, cut to 8.3 as the DOS view shows it
  Bytes data;
};

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // accented bytes give where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The 8.3 form keeps the name's start and its last extension.
std::string DosName(const std::string& host) {
  // A leading dot does not start an extension: ".profile" becomes "PROFILE". With "archive.tar.gz"
  // the split is at the last dot, the other dot is dropped and the result is "ARCHIVET.GZ".
  // Different host names can give the same result; nothing here makes them unique, and files are
  // told apart by index.
  const size_t dot = host.find_last_of('.');
  std::string name = dot == std::string::npos || dot == 0 ? host : host.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : host.substr(dot + 1);
  name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
  name = Upper(name.substr(0, 8));
  ext = Upper(ext.substr(0, 3));
  return ext.empty() ? name : name + "." + ext;
}

// Runs one whole buffer through the engine's callbacks. The reader hands out at most m bytes a
// call and returns 0 once the input is used up, which also covers an empty input. As m is 16 bits
// wide, the cast of n loses nothing.
Bytes Compress(uint16_t method, const Bytes& in, uint32_t master) {
  Bytes out;
  size_t at = 0;
  engine::CompressStream(
      method,
      [&](uint8_t* b, uint16_t m) -> uint16_t {
        const size_t n = std::min<size_t>(m, in.size() - at);
        std::memcpy(b, in.data() + at, n);
        at += n;
        return static_cast<uint16_t>(n);
      },
      [&](const uint8_t* b, uint16_t c) { out.insert(out.end(), b, b + c); }, master);
  return out;
}

// Needs the method and master the stream was compressed with, and the uncompressed length, which
// the caller takes from the original file.
Bytes Decompress(uint16_t method, const Bytes& in, uint32_t master, uint32_t length) {
  Bytes out;
  size_t at = 0;
  engine::DecompressStream(
      method,
      [&](uint8_t* b, uint16_t m) -> uint16_t {
        const size_t n = std::min<size_t>(m, in.size() - at);
        std::memcpy(b, in.data() + at, n);
        at += n;
        return static_cast<uint16_t>(n);
      },
      [&](const uint8_t* b, uint16_t c) { out.insert(out.end(), b, b + c); }, master, length);
  return out;
}

// Sizes are in bytes. Total() adds the fixed archive head to the three measured parts, so it is an
// estimate and no archive is written.
struct Result {
  uint64_t streams = 0;
  uint64_t masters = 0;
  uint64_t directory = 0;
  uint32_t masterCount = 0;
  uint32_t wholeFiles = 0;
  double seconds = 0;
  bool ok = true;
  uint64_t Total() const { return archive::ARCHIVE_HEAD_SIZE + streams + masters + directory; }
};

// The central directory as the archive writes it: one file record per
// file and one master record per master, compressed without a master.
uint64_t DirectoryBytes(uint16_t method, const std::vector<File>& files, const std::vector<archive::FileRecord>& recs,
                        uint32_t masterCount) {
  Bytes raw;
  // recs runs parallel to files: record i describes file i, whatever order the streams were
  // compressed in.
  for (size_t i = 0; i < files.size(); ++i) {
    std::array<uint8_t, archive::FILE_RECORD_BODY> b{};
    archive::EncodeFileRecord(recs[i], b);
    raw.push_back(archive::RECORD_FILE);
    raw.insert(raw.end(), b.begin(), b.end());
  }
  for (uint32_t i = 0; i < masterCount; ++i) {
    raw.push_back(archive::RECORD_MASTER);
    // The body is filler: only the number and the size of the master records are modelled, not
    // their contents.
    raw.insert(raw.end(), archive::MASTER_RECORD_BODY, 0x11);
  }
  raw.push_back(archive::RECORD_END);
  raw.insert(raw.end(), archive::END_INFO_SIZE + 4, 0);
  // Methods above 9 fall back to method 4 for the directory. The compress info is added at its
  // plain size, outside the compressed data.
  return Compress(method <= 9 ? method : 4, raw, engine::MASTER_NONE).size() + archive::COMPRESS_INFO_SIZE;
}

// Builds a record with the real name, length, checksum and stream position, so that the directory
// compresses much as a real one would. Time and attributes are the same for every file, which
// keeps the result independent of the host's file dates.
archive::FileRecord RecordOf(const File& f, uint32_t compressed, uint16_t method, uint32_t master, uint32_t at) {
  archive::FileRecord r;
  r.entry.name = archive::Name11{};
  std::string n = f.dosName;
  const size_t dot = n.find('.');
  // DosName leaves at most one dot, so the first one found is the separator. Both parts are padded
  // with spaces to a fixed 11 bytes: "REPORT.TXT" is stored as "REPORT", two spaces, "TXT".
  std::string base = dot == std::string::npos ? n : n.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
  base.resize(8, ' ');
  ext.resize(3, ' ');
  std::memcpy(r.entry.name.data(), (base + ext).data(), 11);
  r.entry.time = 0x5A214C00;
  r.entry.attributes = 0x20;
  r.info.length = static_cast<uint32_t>(f.data.size());
  r.info.checksum = engine::ChecksumOf(f.data.data(), f.data.size());
  r.compress = {compressed, method, master};
  r.location = {1, at};
  return r;
}

// Measures one method over all files. The masters are state shared through the profiles module, so
// they are released at the start and again at the end; otherwise one table row could influence the
// next.
Result Run(uint16_t method, const std::vector<File>& files, bool withMasters) {
  Result res;
  const auto start = std::chrono::steady_clock::now();
  profiles::ReleaseMasters();
  profiles::SetRunMethod(method);
  if (const char* cap = std::getenv("PROFILES_BENCH_FILE_LIMIT")) profiles::SetFileByteLimitForMeasuring(static_cast<uint32_t>(std::atoi(cap)));
  engine::SetRunMethod(method);
  // Without masters per type these keys stay as they are, and every file is primed with the
  // built-in master.
  std::vector<uint32_t> keys(files.size(), engine::MASTER_BUILTIN);
  if (withMasters) {
    profiles::MasterIo io;
    // Serves the start of a file from memory, cut to the shorter of max and the file's size; f is
    // the index given to AttachFile below.
    io.readFileStart = [&files](profiles::FileRef f, uint8_t* b, uint32_t max) -> uint32_t {
      const Bytes& d = files[f].data;
      const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(d.size()));
      std::memcpy(b, d.data(), n);
      return n;
    };
    profiles::SetMasterIo(io);
    // All files are attached before the single BuildMasters call, so that each master can draw on
    // every file of its type.
    for (size_t i = 0; i < files.size(); ++i) {
      keys[i] = profiles::GetMasterFor(files[i].dosName);
      profiles::AttachFile(keys[i], static_cast<profiles::FileRef>(i), static_cast<uint32_t>(files[i].data.size()));
    }
    profiles::BuildMasters();
    // The master bytes are only counted, not kept; the second callback runs up the number of
    // masters for the directory estimate.
    profiles::StoreMasters([&res](const uint8_t*, uint16_t n) { res.masters += n; },
                           [&res](uint32_t, const profiles::StoreResult&) { ++res.masterCount; });
  }
  // Master order: per master, then by size class (medium, large, small).
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::map<uint32_t, size_t> rank;
  // The size is taken before the insertion, so the first master gets rank 0, the next 1. With
  // three masters, a file whose key is not in the list gets rank 3 and sorts last.
  for (const auto& m : profiles::AllMasters()) rank.emplace(m.key, rank.size());
  // Sizes from 2000 to 9999 are class 0, 10000 and above class 1, below 2000 class 2: files of
  // 500, 50000 and 5000 bytes come out as 5000, 50000, 500.
  auto cls = [](size_t n) { return n >= 10000 ? 1 : n >= 2000 ? 0 : 2; };
  // Stable, so files of equal rank and class keep their path order. The count() test keeps rank[]
  // from inserting missing keys, which would change rank.size() in the middle of the sort.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const size_t ra = rank.count(keys[a]) ? rank[keys[a]] : rank.size();
    const size_t rb = rank.count(keys[b]) ? rank[keys[b]] : rank.size();
    if (ra != rb) return ra < rb;
    return cls(files[a].data.size()) < cls(files[b].data.size());
  });
  std::vector<archive::FileRecord> recs(files.size());
  uint32_t at = archive::ARCHIVE_HEAD_SIZE;
  for (size_t i : order) {
    const File& f = files[i];
    uint32_t length = 0;
    uint16_t checksum = 0;
    // When the file matches as a whole, the compressor gets an empty input. The request is cleared
    // straight after that one stream so that it cannot carry over to the next file.
    const bool whole = withMasters && profiles::PrepareWholeMatch(keys[i], static_cast<profiles::FileRef>(i), &length, &checksum);
    const Bytes stream = Compress(method, whole ? Bytes{} : f.data, keys[i]);
    engine::ClearWholeMatchRequest();
    if (whole) ++res.wholeFiles;
    // The full length is passed for whole matches too, so the comparison checks them against the
    // real file contents.
    const Bytes back = Decompress(method, stream, keys[i], static_cast<uint32_t>(f.data.size()));
    if (back != f.data) {
      std::fprintf(stderr, "round trip failed: %s (method %u)\n", f.path.c_str(), method);
      res.ok = false;
    }
    res.streams += stream.size();
    recs[i] = RecordOf(f, static_cast<uint32_t>(stream.size()), method, keys[i], at);
    at += static_cast<uint32_t>(stream.size());
  }
  res.directory = DirectoryBytes(method, files, recs, res.masterCount);
  // Covers building the masters, decoding and comparing as well as compression, so it is not a
  // pure compression time.
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  profiles::ReleaseMasters();
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: profiles_bench DIR [METHOD...]\n");
    return 2;
  }
  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    File f;
    f.path = e.path().string();
    f.dosName = DosName(e.path().filename().string());
    std::ifstream in(f.path, std::ios::binary);
    f.data.assign(std::istreambuf_iterator<char>(in), {});
    files.push_back(std::move(f));
  }
  // Directory iteration has no defined order; sorting makes runs repeatable and must happen before
  // the indexes are used as FileRefs.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  std::vector<uint16_t> methods;
  for (int i = 2; i < argc; ++i) methods.push_back(static_cast<uint16_t>(std::atoi(argv[i])));
  if (methods.empty()) methods = {1, 2, 3, 4, 5};

  // The defaults come first, as they would overwrite the temporary path set next.
  shell::SetConfigDefaults(shell::Config);
  shell::Config.tempPath = "/tmp";
  services::MemoryStart();
  services::VmInit();
  profiles::SetBuiltInMasterBlock({profiles::BUILTIN_BLOCK, profiles::BUILTIN_BLOCK_SIZE});
  profiles::InstallMasterSource();

  uint64_t input = 0;
  for (const File& f : files) input += f.data.size();
  std::printf("%zu files, %llu bytes\n\n", files.size(), static_cast<unsigned long long>(input));
  std::printf("| coder | masters | streams | masters' bytes | directory | total | ratio | whole files | s |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  bool ok = true;
  for (uint16_t m : methods) {
    for (bool withMasters : {false, true}) {
      const Result r = Run(m, files, withMasters);
      // A failed round trip does not stop the table; the remaining rows are still measured and the
      // exit code becomes 1.
      ok = ok && r.ok;
      std::printf("| kx method %u, %s | %u | %llu | %llu | %llu | %llu | %.4f | %u | %.1f |\n", m,
                  withMasters ? "masters per type" : "master 0 only", r.masterCount,
                  static_cast<unsigned long long>(r.streams), static_cast<unsigned long long>(r.masters),
                  static_cast<unsigned long long>(r.directory), static_cast<unsigned long long>(r.Total()),
                  static_cast<double>(r.Total()) / static_cast<double>(input), r.wholeFiles, r.seconds);
      std::fflush(stdout);
    }
  }
  return ok ? 0 : 1;
}
