/*
 * Streams bytes over DOS-layer handles and takes a work file from exclusive creation to either a
 * rename over its target or removal. Loops around the platform calls hide partial transfers, and
 * the offset helpers move the handle's own position, which streams on the same handle share. A
 * work file holds a handle, a path and a cleanup slot; creation fills them, and Remove or a
 * finished CommitTo empties them. A sink must be flushed before a commit, since its destructor
 * drops unwritten bytes.
 */
#include "crypt/workfile.h"

#include <algorithm>

#include "platform/random.h"
#include "platform/signals.h"

namespace krx::crypt {

using platform::DosHandle;

namespace {

// Writes all of data at the current position; a short write is a full disk.
bool WriteAll(DosHandle handle, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // Capped at 1 GiB so that the count fits 32 bits; 2.5 GiB goes out as 1, 1 and 0.5.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(data.size() - done, 1u << 30));
    uint32_t written = 0;
    if (platform::DosWrite(handle, data.data() + done, want, &written) != platform::DOSERR_NONE ||
        written != want)
      return false;
    done += written;
  }
  return true;
}

// The directory part of a DOS path, with its separator ("" for none).
std::string DirectoryOf(const std::string& dosPath) {
  const size_t sep = dosPath.find_last_of("\\/:");
  return sep == std::string::npos ? std::string() : dosPath.substr(0, sep + 1);
}

}  // namespace

bool HandleSource::Read(std::span<uint8_t> buf, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(buf.size() - got, 1u << 30));
    uint32_t n = 0;
    if (platform::DosRead(handle_, buf.data() + got, want, &n) != platform::DOSERR_NONE)
      return false;
    // Zero bytes means the end, so true with got below buf.size() tells the caller that the data
    // ran out.
    if (n == 0) break;
    got += n;
  }
  return true;
}

HandleSink::~HandleSink() { WipeBytes(buf_.data(), buf_.size()); }

bool HandleSink::Write(std::span<const uint8_t> data) {
  if (buf_.size() + data.size() > PASS_BUFFER_SIZE && !Flush()) return false;
  // The buffer is empty here: had it held anything, the sum would have passed the limit and
  // flushed it. Going straight to the handle therefore keeps the order.
  if (data.size() >= PASS_BUFFER_SIZE) return WriteAll(handle_, data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return true;
}

bool HandleSink::Flush() {
  if (!WriteAll(handle_, buf_)) return false;
  // clear() only resets the size and would leave the bytes in memory, so they are wiped first.
  WipeBytes(buf_.data(), buf_.size());
  buf_.clear();
  return true;
}

bool SeekTo(DosHandle handle, uint64_t offset) {
  uint32_t at = 0;
  // The layer reports a 32-bit position, so an offset of 4 GiB or more never compares equal and
  // fails.
  return platform::DosSeek(handle, static_cast<int64_t>(offset), platform::DOS_SEEK_SET, &at) ==
             platform::DOSERR_NONE &&
         at == offset;
}

bool ReadAt(DosHandle handle, uint64_t offset, std::span<uint8_t> buf, size_t& got) {
  got = 0;
  if (!SeekTo(handle, offset)) return false;
  HandleSource src(handle);
  return src.Read(buf, got);
}

bool WriteAt(DosHandle handle, uint64_t offset, std::span<const uint8_t> data) {
  return SeekTo(handle, offset) && WriteAll(handle, data);
}

void OpenFile::Close() {
  if (handle_ != platform::DOS_INVALID_HANDLE) platform::DosClose(handle_);
  handle_ = platform::DOS_INVALID_HANDLE;
}

bool OpenFile::Open(const std::string& dosPath, unsigned access, uint32_t* length) {
  return platform::DosOpen(dosPath, access | platform::DOS_SHARE_DENY_NONE, &handle_, length) ==
         platform::DOSERR_NONE;
}

int OwnedFile::Open(const std::string& dosPath) {
  DosHandle h = platform::DOS_INVALID_HANDLE;
  const int err = platform::DosCreateNew(dosPath, 0, &h);
  if (err != platform::DOSERR_NONE) return err;
  // Set before registering, so that Remove can close and delete the new file when no cleanup slot
  // is left.
  handle_ = h;
  path_ = dosPath;
  slot_ = platform::RegisterCleanupFile(h);
  if (slot_ < 0) {
    Remove();
    return platform::DOSERR_TOO_MANY_OPEN_FILES;
  }
  return platform::DOSERR_NONE;
}

bool OwnedFile::CreateNamed(const std::string& dosPath) {
  Remove();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int err = Open(dosPath);
    if (err == platform::DOSERR_NONE) return true;
    if (err != platform::DOSERR_FILE_EXISTS) return false;
    // Left by a run that was killed. A run still using it keeps its own
    // handle, so taking the name away does not disturb it. A link is
    // removed itself, never what it leads to; a directory stays.
    if (platform::DosDelete(dosPath) != platform::DOSERR_NONE &&
        platform::DosDeleteLink(dosPath) != platform::DOSERR_NONE)
      return false;
  }
  return false;
}

bool OwnedFile::CreateBeside(const std::string& target) {
  Remove();
  const std::string dir = DirectoryOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t r[5];
    if (!platform::RandomBytes(r)) return false;
    std::string name = "K$$";
    // Byte 27 gives 27 % 26 = 1, so B. Five letters after K$$ fill the eight characters of a DOS
    // base name.
    for (uint8_t b : r) name += static_cast<char>('A' + b % 26);
    const int err = Open(dir + name);
    if (err == platform::DOSERR_NONE) return true;
    if (err != platform::DOSERR_FILE_EXISTS) return false;
  }
  return false;
}

bool OwnedFile::Rewind() { return handle_ != platform::DOS_INVALID_HANDLE && SeekTo(handle_, 0); }

bool OwnedFile::CommitTo(const std::string& target, uint32_t dosDateTime) {
  if (handle_ == platform::DOS_INVALID_HANDLE) return false;
  // Time first, so that the commit covers it; the rename last, so that target keeps its old
  // contents until the new ones are on disk.
  const bool ok = platform::DosSetFileTime(handle_, dosDateTime) == platform::DOSERR_NONE &&
                  platform::DosCommit(handle_) == platform::DOSERR_NONE &&
                  platform::DosReplaceFile(path_, target) == platform::DOSERR_NONE;
  if (!ok) {
    Remove();
    return false;
  }
  platform::ForgetCleanupFile(slot_);
  slot_ = -1;
  platform::DosClose(handle_);
  handle_ = platform::DOS_INVALID_HANDLE;
  path_.clear();
  // A false from here comes after the rename: target already has the new contents and there is no
  // work file left to remove.
  return platform::DosSyncDirectoryOf(target) == platform::DOSERR_NONE;
}

void OwnedFile::Remove() {
  if (handle_ != platform::DOS_INVALID_HANDLE) platform::DosClose(handle_);
  handle_ = platform::DOS_INVALID_HANDLE;
  if (slot_ >= 0) {
    platform::RemoveCleanupFile(slot_);
  } else if (!path_.empty()) {
    platform::DosDelete(path_);  // never registered: ours since the create
  }
  slot_ = -1;
  path_.clear();
}

}  // namespace krx::crypt
