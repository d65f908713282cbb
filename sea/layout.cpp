#include "sea/layout.h"

#include <algorithm>
#include <cstring>

#include "archive/format.h"

namespace krx::sea {

using archive::GetU16;
using archive::GetU32;
using archive::PutU16;
using archive::PutU32;

void EncodeSeaHeader(const SeaHeader& header, std::span<uint8_t, SEA_HEADER_SIZE> out) {
  std::fill(out.begin(), out.end(), 0);
  std::copy(SEA_MARKER.begin(), SEA_MARKER.end(), out.begin());  // NUL at 13
  out[14] = header.flags;
  PutU32(out, 15, header.streamOffset);
  PutU16(out, 19, header.extraVolumes);
  PutU32(out, 21, header.fileCount);
  PutU32(out, 25, 0);
  PutU32(out, SEA_MAGIC_OFFSET, SEA_MAGIC);
  PutU16(out, 33, header.startFlag);
  PutU16(out, 35, header.bannerLength);
}

bool DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE> in, SeaHeader* header) {
  if (!std::equal(SEA_MARKER.begin(), SEA_MARKER.end(), in.begin())) return false;
  if (GetU32(in, SEA_MAGIC_OFFSET) != SEA_MAGIC) return false;
  header->flags = in[14];
  header->streamOffset = GetU32(in, 15);
  header->extraVolumes = GetU16(in, 19);
  header->fileCount = GetU32(in, 21);
  header->startFlag = GetU16(in, 33);
  header->bannerLength = GetU16(in, 35);
  return true;
}

bool EncodeSeaEntry(const SeaEntry& entry, std::vector<uint8_t>* out) {
  if (entry.name.empty() || entry.name.size() > SEA_NAME_MAX) return false;
  const size_t n = SEA_ENTRY_FIXED + entry.name.size();
  out->assign(1 + n, 0);
  std::span<uint8_t> b(*out);
  b[0] = static_cast<uint8_t>(n);
  PutU16(b, 1, entry.attributes);
  PutU16(b, 3, entry.date);
  PutU16(b, 5, entry.time);
  PutU32(b, 7, entry.check);
  PutU32(b, 11, entry.length);
  std::memcpy(out->data() + 1 + SEA_ENTRY_FIXED, entry.name.data(), entry.name.size());
  return true;
}

bool DecodeSeaEntry(std::span<const uint8_t> body, SeaEntry* entry) {
  if (body.size() <= SEA_ENTRY_FIXED) return false;
  // The fields as they sit behind the length byte (offsets one less).
  entry->attributes = GetU16(body, 0);
  entry->date = GetU16(body, 2);
  entry->time = GetU16(body, 4);
  entry->check = GetU32(body, 6);
  entry->length = GetU32(body, 10);
  entry->name.assign(reinterpret_cast<const char*>(body.data()) + SEA_ENTRY_FIXED,
                     body.size() - SEA_ENTRY_FIXED);
  return entry->name.find('\0') == std::string::npos;
}

uint32_t SeaCheckValue(uint32_t length, uint16_t checksum) {
  return length + (static_cast<uint32_t>(checksum) << 16);
}

bool SeaCheckMatches(const SeaEntry& entry, uint32_t lengthOnDisk, uint16_t checksum) {
  if (lengthOnDisk != entry.length) return false;
  if ((lengthOnDisk & 0xFFFF) != (entry.check & 0xFFFF)) return false;
  return static_cast<uint16_t>((lengthOnDisk >> 16) + checksum) ==
         static_cast<uint16_t>(entry.check >> 16);
}

namespace {

constexpr uint32_t FIRST_READ = 8192;
constexpr uint32_t KEEP = 256;
constexpr uint32_t NEXT_READ = FIRST_READ - KEEP;  // 7936

// A header in the 37 bytes at buffer.
bool HeaderAt(const uint8_t* buffer, SeaHeader* header) {
  return DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE>(buffer, SEA_HEADER_SIZE),
                         header);
}

}  // namespace

bool FindSeaHeader(const SeaReadAt& readAt, uint32_t* headerOffset, SeaHeader* header) {
  std::vector<uint8_t> buffer(FIRST_READ);
  uint32_t bufferStart = SEA_SEARCH_START;  // file offset of buffer[0]
  uint32_t valid = readAt(bufferStart, buffer.data(), FIRST_READ);
  uint32_t nextRead = bufferStart + valid;
  while (true) {
    // Offsets below the buffer were all tested; a place is tested once its
    // 37 bytes are in.
    for (uint32_t pos = 0; pos + SEA_HEADER_SIZE <= valid; ++pos) {
      if (buffer[pos] == static_cast<uint8_t>(SEA_MARKER[0]) &&
          HeaderAt(buffer.data() + pos, header)) {
        *headerOffset = bufferStart + pos;
        return true;
      }
    }
    // Keep the last 256 bytes, read the next ones behind them.
    const uint32_t keep = std::min(valid, KEEP);
    std::memmove(buffer.data(), buffer.data() + valid - keep, keep);
    bufferStart += valid - keep;
    const uint32_t got = readAt(nextRead, buffer.data() + keep, NEXT_READ);
    if (got == 0) return false;
    nextRead += got;
    valid = keep + got;
  }
}

std::string SeaVolumeName(std::string_view firstVolume, unsigned volume) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03u", volume % 1000);
  std::string name(firstVolume);
  const size_t dot = name.rfind('.');
  const size_t sep = name.find_last_of("\\/:");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return name + "." + digits;
  return name.substr(0, dot + 1) + digits;
}

bool SeaPayloadParser::Feed(std::span<const uint8_t> piece) {
  size_t at = 0;
  while (!failed_ && at < piece.size()) {
    switch (state_) {
      case State::Length:
        recordLength_ = piece[at++];
        record_.clear();
        state_ = State::Record;
        break;
      case State::Record: {
        const size_t take = std::min<size_t>(recordLength_ - record_.size(), piece.size() - at);
        record_.insert(record_.end(), piece.begin() + at, piece.begin() + at + take);
        at += take;
        if (record_.size() < recordLength_) break;
        if (!DecodeSeaEntry(record_, &entry_) || !sink_.begin(entry_)) {
          failed_ = true;
          break;
        }
        remaining_ = entry_.length;
        state_ = State::Data;
        if (remaining_ == 0) {
          ++entries_;
          state_ = State::Length;
          if (!sink_.end(entry_)) failed_ = true;
        }
        break;
      }
      case State::Data: {
        const size_t take = std::min<size_t>(remaining_, piece.size() - at);
        if (!sink_.data(piece.subspan(at, take))) failed_ = true;
        at += take;
        remaining_ -= static_cast<uint32_t>(take);
        if (!failed_ && remaining_ == 0) {
          ++entries_;
          state_ = State::Length;
          if (!sink_.end(entry_)) failed_ = true;
        }
        break;
      }
    }
  }
  return !failed_;
}

}  // namespace krx::sea
