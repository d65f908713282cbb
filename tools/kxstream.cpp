// kxstream: raw compressed streams in and out, for checks from outside.
//   kxstream c METHOD MASTER IN OUT
//   kxstream d METHOD MASTER LENGTH IN OUT
//   kxstream master0 OUT
// MASTER is 0 (built-in), 1 (none) or a file whose first bytes, rounded
// down to a multiple of 512 and at most 62,976, serve as the master. The
// last line printed is the checksum of the uncompressed data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "profiles/builtin.h"

namespace krx::profiles {
// A const object at namespace scope has internal linkage by default, so extern is what lets these
// names refer to a definition in another source file.
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;
}  // namespace krx::profiles

namespace {

using namespace krx::engine;

// Must differ from MASTER_BUILTIN and MASTER_NONE, since ReadMaster tells the built-in master from
// the file master by this id alone.
constexpr uint32_t FILE_MASTER = 2;
// Filled by ParseMaster and read by ReadMaster, whose callback signature has no room for it. It
// must stay unchanged while a stream is running.
std::vector<uint8_t> fileMaster;

int Fail(const std::string& message) {
  std::fprintf(stderr, "kxstream: %s\n", message.c_str());
  return 1;
}

int Usage() {
  return Fail(
      "usage: kxstream c METHOD MASTER IN OUT | d METHOD MASTER LENGTH IN OUT | master0 OUT");
}

// An empty file succeeds with an empty vector. After a read error, out may still hold the part
// read so far.
bool ReadAll(const char* path, std::vector<uint8_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  out.clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteAll(const char* path, const std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose flushes buffered bytes, so a full disk may show up only here. It stands first in the
  // condition so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

// With a null buffer this reports only the size; otherwise the buffer must have room for the whole
// master.
void ReadMaster(uint8_t* buffer, uint32_t* size, uint32_t masterId) {
  if (masterId == MASTER_BUILTIN) {
    *size = krx::profiles::BUILTIN_MASTER_BYTES;
    if (buffer) krx::profiles::ReadBuiltInMaster(buffer);
    return;
  }
  *size = static_cast<uint32_t>(fileMaster.size());
  if (buffer && !fileMaster.empty()) std::memcpy(buffer, fileMaster.data(), fileMaster.size());
}

// The whole text must be used up: "12x" fails because end stops at the x. Empty text is refused
// first, as strtoul would turn it into a valid-looking 0.
bool ParseNumber(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  if (!*text) return false;
  value = std::strtoul(text, &end, 10);
  return *end == 0 && value <= max;
}

// 0, 1, or a file master; false with a message when the file is unusable.
bool ParseMaster(const char* text, uint32_t& masterId, std::string& error) {
  if (std::strcmp(text, "0") == 0) {
    masterId = MASTER_BUILTIN;
    return true;
  }
  if (std::strcmp(text, "1") == 0) {
    masterId = MASTER_NONE;
    return true;
  }
  if (!ReadAll(text, fileMaster)) {
    error = std::string("cannot read master ") + text;
    return false;
  }
  size_t n = std::min<size_t>(fileMaster.size(), MASTER_MAX_BYTES);
  // A file of 1,300 bytes keeps 1,300 - 276 = 1,024; one of 511 bytes drops to 0 and is refused
  // below.
  fileMaster.resize(n - n % 512);
  if (fileMaster.empty()) {
    error = std::string("master ") + text + " is shorter than 512 bytes";
    return false;
  }
  masterId = FILE_MASTER;
  return true;
}

}  // namespace

int Run(int argc, char** argv) {
  krx::profiles::SetBuiltInMasterBlock(
      {krx::profiles::BUILTIN_BLOCK, krx::profiles::BUILTIN_BLOCK_SIZE});
  MasterSource src;
  src.read = ReadMaster;
  src.ensureBuiltIn = krx::profiles::EnsureBuiltInMaster;
  InstallMasterSource(src);
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  if (verb == "master0") {
    if (argc != 3) return Usage();
    std::vector<uint8_t> m(krx::profiles::BUILTIN_MASTER_BYTES);
    // The call takes no size, so the vector must already hold BUILTIN_MASTER_BYTES.
    krx::profiles::ReadBuiltInMaster(m.data());
    if (!WriteAll(argv[2], m)) return Fail(std::string("cannot write ") + argv[2]);
    std::printf("%04X\n", ChecksumOf(m.data(), m.size()));
    return 0;
  }
  const bool compress = verb == "c";
  if ((!compress && verb != "d") || argc != (compress ? 6 : 7)) return Usage();
  unsigned long method = 0;
  // The limit of 65535 keeps the later casts to uint16_t lossless.
  if (!ParseNumber(argv[2], 65535, method)) return Fail(std::string("bad method ") + argv[2]);
  const bool predictor = method == METHOD_PREDICTOR;
  if (compress ? (!predictor && CompressionMethodInfo(static_cast<uint16_t>(method)).level == 0)
               : DecompressionStride(static_cast<uint16_t>(method)) < 0)
    return Fail(std::string("method ") + argv[2] + " is not supported");
  uint32_t masterId = 0;
  std::string error;
  if (!ParseMaster(argv[3], masterId, error)) return Fail(error);
  unsigned long length = 0;
  // Only d has a LENGTH; for c, argv[4] is the input path and must not be parsed.
  if (!compress && !ParseNumber(argv[4], 0xFFFFFFFFul, length))
    return Fail(std::string("bad length ") + argv[4]);
  const char* inPath = argv[compress ? 4 : 5];
  const char* outPath = argv[compress ? 5 : 6];
  std::vector<uint8_t> input;
  if (!ReadAll(inPath, input)) return Fail(std::string("cannot read ") + inPath);

  std::vector<uint8_t> output;
  size_t at = 0;
  ReadFn read = [&](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    // at never passes input.size(), so the subtraction cannot wrap. With 100,000 bytes of input
    // and maxBytes 65,535, successive calls return 65,535, then 34,465, then 0.
    size_t n = std::min<size_t>(maxBytes, input.size() - at);
    if (n) std::memcpy(buffer, input.data() + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  };
  WriteFn write = [&](const uint8_t* buffer, uint16_t count) {
    output.insert(output.end(), buffer, buffer + count);
  };
  uint16_t sum;
  if (compress) {
    CompressStream(static_cast<uint16_t>(method), read, write, masterId);
    // Here the input is the uncompressed side, so c and a matching d print the same value when the
    // round trip holds.
    sum = ChecksumOf(input.data(), input.size());
  } else {
    DecompressStream(static_cast<uint16_t>(method), read, write, masterId,
                     static_cast<uint32_t>(length));
    // The checksum of the data as delivered (after any delta filter).
    sum = ChecksumOf(output.data(), output.size());
  }
  // IN has been read and closed by now, so OUT may name the same file.
  if (!WriteAll(outPath, output)) return Fail(std::string("cannot write ") + outPath);
  std::printf("%04X\n", sum);
  return 0;
}

int main(int argc, char** argv) {
  // Run returns from many places; doing the reset here covers each of them.
  int rc = Run(argc, argv);
  // The unpacked master's temporary copy goes with the process.
  krx::profiles::ResetBuiltInMaster();
  return rc;
}
