/*
 * Turns a central-directory byte stream into records and back. The reader pulls bytes from a
 * source callback and hands fixed-size bodies to the decoders; the writer encodes a record behind
 * its kind byte and passes it to a sink in one call. On top of these, ParseCdir builds a listing
 * in memory and EncodeCdir writes one out. Running out of input is not an error in the reader
 * itself: it yields zeros, and the parser then meets a kind that it rejects.
 */
#include "archive/cdirstream.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace krx::archive {

// A source that gives less than asked is taken to be at its end and is not called again. With four
// bytes left and ten asked for, the caller gets those four and six zeros, and the consumed count
// grows by four. Reading exactly up to the end does not yet mark the reader as exhausted; the next
// read does.
void RecordReader::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && !exhausted_) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 0x10000));
    const uint32_t got = source_(out.data() + done, want);
    // The surplus count is not added, so the range is filled with zeros from this point and the
    // reader counts as exhausted.
    if (got > want) break;  // a source never gives more than asked
    done += got;
    if (got < want) exhausted_ = true;
  }
  if (done < out.size()) {
    exhausted_ = true;
    std::fill(out.begin() + static_cast<ptrdiff_t>(done), out.end(), uint8_t{0});
  }
  consumed_ += done;
}

// The count may come from damaged data, so the loop also ends with the stream instead of working
// through a huge number.
void RecordReader::Skip(uint32_t count) {
  std::array<uint8_t, 1024> scratch;
  while (count > 0 && !exhausted_) {
    const uint32_t n = std::min<uint32_t>(count, scratch.size());
    Read(std::span(scratch.data(), n));
    count -= n;
  }
}

uint8_t RecordReader::ReadKind() {
  std::array<uint8_t, 1> k;
  Read(k);
  return k[0];
}

DirRecord RecordReader::ReadDirRecord() {
  std::array<uint8_t, DIR_RECORD_BODY> b;
  Read(b);
  return DecodeDirRecord(b);
}

FileRecord RecordReader::ReadFileRecord() {
  std::array<uint8_t, FILE_RECORD_BODY> b;
  Read(b);
  return DecodeFileRecord(b);
}

MasterRecord RecordReader::ReadMasterRecord() {
  std::array<uint8_t, MASTER_RECORD_BODY> b;
  Read(b);
  return DecodeMasterRecord(b);
}

EndInfo RecordReader::ReadEndInfo() {
  std::array<uint8_t, END_INFO_SIZE> b;
  Read(b);
  return DecodeEndInfo(b);
}

uint32_t RecordReader::ReadU32() {
  std::array<uint8_t, 4> b;
  Read(b);
  return GetU32(b, 0);
}

EndRecord RecordReader::ReadEndRecord() {
  EndRecord r;
  r.info = ReadEndInfo();
  r.trailer = ReadU32();
  return r;
}

TagHeader RecordReader::ReadTagHeader() {
  std::array<uint8_t, TAG_HEADER_SIZE> b;
  Read(b);
  return DecodeTagHeader(b);
}

// Empty data does not reach the sink, so a tag without contents causes no call for its data.
void RecordWriter::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  sink_(bytes.data(), static_cast<uint32_t>(bytes.size()));
  written_ += bytes.size();
}

void RecordWriter::WriteDirRecord(const DirRecord& r) {
  std::array<uint8_t, 1 + DIR_RECORD_BODY> b;
  b[0] = RECORD_DIR;
  EncodeDirRecord(r, std::span(b).subspan<1, DIR_RECORD_BODY>());
  Write(b);
}

void RecordWriter::WriteFileRecord(const FileRecord& r) {
  std::array<uint8_t, 1 + FILE_RECORD_BODY> b;
  b[0] = RECORD_FILE;
  EncodeFileRecord(r, std::span(b).subspan<1, FILE_RECORD_BODY>());
  Write(b);
}

void RecordWriter::WriteMasterRecord(const MasterRecord& r) {
  std::array<uint8_t, 1 + MASTER_RECORD_BODY> b;
  b[0] = RECORD_MASTER;
  EncodeMasterRecord(r, std::span(b).subspan<1, MASTER_RECORD_BODY>());
  Write(b);
}

void RecordWriter::WriteEndRecord(const EndRecord& r) {
  std::array<uint8_t, 1 + END_INFO_SIZE + END_TRAILER_SIZE> b;
  b[0] = RECORD_END;
  EncodeEndInfo(r.info, std::span(b).subspan<1, END_INFO_SIZE>());
  PutU32(b, 1 + END_INFO_SIZE, r.trailer);
  Write(b);
}

// A tag header carries no kind byte: it follows its record directly, and the flag in the header
// before it tells the reader to expect it.
void RecordWriter::WriteTagHeader(const TagHeader& t) {
  std::array<uint8_t, TAG_HEADER_SIZE> b;
  EncodeTagHeader(t, b);
  Write(b);
}

namespace {

// Reads the tags of one entry; false when a tag is longer than the limit.
bool ReadTags(RecordReader& in, std::vector<CdirTag>& tags) {
  for (;;) {
    CdirTag tag;
    tag.header = in.ReadTagHeader();
    if (!tag.header.LengthValid()) return false;
    // Never allocate more than the stream can still hold.
    uint32_t left = tag.header.dataLength;
    while (left > 0 && !in.Exhausted()) {
      const uint32_t n = std::min<uint32_t>(left, 4096);
      const size_t at = tag.data.size();
      tag.data.resize(at + n);
      in.Read(std::span(tag.data).subspan(at, n));
      left -= n;
    }
    tag.data.resize(tag.header.dataLength, 0);
    const bool more = tag.header.moreTags != 0;
    tags.push_back(std::move(tag));
    // A stream that ends inside a tag still returns true, since the length was acceptable. The
    // parser finds the cut at its next kind byte, which reads as 0.
    if (!more || in.Exhausted()) return true;
  }
}

}  // namespace

// On damage the record at fault is left out of the entries, because the loop ends before it is
// appended. The entries before it stay usable.
CdirListing ParseCdir(std::span<const uint8_t> stream) {
  CdirListing out;
  size_t pos = 0;
  RecordReader in([&](uint8_t* buf, uint32_t count) -> uint32_t {
    const size_t n = std::min<size_t>(count, stream.size() - pos);
    std::copy_n(stream.begin() + static_cast<ptrdiff_t>(pos), n, buf);
    pos += n;
    return static_cast<uint32_t>(n);
  });
  // Index 0 is known from the start, so records can name it as their parent without a directory
  // record for it.
  std::unordered_set<uint32_t> dirs = {0};
  for (;;) {
    const uint8_t kind = in.ReadKind();
    CdirEntry e;
    e.kind = kind;
    if (kind == RECORD_DIR) {
      e.dir = in.ReadDirRecord();
      if (!dirs.count(e.dir.entry.parentIndex)) {
        out.damage = CdirDamage::UNKNOWN_PARENT;
        break;
      }
      // Added only after the parent test, so a directory that names itself as its parent is
      // refused unless that index has appeared before.
      dirs.insert(e.dir.dirIndex);
      if (e.dir.entry.hasTags && !ReadTags(in, e.tags)) {
        out.damage = CdirDamage::TAG_TOO_LONG;
        break;
      }
    } else if (kind == RECORD_FILE) {
      e.file = in.ReadFileRecord();
      if (!dirs.count(e.file.entry.parentIndex)) {
        out.damage = CdirDamage::UNKNOWN_PARENT;
        break;
      }
      if (e.file.entry.hasTags && !ReadTags(in, e.tags)) {
        out.damage = CdirDamage::TAG_TOO_LONG;
        break;
      }
    } else if (kind == RECORD_MASTER) {
      e.master = in.ReadMasterRecord();
    } else if (kind == RECORD_END) {
      out.end = in.ReadEndRecord();
      out.ended = true;
      break;
    } else {
      out.damage = CdirDamage::UNKNOWN_KIND;
      break;
    }
    out.entries.push_back(std::move(e));
  }
  // Counts bytes really delivered, without the zeros filled in, so a caller can compare it with
  // the stream's size to find bytes behind the end record.
  out.bytesUsed = in.Consumed();
  return out;
}

// The flags and lengths in the caller's records are not trusted to match the tag lists. They are
// worked out again on copies, so tags can be added or removed in a listing without touching the
// headers.
std::vector<uint8_t> EncodeCdir(const CdirListing& listing) {
  std::vector<uint8_t> bytes;
  RecordWriter w([&](const uint8_t* d, uint32_t n) { bytes.insert(bytes.end(), d, d + n); });
  auto writeTags = [&](const std::vector<CdirTag>& tags) {
    for (size_t i = 0; i < tags.size(); ++i) {
      TagHeader h = tags[i].header;
      h.dataLength = static_cast<uint32_t>(tags[i].data.size());
      // Set on all tags but the last: three tags get 1, 1 and 0.
      h.moreTags = i + 1 < tags.size() ? 1 : 0;
      w.WriteTagHeader(h);
      w.Write(tags[i].data);
    }
  };
  // Entries of another kind are passed over without a record, and parents are not checked, so the
  // caller's order must already put directories before their contents.
  for (const CdirEntry& e : listing.entries) {
    if (e.kind == RECORD_DIR) {
      DirRecord r = e.dir;
      r.entry.hasTags = e.tags.empty() ? 0 : 1;
      w.WriteDirRecord(r);
      writeTags(e.tags);
    } else if (e.kind == RECORD_FILE) {
      FileRecord r = e.file;
      r.entry.hasTags = e.tags.empty() ? 0 : 1;
      w.WriteFileRecord(r);
      writeTags(e.tags);
    } else if (e.kind == RECORD_MASTER) {
      w.WriteMasterRecord(e.master);
    }
  }
  // Written even when the listing was parsed from a stream that had no end record, in which case
  // the end fields hold their defaults.
  w.WriteEndRecord(listing.end);
  return bytes;
}

}  // namespace krx::archive
