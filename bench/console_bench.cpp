// Output paths of the shell, per line of a typical listing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "base/messages.h"
#include "base/screen.h"
#include "platform/scratch_dir.h"

namespace {

using namespace krx::shell;

// Standard output to a scratch file for the benchmark's life.
class StdoutToFile {
 public:
  // Redirects at the descriptor level, so output through stdio and direct writes to descriptor 1
  // both land in the file.
  StdoutToFile() {
    std::string name;
    int fd = krx::platform::MakeScratchFile("krx-bench", &name);
    path_ = name;
    // Must come before descriptor 1 changes: text still in the stdio buffer would otherwise end up
    // in the scratch file.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    // Descriptor 1 now keeps the file open, so this second descriptor is no longer needed.
    close(fd);
  }
  ~StdoutToFile() {
    // Stdio is not flushed here; whatever a benchmark leaves in the buffer goes to the restored
    // output.
    dup2(saved_, 1);
    close(saved_);
    unlink(path_.c_str());
  }

 private:
  int saved_;
  std::string path_;
};

void BM_ShowMessageToFile(benchmark::State& state) {
  StdoutToFile out;
  SetOutputKind(OUTPUT_FILE);
  SetOutputLevel(LEVEL_NORMAL);
  long n = 0;
  for (auto _ : state) {
    // The number changes with every pass (977, 1954, 2931), and its grouping is part of the
    // measured time.
    ShowMessage(MASK_ALWAYS, "\x07%-12s \x05%10s\x07 bytes  JAN-05-1996 14:03\n\r", "REPORT.TXT",
                FormatGrouped(++n * 977).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShowMessageToFile);

void BM_StdioBaseline(benchmark::State& state) {
  StdoutToFile out;
  long n = 0;
  for (auto _ : state) {
    std::printf("%-12s %10ld bytes  JAN-05-1996 14:03\n", "REPORT.TXT", ++n * 977);
  }
  // Has to run while `out` still lives, so that the last buffered lines reach the scratch file and
  // not the real output.
  std::fflush(stdout);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioBaseline);

// The screen model and its terminal sequences (no terminal attached), with
// every line scrolling the screen.
void BM_ScreenLines(benchmark::State& state) {
  krx::platform::ConTestAttach(80, 25);
  SetVideoMode(VIDEO_COLOR);
  SetOutputKind(OUTPUT_CONSOLE);
  for (auto _ : state) {
    WriteScreen(MASK_ALWAYS, "\x07%-12s \x05%10s\x07 bytes  JAN-05-1996 14:03\n\r", "REPORT.TXT",
                "1,234,567");
    // Inside the timed loop, so fetching the sequences counts towards the cost of a line.
    krx::platform::ConTestTakeOutput();
  }
  krx::platform::ConTestDetach();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenLines);

void BM_LogEntries(benchmark::State& state) {
  const std::string dir = krx::platform::MakeScratchDir("krx-bench-log");
  StdoutToFile out;
  SetOutputKind(OUTPUT_FILE);
  SetLogFileName(std::string("C:") + dir + "/KRXERROR.LOG");
  SetStartDirectory("C:\\");
  for (auto _ : state) WriteLog(" WARNING %d: skipped file %s", 30, "C:\\WORK\\REPORT.TXT");
  ResetMessageState();
  std::string cmd = std::string("rm -rf ") + dir;
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEntries);

}  // namespace

BENCHMARK_MAIN();
