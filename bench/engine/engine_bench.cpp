// Compressed size and speed of the engine's methods against zlib (in this
// process) and the gzip, zstd and xz tools, file by file.
//   engine_bench FILE...
// Prints one markdown table; MB/s are of the uncompressed size, the
// compression timed once, the decompression best of several runs; the last
// column is the decompression speed over zlib's inflate of the -6 stream.
// Settings: ENGINE_BENCH_REPEAT (decompression runs, default 3),
// ENGINE_BENCH_NO_TOOLS (zlib only), ENGINE_BENCH_METHODS ("1 3": the
// engine's methods, default 1-5), ENGINE_BENCH_MASTER (0 built-in, default;
// 1 none), ENGINE_BENCH_PIECE (bytes: each piece of the file is a stream
// of its own, as small files are; default the whole file).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/compint.h"
#include "profiles/builtin.h"
#include "services/mem.h"

namespace krx::profiles {
// The array is declared without a bound here, so its length can only come from BUILTIN_BLOCK_SIZE.
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;
}  // namespace krx::profiles

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Decompressions are timed best of ENGINE_BENCH_REPEAT runs (default 3).
int Repeats() {
  // An unset variable gives 3. Zero, a negative number or text that is no number still gives 1, so
  // the timing loops always run at least once and set a real best time.
  const char* v = std::getenv("ENGINE_BENCH_REPEAT");
  return v ? std::max(1, std::atoi(v)) : 3;
}

// A number from the environment, or fallback.
long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Appends to out, so callers pass an empty vector. False means only that the file could not be
// opened.
bool ReadAll(const char* path, Bytes& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

// One table line: size is the compressed size in bytes, and both times are for the whole input.
struct Row {
  std::string name;
  size_t size;
  double compressSeconds, decompressSeconds;
};

Row Engine(uint16_t method, const Bytes& input) {
  using namespace krx::engine;
  const uint32_t master = static_cast<uint32_t>(EnvNumber("ENGINE_BENCH_MASTER", MASTER_BUILTIN));
  const size_t piece = static_cast<size_t>(EnvNumber("ENGINE_BENCH_PIECE", 0));
  // The pieces of the input, each compressed as one stream.
  std::vector<size_t> starts;
  for (size_t at = 0; at < input.size(); at += piece ? piece : input.size()) starts.push_back(at);
  starts.push_back(input.size());
  Bytes stream;
  stream.reserve(input.size() / 2);
  std::vector<size_t> streamStarts;
  size_t at = 0, end = 0;
  ReadFn read = [&](uint8_t* b, uint16_t m) -> uint16_t {
    size_t n = std::min<size_t>(m, end - at);
    if (n) std::memcpy(b, input.data() + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  };
  WriteFn write = [&](const uint8_t* b, uint16_t c) { stream.insert(stream.end(), b, b + c); };
  auto t0 = Clock::now();
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    streamStarts.push_back(stream.size());
    at = starts[i];
    end = starts[i + 1];
    CompressStream(method, read, write, master);
  }
  auto t1 = Clock::now();
  streamStarts.push_back(stream.size());
  Bytes out(input.size());
  size_t sat = 0, send = 0, oat = 0;
  ReadFn readStream = [&](uint8_t* b, uint16_t m) -> uint16_t {
    size_t n = std::min<size_t>(m, send - sat);
    if (n) std::memcpy(b, stream.data() + sat, n);
    sat += n;
    return static_cast<uint16_t>(n);
  };
  WriteFn writeOut = [&](const uint8_t* b, uint16_t c) {
    size_t n = std::min<size_t>(c, out.size() - std::min(oat, out.size()));
    if (n) std::memcpy(out.data() + oat, b, n);
    oat += c;
  };
  double best = 1e9;
  bool same = true;
  for (int r = 0; r < Repeats(); ++r) {
    oat = 0;
    auto t2 = Clock::now();
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      sat = streamStarts[i];
      send = streamStarts[i + 1];
      DecompressStream(method, readStream, writeOut, master,
                       static_cast<uint32_t>(starts[i + 1] - starts[i]));
    }
    auto t3 = Clock::now();
    best = std::min(best, Seconds(t2, t3));
    same = same && oat == input.size() && out == input;
  }
  if (!same) std::fprintf(stderr, "method %u: round trip FAILED\n", method);
  return {"kx method " + std::to_string(method), stream.size(), Seconds(t0, t1), best};
}

Row Zlib(int level, const Bytes& input) {
  // The worst-case size, so compress2 has room even for input that does not shrink. compress2 then
  // replaces bound with the real compressed size, which is used below as the source length and as
  // the reported size.
  uLongf bound = compressBound(static_cast<uLong>(input.size()));
  Bytes z(bound);
  auto t0 = Clock::now();
  compress2(z.data(), &bound, input.data(), static_cast<uLong>(input.size()), level);
  auto t1 = Clock::now();
  Bytes out(input.size());
  double best = 1e9;
  for (int r = 0; r < Repeats(); ++r) {
    // uncompress takes the room available and stores the length produced in the same variable, so
    // it is set again for each run.
    uLongf outLen = static_cast<uLongf>(out.size());
    auto t2 = Clock::now();
    uncompress(out.data(), &outLen, z.data(), bound);
    auto t3 = Clock::now();
    best = std::min(best, Seconds(t2, t3));
  }
  if (out != input) std::fprintf(stderr, "zlib %d: round trip FAILED\n", level);
  return {"zlib -" + std::to_string(level), bound, Seconds(t0, t1), best};
}

// Runs a shell command line; returns its wall time.
double Timed(const std::string& command) {
  // The time includes starting the shell and the tool. A failing command is reported, but its time
  // is still returned.
  auto t0 = Clock::now();
  int rc = std::system(command.c_str());
  auto t1 = Clock::now();
  if (rc != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(t0, t1);
}

Row Tool(const std::string& name, const std::string& compress, const std::string& decompress,
         const char* path) {
  const char* dir = std::getenv("TMPDIR");
  std::string packed = std::string(dir ? dir : "/tmp") + "/engine_bench.packed";
  double c = Timed(compress + " < '" + path + "' > '" + packed + "'");
  double d = Timed(decompress + " < '" + packed + "' > /dev/null");
  Bytes p;
  ReadAll(packed.c_str(), p);
  std::remove(packed.c_str());
  return {name, p.size(), c, d};
}

}  // namespace

int main(int argc, char** argv) {
  krx::profiles::SetBuiltInMasterBlock({krx::profiles::BUILTIN_BLOCK, krx::profiles::BUILTIN_BLOCK_SIZE});
  krx::profiles::InstallBuiltInMasterSource();
  // As in kx: the memory manager keeps the built-in master and the hash
  // tables primed with it between streams.
  krx::services::MemoryStart();
  const bool tools = std::getenv("ENGINE_BENCH_NO_TOOLS") == nullptr;
  std::vector<uint16_t> methods;
  {
    const char* v = std::getenv("ENGINE_BENCH_METHODS");
    std::string list = v && *v ? v : "1 2 3 4 5";
    for (size_t i = 0; i < list.size();) {
      char* endp = nullptr;
      long m = std::strtol(list.c_str() + i, &endp, 10);
      if (endp == list.c_str() + i) {
        ++i;
        continue;
      }
      methods.push_back(static_cast<uint16_t>(m));
      i = static_cast<size_t>(endp - list.c_str());
    }
  }
  std::printf("| file | coder | size | ratio | compress MB/s | decompress MB/s | ÷ inflate |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (int i = 1; i < argc; ++i) {
    Bytes input;
    if (!ReadAll(argv[i], input) || input.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      continue;
    }
    std::vector<Row> rows;
    for (uint16_t m : methods) rows.push_back(Engine(m, input));
    for (int level : {1, 6, 9}) rows.push_back(Zlib(level, input));
    double inflateSeconds = 0;
    for (const Row& r : rows)
      if (r.name == "zlib -6") inflateSeconds = r.decompressSeconds;
    if (tools) {
      rows.push_back(Tool("gzip -6", "gzip -6 -c", "gzip -d -c", argv[i]));
      rows.push_back(Tool("gzip -9", "gzip -9 -c", "gzip -d -c", argv[i]));
      rows.push_back(Tool("zstd -3", "zstd -3 -q -c", "zstd -d -q -c", argv[i]));
      rows.push_back(Tool("zstd -19", "zstd -19 -q -c", "zstd -d -q -c", argv[i]));
      rows.push_back(Tool("xz -6", "xz -6 -c", "xz -d -c", argv[i]));
    }
    const char* base = std::strrchr(argv[i], '/');
    base = base ? base + 1 : argv[i];
    const double mb = static_cast<double>(input.size()) / 1e6;
    for (const Row& r : rows)
      std::printf("| %s | %s | %zu | %.3f | %.1f | %.1f | %.2f |\n", base, r.name.c_str(), r.size,
                  static_cast<double>(r.size) / static_cast<double>(input.size()),
                  mb / r.compressSeconds, mb / r.decompressSeconds,
                  inflateSeconds / r.decompressSeconds);
    std::fflush(stdout);
  }
  krx::profiles::ResetBuiltInMaster();
  krx::services::MemoryRelease();
  return 0;
}
