/*
 * Builds command lines for the viewer and starts them, through the command runner or, in
 * RunViewerNow, through SwapSystem. A runner set with SetViewerRunner takes the place of both.
 */
#include "services/viewer.h"

#include <cstdio>

#include "services/spawn.h"

namespace krx::shell {

namespace {

ViewerRunner TestRunner = nullptr;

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
  services::RunCommand(line.c_str());
}

void RunViewerNow(const std::string& line) {
  if (TestRunner != nullptr) {
    TestRunner(line);
    return;
  }
  // Text still buffered here would otherwise appear after the output of the started program.
  std::fflush(stdout);
  services::SwapSystem(line.c_str());
}

void SetViewerRunner(ViewerRunner runner) { TestRunner = runner; }

}  // namespace krx::shell
