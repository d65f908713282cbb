/*
 * Offers two answers to SIGINT, a flag that callers poll or a clean-up that ends the process; the
 * one installed last is in force. The clean-up walks a fixed table that ordinary code fills and
 * frees. Device and inode come from the open handle, so removal can tell the registered file from
 * another one under its name.
 */
#include "platform/signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "platform/rawkeys.h"

namespace krx::platform {

namespace {

volatile std::sig_atomic_t breakFlag = 0;

void OnBreak(int) { breakFlag = 1; }

// Files to remove when a signal ends the process. Plain arrays, so the
// handler needs nothing but stat and unlink.
struct Slot {
  char path[4096];
  dev_t dev;
  ino_t ino;
  volatile std::sig_atomic_t used;
};
constexpr int SLOT_COUNT = 8;
Slot slots[SLOT_COUNT];

void RemoveSlot(Slot& s) {
  struct stat st;
  if (stat(s.path, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) unlink(s.path);
  s.used = 0;
}

void OnEndingSignal(int) {
  RawModeRestoreFromSignal();
  for (Slot& s : slots)
    if (s.used) RemoveSlot(s);
  const char nl = '\n';
  (void)!write(STDOUT_FILENO, &nl, 1);
  // _exit runs no exit handlers and flushes no stdio buffers, neither of which a signal handler
  // may do.
  _exit(1);
}

bool ValidSlot(int slot) { return slot >= 0 && slot < SLOT_COUNT; }

}  // namespace

void InstallBreakFlag() {
  // SA_RESTART stays off, so a blocked read fails with EINTR and RawReadByte can look at the flag.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnBreak;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

bool BreakFlagged() { return breakFlag != 0; }

void InstallCleanupOnSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnEndingSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

int RegisterCleanupFile(DosHandle handle) {
  const std::string path = DosHandlePath(handle);
  struct stat st;
  if (path.empty() || fstat(handle, &st) != 0 || path.size() >= sizeof slots[0].path) return -1;
  for (int i = 0; i < SLOT_COUNT; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].dev = st.st_dev;
    slots[i].ino = st.st_ino;
    // Set last, because the handler trusts path, dev and ino once used is set.
    slots[i].used = 1;
    return i;
  }
  return -1;
}

void ForgetCleanupFile(int slot) {
  if (ValidSlot(slot)) slots[slot].used = 0;
}

void RemoveCleanupFile(int slot) {
  if (ValidSlot(slot) && slots[slot].used) RemoveSlot(slots[slot]);
}

}  // namespace krx::platform
