#include "services/spawn.h"

#include <cstdio>
#include <optional>

#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "platform/memdrv.h"
#include "platform/spawn.h"
#include "services/mem.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/screen.h"

namespace krx::services {
namespace dos = krx::platform;

namespace {

constexpr size_t ENV_LIMIT = 32766;
// SpawnWith counts each argument after the first plus one separator. With "/c" taking 3, a command
// line may have at most 121 characters.
constexpr size_t TAIL_LIMIT = 125;
constexpr size_t PATH_ELEMENT_LIMIT = 67;
// Marks the command-interpreter stand-in as the program to run.
constexpr const char* INTERPRETER = "\x01interpreter";

// State shared by all launches. The error is not cleared on success, so it means something only
// after a call has reported failure.
struct SpawnState {
  // Points to the caller's string, which must outlive its use here. A later change to that string
  // takes effect at the next swap file.
  const std::string* locations = nullptr;
  bool locationsSet = false;
  bool emsNotAllowed = false;
  // 2 means not probed yet, 0 means EMS is present and 1 means it is absent.
  int emsState = 2;
  uint16_t pageMapSize = 0;
  uint16_t counter = 1;
  uint32_t imageSize = 0;
  std::string baseName = "K$$SWP";
  std::string lastSwapFile;
  int error = 0;
};
SpawnState st;

std::vector<SwapVector> vectors = {
    {0x00, 1, 0}, {0x01, 1, 0}, {0x02, 1, 0}, {0x03, 1, 0}, {0x1B, 1, 0}, {0x23, 1, 0}};

int Fail(int error) {
  st.error = error;
  return -1;
}

bool Exists(const std::string& dosPath) {
  dos::DosEntryInfo info;
  int err = 0;
  krx::shell::Guarded(krx::shell::GUARD_FILE, [&] { err = dos::DosLookup(dosPath, &info); });
  return err == 0 && (info.attributes & dos::DOS_ATTR_DIRECTORY) == 0;
}

// Turns a launch code into the value kept in st.error. Codes not listed become -1.
int Translate(int code) {
  switch (code) {
    case 1: case 12: case 13: return 19;
    case 2: case 3: case 18: return 2;
    case 4: return 4;
    case 5: case 16: return 5;
    case 6: return 6;
    case 7: case 8: case 9: return 8;
    case 10: return 20;
    case 11: return 21;
    case 15: case 17: return 22;
    default: return -1;
  }
}

// A DOS call of this layer: a critical error makes it fail, never prompts.
template <class F>
int Quiet(F&& call) {
  int err = 0;
  // A critical error can leave err at 0, so 31 stands in for it and callers that test for 0 still
  // see a failure.
  if (krx::shell::Guarded(krx::shell::GUARD_FILE, [&] { err = call(); })) return err != 0 ? err : 31;
  return err;
}

bool QuietDirectoryExists(const std::string& path) {
  std::string rest = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
  // A root directory has no entry of its own to look up, so "c:\" is accepted here, as are a bare
  // drive and the current directory.
  if (rest.empty() || rest == "\\" || rest == "." || rest == "\\." || rest == ".\\") return true;
  dos::DosEntryInfo info;
  return Quiet([&] { return dos::DosLookup(path, &info); }) == 0 &&
         (info.attributes & dos::DOS_ATTR_DIRECTORY) != 0;
}

char CurrentDriveLetter() { return static_cast<char>('a' + dos::DosGetCurrentDrive()); }

// Runs argv[0]'s program (or the interpreter stand-in) with the swap steps.
int SpawnWith(const std::string& hostProgram, const std::vector<std::string>& argv,
              const std::vector<std::string>* env) {
  // Pending output goes out first, or the child's output could appear ahead of it.
  krx::shell::FlushPlainOutput();
  std::vector<std::string> environment = env != nullptr ? *env : dos::DosEnvironment();
  size_t sum = 0;
  for (const std::string& e : environment) sum += e.size() + 1;
  if (sum > ENV_LIMIT) return Fail(SPAWN_E2BIG);
  // A memory shortage shows here, before EMS or a swap file is taken. Each return further down has
  // to free this block.
  void* block = TryAllocMem(static_cast<uint32_t>(sum + 16));
  if (block == nullptr) return Fail(SPAWN_ENOMEM);

  size_t tail = 0;
  for (size_t i = 1; i < argv.size(); ++i) tail += argv[i].size() + 1;
  if (tail > TAIL_LIMIT) {
    FreeMem(block);
    return Fail(SPAWN_E2BIG);
  }

  bool emsAllowed = !st.emsNotAllowed;
  if (emsAllowed && st.emsState == 2) {
    uint8_t major = 0, minor = 0;
    uint16_t physical = 0;
    // The probe runs once; its answer is kept until ResetSpawnState.
    st.emsState = dos::EmsDetect(major, minor, physical) ? 0 : 1;
    st.pageMapSize = 16;
  }
  // This must come before the EMS request and CreateSwapFile, since both work out their space from
  // it.
  st.imageSize = dos::SpawnImageSize();

  uint16_t emsHandle = 0;
  bool toEms = false;
  std::string swapName;
  if (emsAllowed && st.emsState == 0) {
    // Rounds up to whole 16384-byte pages: an image of 100000 bytes needs 7.
    uint16_t pages = static_cast<uint16_t>((st.imageSize + 16383) / 16384);
    toEms = dos::EmsAllocate(pages, emsHandle) == 0;
  }
  if (!toEms && CreateSwapFile(swapName) != 0) {
    FreeMem(block);
    return Fail(SPAWN_EACCES);
  }
  // The name stays empty when EMS was used, and LastSwapFileName then returns an empty string.
  st.lastSwapFile = swapName;

  int result = 0;
  uint16_t word = 0;
  if (hostProgram == INTERPRETER) {
    // SwapSystem builds the arguments as interpreter, "/c", line, so the line is element 2.
    word = dos::RunInterpreterLine(argv.size() > 2 ? argv[2] : std::string());
  } else {
    dos::SpawnRequest r;
    r.hostProgram = hostProgram;
    r.args = argv;
    if (env != nullptr) {
      r.env = *env;
      r.useEnv = true;
    }
    int code = dos::SpawnAndWait(r, &word);
    // No return here: the swap space and the block must be given back after a failed launch as
    // well.
    if (code != 0) result = Fail(Translate(code));
  }
  // The exit code is an unsigned 16-bit value, so it cannot be mistaken for the -1 of a failure.
  if (result == 0) result = word;

  // The image is back: the swap destination goes.
  if (toEms) {
    dos::EmsRelease(emsHandle);
  } else {
    Quiet([&] { return dos::DosDelete(swapName); });
  }
  FreeMem(block);
  return result;
}

std::string FilePart(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

int RunCommand(const char* line) {
  krx::shell::FlushPlainOutput();
  std::fflush(nullptr);
  // Commands run after start-up: the swap files go to the temporary-file
  // location of the settings unless start-up chose otherwise.
  if (!st.locationsSet) SetSwapLocationList(&krx::shell::Config.tempPath);
  // With swapping off, the code below launches COMSPEC directly, without a swap file or EMS.
  if (krx::shell::Config.swapping == krx::shell::CFG_ON) return SwapSystem(line);
  std::optional<std::string> comspec = dos::GetDosEnv("COMSPEC");
  if (!comspec || comspec->empty()) return dos::RunInterpreterLine(line);
  std::string host = dos::FindHostProgram(*comspec);
  if (host.empty()) return Fail(SPAWN_ENOENT);
  dos::SpawnRequest r;
  r.hostProgram = host;
  r.args = {*comspec, "/c", line};
  uint16_t word = 0;
  int code = dos::SpawnAndWait(r, &word);
  return code != 0 ? Fail(Translate(code)) : word;
}

int SwapSystem(const char* line) {
  std::optional<std::string> comspec = dos::GetDosEnv("COMSPEC");
  bool set = comspec && !comspec->empty();
  // A null line only asks whether an interpreter is there: 1 for yes, 0 with SPAWN_ENOENT for no.
  if (line == nullptr) {
    if (set && Exists(*comspec)) return 1;
    st.error = SPAWN_ENOENT;
    return 0;
  }
  std::vector<std::string> argv = {set ? *comspec : "command.com", "/c", line};
  if (set) {
    int r = SwapSpawnFile(comspec->c_str(), argv, nullptr);
    // Only a COMSPEC program that was not found leads to the search for command.com. An exit code
    // or another error is final.
    if (r != -1 || st.error != SPAWN_ENOENT) return r;
    argv[0] = "command.com";
    return SwapSpawnPath("command.com", argv, nullptr);
  }
  // No COMSPEC: our own interpreter runs the line.
  return SpawnWith(INTERPRETER, argv, nullptr);
}

int SwapSpawnPath(const char* name, const std::vector<std::string>& argv,
                  const std::vector<std::string>* env) {
  std::string n(name);
  int r = SwapSpawnFile(name, argv, env);
  // Only a leading slash or a drive letter rules out the PATH search; a name such as "sub\tool"
  // still goes through it.
  bool hasDir = !n.empty() && (n[0] == '\\' || n[0] == '/' || (n.size() > 1 && n[1] == ':'));
  if (r != -1 || st.error != SPAWN_ENOENT || hasDir) return r;
  std::optional<std::string> path = dos::GetDosEnv("PATH");
  if (!path) return r;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(';', start);
    if (end == std::string::npos) end = path->size();
    std::string element = path->substr(start, end - start);
    start = end + 1;
    // Empty elements, as left by a trailing semicolon, are skipped, and so are those of 67
    // characters or more.
    if (element.empty() || element.size() >= PATH_ELEMENT_LIMIT) continue;
    std::string candidate = element;
    if (candidate.back() != '\\' && candidate.back() != '/') candidate += '\\';
    candidate += n;
    r = SwapSpawnFile(candidate.c_str(), argv, env);
    if (r != -1 || st.error != SPAWN_ENOENT) return r;
  }
  return Fail(SPAWN_ENOENT);
}

int SwapSpawnFile(const char* path, const std::vector<std::string>& argv,
                  const std::vector<std::string>* env) {
  std::string p(path);
  // Only the last path component is checked for a dot, so "c:\my.dir\tool" still gets the
  // extension search. A name with a dot is taken exactly as given.
  if (FilePart(p).find('.') != std::string::npos) {
    if (!Exists(p)) return Fail(SPAWN_ENOENT);
    return SwapSpawn(path, argv, env);
  }
  for (const char* ext : {".com", ".exe"}) {
    if (Exists(p + ext)) return SwapSpawn((p + ext).c_str(), argv, env);
  }
  // Host executables have no extension.
  std::string host = dos::FindHostProgram(p);
  if (host.empty()) return Fail(SPAWN_ENOENT);
  // The result is already a host path, so it bypasses SwapSpawn, which would convert it from a DOS
  // path.
  return SpawnWith(host, argv, env);
}

int SwapSpawn(const char* path, const std::vector<std::string>& argv,
              const std::vector<std::string>* env) {
  std::string host;
  // A path that cannot be converted counts as not found, which lets a PATH search go on.
  if (Quiet([&] { return dos::DosToHostPath(path, &host); }) != 0) return Fail(SPAWN_ENOENT);
  return SpawnWith(host, argv, env);
}

// Creates an empty file in the first location with enough room. Returns 0 and sets name, or
// returns 1 with SPAWN_EACCES and leaves name alone.
int CreateSwapFile(std::string& name) {
  std::vector<std::string> elements;
  if (st.locations == nullptr) {
    elements.push_back(std::string(1, CurrentDriveLetter()) + ":");
  } else {
    size_t start = 0;
    const std::string& list = *st.locations;
    while (start < list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      elements.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (std::string e : elements) {
    // An element without a drive gets the current one: on drive c, "tmp" becomes "c:tmp", and an
    // empty element becomes "c:", which the next step expands to the current directory.
    if (e.size() < 2 || e[1] != ':' || e.size() == 1) e = std::string(1, CurrentDriveLetter()) + ":" + e;
    if (e.size() == 2) {
      std::string dir;
      int drive = (e[0] | 0x20) - 'a' + 1;
      if (Quiet([&] { return dos::DosGetCurrentDirectory(drive, &dir); }) != 0) continue;
      e += "\\" + dir;
    } else if (!QuietDirectoryExists(e)) {
      continue;
    }
    if (e.back() != '\\' && e.back() != '/') e += '\\';
    // The separator has been added by now, so only a root such as "c:\" has three characters.
    bool root = e.size() == 3;
    dos::DosDiskFree space;
    int drive = (e[0] | 0x20) - 'a' + 1;
    if (Quiet([&] { return dos::DosGetDiskFree(drive, &space); }) != 0 || space.bytesPerCluster == 0)
      continue;
    // Rounds up to whole clusters, plus one because a subdirectory may have to grow for the new
    // entry. An image of 100000 bytes with 4096-byte clusters needs 25 in a root and 26 elsewhere.
    uint64_t clusters = (st.imageSize + space.bytesPerCluster - 1) / space.bytesPerCluster + (root ? 0 : 1);
    if (space.freeClusters < clusters) continue;
    uint16_t entry = st.counter;
    for (;;) {
      // The counter moves on before use and skips 0, so the first name after a reset ends in 2.
      // Coming back to the starting value means 65534 names were tried, and the next location
      // follows.
      st.counter = st.counter == 65535 ? 1 : static_cast<uint16_t>(st.counter + 1);
      if (st.counter == entry) break;
      std::string candidate = e + st.baseName + std::to_string(st.counter);
      if (Exists(candidate)) continue;
      dos::DosHandle h = dos::DOS_INVALID_HANDLE;
      int err = Quiet([&] { return dos::DosCreateNew(candidate, 0, &h); });
      if (err == 0) {
        dos::DosClose(h);
        name = candidate;
        return 0;
      }
      // If the file appeared after the Exists check, the next number is tried. Another error gives
      // up this location.
      if (err != dos::DOSERR_FILE_EXISTS) break;
    }
  }
  st.error = SPAWN_EACCES;
  return 1;
}

int SpawnError() { return st.error; }
void SetSwapLocationList(const std::string* list) {
  st.locations = list;
  // Set for a null list too, so RunCommand keeps that choice, which means the current drive.
  st.locationsSet = true;
}
void SetEmsNotAllowed(bool notAllowed) { st.emsNotAllowed = notAllowed; }
void SetSwapBaseName(const char* base) { st.baseName = base; }
const std::vector<SwapVector>& SwapVectorTable() { return vectors; }
uint16_t SwapCounter() { return st.counter; }
std::string LastSwapFileName() { return st.lastSwapFile; }
// This also forgets the EMS probe, the locations and the base name. The vector table is not part
// of the state and stays.
void ResetSpawnState() { st = SpawnState{}; }

}  // namespace krx::services
