#pragma once
// Runs kx as a child process for end-to-end tests: own scratch directory,
// a clean environment, no controlling terminal, keys from standard input.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace krx::test {

struct KxResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error (the screen without a terminal)
};

struct KxRun {
  std::string program = KRX_KX_PATH;
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to a clean environment (C locale)
  std::string input;                       // standard input
};

// A host path as kx takes it on its command line: C:\HOST\PATH, upper case.
inline std::string DosPath(const std::string& host) {
  std::string d = "C:" + host;
  for (char& c : d) {
    if (c == '/') c = '\\';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return d;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A kx started and not yet waited for.
struct KxChild {
  pid_t pid = -1;
  std::string work;  // holds its input and output files
};

// Starts kx without waiting, so that several runs overlap.
inline KxChild StartKx(const KxRun& run) {
  namespace fs = std::filesystem;
  static int started = 0;
  fs::path work = fs::temp_directory_path() /
                  ("kxrun-" + std::to_string(getpid()) + "-" + std::to_string(started++));
  fs::create_directories(work);
  std::string inPath = (work / "in").string(), outPath = (work / "out").string(),
              errPath = (work / "err").string();
  WriteFile(inPath, run.input);

  // The locale decides the character set of plain output: a run is in the
  // C locale unless it names one.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.starts_with("KRX_") || v.starts_with("PATH=") || v.starts_with("COMSPEC=") ||
        v.starts_with("LANG=") || v.starts_with("LC_"))
      continue;
    envText.push_back(v);
  }
  auto path = run.env.find("PATH");
  envText.push_back("PATH=" + (path != run.env.end() ? path->second : std::string("/usr/bin:/bin")));
  for (const auto& [k, v] : run.env) {
    if (k != "PATH") envText.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{run.program};
  argText.insert(argText.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: the screen goes to stderr
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(201);
    execve(run.program.c_str(), argv.data(), envp.data());
    _exit(202);
  }
  return KxChild{pid, work.string()};
}

inline KxResult WaitKx(const KxChild& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  KxResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(child.work + "/out");
  r.err = ReadFile(child.work + "/err");
  std::filesystem::remove_all(child.work);
  return r;
}

inline KxResult RunKx(const KxRun& run) { return WaitKx(StartKx(run)); }

// kx run in dir with args, keys from input.
inline KxResult RunKxIn(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  KxRun run;
  run.cwd = dir;
  run.args = std::move(args);
  run.input = std::move(input);
  return RunKx(run);
}

}  // namespace krx::test
