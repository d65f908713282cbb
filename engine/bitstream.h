#pragma once
// Bit packing of the stream: 16-bit little-endian words filled from their
// most significant bit down, and the code-length section of each block.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "engine/huffman.h"

namespace krx::engine {

// Read callback: fills up to maxBytes, returns the count (0 at the end).
using ReadFn = std::function<uint16_t(uint8_t* buffer, uint16_t maxBytes)>;
// Write callback: takes byteCount bytes.
using WriteFn = std::function<void(const uint8_t* buffer, uint16_t byteCount)>;

constexpr int WRITER_BUFFER_BYTES = 2048;
constexpr int READER_BUFFER_BYTES = 1024;

class BitWriter {
 public:
  explicit BitWriter(const WriteFn& write) : write_(write) {}
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  // Appends the low n bits of value (1 <= n <= 16), most significant first.
  void PutBits(uint32_t value, int n) {
    acc_ = (acc_ << n) | (value & ((1u << n) - 1));
    count_ += n;
    if (count_ >= 16) {
      count_ -= 16;
      EmitWord(static_cast<uint16_t>(acc_ >> count_));
    }
  }
  // Appends the partial word, if any bit is in it, and hands everything over.
  void FlushBits();
  // Bytes handed to the write callback so far plus those buffered.
  uint32_t BytesWritten() const { return flushed_ + static_cast<uint32_t>(used_); }

 private:
  void EmitWord(uint16_t w) {
    buffer_[used_] = static_cast<uint8_t>(w);
    buffer_[used_ + 1] = static_cast<uint8_t>(w >> 8);
    used_ += 2;
    if (used_ == WRITER_BUFFER_BYTES) HandOver();
  }
  void HandOver();

  const WriteFn& write_;
  uint32_t acc_ = 0;  // pending bits in the low count_ bits
  int count_ = 0;
  int used_ = 0;
  uint32_t flushed_ = 0;
  uint8_t buffer_[WRITER_BUFFER_BYTES];
};

class BitReader {
 public:
  // Starts on the caller's buffer of READER_BUFFER_BYTES bytes.
  BitReader(const ReadFn& read, uint8_t* buffer) : buffer_(buffer), read_(read) {}
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  // Makes at least 49 bits available.
  void Fill() {
    if (end_ - pos_ >= 8) {
      // Four words at once: the words come little-endian, bits from the top
      // of each word, so reverse the word order of a 64-bit load. Bits past
      // the whole words taken are the true next bits, so adding them again
      // later changes nothing.
      uint64_t x;
      std::memcpy(&x, buffer_ + pos_, 8);
      if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
      x = (x << 32) | (x >> 32);
      x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
      bits_ |= x >> count_;
      const int words = (64 - count_) >> 4;
      pos_ += 2 * words;
      count_ += 16 * words;
      return;
    }
    while (count_ <= 48) {
      uint32_t w;
      if (pos_ + 2 <= end_) {
        w = buffer_[pos_] | (buffer_[pos_ + 1] << 8);
        pos_ += 2;
      } else {
        w = SlowWord();
      }
      bits_ |= static_cast<uint64_t>(w) << (48 - count_);
      count_ += 16;
    }
  }
  // The 13-bit lookahead (after Fill).
  uint32_t PeekBits() const { return static_cast<uint32_t>(bits_ >> (64 - LOOKAHEAD_BITS)); }
  void SkipBits(int n) {
    bits_ <<= n;
    count_ -= n;
  }
  // Next n bits, 1 <= n <= 16 (after Fill, at most 49 in all).
  uint32_t TakeBits(int n) {
    uint32_t v = static_cast<uint32_t>(bits_ >> (64 - n));
    SkipBits(n);
    return v;
  }
  uint32_t GetBits(int n) {
    Fill();
    return TakeBits(n);
  }
  // Decodes one symbol with a decode table; -1 for an entry no code reaches.
  int DecodeSymbol(const DecodeEntry* table) {
    Fill();
    DecodeEntry e = table[PeekBits()];
    if ((e & DECODE_LENGTH_MASK) == 0) return -1;
    SkipBits(e & DECODE_LENGTH_MASK);
    return e >> DECODE_SYMBOL_SHIFT;
  }
  // True once bits past the end of the delivered data have been consumed.
  bool Overrun() const { return phantomBits_ > count_; }

  // Hot-loop access for the decoder, which keeps copies in locals for a
  // block and writes them back.
  uint64_t bits_ = 0;  // next bit in the top position
  int count_ = 0;      // valid bits in bits_
  int phantomBits_ = 0;
  uint8_t* const buffer_;
  int pos_ = 0;  // next unread byte of buffer_
  int end_ = 0;

 private:
  uint32_t SlowWord();

  const ReadFn& read_;
  bool eof_ = false;
};

// Run coding of transition symbols: a run of 7 or more equal symbols (at
// most 20 at a time) becomes symbol, 14, run - 6. items needs room for
// 3 * count / 2 + 3 entries; returns their number.
int RunCode(const uint8_t* symbols, int count, uint8_t* items);

// Code-length section of a block. previous holds the lengths of the block
// before (defaults at the start of a stream) and receives the new ones.
void WriteCodeLengths(BitWriter& out, const CodeLengths& lengths, bool useDefaults,
                      CodeLengths& previous);
// False when the section is damaged beyond use (no code-length code, or the
// data ran out).
bool ReadCodeLengths(BitReader& in, CodeLengths& previous, DecodeEntry* scratchTable);

}  // namespace krx::engine
