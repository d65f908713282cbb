/*
 * Runs command lines the way a DOS command interpreter does, on a POSIX host. A line is split into
 * words; RunWords then takes out the redirections and chooses between a built-in command, a batch
 * file whose lines come back to RunWords, and a host program started by SpawnAndWait. Program
 * names are resolved by FindHostProgram in one place and by LocateHostProgram along PATH as well.
 * Results travel as 16-bit words: an exit code in the low byte, or 0x0100 for a child that did not
 * exit by itself.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/names.h"

extern char** environ;

namespace krx::platform {
namespace {

constexpr uint32_t IMAGE_BYTES = 409600;

// Directories carry execute bits too, hence the test for a regular file.
bool IsExecutableFile(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(host.c_str(), X_OK) == 0;
}

bool IsRegularFile(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Host path for a redirection target; NUL and CON are devices.
std::string RedirectTarget(const std::string& word) {
  std::string u = Upper(word);
  // NUL with an extension is still the device: NUL.TXT matches, NULL.TXT does not.
  if (u == "NUL" || u.rfind("NUL.", 0) == 0) return SPAWN_NULL_DEVICE;
  if (u == "CON") return "/dev/tty";
  std::string host;
  if (DosToHostPath(word, &host) != 0) return {};
  return host;
}

// write may take only part of the text, so the loop drops what went out and offers the rest. An
// interrupted call is repeated; after any other failure the remaining text is given up without a
// report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Cuts after the last separator or drive colon: C:\BIN\A.EXE and C:A.EXE both give A.EXE.
std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Nothing is put after a colon, because C:NAME lies in the drive's current directory while C:\NAME
// lies in its root.
std::string JoinDos(std::string_view dir, std::string_view name) {
  std::string r(dir);
  if (!r.empty() && r.back() != '\\' && r.back() != '/' && r.back() != ':') r += '\\';
  r += name;
  return r;
}

// The separator stays on, so that a name can be appended directly: C:\DOC\*.TXT gives C:\DOC\,
// C:*.TXT gives C: and *.TXT gives an empty string.
std::string DirPart(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
    return {};
  }
  return std::string(path.substr(0, cut + 1));
}

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Expands a DOS pattern into the matching file names (full DOS paths).
std::vector<std::string> Expand(const std::string& pattern, unsigned mask) {
  // The list is complete before the caller acts on it, so files created or deleted later cannot
  // disturb the search.
  std::vector<std::string> out;
  DosFindData fd;
  std::string dir = DirPart(pattern);
  for (int rc = DosFindFirst(pattern, mask, &fd); rc == 0; rc = DosFindNext(&fd)) {
    if (fd.name == "." || fd.name == "..") continue;
    out.push_back(dir + fd.name);
  }
  return out;
}

// The first file that cannot be opened ends the command; the text of the files before it is
// already out.
uint16_t BuiltinType(const std::vector<std::string>& args, int out) {
  if (args.size() < 2) return 1;
  for (size_t i = 1; i < args.size(); ++i) {
    DosHandle h = DOS_INVALID_HANDLE;
    if (DosOpen(args[i], DOS_ACCESS_READ, &h) != 0) {
      WriteAll(2, "File not found - " + args[i] + "\r\n");
      return 1;
    }
    char buf[16384];
    uint32_t got = 0;
    while (DosRead(h, buf, sizeof buf, &got) == 0 && got > 0) WriteAll(out, std::string_view(buf, got));
    DosClose(h);
  }
  return 0;
}

bool CopyOne(const std::string& from, const std::string& to) {
  DosHandle in = DOS_INVALID_HANDLE, o = DOS_INVALID_HANDLE;
  if (DosOpen(from, DOS_ACCESS_READ, &in) != 0) return false;
  if (DosCreate(to, 0, &o) != 0) {
    DosClose(in);
    return false;
  }
  // A copy of a program stays a program: the execute bits the source has
  // (for its owner, group and others) are added to the new file's.
  struct stat fromStat {}, toStat {};
  // The new file's read bits, shifted right by two, fall on the matching execute bits, so execute
  // is added only for those who may read the copy. A source of 0755 and a new file of 0640 give
  // 0111 & 0110, which makes the copy 0750.
  if (::fstat(in, &fromStat) == 0 && ::fstat(o, &toStat) == 0 && (fromStat.st_mode & 0111) != 0) {
    ::fchmod(o, (toStat.st_mode & 07777) | (fromStat.st_mode & 0111 & ((toStat.st_mode & 0444) >> 2)));
  }
  char buf[16384];
  uint32_t got = 0, put = 0;
  bool ok = true;
  while (ok && DosRead(in, buf, sizeof buf, &got) == 0 && got > 0) {
    // DOS reports a full disk as a short count without an error, so the count is compared as well.
    ok = DosWrite(o, buf, got, &put) == 0 && put == got;
  }
  DosClose(in);
  // DosClose stands on the left so that && cannot skip it when the copy has already failed; a
  // failed close also fails the copy.
  ok = DosClose(o) == 0 && ok;
  return ok;
}

uint16_t BuiltinCopy(const std::vector<std::string>& args, int out) {
  std::vector<std::string> names;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() == 2 && args[i][0] == '/') continue;  // /B, /Y, /V
    names.push_back(args[i]);
  }
  if (names.empty()) return 1;
  std::vector<std::string> sources = HasWildcards(names[0]) ? Expand(names[0], 0x27)
                                                             : std::vector<std::string>{names[0]};
  std::string target = names.size() > 1 ? names[1] : ".";
  DosEntryInfo info;
  // Only an existing directory gets the source's own name added: X.TXT copied to C:\OUT becomes
  // C:\OUT\X.TXT. Any other target is taken as the name of the new file.
  bool toDir = DosLookup(target, &info) == 0 && (info.attributes & DOS_ATTR_DIRECTORY) != 0;
  int copied = 0;
  for (const std::string& s : sources) {
    std::string t = toDir ? JoinDos(target, BaseName(s)) : target;
    if (!CopyOne(s, t)) {
      WriteAll(2, "File not found - " + s + "\r\n");
      return 1;
    }
    ++copied;
  }
  char line[64];
  std::snprintf(line, sizeof line, "        %d file(s) copied\r\n", copied);
  WriteAll(out, line);
  return 0;
}

// A name that cannot be deleted sets the result to 1, but the remaining names are still tried. A
// pattern without matches leaves the result at 0.
uint16_t BuiltinDel(const std::vector<std::string>& args) {
  uint16_t rc = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() == 2 && args[i][0] == '/') continue;
    std::vector<std::string> names = HasWildcards(args[i]) ? Expand(args[i], 0x21)
                                                           : std::vector<std::string>{args[i]};
    for (const std::string& n : names) {
      if (DosDelete(n) != 0) rc = 1;
    }
  }
  return rc;
}

uint16_t BuiltinRd(const std::vector<std::string>& args) {
  if (args.size() < 2) return 1;
  return DosRemoveDirectory(args[1]) == 0 ? 0 : 1;
}

uint16_t BuiltinDir(const std::vector<std::string>& args, int out) {
  std::string pattern = "*.*";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i][0] != '/') pattern = args[i];
  }
  DosEntryInfo info;
  // A plain directory name lists what is inside it; with wildcards the word is already a pattern
  // and is not looked up.
  if (!HasWildcards(pattern) && DosLookup(pattern, &info) == 0 && (info.attributes & DOS_ATTR_DIRECTORY))
    pattern = JoinDos(pattern, "*.*");
  DosFindData fd;
  int files = 0;
  for (int rc = DosFindFirst(pattern, DOS_ATTR_DIRECTORY, &fd); rc == 0; rc = DosFindNext(&fd)) {
    char line[96];
    // Subdirectories are shown but not counted as files.
    if (fd.attributes & DOS_ATTR_DIRECTORY) {
      std::snprintf(line, sizeof line, "%-12s  <DIR>\r\n", fd.name.c_str());
    } else {
      std::snprintf(line, sizeof line, "%-12s %10u\r\n", fd.name.c_str(), fd.size);
      ++files;
    }
    WriteAll(out, line);
  }
  char line[64];
  std::snprintf(line, sizeof line, "%9d file(s)\r\n", files);
  WriteAll(out, line);
  return 0;
}

bool IsBatchFile(const std::string& host) {
  return host.size() > 4 && Upper(host.substr(host.size() - 4)) == ".BAT";
}

// Declared ahead because RunBatch and RunWords call each other.
uint16_t RunWords(std::vector<std::string> words);

// A batch file: each line through the interpreter, %0 to %9 replaced by the
// words of the command; "@" before a line, REM lines and ECHO OFF are taken
// as the command interpreter takes them. The result is the last line's.
uint16_t RunBatch(const std::string& host, const std::vector<std::string>& args) {
  DosHandle h = DOS_INVALID_HANDLE;
  if (DosOpen(HostToDosPath(host), DOS_ACCESS_READ, &h) != 0) return 1;
  std::string text;
  char buf[4096];
  uint32_t got = 0;
  while (DosRead(h, buf, sizeof buf, &got) == 0 && got > 0) text.append(buf, got);
  DosClose(h);
  uint16_t rc = 0;
  size_t at = 0;
  while (at < text.size()) {
    // CR LF counts as two line ends, and the empty line between them is skipped below. Ctrl-Z is
    // the DOS end-of-file mark: moving end to the end of the text makes this line the last one.
    size_t end = text.find_first_of("\r\n\x1a", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (end < text.size() && text[end] == '\x1a') end = text.size();
    at = end + 1;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    if (line[0] == '@') line.erase(0, 1);
    const std::string verb = Upper(line.substr(0, line.find(' ')));
    if (verb == "REM" || Upper(line) == "ECHO OFF" || Upper(line) == "ECHO ON") continue;
    std::string expanded;
    for (size_t i = 0; i < line.size(); ++i) {
      // %0 is the command word itself, a number beyond the last word expands to nothing, and %%
      // gives one percent sign. Called as GO A.TXT, the line TYPE %1 becomes TYPE A.TXT.
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') {
        const size_t n = static_cast<size_t>(line[++i] - '0');
        if (n < args.size()) expanded += args[n];
      } else if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        expanded += '%';
        ++i;
      } else {
        expanded += line[i];
      }
    }
    // A failing line does not stop the batch, and skipped lines leave the previous result in
    // place.
    rc = RunWords(SplitCommandLine(expanded));
  }
  return rc;
}

// Any path in front is ignored and no file is looked up, so COMMAND /C works on a host that has no
// such program.
bool IsInterpreter(const std::string& word) {
  std::string bare = Upper(BaseName(word));
  return bare == "COMMAND" || bare == "COMMAND.COM";
}

uint16_t RunWords(std::vector<std::string> words) {
  // "COMMAND /cLINE" and "COMMAND /c LINE": the rest is a line of its own,
  // redirections included.
  if (words.size() > 1 && IsInterpreter(words[0]) && Upper(words[1]).rfind("/C", 0) == 0) {
    // /cDIR puts DIR first in the new line; a lone /c adds nothing, and the words after it form
    // the line.
    std::vector<std::string> rest;
    if (words[1].size() > 2) rest.push_back(words[1].substr(2));
    rest.insert(rest.end(), words.begin() + 2, words.end());
    return RunWords(rest);
  }
  // Redirections.
  std::string in, outFile;
  bool append = false;
  std::vector<std::string> args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // An operator that is the last word has no target and stays an ordinary argument. Of several
    // redirections in one direction the last one counts.
    if ((w == "<" || w == ">" || w == ">>") && i + 1 < words.size()) {
      std::string target = RedirectTarget(words[++i]);
      if (w == "<") {
        in = target;
      } else {
        outFile = target;
        append = w == ">>";
      }
      continue;
    }
    args.push_back(w);
  }
  // A line of nothing but redirections succeeds here, before any file is opened or created.
  if (args.empty()) return 0;

  std::string verb = Upper(args[0]);
  bool builtin = verb == "TYPE" || verb == "COPY" || verb == "DEL" || verb == "ERASE" ||
                 verb == "RD" || verb == "RMDIR" || verb == "DIR" || verb == "ECHO" ||
                 verb.rfind("ECHO.", 0) == 0;
  if (builtin) {
    int out = 1;
    if (!outFile.empty()) {
      // Built-ins get the descriptor as a parameter, so this process's own standard output is
      // never redirected and needs no restoring.
      out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
      if (out < 0) return 1;
    }
    uint16_t rc = 0;
    if (verb == "TYPE") {
      rc = BuiltinType(args, out);
    } else if (verb == "COPY") {
      rc = BuiltinCopy(args, out);
    } else if (verb == "DEL" || verb == "ERASE") {
      rc = BuiltinDel(args);
    } else if (verb == "RD" || verb == "RMDIR") {
      rc = BuiltinRd(args);
    } else if (verb == "DIR") {
      rc = BuiltinDir(args, out);
    } else {
      std::string text;
      // The words are joined with one blank each, so runs of blanks outside quotes shrink to one.
      // ECHO. alone has no further words and prints an empty line.
      for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
      WriteAll(out, text + "\r\n");
    }
    if (out != 1) ::close(out);
    return rc;
  }

  SpawnRequest r;
  r.hostProgram = LocateHostProgram(args[0]);
  if (r.hostProgram.empty()) {
    WriteAll(2, "Bad command or file name\r\n");
    return 1;
  }
  if (IsBatchFile(r.hostProgram)) return RunBatch(r.hostProgram, args);
  // The child sees the command word as it was typed; the path that was found only tells
  // posix_spawn which file to run.
  r.args = args;
  r.stdinHost = in;
  r.stdoutHost = outFile;
  r.appendStdout = append;
  uint16_t result = 0;
  if (SpawnAndWait(r, &result) != 0) return 1;
  return result;
}

}  // namespace

// Quotes may open inside a word and are dropped: A"B C"D gives the single word AB CD. The flag any
// records that a word has begun, so "" yields an empty word while a run of blanks yields none.
// Redirection signs outside quotes end the current word and stand alone: DIR>X gives DIR, > and X.
// A quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool any = false, quoted = false;
  auto finish = [&] {
    if (any) words.push_back(cur);
    cur.clear();
    any = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      finish();
    } else if (c == '<' || c == '>') {
      finish();
      if (c == '>' && i + 1 < line.size() && line[i + 1] == '>') {
        words.emplace_back(">>");
        ++i;
      } else {
        words.emplace_back(1, c);
      }
    } else {
      cur += c;
      any = true;
    }
  }
  finish();
  return words;
}

// The return value only tells whether the program could be started, as a DOS error or 0; how the
// child ended is reported through resultWord.
int SpawnAndWait(const SpawnRequest& request, uint16_t* resultWord) {
  *resultWord = 0;
  // The child may change any file: nothing checked before counts after.
  DosEndSequenceChecks();
  if (int e = CheckFault(FaultKind::Spawn, request.hostProgram); e != 0)
    return DosErrorFromErrno(e);
  // Checked ahead of the spawn so that a missing file and one without execute permission get
  // different DOS errors.
  if (!IsRegularFile(request.hostProgram)) return DOSERR_FILE_NOT_FOUND;
  if (!IsExecutableFile(request.hostProgram)) return DOSERR_ACCESS_DENIED;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child, so descriptors 0 and 1 of this process stay as they are.
  if (!request.stdinHost.empty())
    posix_spawn_file_actions_addopen(&actions, 0, request.stdinHost.c_str(), O_RDONLY, 0);
  if (!request.stdoutHost.empty())
    posix_spawn_file_actions_addopen(&actions, 1, request.stdoutHost.c_str(),
                                     O_WRONLY | O_CREAT | (request.appendStdout ? O_APPEND : O_TRUNC),
                                     0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // exec resets caught signals by itself but keeps ignored ones ignored. SIGINT and SIGQUIT are
  // ignored here by the time of the spawn, so without this set the child could not be interrupted
  // from the keyboard.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal mask is inherited as well; an empty one lets the child start with nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The pointers lead into the request's own strings, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // useEnv with an empty list gives the child an empty environment; without useEnv an empty list
  // means that it inherits this process's.
  if (request.useEnv || !request.env.empty()) {
    for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  // While the child runs, keyboard breaks belong to it.
  struct sigaction ignore {}, oldInt {}, oldQuit {};
  // Set before the spawn, so that no break can end this process between the child's start and the
  // wait.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);

  // Text still in stdio buffers goes out first, or it would appear after the child's output.
  std::fflush(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, request.hostProgram.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  int result = 0;
  if (rc != 0) {
    // A file the host does not recognise as a program gets a code of its own instead of the
    // general translation.
    result = rc == ENOEXEC ? 11 : DosErrorFromErrno(rc);
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit codes fill at most the low byte, so 0x0100 for a child ended by a signal cannot be
    // mistaken for one.
    if (WIFEXITED(status)) {
      *resultWord = static_cast<uint16_t>(WEXITSTATUS(status) & 0xFF);
    } else {
      *resultWord = 0x0100;
    }
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  return result;
}

uint32_t SpawnImageSize() { return IMAGE_BYTES; }

std::string FindHostProgram(std::string_view dosPath) {
  std::string file = BaseName(dosPath);
  // A regular file is enough at this point: batch files need no execute bit, and SpawnAndWait
  // reports a program that lacks it.
  auto hostOf = [](const std::string& dos) {
    std::string host;
    if (DosToHostPath(dos, &host) != 0) return std::string();
    return IsRegularFile(host) ? host : std::string();
  };
  // A name with a dot is tried only as it stands.
  if (file.find('.') != std::string::npos) return hostOf(std::string(dosPath));
  // The order decides between files of one name: with GO.COM and GO.BAT side by side, GO runs
  // GO.COM.
  for (const char* ext : {".com", ".exe", ".bat"}) {
    std::string host = hostOf(std::string(dosPath) + ext);
    if (!host.empty()) return host;
  }
  // Host executables have no extension: the bare name, as it is on the host.
  std::string dir = DirPart(dosPath);
  std::string hostDir;
  if (dir.empty()) {
    hostDir = ".";
  } else if (DosToHostPath(dir, &hostDir) != 0) {
    return {};
  }
  // Make is tried as Make, make and MAKE. The execute bit is required here, since no extension
  // marks the file as a program.
  for (const std::string& candidate : {file, Upper(file)}) {
    std::string lower;
    for (char c : candidate) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const std::string& n : {candidate, lower}) {
      std::string host = JoinHost(hostDir, n);
      if (IsExecutableFile(host)) return host;
    }
  }
  return {};
}

std::string LocateHostProgram(std::string_view dosName) {
  const std::string name(dosName);
  // For a bare name this looks in the current directory, which DOS also searches before PATH.
  std::string host = FindHostProgram(name);
  if (!host.empty()) return host;
  // A name with a drive or directory says where to look, so PATH does not apply.
  if (name.find_first_of("\\/:") != std::string::npos) return {};
  std::optional<std::string> path = GetDosEnv("PATH");
  if (!path) return {};
  size_t start = 0;
  // The last element has no semicolon after it; start then moves one past the size and ends the
  // loop. Empty elements, as in C:\A;;C:\B, are skipped.
  while (start <= path->size()) {
    size_t end = path->find(';', start);
    if (end == std::string::npos) end = path->size();
    std::string element = path->substr(start, end - start);
    if (!element.empty()) {
      host = FindHostProgram(JoinDos(element, name));
      if (!host.empty()) return host;
    }
    start = end + 1;
  }
  return {};
}

uint16_t RunInterpreterLine(std::string_view line) {
  // Built-ins can change files without passing through SpawnAndWait, so the checks are ended here
  // too.
  DosEndSequenceChecks();
  return RunWords(SplitCommandLine(line));
}

uint16_t RunInteractiveShell() {
  SpawnRequest r;
  std::optional<std::string> comspec = GetHostEnv("COMSPEC");
  std::optional<std::string> shell = GetHostEnv("SHELL");
  if (comspec && !comspec->empty()) {
    r.hostProgram = *comspec;
    // A slash marks a host path, which is used unchanged. Other values are translated as DOS paths
    // and kept as they are if that fails.
    if (r.hostProgram.find('/') == std::string::npos) {
      std::string host;
      if (DosToHostPath(*comspec, &host) == 0) r.hostProgram = host;
    }
  } else if (shell && !shell->empty()) {
    r.hostProgram = *shell;
  } else {
    r.hostProgram = "/bin/sh";
  }
  r.args = {r.hostProgram};
  // The shell is tied to the terminal even when this program's own input or output is redirected;
  // without a usable terminal it inherits both.
  if (::access("/dev/tty", R_OK | W_OK) == 0) {
    r.stdinHost = "/dev/tty";
    r.stdoutHost = "/dev/tty";
  }
  uint16_t result = 0;
  SpawnAndWait(r, &result);
  return result;
}

}  // namespace krx::platform
