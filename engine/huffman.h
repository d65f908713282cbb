#pragma once
// Huffman machinery of the stream format: the two alphabets and their extra
// bits, default lengths, the code-length transition tables, length-limited
// code lengths from counts, canonical codes and 13-bit decode tables.

#include <array>
#include <cstdint>
#include <span>

namespace krx::engine {

constexpr int MAIN_SYMBOLS = 316;    // 0-255 literals, 256-315 distance slots
constexpr int LENGTH_SYMBOLS = 28;   // match length symbols
constexpr int ALL_SYMBOLS = MAIN_SYMBOLS + LENGTH_SYMBOLS;  // one vector of 344
constexpr int CLEN_SYMBOLS = 15;     // transition symbols 0-13, repeat 14
constexpr int CLEN_REPEAT = 14;
constexpr int MAX_CODE_BITS = 13;
constexpr int MAX_CLEN_BITS = 7;
constexpr int LOOKAHEAD_BITS = 13;
constexpr int DECODE_ENTRIES = 1 << LOOKAHEAD_BITS;
constexpr uint32_t END_OF_BLOCK_DISTANCE = 64001;
constexpr uint32_t MAX_DISTANCE = 64000;
constexpr int MIN_MATCH = 3;

using CodeLengths = std::array<uint8_t, ALL_SYMBOLS>;

// Defaults: the starting previous lengths of every stream.
const CodeLengths& DefaultCodeLengths();

// Transition tables: new length = TransitionDecode(previous, symbol);
// symbol = TransitionEncode(previous, new length).
uint8_t TransitionDecode(int previous, int symbol);
uint8_t TransitionEncode(int previous, int length);

// Distance slot (256-315) and its extra bits for a distance 1..65535.
struct SlotCode {
  uint16_t slot;
  uint8_t extraBits;
  uint16_t extra;
};
inline SlotCode DistanceSlot(uint32_t d) {
  if (d < 16) return {static_cast<uint16_t>(255 + d), 0, 0};
  if (d < 256) return {static_cast<uint16_t>(270 + d / 16), 4, static_cast<uint16_t>(d % 16)};
  if (d < 4096) return {static_cast<uint16_t>(285 + d / 256), 8, static_cast<uint16_t>(d % 256)};
  return {static_cast<uint16_t>(300 + d / 4096), 12, static_cast<uint16_t>(d % 4096)};
}

// Length symbol (0-27) and its extra bits for a match length 3..35482.
struct LengthCode {
  uint8_t symbol;
  uint8_t extraBits;
  uint16_t extra;
};
LengthCode LengthSymbol(uint32_t length);
// Base length and extra bit count of each length symbol.
extern const uint16_t LENGTH_BASE[LENGTH_SYMBOLS];
extern const uint8_t LENGTH_EXTRA[LENGTH_SYMBOLS];

// Code lengths from symbol counts, limited to maxLength (n is 316, 28 or 15).
void BuildCodeLengths(const uint32_t* counts, int n, int maxLength, uint8_t* lengths);

// The length-limiting step on its own: lengths above maxLength are cut to it
// and the code is made complete again. Ordinary tree depths take the exact
// shortening walk; states that walk cannot leave are finished by a plain
// repair that still gives a complete code within maxLength. Returns false
// when the repair was needed.
bool LimitCodeLengths(uint8_t* lengths, int n, int maxLength);

// Canonical codes: shorter codes are numerically smaller; within a length,
// lower symbols first.
void AssignCodes(const uint8_t* lengths, int n, uint16_t* codes);

// Decode table entry: symbol << 4 | code length; 0 marks an entry no code
// reaches (only damaged data looks there).
using DecodeEntry = uint16_t;
constexpr int DECODE_SYMBOL_SHIFT = 4;
constexpr DecodeEntry DECODE_LENGTH_MASK = 0xF;

// Fills 8192 entries indexed by the 13-bit lookahead. Over-full length sets
// (damage) fill no entry past the end.
void BuildDecodeTable(const uint8_t* lengths, int n, DecodeEntry* table);

}  // namespace krx::engine
