#include "shell/viewer.h"

#include <cstdio>

#include "platform/spawn.h"

namespace krx::shell {

namespace {

ViewerRunner TestRunner = nullptr;

// Runs line through the command interpreter and waits; stdout is flushed
// first so the child's output follows ours.
void RunThroughInterpreter(const std::string& line) {
  std::fflush(stdout);
  platform::RunInterpreterLine(line);
}

}  // namespace

std::string ViewFileLine(std::string_view name) { return "KVIS -V " + std::string(name); }

std::string ExpandersLine(std::string_view archiveCopy) {
  return "KVIS -H EXPANDERS " + std::string(archiveCopy);
}

std::string FlushCacheLine(bool minimalOutput) {
  return minimalOutput ? VIEWER_FLUSH_CACHE_QUIET : VIEWER_FLUSH_CACHE;
}

void RunViewer(const std::string& line) {
  if (TestRunner != nullptr) {
    TestRunner(line);
    return;
  }
  RunThroughInterpreter(line);
}

void RunViewerNow(const std::string& line) { RunViewer(line); }

void SetViewerRunner(ViewerRunner runner) { TestRunner = runner; }

}  // namespace krx::shell
