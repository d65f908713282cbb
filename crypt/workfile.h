#pragma once
// The tool's files on the DOS layer: streams over handles, reads and writes
// at an offset, and the work files that are ours alone (created exclusively
// and owner-only, removed on a normal exit, a fatal one or a signal).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypt/passes.h"
#include "platform/dosfs.h"

namespace krx::crypt {

// Reads a handle from its current position.
class HandleSource : public Source {
 public:
  explicit HandleSource(platform::DosHandle handle) : handle_(handle) {}
  bool Read(std::span<uint8_t> buf, size_t& got) override;

 private:
  platform::DosHandle handle_;
};

// Buffered writes to a handle; Flush before the data is needed.
class HandleSink : public Sink {
 public:
  explicit HandleSink(platform::DosHandle handle) : handle_(handle) {
    buf_.reserve(PASS_BUFFER_SIZE);
  }
  ~HandleSink() override;
  bool Write(std::span<const uint8_t> data) override;
  bool Flush();

 private:
  platform::DosHandle handle_;
  std::vector<uint8_t> buf_;
};

// Reads up to buf.size() bytes at offset; false on an error.
bool ReadAt(platform::DosHandle handle, uint64_t offset, std::span<uint8_t> buf, size_t& got);
// Writes all of data at offset; false on an error or a full disk.
bool WriteAt(platform::DosHandle handle, uint64_t offset, std::span<const uint8_t> data);
// Moves the position; false on an error.
bool SeekTo(platform::DosHandle handle, uint64_t offset);

// An open file, closed with its owner.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { Close(); }
  // Opens an existing file (no sharing restrictions); *length its length.
  bool Open(const std::string& dosPath, unsigned access, uint32_t* length = nullptr);
  platform::DosHandle Handle() const { return handle_; }
  void Close();

 private:
  platform::DosHandle handle_ = platform::DOS_INVALID_HANDLE;
};

// A file that is ours alone, registered so that it is removed on every way out.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { Remove(); }

  // A fixed name; a stale file of that name left by a killed run is replaced.
  bool CreateNamed(const std::string& dosPath);
  // A fresh K$$ name in the directory of target.
  bool CreateBeside(const std::string& target);
  platform::DosHandle Handle() const { return handle_; }
  const std::string& Path() const { return path_; }
  bool Rewind();
  // Makes the file durable with the given DOS date-time, gives it the
  // permission bits of the file it replaces (or those of a plain create) and
  // renames it over target. The file is no longer ours after this.
  bool CommitTo(const std::string& target, uint32_t dosDateTime);
  void Remove();

 private:
  int Open(const std::string& dosPath);
  platform::DosHandle handle_ = platform::DOS_INVALID_HANDLE;
  int slot_ = -1;
  std::string path_;
};

}  // namespace krx::crypt
