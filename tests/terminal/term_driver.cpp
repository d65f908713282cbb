// Drives the screen layer in a real terminal for the terminal tests.
//   term_driver colours|mono   every colour code, then waits for a key
//   term_driver window         many lines (in the KRX_WIN window if set), waits
//   term_driver choice         a yes/no choice prompt, shows the answer, waits
//   term_driver keys           shows the code of each key until Q
//   term_driver progress       a percentage indicator over about 3 s, then
//                              a message that removes it
//   term_driver report LOG     a warning and an error logged to LOG, then the
//                              exit path (exit code 55)
//   term_driver closed-fds     exits 0 when descriptors 0-2 are open

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace {

using namespace krx::shell;

void WaitForKey() {
  WriteScreen(MASK_ALWAYS, "\x07READY");
  ReadKey();
}

int Colours(int mode) {
  SetVideoMode(mode);
  WriteScreen(MASK_ALWAYS,
              "\x01one\x02two\x03three\x04" "four\x05" "five\x06six\x07seven\x08"
              "eight\x09nine\x07\n\r");
  WriteScreen(MASK_ALWAYS, "\x07rule \xCD\xCD\xCD \xFE\n\r");
  WaitForKey();
  return 0;
}

int Window() {
  SetVideoMode(VIDEO_COLOR);
  const char* spec = std::getenv("KRX_WIN");
  int l, t, r, b;
  if (spec) {
    if (!ParseWindowSpec(spec, l, t, r, b)) return 2;
    SetTextWindow(l, t, r, b);
    for (int i = 0; i < b - t; ++i) WriteScreen(MASK_ALWAYS, "\n");
  }
  for (int i = 1; i <= 40; ++i) {
    WriteScreen(MASK_ALWAYS, "\x05line %02d \x07" "abcdefghijklmnopqrstuvwxyz\n\r", i);
  }
  if (!spec) {
    std::string longLine;
    for (int i = 0; i < 10; ++i) longLine += "long-line" + std::to_string(i);
    WriteScreen(MASK_ALWAYS, "%s\n\r", longLine.c_str());
  }
  WaitForKey();
  return 0;
}

int Choice() {
  SetVideoMode(VIDEO_COLOR);
  BeginChoice("\x08Test question");
  AddChoice("", 'Y', "es");
  AddChoice("", 'N', "o");
  int answer = RunChoice();
  WriteScreen(MASK_ALWAYS, "\x07RESULT %d\n\r", answer);
  WaitForKey();
  return 0;
}

int Progress() {
  SetVideoMode(VIDEO_COLOR);
  WriteScreen(MASK_ALWAYS, "\x04Working ");
  StartProgress(150, MASK_ALWAYS);
  for (int i = 0; i < 150; ++i) {
    StepProgress();
    krx::platform::DelayMilliseconds(20);
  }
  ShowMessage(MASK_ALWAYS, "\n\r");
  WaitForKey();
  return 0;
}

int Keys() {
  SetVideoMode(VIDEO_COLOR);
  WriteScreen(MASK_ALWAYS, "\x07KEYS\n\r");
  for (;;) {
    int k = ReadKey();
    WriteScreen(MASK_ALWAYS, "KEY %d\n\r", k);
    if (k == 'Q') return 0;
  }
}

int Report(const char* log) {
  SetVideoMode(VIDEO_COLOR);
  SetLogFileName(log);
  SetLogArguments({"C:\\KX\\KX.EXE", "A", "ARCH", "*.TXT"});
  SetStartDirectory("C:\\WORK");
  ReportWarning(20, "no file found matching %s", "*.TXT");
  ReportError(55, "failed to delete %s", "X.TXT");
  ExitProgram(0);
}

int ClosedFds() {
  krx::platform::ConInit();
  struct stat nul {};
  if (stat("/dev/null", &nul) != 0) return 3;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_rdev != nul.st_rdev) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  SetOutputLevel(LEVEL_NORMAL);
  int rc = 2;
  if (mode == "colours") rc = Colours(VIDEO_COLOR);
  if (mode == "mono") rc = Colours(VIDEO_MONO);
  if (mode == "window") rc = Window();
  if (mode == "choice") rc = Choice();
  if (mode == "keys") rc = Keys();
  if (mode == "progress") rc = Progress();
  if (mode == "closed-fds") return ClosedFds();
  if (mode == "report" && argc > 2) return Report(argv[2]);
  krx::platform::ConShutdown();
  return rc;
}
