// Build tool: turns the linked kx image into the delivered program by
// appending the built-in master block (when given) and the scrambled settings
// record, whose master offset field points at the block.
//   kxstamp [--master FILE] [--temp DOSPATH] [--log DOSPATH] IMAGE
//   kxstamp --restamp [--temp DOSPATH] [--log DOSPATH] IMAGE
// --restamp replaces the record of an already stamped program (keeping its
// master offset), as an installation does. The record gets the default
// settings with the given temporary-file location and log file name.
// IMAGE is replaced in place (through a copy and a rename).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/config.h"

namespace {

namespace ks = krx::shell;

bool ReadAll(const std::string& path, std::vector<char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "kxstamp: %s %s\n", what, name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image, master, temp = "C:\\TMP", log = "C:\\*";
  bool restamp = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--restamp") {
      restamp = true;
    } else if ((a == "--master" || a == "--temp" || a == "--log") && i + 1 < argc) {
      (a == "--master" ? master : a == "--temp" ? temp : log) = argv[++i];
    } else if (image.empty() && !a.starts_with("--")) {
      image = a;
    } else {
      image.clear();
      break;
    }
  }
  if (image.empty() || (restamp && !master.empty())) {
    std::fprintf(stderr,
                 "usage: kxstamp [--master FILE] [--temp DOSPATH] [--log DOSPATH] IMAGE\n"
                 "       kxstamp --restamp [--temp DOSPATH] [--log DOSPATH] IMAGE\n");
    return 2;
  }
  std::vector<char> bytes;
  if (!ReadAll(image, bytes)) return Fail("cannot read", image);

  ks::ConfigRecord record;
  if (restamp) {
    if (bytes.size() < ks::CONFIG_RECORD_SIZE) return Fail("no settings record in", image);
    std::array<std::uint8_t, ks::CONFIG_RECORD_SIZE> old{};
    std::memcpy(old.data(), bytes.data() + bytes.size() - ks::CONFIG_RECORD_SIZE, old.size());
    ks::ScrambleRecord(old);
    ks::ConfigRecord previous;
    if (!ks::DecodeConfigRecord(old, previous)) return Fail("no valid settings record in", image);
    record.masterOffset = previous.masterOffset;
    bytes.resize(bytes.size() - ks::CONFIG_RECORD_SIZE);
  } else if (!master.empty()) {
    std::vector<char> block;
    if (!ReadAll(master, block)) return Fail("cannot read", master);
    if (bytes.size() + block.size() > 0xFFFFFFFFu - ks::CONFIG_RECORD_SIZE) {
      return Fail("too large:", image);
    }
    record.masterOffset = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  // The build mark before the record (kept when restamping).
  const std::string_view mark = ks::KX_BUILD_MARK;
  if (bytes.size() < mark.size() ||
      !std::equal(mark.begin(), mark.end(), bytes.end() - static_cast<long>(mark.size()))) {
    bytes.insert(bytes.end(), mark.begin(), mark.end());
  }
  record.tempPath = ks::NormalisePath(temp);
  record.reservedPath1 = record.tempPath;
  record.reservedPath2 = record.tempPath;
  record.logFile = ks::NormalisePath(log);
  std::array<std::uint8_t, ks::CONFIG_RECORD_SIZE> stored{};
  if (!ks::EncodeConfigRecord(record, stored)) return Fail("path too long for", image);
  ks::ScrambleRecord(stored);
  bytes.insert(bytes.end(), stored.begin(), stored.end());

  std::string work = image + ".stamp";
  {
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(work);
      return Fail("cannot write", work);
    }
  }
  std::error_code ec;
  std::filesystem::permissions(work, std::filesystem::status(image).permissions(), ec);
  std::filesystem::rename(work, image, ec);
  if (ec) {
    std::filesystem::remove(work);
    return Fail("cannot replace", image);
  }
  return 0;
}
