#pragma once
// The single entry to the compression engine: compress and decompress by
// method number and master identifier through read and write callbacks,
// the multimedia (delta) choice, and the master-source interface that the
// profile layer installs.

#include <cstdint>
#include <string_view>

#include "engine/bitstream.h"
#include "engine/checksum.h"

namespace krx::engine {

// Method numbers.
constexpr uint16_t METHOD_FASTEST = 1;
constexpr uint16_t METHOD_FAST = 2;
constexpr uint16_t METHOD_STANDARD = 3;
constexpr uint16_t METHOD_TIGHT = 4;
constexpr uint16_t METHOD_SUPER_TIGHT = 5;
constexpr uint16_t METHOD_MULTIMEDIA = 24;
constexpr uint16_t METHOD_PREDICTOR = 80;

// Master identifiers.
constexpr uint32_t MASTER_BUILTIN = 0;
constexpr uint32_t MASTER_NONE = 1;  // 512 zero bytes
constexpr uint32_t MASTER_NONE_BYTES = 512;
// Largest master a window can be primed with.
constexpr uint32_t MASTER_MAX_BYTES = 62976;

// Where masters come from (installed by the profile layer). read fills
// buffer (null: only the size) and sets size; ensureBuiltIn unpacks and
// caches the built-in master once. Master 1 never reaches the source.
struct MasterSource {
  void (*read)(uint8_t* buffer, uint32_t* size, uint32_t masterId) = nullptr;
  void (*ensureBuiltIn)() = nullptr;
};
void InstallMasterSource(const MasterSource& source);
const MasterSource& InstalledMasterSource();

// Compresses everything read delivers. Afterwards InputChecksum and
// InputByteCount describe the input.
void CompressStream(uint16_t method, const ReadFn& readFn, const WriteFn& writeFn,
                    uint32_t masterId);
// Writes at most expectedLength bytes; afterwards OutputChecksum describes
// them.
void DecompressStream(uint16_t method, const ReadFn& readFn, const WriteFn& writeFn,
                      uint32_t masterId, uint32_t expectedLength);

// Reads length bytes at offset of the file being considered; returns the
// count delivered.
using ReadAtFn = std::function<uint32_t(uint32_t offset, uint8_t* buffer, uint32_t length)>;
// For method 4 or 5: the delta-filtered method when a filter pays, else
// the method unchanged. fileSize is the file's length.
uint16_t ChooseDeltaMethod(std::string_view fileName, uint16_t method, uint32_t fileSize,
                           const ReadAtFn& readAt);

// The running checksums and the byte count of the last call.
XorChecksum& InputChecksum();
XorChecksum& OutputChecksum();
uint32_t InputByteCount();

// Run settings the archive layer sets: super-optimizing (level 5 and the
// delta choice) and the method chosen for the run.
void SetSuperOptimizing(bool on);
bool SuperOptimizing();
void SetRunMethod(uint16_t method);

// Delta filter state: stride 1..8, lane index and the last byte per lane.
struct DeltaState {
  uint8_t stride = 1;
  uint8_t index = 0;
  uint8_t last[8] = {};
};
void DeltaStart(DeltaState& state, int stride);
void DeltaEncode(DeltaState& state, uint8_t* buffer, uint32_t count);
void DeltaDecode(DeltaState& state, uint8_t* buffer, uint32_t count);

// Level (1..5) and stride (0..10) of a method, or level 0 when the
// compressor refuses it.
struct MethodInfo {
  int level = 0;
  int stride = 0;
};
MethodInfo CompressionMethodInfo(uint16_t method);
// Stride of a method the decompressor accepts (-1: refused; 80 is 0).
int DecompressionStride(uint16_t method);

// Compression with explicit search parameters and no filter (the build's
// master block uses a setting of its own).
struct SearchParams;
void CompressWithParams(const SearchParams& params, const ReadFn& readFn, const WriteFn& writeFn,
                        uint32_t masterId);

// While an archive is being repaired an unknown stored method is an error
// that goes on instead of a fatal one.
void SetRepairing(bool on);

// Master bytes as the engine sees them (master 1 included), its size cut to
// a multiple of 512 and at most MASTER_MAX_BYTES; size only when buffer is
// null. buffer must hold 65536 bytes.
uint32_t ReadMasterBytes(uint32_t masterId, uint8_t* buffer);
void EnsureMasterReady(uint32_t masterId);
// The master generation: whatever may give a master other bytes (building,
// loading or releasing masters, another source, a switch of master 0
// between the built-in master and a private profile, a lend of the
// compressor's window) calls NoteMasterChange. Kept windows, hash tables and
// decode masters of an older generation are never used again.
void NoteMasterChange();
uint32_t MasterGeneration();
// Drops the master bytes kept from the last decompression.
void ForgetDecodeMaster();

}  // namespace krx::engine
