#pragma once
// Byte-level reading and writing of the uncompressed central-directory
// stream: kind bytes, record bodies and tags. Reads past the end of the
// stream deliver zero bytes (so a cut stream ends in kind 0, which is
// damage), and the reader remembers that it ran out.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "archive/format.h"

namespace krx::archive {

class RecordReader {
 public:
  // Delivers up to count bytes into buffer and returns how many it gave.
  using Source = std::function<uint32_t(uint8_t* buffer, uint32_t count)>;
  explicit RecordReader(Source source) : source_(std::move(source)) {}

  void Read(std::span<uint8_t> out);
  void Skip(uint32_t count);
  uint8_t ReadKind();
  DirRecord ReadDirRecord();
  FileRecord ReadFileRecord();
  MasterRecord ReadMasterRecord();
  EndRecord ReadEndRecord();  // EndInfo and the trailing field
  EndInfo ReadEndInfo();
  uint32_t ReadU32();
  TagHeader ReadTagHeader();
  // A read asked for more bytes than the stream held.
  bool Exhausted() const { return exhausted_; }
  uint64_t Consumed() const { return consumed_; }

 private:
  Source source_;
  bool exhausted_ = false;
  uint64_t consumed_ = 0;
};

class RecordWriter {
 public:
  using Sink = std::function<void(const uint8_t* data, uint32_t count)>;
  explicit RecordWriter(Sink sink) : sink_(std::move(sink)) {}

  void Write(std::span<const uint8_t> bytes);
  void WriteDirRecord(const DirRecord& r);
  void WriteFileRecord(const FileRecord& r);
  void WriteMasterRecord(const MasterRecord& r);
  void WriteEndRecord(const EndRecord& r);
  void WriteTagHeader(const TagHeader& t);
  uint64_t Written() const { return written_; }

 private:
  Sink sink_;
  uint64_t written_ = 0;
};

// A whole central directory held in memory: used to check a stream without a
// tree and to build streams for tests and tools.
enum class CdirDamage { NONE, UNKNOWN_KIND, UNKNOWN_PARENT, TAG_TOO_LONG };

struct CdirTag {
  TagHeader header;
  std::vector<uint8_t> data;
};

struct CdirEntry {
  uint8_t kind = 0;  // RECORD_DIR, RECORD_FILE or RECORD_MASTER
  DirRecord dir;
  FileRecord file;
  MasterRecord master;
  std::vector<CdirTag> tags;
};

struct CdirListing {
  std::vector<CdirEntry> entries;
  EndRecord end;
  bool ended = false;  // the end record was reached
  CdirDamage damage = CdirDamage::NONE;
  uint64_t bytesUsed = 0;
};

// Parses records until the end record or the first damage. Parents must have
// appeared before the records that name them. A tag longer than the limit
// stops the parse.
CdirListing ParseCdir(std::span<const uint8_t> stream);
// Writes the entries in the given order with has-tags and more-tags derived
// from the tag lists, then the end record.
std::vector<uint8_t> EncodeCdir(const CdirListing& listing);

}  // namespace krx::archive
