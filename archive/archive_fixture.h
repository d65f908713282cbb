/*
 * Builds archive files in memory, checks such files and gives each test an empty directory with
 * freshly started services. BuildArchiveBytes lays out the head, the data streams and the
 * compressed directory, then fills in the head once the offsets are known. CheckArchiveBytes goes
 * from the header to the directory and on to each record, collecting faults on the way. Both work
 * through Compress or Decompress, which run the engine over memory without a master. They share
 * one idea of the layout, so a format change has to be made in both.
 */
#pragma once
// Test support: a scratch directory as the current directory with virtual
// memory started, an archive checker and an archive writer built directly
// on the record codecs and the engine (not on the archive manager), so the
// manager's output and input are checked against a second reading of the
// format.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/cdirstream.h"
#include "archive/format.h"
#include "archive/protect.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "engine/compint.h"
#include "platform/fault.h"
#include "services/llio.h"
#include "services/vmem.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "platform/scratch_dir.h"

namespace krx::archive {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Name11 N11(std::string_view text) { return TextToName11(text); }

// A long-name tag holding name (in its 270-byte field, NUL-padded).
inline CdirTag LongNameTag(std::string_view name) {
  CdirTag tag;
  tag.header.SetName(TAG_LONG_NAME);
  // name may take up to 270 bytes, or 269 if a NUL has to end it.
  tag.data.assign(270, 0);
  std::copy(name.begin(), name.end(), tag.data.begin());
  return tag;
}

inline Bytes Compress(const Bytes& data, uint16_t method) {
  Bytes out;
  size_t pos = 0;
  // Hands out data piece by piece: 10 bytes asked for 4 at a time come as 4, 4, 2 and then 0,
  // which marks the end. The count fits 16 bits because max does.
  engine::ReadFn read = [&](uint8_t* buf, uint16_t max) -> uint16_t {
    const size_t n = std::min<size_t>(max, data.size() - pos);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, buf);
    pos += n;
    return static_cast<uint16_t>(n);
  };
  engine::WriteFn write = [&](const uint8_t* b, uint16_t n) { out.insert(out.end(), b, b + n); };
  engine::CompressStream(method, read, write, MASTER_NONE);
  return out;
}

inline Bytes Decompress(std::span<const uint8_t> data, uint16_t method, uint32_t limit) {
  Bytes out;
  size_t pos = 0;
  engine::ReadFn read = [&](uint8_t* buf, uint16_t max) -> uint16_t {
    const size_t n = std::min<size_t>(max, data.size() - pos);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, buf);
    pos += n;
    return static_cast<uint16_t>(n);
  };
  engine::WriteFn write = [&](const uint8_t* b, uint16_t n) { out.insert(out.end(), b, b + n); };
  engine::DecompressStream(method, read, write, MASTER_NONE, limit);
  return out;
}

// What a second reading of an archive file finds.
struct ArchiveCheck {
  std::vector<std::string> faults;
  FileHeader header;
  ArchiveInfo info;
  uint16_t cdirMethod = 0;
  CdirListing listing;
  bool ok() const { return faults.empty(); }
};

// Faults are noted and the check goes on, so one run can report several; it returns early where
// later steps would read outside the file.
inline ArchiveCheck CheckArchiveBytes(const Bytes& file) {
  ArchiveCheck c;
  auto fault = [&](std::string s) { c.faults.push_back(std::move(s)); };
  if (file.size() < ARCHIVE_HEAD_SIZE + FILE_HEADER_SIZE) {
    fault("too short");
    return c;
  }
  c.header = DecodeFileHeader(std::span(file).first<FILE_HEADER_SIZE>());
  if (!FileHeaderValid(c.header)) fault("header length pair");
  if (c.header.magic != ARCHIVE_MAGIC) fault("magic");
  if (!std::equal(file.begin(), file.begin() + 13, file.end() - 13)) fault("spare header differs");
  // The stored length leaves out the 13-byte file header. The sum is done in 64 bits so that a
  // length near 4 GiB can't wrap to a small value.
  const uint64_t dataEnd = uint64_t{c.header.length} + 13;
  if (ArchiveFileSize(dataEnd, c.header.protectedFlag != 0) != file.size()) fault("file size");
  if (dataEnd > file.size()) return c;
  c.info = DecodeArchiveInfo(std::span(file).subspan<13, ARCHIVE_INFO_SIZE>());
  const Location at = c.info.dirLocation;
  // The 10 bytes are the compression info in front of the directory stream; they have to end
  // inside the data.
  if (at.volume != 1 || at.offset < 29 || uint64_t{at.offset} + 10 > dataEnd) {
    fault("directory location");
    return c;
  }
  const CompressInfo ci = DecodeCompressInfo(std::span(file).subspan(at.offset).first<COMPRESS_INFO_SIZE>());
  c.cdirMethod = ci.method;
  // The directory stream has no length of its own: it runs up to dataEnd. With offset 129 and
  // dataEnd 400, the 261 bytes from offset 139 are unpacked.
  if (ci.compressedLength != 0) fault("directory compressed length not 0");
  if (ci.masterId != MASTER_NONE) fault("directory master not 1");
  const Bytes cdir = Decompress(std::span(file).subspan(at.offset + 10, dataEnd - at.offset - 10), ci.method,
                                CDIR_MAX_LENGTH);
  if (engine::ChecksumOf(cdir.data(), cdir.size()) != c.info.checksum) fault("directory checksum");
  c.listing = ParseCdir(cdir);
  if (!c.listing.ended || c.listing.damage != CdirDamage::NONE) fault("directory records");
  if (c.listing.bytesUsed != cdir.size()) fault("bytes after the end record");
  for (const CdirEntry& e : c.listing.entries) {
    // A stream may end exactly where the directory starts but not reach into it; the 64-bit sum
    // keeps large values from wrapping.
    if (e.kind == RECORD_FILE &&
        uint64_t{e.file.location.offset} + e.file.compress.compressedLength > at.offset)
      fault("stream beyond the data area");
    if (e.kind == RECORD_MASTER && e.master.info.refCount == 0) fault("master without references");
  }
  if (c.header.protectedFlag) {
    // The records are rebuilt from the first dataEnd bytes, head included, and must match those in
    // the file at parityOffset; the gap before them must be zero.
    Bytes image(file.begin(), file.begin() + static_cast<ptrdiff_t>(dataEnd));
    const Bytes recs = BuildProtectionRecords(image);
    const ProtectionLayout p = ComputeProtectionLayout(dataEnd);
    for (uint64_t i = dataEnd; i < p.parityOffset; ++i)
      if (file[i] != 0) fault("padding not zero");
    if (!std::equal(recs.begin(), recs.end(), file.begin() + static_cast<ptrdiff_t>(p.parityOffset)))
      fault("protection records");
  }
  return c;
}

// Writes an archive from a listing without the archive manager: data area
// of `dataBytes` filler bytes, the directory compressed with `method`.
struct RawArchive {
  CdirListing listing;
  // When given: the data of each file record in turn, compressed into the
  // data area (without a master), so the archive extracts; dataBytes is
  // then not used.
  std::vector<Bytes> contents;
  uint32_t dataBytes = 0;
  uint16_t method = 4;
  bool protect = false;
  uint16_t created = 203;
  uint16_t needed = 200;
};

inline Bytes BuildArchiveBytes(const RawArchive& a) {
  // Left zero for now: header and archive info can be encoded only when the directory's offset and
  // the total length are known.
  Bytes file(ARCHIVE_HEAD_SIZE, 0);
  // A copy, because the records get their lengths, checksums and locations filled in below while
  // the caller's listing stays as given.
  CdirListing listing = a.listing;
  if (a.contents.empty()) {
    // The filler runs 3, 10, 17 and so on, wrapping at 256: byte 37 is 262 - 256 = 6.
    for (uint32_t i = 0; i < a.dataBytes; ++i) file.push_back(static_cast<uint8_t>(i * 7 + 3));
  } else {
    size_t next = 0;
    for (CdirEntry& e : listing.entries) {
      // File records beyond the last given contents keep the values they came with.
      if (e.kind != RECORD_FILE || next >= a.contents.size()) continue;
      const Bytes& data = a.contents[next++];
      const Bytes packed = Compress(data, a.method);
      e.file.info.length = static_cast<uint32_t>(data.size());
      e.file.info.checksum = engine::ChecksumOf(data.data(), data.size());
      e.file.compress = {static_cast<uint32_t>(packed.size()), a.method, MASTER_NONE};
      // Read before the insert, so it is the offset where this stream begins.
      e.file.location = {1, static_cast<uint32_t>(file.size())};
      file.insert(file.end(), packed.begin(), packed.end());
    }
  }
  const Bytes cdir = EncodeCdir(listing);
  ArchiveInfo info;
  info.dirLocation = {1, static_cast<uint32_t>(file.size())};
  info.checksum = engine::ChecksumOf(cdir.data(), cdir.size());
  info.createdRevision = a.created;
  info.neededRevision = a.needed;
  std::array<uint8_t, COMPRESS_INFO_SIZE> ci{};
  EncodeCompressInfo(CompressInfo{0, a.method, MASTER_NONE}, ci);
  file.insert(file.end(), ci.begin(), ci.end());
  const Bytes packed = Compress(cdir, a.method);
  file.insert(file.end(), packed.begin(), packed.end());
  EncodeArchiveInfo(info, std::span(file).subspan<13, ARCHIVE_INFO_SIZE>());
  const FileHeader h = MakeFileHeader(static_cast<uint32_t>(file.size() - 13), a.protect);
  // Header and info have to be in place before the protection records are built, because the whole
  // image from byte 0 is handed over for them.
  EncodeFileHeader(h, std::span(file).first<FILE_HEADER_SIZE>());
  if (a.protect) {
    const Bytes recs = BuildProtectionRecords(file);
    const ProtectionLayout p = ComputeProtectionLayout(file.size());
    file.resize(p.parityOffset, 0);
    file.insert(file.end(), recs.begin(), recs.end());
  }
  file.insert(file.end(), file.begin(), file.begin() + 13);
  return file;
}

// What the adding layer does for unchanged entries on a rewrite: every
// stream copied from the old archive to the output.
inline void CarryOverStreams() {
  ForEachVersion([](VmAddr, VmAddr v, uint32_t) {
    VersionNode vn = LoadVersion(v);
    // Noted before the copy moves the output position. The copy still needs the old input offset,
    // so the location changes only afterwards.
    const uint32_t at = services::FileTell(CurrentSlot().output);
    CopyArchiveBytes(CurrentSlot().input, vn.location.offset, CurrentSlot().output, vn.compress.compressedLength);
    vn.location.offset = at;
    vn.state = VERSION_PRESENT;
    // vn is a local copy, so without this store the new offset would be lost.
    StoreVersion(v, vn);
  });
}

class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxarchive");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // The defaults come first, since they would overwrite the settings that follow.
    shell::SetConfigDefaults(shell::Config);
    shell::Config.tempPath.clear();
    shell::Config.reliability = shell::RELIABILITY_DETECT;
    shell::Config.logFile = "C:\\*";  // no log file
    platform::ClearFaults();
    ArchiveOptions = ArchiveSettings{};
    shell::ResetMessageState();
    shell::ResetExitState();
    services::VmInit();
    SelectArchiveSlot(0);
  }
  void TearDown() override {
    SetUpdateProbe(nullptr);
    // Files are closed before virtual memory goes down, and the old current directory is restored
    // before the scratch one is deleted.
    services::FileCloseAll();
    services::VmShutdown();
    platform::ClearFaults();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // Directory entries in the scratch directory, sorted.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no set order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }

  std::string dir_;
  std::filesystem::path old_;
};

}  // namespace krx::archive
