#pragma once
// Running other programs: choosing how to run a command line, finding the
// program, building its environment and command tail, and preparing the
// swap destination (EMS pages or a K$$SWPn file) for each spawn.

#include <cstdint>
#include <string>
#include <vector>

namespace krx::services {

// Error numbers of the spawn operations (with a result of -1).
enum : int {
  SPAWN_ENOENT = 2,
  SPAWN_EMFILE = 4,
  SPAWN_EACCES = 5,
  SPAWN_EBADF = 6,
  SPAWN_ENOMEM = 8,
  SPAWN_EINVAL = 19,
  SPAWN_E2BIG = 20,
  SPAWN_ENOEXEC = 21,
  SPAWN_ENODEV = 22,
};

// Flushes output, then runs the line through SwapSystem when SWAPPING is ON,
// else through the command interpreter without swapping. Result word or -1.
int RunCommand(const char* line);
// nullptr: 1 when COMSPEC names an existing file, else 0 (error 2).
int SwapSystem(const char* line);
// argv: element 0 the program name; env: NAME=value texts or nullptr for
// our own environment.
int SwapSpawnPath(const char* name, const std::vector<std::string>& argv,
                  const std::vector<std::string>* env);
int SwapSpawnFile(const char* path, const std::vector<std::string>& argv,
                  const std::vector<std::string>* env);
int SwapSpawn(const char* path, const std::vector<std::string>& argv,
              const std::vector<std::string>* env);
// 0 with the swap file created and open (its name in name), or 1 (error 5).
int CreateSwapFile(std::string& name);

// Error number of the last spawn that returned -1.
int SpawnError();

// Start-up settings of the layer.
void SetSwapLocationList(const std::string* list);  // nullptr: none
void SetEmsNotAllowed(bool notAllowed);
void SetSwapBaseName(const char* base);  // "K$$SWP", or "swp" in the builder

// The interrupt vectors handed over and put back around each child.
struct SwapVector {
  uint8_t vector;
  uint8_t mode;
  uint32_t value;
};
const std::vector<SwapVector>& SwapVectorTable();

// Inspection for tests.
uint16_t SwapCounter();
std::string LastSwapFileName();  // the swap file of the last spawn ("" = EMS)
void ResetSpawnState();

}  // namespace krx::services
