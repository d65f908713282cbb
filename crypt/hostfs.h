#pragma once
// The host side of the tool: DOS names to host paths, file streams, the
// scratch and work files (exclusive, owner-only, removed on every way out),
// durable replacement, DOS date-time and random bytes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/passes.h"

namespace krx::crypt {

// Maps a DOS name (drive C: or none, \ or / between components) to a host
// path, each component found ignoring case (an exact match wins). Components
// not found keep their DOS spelling. False for another drive.
bool ResolveDosName(std::string_view dosName, std::string& hostPath);

// ASCII upper case, as DOS converts names and command words.
std::string UpperCase(std::string_view text);

// Reads a file descriptor from its current position.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  bool Read(std::span<uint8_t> buf, size_t& got) override;

 private:
  int fd_;
};

// Buffered writes to a file descriptor; Flush before the data is needed.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) { buf_.reserve(PASS_BUFFER_SIZE); }
  ~FdSink() override;
  bool Write(std::span<const uint8_t> data) override;
  bool Flush();

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

// Reads up to buf.size() bytes at offset; false on an error.
bool ReadAt(int fd, uint64_t offset, std::span<uint8_t> buf, size_t& got);
bool WriteAt(int fd, uint64_t offset, std::span<const uint8_t> data);

// A file that is ours alone: created exclusively and owner-only, registered
// so that it is removed on a normal exit, a fatal one or a signal.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { Remove(); }

  // A fixed name; a stale file of that name left by a killed run is replaced.
  bool CreateNamed(const std::string& path);
  // A fresh K$$ name in the directory of target.
  bool CreateBeside(const std::string& target);
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  bool Rewind();
  // Makes the file durable, gives it the permission bits of the file it
  // replaces (or the default ones) and the time, and renames it over target.
  // The file is no longer ours after this.
  bool CommitTo(const std::string& target, time_t mtime);
  void Remove();

 private:
  bool Open(const std::string& path);
  int fd_ = -1;
  int slot_ = -1;
  std::string path_;
};

// Opens /dev/null on standard descriptors closed at start, so no file of
// ours is ever opened as one and written by messages.
void EnsureStandardStreams();

// Installs the signal handlers that remove owned files and restore the
// terminal before the process ends.
void InstallCleanupHandlers();
// Terminal settings the handlers put back (a copy of struct termios).
void RememberTerminal(int fd, const void* termiosState, size_t size);
void ForgetTerminal();

// Fills out from the host's cryptographic random source.
bool RandomBytes(std::span<uint8_t> out);

// The file's modification time cut to what a DOS date-time holds.
time_t DosFileTime(time_t mtime);

// Sleeps for the given number of seconds.
void PauseSeconds(int seconds);

}  // namespace krx::crypt
