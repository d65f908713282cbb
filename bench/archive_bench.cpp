// Writing and reading the central directory of an archive with many
// entries, and protecting, testing and repairing a 32 MiB archive.
//   build/release/bench/archive_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/protect.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "platform/console.h"
#include "services/llio.h"
#include "services/mem.h"
#include "services/vmem.h"
#include "base/config.h"
#include "base/screen.h"
#include "platform/scratch_dir.h"

namespace {

using namespace krx;
using namespace krx::archive;
namespace fs = std::filesystem;

// Gives a benchmark its own current directory, so that relative names such as B.KRX land there,
// and starts the services the archive code uses. It is built before the timed loop and must
// outlive it.
struct Scratch {
  Scratch() {
    dir = krx::platform::MakeScratchDir("kxbench");
    old = fs::current_path();
    fs::current_path(dir);
    shell::SetConfigDefaults(shell::Config);
    shell::Config.tempPath = ".";
    shell::Config.logFile = "C:\\*";
    shell::SetOutputLevel(shell::LEVEL_MINIMAL);
    // The destructor does not stop the memory service, so a later benchmark in the same process
    // finds it running and must not start it again.
    if (!services::MemoryStarted()) services::MemoryStart();  // the page pool, as kx has it
    services::VmInit();
  }
  ~Scratch() {
    // Shutdown comes first, while the directory that tempPath "." refers to is still current; the
    // directory is then left before it is removed.
    services::VmShutdown();
    fs::current_path(old);
    fs::remove_all(dir);
  }
  std::string dir;
  fs::path old;
};

// An archive with `files` entries in directories of 100, each with one
// stream of 16 bytes.
void MakeArchive(int files) {
  CreateArchive("B.KRX");
  const uint8_t data[16] = {};
  VmAddr dir = VM_NULL;
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) {
      // Going back to the root makes the directories siblings; otherwise D1 would be created
      // inside D0. With 250 files there are D0, D1 and D2, the last holding 50 entries.
      SetCurrentDir(VM_NULL);
      dir = AddSubdir(TextToName11("D" + std::to_string(i / 100)));
      SetCurrentDir(dir);
    }
    ArchiveSlot& s = CurrentSlot();
    // The position is taken before the write because the entry must record where its stream
    // begins.
    const uint32_t at = services::FileTell(s.output);
    ArchiveWrite(s.output, data, sizeof data);
    const VmAddr v = AddVersion(TextToName11("F" + std::to_string(i) + ".TXT"));
    VersionNode vn = LoadVersion(v);
    vn.info = {1000, 0};
    vn.compress = {16, 4, 0};
    vn.location = {1, at};
    vn.state = VERSION_PRESENT;
    // vn is a local copy, so the fields set above would be lost without this call.
    StoreVersion(v, vn);
  }
  CloseArchive();
}

void BM_WriteDirectory(benchmark::State& state) {
  Scratch scratch;
  const int files = static_cast<int>(state.range(0));
  // Each round builds the whole archive anew, so the time includes adding the entries and writing
  // their small streams.
  for (auto _ : state) MakeArchive(files);
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_WriteDirectory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadDirectory(benchmark::State& state) {
  Scratch scratch;
  const int files = static_cast<int>(state.range(0));
  // Made once outside the loop, so only opening and closing are timed.
  MakeArchive(files);
  for (auto _ : state) {
    OpenArchiveRead("B.KRX");
    CloseArchive();
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_ReadDirectory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr uint32_t BIG = 32u << 20;

void MakeBig() {
  std::vector<uint8_t> block(1 << 16);
  FILE* f = std::fopen("BIG.KRX", "wb");
  for (uint32_t at = 0; at < BIG; at += block.size()) {
    // The cast keeps bits 24 to 31 of the product, which gives varied bytes that are the same in
    // every run: position 1 gives 9Eh.
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>((at + k) * 2654435761u >> 24);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

void BM_Protect(benchmark::State& state) {
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    // Protecting works on the file itself, so each round needs a fresh one, made while the clock
    // is stopped.
    MakeBig();
    const int h = services::FileOpen("BIG.KRX", services::OPEN_WRITE | services::OPEN_MUST |
                                                    services::OPEN_WRITE_CACHE);
    state.ResumeTiming();
    ProtectArchive(h);
    // Closing is timed as well, so that data written only at the close is counted.
    services::FileClose(h);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{BIG});
}
BENCHMARK(BM_Protect)->Unit(benchmark::kMillisecond);

void BM_TestAndRepair(benchmark::State& state) {
  Scratch scratch;
  MakeBig();
  int h = services::FileOpen("BIG.KRX", services::OPEN_WRITE | services::OPEN_MUST | services::OPEN_WRITE_CACHE);
  ProtectArchive(h);
  services::FileClose(h);
  const bool repair = state.range(0) != 0;
  bool sound = true;
  for (auto _ : state) {
    h = services::FileOpen("BIG.KRX", services::OPEN_READ | services::OPEN_MUST | services::OPEN_READ_AHEAD);
    // Argument 0 tests and 1 repairs. BIG is the length before protection was added, and a single
    // failure keeps sound false for the rest of the run.
    sound &= repair ? RepairArchiveFrom(h, BIG, "FIX.KRX") : TestProtectionOf(h, BIG);
    services::FileClose(h);
  }
  state.counters["sound"] = sound ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * int64_t{BIG});
}
BENCHMARK(BM_TestAndRepair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
