/*
 * Moves bits between 16-bit words and the caller's callbacks, and codes the code-length section of
 * a block on top of that. Writer and reader walk the same entry list and code each length against
 * the one from the block before, so both must start from the same lengths and handle the sections
 * in the same order.
 */
#include "engine/bitstream.h"

#include <cstring>

#include "engine/engine_support.h"

namespace krx::engine {

void BitWriter::HandOver() {
  // An empty buffer is not passed on, so the callback never gets a count of 0. BytesWritten keeps
  // its value while bytes move from used_ to flushed_.
  if (used_ == 0) return;
  write_(buffer_, static_cast<uint16_t>(used_));
  flushed_ += static_cast<uint32_t>(used_);
  used_ = 0;
}

void BitWriter::FlushBits() {
  if (count_ > 0) {
    // Moves the 1 to 15 pending bits to the top; the cast drops sent bits above them. Four bits
    // 1101 give 0xD000.
    uint16_t w = static_cast<uint16_t>(acc_ << (16 - count_));
    count_ = 0;
    EmitWord(w);
  }
  HandOver();
}

uint32_t BitReader::SlowWord() {
  // Keep an odd byte left over from the last piece in front of the next.
  int left = end_ - pos_;
  if (left > 0) buffer_[0] = buffer_[pos_];
  pos_ = 0;
  end_ = left;
  if (!eof_) EnginePollBreak();
  // The callback may return short pieces, so it is asked until the buffer is full or it returns 0,
  // after which it is not called again.
  while (!eof_ && end_ < READER_BUFFER_BYTES) {
    uint16_t got = read_(buffer_ + end_, static_cast<uint16_t>(READER_BUFFER_BYTES - end_));
    if (got == 0) {
      eof_ = true;
      break;
    }
    end_ += got;
  }
  if (end_ >= 2) {
    uint32_t w = buffer_[0] | (buffer_[1] << 8);
    pos_ = 2;
    return w;
  }
  if (end_ == 1) {  // a stream cut after an odd byte
    pos_ = end_ = 0;
    return buffer_[0];
  }
  // Past the end, zero words are given out and counted, so that Overrun can compare them with the
  // unread bits. The cap bounds the counter and stays well above the 64 bits that count_ can
  // reach.
  phantomBits_ += 16;
  if (phantomBits_ > 4096) phantomBits_ = 4096;
  return 0;
}

namespace {

constexpr int CONTROL_SENT[4] = {9, 10, 12, 13};

// The entries a section sends, in order, for the flag bits F.
int SectionEntries(int flags, int* list) {
  int n = 0;
  if (flags & 1) {
    for (int i = 0; i < 32; ++i) list[n++] = i;
  } else {
    for (int i : CONTROL_SENT) list[n++] = i;
  }
  for (int i = 32; i < 128; ++i) list[n++] = i;
  if (flags & 2)
    for (int i = 128; i < 256; ++i) list[n++] = i;
  for (int i = 256; i < ALL_SYMBOLS; ++i) list[n++] = i;
  return n;
}

}  // namespace

int RunCode(const uint8_t* symbols, int count, uint8_t* items) {
  int itemCount = 0;
  for (int k = 0; k < count;) {
    int r = 1;
    while (k + r < count && symbols[k + r] == symbols[k]) ++r;
    if (r <= 6) {
      items[itemCount++] = symbols[k];
      ++k;
    } else {
      // The cut at 20 keeps the count within 1 to 14, so it can be coded like a symbol: 27 equal
      // symbols become 20 and 7.
      if (r > 20) r = 20;
      items[itemCount++] = symbols[k];
      items[itemCount++] = CLEN_REPEAT;
      items[itemCount++] = static_cast<uint8_t>(r - 6);
      k += r;
    }
  }
  return itemCount;
}

void WriteCodeLengths(BitWriter& out, const CodeLengths& lengths, bool useDefaults,
                      CodeLengths& previous) {
  if (useDefaults) {
    out.PutBits(0, 1);
    previous = DefaultCodeLengths();
    return;
  }
  out.PutBits(1, 1);
  int flags = 0;
  for (int i = 0; i < 32; ++i)
    if (lengths[i] && i != 9 && i != 10 && i != 12 && i != 13) flags |= 1;
  for (int i = 128; i < 256; ++i)
    if (lengths[i]) flags |= 2;
  out.PutBits(static_cast<uint32_t>(flags), 2);

  int list[ALL_SYMBOLS];
  const int count = SectionEntries(flags, list);
  uint8_t symbols[ALL_SYMBOLS];
  for (int k = 0; k < count; ++k)
    symbols[k] = TransitionEncode(previous[list[k]], lengths[list[k]]);

  uint8_t items[ALL_SYMBOLS * 2];
  const int itemCount = RunCode(symbols, count, items);
  uint32_t freq[CLEN_SYMBOLS] = {};
  for (int k = 0; k < itemCount; ++k) ++freq[items[k]];
  uint8_t clen[CLEN_SYMBOLS];
  uint16_t codes[CLEN_SYMBOLS];
  BuildCodeLengths(freq, CLEN_SYMBOLS, MAX_CLEN_BITS, clen);
  AssignCodes(clen, CLEN_SYMBOLS, codes);
  for (int i = 0; i < CLEN_SYMBOLS; ++i) out.PutBits(clen[i], 3);
  for (int k = 0; k < itemCount; ++k) out.PutBits(codes[items[k]], clen[items[k]]);
  previous = lengths;
}

bool ReadCodeLengths(BitReader& in, CodeLengths& previous, DecodeEntry* table) {
  if (in.GetBits(1) == 0) {
    previous = DefaultCodeLengths();
    return !in.Overrun();
  }
  const int flags = static_cast<int>(in.GetBits(2));
  int list[ALL_SYMBOLS];
  const int count = SectionEntries(flags, list);
  uint8_t clen[CLEN_SYMBOLS];
  for (int i = 0; i < CLEN_SYMBOLS; ++i) clen[i] = static_cast<uint8_t>(in.GetBits(3));
  BuildDecodeTable(clen, CLEN_SYMBOLS, table);

  uint8_t symbols[ALL_SYMBOLS];
  int got = 0;
  int last = 0;
  while (got < count) {
    int s = in.DecodeSymbol(table);
    if (s < 0 || in.Overrun()) return false;
    if (s == CLEN_REPEAT) {
      // The symbol before the repeat already gave one copy, so c = run - 6 stands for c + 5 more:
      // 14 adds 19, a run of 20.
      int c = in.DecodeSymbol(table);
      if (c < 0) return false;
      // A run past the entry count only comes from damage: cut it there.
      for (int r = c + 5; r > 0 && got < count; --r) symbols[got++] = static_cast<uint8_t>(last);
    } else {
      symbols[got++] = static_cast<uint8_t>(s);
      last = s;
    }
  }
  // Entries not sent keep length 0, and previous stays whole while the loop below still reads it.
  CodeLengths fresh{};
  for (int k = 0; k < count; ++k)
    fresh[list[k]] = TransitionDecode(previous[list[k]], symbols[k]);
  previous = fresh;
  return !in.Overrun();
}

}  // namespace krx::engine
