// A long file operation for the break tests: writes a file in small pieces
// through the file slots (each write is a safe point), printing progress.
//   break_driver SECONDS
// Ends with "DONE" and exit code 0, or as the break prompt decides.

#include <unistd.h>

#include <cstdlib>

#include "platform/clock.h"
#include "services/llio.h"
#include "services/mem.h"
#include "services/vmem.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/screen.h"

using namespace krx;

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  shell::SetConfigDefaults(shell::Config);
  shell::Config.tempPath = ".";
  shell::Config.logFile = "C:\\*";
  shell::SetVideoMode(shell::VIDEO_COLOR);
  shell::InstallErrorHandlers();
  shell::InstallBreakHandler(true);
  services::MemoryStart();
  services::VmInit();
  int slot = services::FileOpen("BREAK.OUT", services::OPEN_CREATE | services::OPEN_WRITE_CACHE |
                                                 services::OPEN_MUST);
  shell::WriteScreen(shell::MASK_ALWAYS, "\x07READY\n\r");
  char piece[512] = {};
  // Work for the given time in 10 ms steps; a prompt's time does not count.
  for (int step = 0; step < seconds * 100; ++step) {
    services::FileWrite(piece, slot, sizeof piece);
    usleep(10000);
  }
  services::FileClose(slot);
  shell::WriteScreen(shell::MASK_ALWAYS, "\x07" "DONE\n\r");
  shell::ExitProgram(0);
}
