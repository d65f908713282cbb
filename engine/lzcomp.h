#pragma once
// LZ compressor: a 64,512-byte ring primed with a master, hash chains over
// three-byte prefixes with live counts, one lazy step, an extension step
// for long matches, and blocks of up to N token chunks, each with its own
// Huffman codes.

#include <cstdint>

#include "engine/bitstream.h"
#include "engine/checksum.h"

namespace krx::engine {

constexpr uint32_t RING_SIZE = 64512;
constexpr uint32_t CHUNK_BYTES = 512;
constexpr uint32_t MAX_MATCH = 32760;
constexpr uint32_t COMPARE_LIMIT = 200;

struct SearchParams {
  uint16_t maxChain = 75;
  uint16_t lazyChain = 10;
  uint16_t lazyLimit = 30;
  uint16_t niceLength = 50;
};

// Parameters of levels 1..5 (super-optimizing and TUX change level 5).
SearchParams LevelParams(int level, bool superOptimizing);

// The four parameters of the next LzCompress.
void SetSearchParams(const SearchParams& params);
const SearchParams& CurrentSearchParams();

// Compresses what read delivers (512 bytes per call, straight into the
// window) into write's stream, primed with masterId. filterStride > 0 means
// the input is delta-filtered, so an archive master is filtered alike.
// checksum receives every byte taken in.
void LzCompress(uint32_t masterId, int filterStride, const ReadFn& read, const WriteFn& write,
                XorChecksum& checksum);

// The window, its master and the saved hash tables are kept from call to
// call and used again while the master generation (compint.h) is unchanged.

// Lends the kept window out as the work buffer between calls; the next
// LzCompress takes it back and loads its master afresh.
void LendCompressorWindow();
void EndLendCompressorWindow();

// Frees the window and hash arrays kept between calls.
void ReleaseCompressorMemory();

// A file known to be a stretch of the master: the next LzCompress codes
// length bytes as matches of distance distance and reads no input.
void SetWholeMatchRequest(uint32_t length, uint32_t distance);
void ClearWholeMatchRequest();

// Chunks per block (KRX_HUFBUF / 490, clamped to 5..47; 28 unset). Read at
// the first compression of a run.
int BlockChunks();
// A super-optimising pass's drawn chunk count (clamped to 5..47) for the
// compressions that follow, until ResetBlockChunks.
void SetBlockChunks(int chunks);
// Forgets the chunk count, so KRX_HUFBUF decides again.
void ResetBlockChunks();

// Token counts of the blocks the last call wrote, end markers not counted.
const uint32_t* LastBlockTokenCounts(int* blocks);

// How the last call started its hash tables: restored from saved pages,
// and whether the window's master was reused without reloading.
struct CompressorStartInfo {
  bool masterReloaded = true;
  bool tablesRestored = false;
};
CompressorStartInfo LastCompressorStart();

}  // namespace krx::engine
