#pragma once
// The built-in master: 49,152 bytes carried compressed behind the kx image,
// unpacked and checked at the first use that needs it, then kept for the
// run in pool pages or, failing those, in a temporary file.

#include <cstdint>
#include <span>

namespace krx::profiles {

constexpr uint32_t BUILTIN_MASTER_BYTES = 49152;
constexpr uint16_t BUILTIN_MASTER_CHECKSUM = 7765;
constexpr uint32_t BUILTIN_UNPACK_BUFFER = 50000;
constexpr int BUILTIN_MASTER_PAGES = 3;

// Unpacks and caches the master once per run (no second attempt). Fatal
// 105 when the program file cannot be read or the block is damaged.
void EnsureBuiltInMaster();
// Copies the 49,152 bytes into buffer, unpacking first when needed.
void ReadBuiltInMaster(uint8_t* buffer);

// The block is read from the program file (ProgramPath) at the offset the
// settings record holds, unless a block in memory is set here (tools); an
// empty span goes back to the program file. The span must outlive the run.
void SetBuiltInMasterBlock(std::span<const uint8_t> block);

// Installs the engine's master source for the built-in master (master 0);
// the file-analysis layer widens it to archive masters.
void InstallBuiltInMasterSource();

// Where the copy lives, for tests.
enum class BuiltInCache { NONE, PAGES, TEMP_FILE };
BuiltInCache BuiltInMasterCache();
// Test support: forget the cached copy and the attempt.
void ResetBuiltInMaster();

}  // namespace krx::profiles
