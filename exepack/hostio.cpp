/*
 * Wraps POSIX calls for files, directories, child programs and key input, reporting failure
 * through return values. CreateNewFile and RenameFile can be used as a pair: data is written and
 * synced under one name, then moved to a free one, after which the directory is synced. Ctrl-C is
 * noticed through BreakPending only after InstallBreakHandler has run; the handler just sets a
 * flag, which ReadKey also polls.
 */
#include "exepack/hostio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace krx::exepack {

namespace {

// The handler touches nothing else, as volatile sig_atomic_t is a type a signal handler may
// portably write. Once set, it stays set.
volatile std::sig_atomic_t breakFlag = 0;

void OnBreak(int) { breakFlag = 1; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts; S_ISREG keeps out directories, which
  // usually have execute bits too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// NAME, NAME.COM, NAME.EXE in that order, each also in lower case.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> forms;
  for (const char* ext : {"", ".COM", ".EXE"}) {
    std::string n = name + ext;
    forms.push_back(n);
    std::string lower = n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    forms.push_back(lower);
  }
  if (name.find('/') != std::string::npos) {
    for (const std::string& f : forms) {
      if (IsExecutableFile(f)) return f;
    }
    return {};
  }
  std::vector<std::string> dirs{"."};
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t at = 0;
  // "/a::/b" adds /a and /b and skips the empty entry. The last entry moves at to size + 1, which
  // ends the loop.
  while (at <= p.size()) {
    std::size_t colon = p.find(':', at);
    if (colon == std::string::npos) colon = p.size();
    if (colon > at) dirs.push_back(p.substr(at, colon - at));
    at = colon + 1;
  }
  // An earlier directory wins over an earlier form: ./name.exe is taken before /bin/name.
  for (const std::string& d : dirs) {
    for (const std::string& f : forms) {
      std::string full = d + "/" + f;
      if (IsExecutableFile(full)) return full;
    }
  }
  return {};
}

}  // namespace

std::string HostPath(const std::string& dosPath) {
  std::string p = dosPath;
  std::replace(p.begin(), p.end(), '\\', '/');
  // Drive C is the host root: C:\DIR\NAME and C:NAME become /DIR/NAME and /NAME. Other drive
  // letters stay in the path.
  if (p.size() >= 2 && (p[0] == 'C' || p[0] == 'c') && p[1] == ':') {
    p = p.substr(2);
    if (p.empty() || p[0] != '/') p = "/" + p;
  }
  return p;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, bool* openFailed) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (openFailed) *openFailed = fd < 0;
  if (fd < 0) return false;
  // Cleared only after a successful open, so a failed open leaves out as it was; a failed read
  // leaves the part read so far.
  out.clear();
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool CreateNewFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // O_EXCL means this call created the file, so the cleanup removes its own partial output and
    // not an older file.
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  // close stands first so that it runs even when fsync failed; its own error counts too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  // link + unlink never replaces an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) {
    // rename would replace an existing target, so this fallback, for file systems that refuse hard
    // links, looks for one first.
    if (errno == EEXIST || PathExists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
  } else if (::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  SyncDirectory(DirOf(to));
  return true;
}

std::uint64_t FileLength(const std::string& path, bool* ok) {
  struct stat st {};
  bool good = ::stat(path.c_str(), &st) == 0;
  if (ok) *ok = good;
  // An empty file gives 0 as well; only *ok tells it from a failure.
  return good ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::vector<DirEntry> ListDirectory(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    if (::stat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      struct stat lst {};
      if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;  // linked directories are not entered
      out.push_back({name, true});
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({name, false});
    }
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes listings repeatable and decides which match
  // FindEntryName finds first: README before readme.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string FindEntryName(const std::string& dir, const std::string& name) {
  std::string full = dir == "/" ? "/" + name : dir + "/" + name;
  if (PathExists(full)) return name;
  std::string want = Upper(name);
  for (const DirEntry& e : ListDirectory(dir)) {
    if (Upper(e.name) == want) return e.name;
  }
  return name;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string path = FindProgram(program);
  if (path.empty()) return -1;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must stay unchanged until the spawn is done.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal such as Ctrl-C can interrupt the wait; retrying makes sure the child's status is
  // still collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The child was ended by a signal; 255 keeps this apart from the -1 for a failed start.
  return 255;
}

int ReadKey() {
  std::fflush(stdout);
  if (::isatty(0)) {
    termios old {};
    if (::tcgetattr(0, &old) == 0) {
      termios raw = old;
      // ISIG stays on, so Ctrl-C still raises SIGINT; with the handler installed the read is
      // interrupted and the result is -1.
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(0, TCSANOW, &raw);
      unsigned char c = 0;
      ssize_t n = ::read(0, &c, 1);
      ::tcsetattr(0, TCSANOW, &old);
      if (n == 1) return c == '\n' ? '\r' : c;
      return -1;
    }
  }
  // Reading single bytes up to the newline leaves later lines in the input for the next call.
  std::string line;
  while (true) {
    unsigned char c = 0;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (BreakPending()) return -1;
      continue;
    }
    if (n <= 0) return line.empty() ? -1 : static_cast<unsigned char>(line[0]);
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.empty() ? '\r' : static_cast<unsigned char>(line[0]);
}

void InstallBreakHandler() {
  // sa_flags stays 0, without SA_RESTART, so a blocked read fails with EINTR and ReadKey gets to
  // see the break.
  struct sigaction sa {};
  sa.sa_handler = OnBreak;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool BreakPending() { return breakFlag != 0; }

}  // namespace krx::exepack
