// Write cache against plain host writes of the same pieces, and VmAlloc +
// VmPtr over a million small blocks, resident and swapped.
//   build/release/bench/services_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/memdrv.h"
#include "services/llio.h"
#include "services/mem.h"
#include "services/vmem.h"
#include "base/config.h"
#include "base/messages.h"
#include "platform/scratch_dir.h"

namespace {

using namespace krx::services;
namespace fs = std::filesystem;

// 64 MiB, a multiple of both piece sizes: 131,072 writes of 512 bytes or 16,384 of 4096.
constexpr uint32_t FILE_BYTES = 64u << 20;
constexpr uint32_t BLOCKS = 1000000;

// Makes the scratch directory current, so that "OUT.BIN" and the temporary path "." both resolve
// inside it. Declare it first in a benchmark: it then outlives the other locals, and the directory
// is removed last.
struct Scratch {
  Scratch() {
    dir = krx::platform::MakeScratchDir("kxbench");
    old = fs::current_path();
    fs::current_path(dir);
    krx::shell::SetConfigDefaults(krx::shell::Config);
    krx::shell::Config.tempPath = ".";
    krx::shell::Config.logFile = "C:\\*";
    krx::platform::ConTestAttach(80, 25);
  }
  ~Scratch() {
    // The old directory is restored first, so that the one being removed is no longer the current
    // one.
    fs::current_path(old);
    fs::remove_all(dir);
  }
  std::string dir;
  fs::path old;
};

// Restarts the memory services from nothing, so it can be called before every pass. The limits
// have to be in place before MemoryStart. Without extended memory about 300,000 bytes remain, far
// less than the 12,000,000 bytes of the million blocks, which forces swapping.
void Start(bool extendedMemory) {
  VmShutdown();
  MemoryRelease();
  // Fresh structures each time, so the tight limits of a swapping run do not carry over to a later
  // one.
  krx::platform::MemdrvMachine m;
  MemoryLimits l;
  if (!extendedMemory) {
    l.emsPages = l.xmsPages = 0;
    l.umbParagraphs = 0;
    m.conventionalFree = 300000;
  }
  krx::platform::SetMemdrvMachine(m);
  SetMemoryLimits(l);
  MemoryStart();
  VmInit();
}

std::vector<char> Data() {
  std::vector<char> d(1 << 20);
  // The second term shifts the pattern by one every 512 bytes, so neighbouring sectors differ:
  // byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + (i >> 9));
  return d;
}

void BM_FileWriteCached(benchmark::State& state) {
  Scratch s;
  Start(true);
  std::vector<char> data = Data();
  uint32_t piece = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    int slot = FileOpen("OUT.BIN", OPEN_CREATE | OPEN_WRITE_CACHE | OPEN_MUST);
    // The 1 MiB buffer is reused 64 times. Its size must be a multiple of the piece, or the last
    // piece before the wrap would read past its end.
    for (uint32_t at = 0; at < FILE_BYTES; at += piece)
      FileWrite(data.data() + (at % data.size()), slot, piece);
    // Closing belongs to the timed part, so data still in the write cache is paid for.
    FileClose(slot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_BYTES);
  VmShutdown();
  MemoryRelease();
}
BENCHMARK(BM_FileWriteCached)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_FileWritePlainHost(benchmark::State& state) {
  Scratch s;
  std::vector<char> data = Data();
  uint32_t piece = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    int fd = ::open("OUT.BIN", O_CREAT | O_TRUNC | O_WRONLY, 0600);
    for (uint32_t at = 0; at < FILE_BYTES; at += piece) {
      // A short write counts as a failure too, since the byte total reported below assumes
      // complete pieces.
      if (::write(fd, data.data() + (at % data.size()), piece) != static_cast<ssize_t>(piece)) std::abort();
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_BYTES);
}
BENCHMARK(BM_FileWritePlainHost)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

// A million 12-byte blocks allocated, written and read back in order.
void VmRun(benchmark::State& state, bool extendedMemory) {
  Scratch s;
  std::vector<VmAddr> blocks(BLOCKS);
  for (auto _ : state) {
    // The restart is not timed; without it the blocks of earlier passes would pile up.
    state.PauseTiming();
    Start(extendedMemory);
    state.ResumeTiming();
    for (uint32_t i = 0; i < BLOCKS; ++i) {
      blocks[i] = VmAlloc(12);
      std::memcpy(VmPtr(blocks[i]), &i, sizeof i);
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i < BLOCKS; ++i) {
      uint32_t v;
      // The address is resolved again instead of keeping the pointer from the first loop, because
      // the block may have been swapped out since.
      std::memcpy(&v, VmPtr(blocks[i]), sizeof v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  // Read before VmShutdown, while the virtual memory is still running.
  state.counters["swapWrites"] = GetVmStats().swapWrites;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BLOCKS);
  VmShutdown();
  MemoryRelease();
}

void BM_VmAllocPtrExtendedMemory(benchmark::State& state) { VmRun(state, true); }
void BM_VmAllocPtrSwapFile(benchmark::State& state) { VmRun(state, false); }
BENCHMARK(BM_VmAllocPtrExtendedMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmAllocPtrSwapFile)->Unit(benchmark::kMillisecond);

// Resident: a working set that stays in the frames, touched a million times.
void BM_VmPtrResident(benchmark::State& state) {
  Scratch s;
  Start(true);
  std::vector<VmAddr> blocks;
  for (int i = 0; i < 500; ++i) blocks.push_back(VmAlloc(12));
  for (auto _ : state) {
    uint64_t sum = 0;
    // Cycles through the 500 blocks, touching each 2000 times a pass; with 6000 bytes of data in
    // all, the cost is that of VmPtr itself.
    for (uint32_t i = 0; i < BLOCKS; ++i) sum += *VmPtr(blocks[i % blocks.size()]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BLOCKS);
  VmShutdown();
  MemoryRelease();
}
BENCHMARK(BM_VmPtrResident)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
