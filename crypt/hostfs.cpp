/*
 * Turns DOS names into host paths, moves whole buffers through file descriptors and manages files
 * that vanish unless they are committed. An OwnedFile is created exclusively and entered in a
 * global slot table with its device and inode; it then ends either in CommitTo, which renames it
 * over its target, or in Remove. The signal handler works from the same table and the saved
 * terminal settings, so these globals must make sense at any moment a signal can arrive.
 */
#include "crypt/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace krx::crypt {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Tries the exact spelling first, then takes the smallest match in byte order, so the result does
// not depend on the order readdir gives. With ARC.KRE and Arc.kre present, arc.kre yields ARC.KRE,
// since 'R' sorts before 'r'. No match or an unreadable directory returns the name unchanged.
std::string FindComponent(const std::string& dir, const std::string& name) {
  struct stat st;
  const std::string exact = dir.empty() ? name : dir.back() == '/' ? dir + name : dir + "/" + name;
  if (lstat(exact.c_str(), &st) == 0) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return name;
  std::string best;
  while (const dirent* e = readdir(d)) {
    std::string_view entry(e->d_name);
    if (EqualIgnoringCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  closedir(d);
  return best.empty() ? name : best;
}

// Files to remove when the process is stopped by a signal. Plain arrays, so
// the handler needs nothing but stat and unlink.
struct Slot {
  char path[4096];
  dev_t dev;
  ino_t ino;
  volatile sig_atomic_t used;
};
constexpr int SLOT_COUNT = 8;
Slot slots[SLOT_COUNT];

struct termios savedTerminal;
int terminalFd = -1;
volatile sig_atomic_t terminalSaved = 0;

// Unlinks only while the path still leads to the inode recorded at registration. The slot is freed
// either way.
void RemoveSlot(Slot& s) {
  struct stat st;
  if (stat(s.path, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) unlink(s.path);
  s.used = 0;
}

void OnSignal(int) {
  if (terminalSaved) tcsetattr(terminalFd, TCSANOW, &savedTerminal);
  for (Slot& s : slots)
    if (s.used) RemoveSlot(s);
  const char nl = '\n';
  (void)!write(STDOUT_FILENO, &nl, 1);
  _exit(1);
}

// Returns the slot index, or -1 when fstat fails, the path with its closing zero exceeds 4096
// bytes, or all slots are taken.
int Register(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0 || path.size() >= sizeof slots[0].path) return -1;
  for (int i = 0; i < SLOT_COUNT; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].dev = st.st_dev;
    slots[i].ino = st.st_ino;
    // Set after the other fields, because the handler acts on any slot marked used.
    slots[i].used = 1;
    return i;
  }
  return -1;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file system that cannot sync directories answers EINVAL, which is accepted as success.
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool ResolveDosName(std::string_view dosName, std::string& hostPath) {
  std::string_view rest = dosName;
  if (rest.size() >= 2 && rest[1] == ':') {
    if (rest[0] != 'C' && rest[0] != 'c') return false;
    rest.remove_prefix(2);
  }
  // A drive letter alone does not make the path absolute: C:DATA starts in the current directory,
  // C:\DATA at the host root.
  const bool absolute = !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
  std::string path = absolute ? "/" : "";
  size_t pos = 0;
  // The bound is inclusive and pos moves one past each separator, so the loop ends after the tail.
  // Empty components, from doubled or trailing separators, are skipped.
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string comp(rest.substr(pos, end - pos));
    pos = end + 1;
    if (comp.empty()) continue;
    const std::string found = (comp == "." || comp == "..") ? comp : FindComponent(path, comp);
    if (!path.empty() && path.back() != '/') path += '/';
    path += found;
  }
  hostPath = path.empty() ? "." : path;
  return true;
}

// Loops over short reads, so after a true return a count below buf.size() means end of file.
bool FdSource::Read(std::span<uint8_t> buf, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    const ssize_t n = read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

FdSink::~FdSink() { WipeBytes(buf_.data(), buf_.size()); }

bool FdSink::Write(std::span<const uint8_t> data) {
  // Flushing first keeps the byte order: data of PASS_BUFFER_SIZE or more then finds the buffer
  // empty and goes straight to the descriptor.
  if (buf_.size() + data.size() > PASS_BUFFER_SIZE && !Flush()) return false;
  if (data.size() >= PASS_BUFFER_SIZE) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Stays within the capacity reserved by the constructor, so no reallocation leaves an unwiped
  // copy behind.
  buf_.insert(buf_.end(), data.begin(), data.end());
  return true;
}

bool FdSink::Flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  WipeBytes(buf_.data(), buf_.size());
  buf_.clear();
  return true;
}

// pread leaves the descriptor's position alone, so a header can be read without disturbing a
// stream.
bool ReadAt(int fd, uint64_t offset, std::span<uint8_t> buf, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAt(int fd, uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool OwnedFile::Open(const std::string& path) {
  // With O_EXCL an existing name, even a symlink, fails with EEXIST, the error on which both
  // creators try again.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  slot_ = Register(fd, path);
  if (slot_ < 0) {
    Remove();
    return false;
  }
  return true;
}

bool OwnedFile::CreateNamed(const std::string& path) {
  Remove();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Open(path)) return true;
    if (errno != EEXIST) return false;
    // Left by a run that was killed. A run still using it keeps its own
    // descriptor, so taking the name away does not disturb it.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // unlink takes away a symlink itself, not the file it points to; a directory is refused.
    if (S_ISDIR(st.st_mode) || unlink(path.c_str()) != 0) return false;
  }
  return false;
}

// Staying in the target's directory keeps the later rename within one file system. Five random
// letters give 26^5, nearly 12 million names; a byte of 27 becomes 'B'. A name already taken leads
// to a new draw.
bool OwnedFile::CreateBeside(const std::string& target) {
  Remove();
  const std::string dir = DirectoryOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t r[5];
    if (!RandomBytes(r)) return false;
    std::string name = "K$$";
    for (uint8_t b : r) name += static_cast<char>('A' + b % 26);
    if (Open(dir + "/" + name)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool OwnedFile::Rewind() { return fd_ >= 0 && lseek(fd_, 0, SEEK_SET) == 0; }

bool OwnedFile::CommitTo(const std::string& target, time_t mtime) {
  if (fd_ < 0) return false;
  struct stat old;
  mode_t mode;
  if (stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, hence the second call. With 022 a new target gets
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // Contents, mode and time are synced before the rename, so the target's name never leads to a
  // half-written file.
  bool ok = fchmod(fd_, mode) == 0 && futimens(fd_, times) == 0 && fsync(fd_) == 0;
  ok = ok && rename(path_.c_str(), target.c_str()) == 0;
  if (!ok) {
    Remove();
    return false;
  }
  close(fd_);
  fd_ = -1;
  // Freed without unlinking, as the file now lives under the target's name.
  if (slot_ >= 0) slots[slot_].used = 0;
  slot_ = -1;
  return SyncDirectory(DirectoryOf(target));
}

void OwnedFile::Remove() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (slot_ >= 0) RemoveSlot(slots[slot_]);
  slot_ = -1;
}

void EnsureStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, so going upwards from 0 fills each gap with its own
    // number.
    const int got = open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) close(got);
  }
}

void InstallCleanupHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

void RememberTerminal(int fd, const void* termiosState, size_t size) {
  if (size != sizeof savedTerminal) return;
  std::memcpy(&savedTerminal, termiosState, size);
  terminalFd = fd;
  terminalSaved = 1;
}

void ForgetTerminal() { terminalSaved = 0; }

bool RandomBytes(std::span<uint8_t> out) {
  // getentropy refuses more than 256 bytes per call.
  for (size_t pos = 0; pos < out.size(); pos += 256) {
    if (getentropy(out.data() + pos, std::min<size_t>(256, out.size() - pos)) != 0) return false;
  }
  return true;
}

time_t DosFileTime(time_t mtime) {
  struct tm t;
  if (localtime_r(&mtime, &t) == nullptr) return mtime;
  // tm_year counts from 1900, so 80 to 207 is the DOS range 1980 to 2107. Times outside it move to
  // its first or last moment, and tm_isdst -1 lets mktime work out daylight saving.
  if (t.tm_year < 80) {
    t = {};
    t.tm_year = 80;
    t.tm_mday = 1;
    t.tm_isdst = -1;
  } else if (t.tm_year > 207) {
    t = {};
    t.tm_year = 207;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    t.tm_isdst = -1;
  }
  // DOS keeps seconds in steps of two: 41 becomes 40, and a leap second of 60 becomes 58.
  t.tm_sec &= ~1;
  if (t.tm_sec > 58) t.tm_sec = 58;
  return mktime(&t);
}

void PauseSeconds(int seconds) {
  struct timespec left = {seconds, 0};
  // nanosleep stores the remaining time in left, so an interrupted pause resumes instead of
  // starting over.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace krx::crypt
