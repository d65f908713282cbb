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
#include "platform/scratch_dir.h"

namespace {

using namespace krx::platform;

// A scratch directory holding `count` long-named files; it is the current
// directory while it lives.
class Scratch {
 public:
  explicit Scratch(int count) {
    dir_ = krx::platform::MakeScratchDir("krx-dosfs-bench");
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

// A tree of 20,000 small long-named files in 200 directories, as an
// archiver meets it: created through the DOS view, then searched and opened.
constexpr int TREE_DIRS = 200;
constexpr int TREE_FILES_PER_DIR = 100;

std::string TreeDir(int d) { return "source directory " + std::to_string(d); }
std::string TreeFile(int d, int f) {
  return TreeDir(d) + "\\small file " + std::to_string(f) + ".txt";
}

void MakeTree() {
  for (int d = 0; d < TREE_DIRS; ++d) {
    if (DosMakeDirectory(TreeDir(d)) != DOSERR_NONE) std::abort();
    for (int f = 0; f < TREE_FILES_PER_DIR; ++f) {
      DosHandle h;
      if (DosCreate(TreeFile(d, f), 0, &h) != DOSERR_NONE) std::abort();
      uint32_t n;
      DosWrite(h, "small file\r\n", 12, &n);
      DosClose(h);
    }
  }
}

void BM_TreeCreate(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch(0);
    MakeTree();
  }
  state.SetItemsProcessed(state.iterations() * TREE_DIRS * TREE_FILES_PER_DIR);
}
BENCHMARK(BM_TreeCreate)->Unit(benchmark::kMillisecond)->Iterations(1);

// Walks the tree as the file selection does: a search of the top directory,
// then of every subdirectory, with the attributes of each entry.
void BM_TreeFind(benchmark::State& state) {
  Scratch scratch(0);
  MakeTree();
  for (auto _ : state) {
    int found = 0;
    DosFindData top;
    for (int err = DosFindFirst("*.*", DOS_ATTR_DIRECTORY, &top); err == DOSERR_NONE;
         err = DosFindNext(&top)) {
      if (!(top.attributes & DOS_ATTR_DIRECTORY) || top.name == "." || top.name == "..") continue;
      DosFindData data;
      std::string pattern = top.name + "\\*.*";
      for (int e = DosFindFirst(pattern, 0x27, &data); e == DOSERR_NONE; e = DosFindNext(&data))
        ++found;
    }
    if (found != TREE_DIRS * TREE_FILES_PER_DIR) state.SkipWithError("search missed files");
  }
  state.SetItemsProcessed(state.iterations() * TREE_DIRS * TREE_FILES_PER_DIR);
}
BENCHMARK(BM_TreeFind)->Unit(benchmark::kMillisecond);

// Opens, reads and closes every file by its long path.
void BM_TreeOpen(benchmark::State& state) {
  Scratch scratch(0);
  MakeTree();
  for (auto _ : state) {
    for (int d = 0; d < TREE_DIRS; ++d)
      for (int f = 0; f < TREE_FILES_PER_DIR; ++f) {
        DosHandle h;
        if (DosOpen(TreeFile(d, f), DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, &h) != DOSERR_NONE) {
          state.SkipWithError("open failed");
          return;
        }
        char buf[64];
        uint32_t got;
        DosRead(h, buf, sizeof buf, &got);
        DosClose(h);
      }
  }
  state.SetItemsProcessed(state.iterations() * TREE_DIRS * TREE_FILES_PER_DIR);
}
BENCHMARK(BM_TreeOpen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
