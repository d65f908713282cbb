// Look-ups, searches and file creation through the DOS view in directories
// of many long-named files (the cases an archiver meets when it adds or
// extracts a large tree).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dosfs.h"

namespace {

using namespace krx::platform;

// A scratch directory holding `count` long-named files; it is the current
// directory while it lives.
class Scratch {
 public:
  explicit Scratch(int count) {
    char tmpl[] = "/tmp/krx-dosfs-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    char cwd[4096];
    saved_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(dir_.c_str()) != 0) std::abort();
    for (int i = 0; i < count; ++i) {
      int fd = open(Name(i).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) close(fd);
    }
    DosFlushDirectoryCache();
  }
  ~Scratch() {
    if (chdir(saved_.c_str()) != 0) std::abort();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    DosFlushDirectoryCache();
  }
  static std::string Name(int i) { return "source file number " + std::to_string(i) + ".txt"; }

 private:
  std::string dir_, saved_;
};

void BM_LookupLongName(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Scratch scratch(count);
  int i = 0;
  for (auto _ : state) {
    DosEntryInfo info;
    if (DosLookup(Scratch::Name(i), &info) != DOSERR_NONE) state.SkipWithError("lookup failed");
    i = (i + 7919) % count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupLongName)->Arg(100)->Arg(10000);

void BM_FindAll(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Scratch scratch(count);
  for (auto _ : state) {
    DosFindData data;
    int found = 0;
    for (int err = DosFindFirst("*.*", 0x37, &data); err == DOSERR_NONE; err = DosFindNext(&data))
      ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FindAll)->Arg(100)->Arg(10000);

// Extraction pattern: look the name up, create it, write, close; the
// directory grows with every file.
void BM_CreateMany(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Scratch scratch(0);
    for (int i = 0; i < count; ++i) {
      std::string name = "extracted file " + std::to_string(i) + ".dat";
      DosEntryInfo info;
      benchmark::DoNotOptimize(DosLookup(name, &info));
      DosHandle h;
      if (DosCreate(name, 0, &h) != DOSERR_NONE) {
        state.SkipWithError("create failed");
        break;
      }
      uint32_t n;
      DosWrite(h, "x", 1, &n);
      DosClose(h);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CreateMany)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
