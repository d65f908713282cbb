#include "base/hostfile.h"

#include <dirent.h>
#include <strings.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "platform/hostproc.h"
#include "base/config.h"

namespace krx::shell {

namespace pf = krx::platform;

namespace {

constexpr std::uint32_t COPY_CHUNK = 65536;

// Directory part of a DOS name, with its trailing '\' ("" when none).
std::string DirectoryOf(std::string_view dosName) {
  std::size_t cut = dosName.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string() : std::string(dosName.substr(0, cut + 1));
}

// False only when the host directory surely holds no entry that the DOS
// name n can stand for: none equal to it ignoring ASCII case, and none that
// could map to it some other way (bytes beyond ASCII). Names with '~' may be
// aliases of any entry; they, relative directories and directories that
// cannot be read are left to the full look-up.
bool HostDirMayHold(const std::string& hostDir, const std::string& n) {
  if (hostDir.front() != '/') return true;  // relative: left to the full look-up
  for (unsigned char c : n) {
    if (c == '~' || c >= 0x80) return true;
  }
  DIR* d = opendir(hostDir.c_str());
  if (d == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool may = false;
  while (dirent* de = readdir(d)) {
    if (strcasecmp(de->d_name, n.c_str()) == 0) {
      may = true;
      break;
    }
    for (const char* c = de->d_name; *c != 0 && !may; ++c) may = static_cast<unsigned char>(*c) >= 0x80;
    if (may) break;
  }
  closedir(d);
  return may;
}

bool WriteAll(pf::DosHandle h, const void* data, std::uint32_t count) {
  std::uint32_t written = 0;
  return pf::DosWrite(h, data, count, &written) == pf::DOSERR_NONE && written == count;
}

// Creates a fresh work file in dir: the first free one of eight names
// (stem + A..H, so two runs at once do not meet); when all are taken,
// stale ones from broken runs, the first is removed and used.
int CreateWorkFile(const std::string& dir, std::string_view stem, std::string* workName,
                   pf::DosHandle* h) {
  int err = pf::DOSERR_FILE_EXISTS;
  for (char c = 'A'; c <= 'H' && err == pf::DOSERR_FILE_EXISTS; ++c) {
    *workName = dir + std::string(stem) + c + ".TMP";
    err = pf::DosCreateNew(*workName, 0, h);
  }
  if (err == pf::DOSERR_FILE_EXISTS) {
    *workName = dir + std::string(stem) + "A.TMP";
    if (pf::DosDelete(*workName) == pf::DOSERR_NONE) err = pf::DosCreateNew(*workName, 0, h);
  }
  return err;
}

// Gives work the host permission bits of target (an executable must stay
// executable after its replacement).
void CopyPermissions(const std::string& target, const std::string& work) {
  std::string hostTarget;
  std::string hostWork;
  if (pf::DosToHostPath(target, &hostTarget) != pf::DOSERR_NONE ||
      pf::DosToHostPath(work, &hostWork) != pf::DOSERR_NONE) {
    return;
  }
  std::error_code ec;
  auto perms = std::filesystem::status(hostTarget, ec).permissions();
  if (!ec) std::filesystem::permissions(hostWork, perms, ec);
}

// Finishes a work file and puts it in place of target.
bool CommitWorkFile(pf::DosHandle h, const std::string& work, const std::string& target,
                    bool keepPermissions) {
  bool ok = pf::DosCommit(h) == pf::DOSERR_NONE;
  ok = pf::DosClose(h) == pf::DOSERR_NONE && ok;
  if (ok && keepPermissions) CopyPermissions(target, work);
  ok = ok && pf::DosReplaceFile(work, target) == pf::DOSERR_NONE;
  if (!ok) {
    pf::DosDelete(work);
    return false;
  }
  pf::DosSyncDirectoryOf(target);
  return true;
}

bool IsFile(const std::string& dosName) {
  pf::DosEntryInfo info;
  return pf::DosLookup(dosName, &info) == pf::DOSERR_NONE &&
         (info.attributes & pf::DOS_ATTR_DIRECTORY) == 0;
}

std::string FullName(const std::string& dosName) {
  std::string full;
  return pf::DosFullPath(dosName, &full) == pf::DOSERR_NONE ? full : dosName;
}

std::string Join(std::string dir, std::string_view name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + std::string(name);
}

}  // namespace

bool HostReadTextFile(std::string_view dosName, std::string& out) {
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (pf::DosOpen(dosName, pf::DOS_ACCESS_READ | pf::DOS_SHARE_DENY_NONE, &h) != pf::DOSERR_NONE) {
    return false;
  }
  out.clear();
  std::vector<char> buf(COPY_CHUNK);
  bool ok = true;
  while (true) {
    std::uint32_t got = 0;
    if (pf::DosRead(h, buf.data(), COPY_CHUNK, &got) != pf::DOSERR_NONE) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  pf::DosClose(h);
  return ok;
}

bool HostWriteTextFile(std::string_view dosName, std::string_view text) {
  std::string target(dosName);
  // A read-only file is not written, as DOS would not open it for writing.
  unsigned attributes = 0;
  if (pf::DosGetAttributes(target, &attributes) == pf::DOSERR_NONE &&
      (attributes & (pf::DOS_ATTR_READ_ONLY | pf::DOS_ATTR_DIRECTORY)) != 0) {
    return false;
  }
  std::string work;
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (CreateWorkFile(DirectoryOf(target), "K$$INIW", &work, &h) != pf::DOSERR_NONE) return false;
  if (!WriteAll(h, text.data(), static_cast<std::uint32_t>(text.size()))) {
    pf::DosClose(h);
    pf::DosDelete(work);
    return false;
  }
  // A new file gets ordinary permissions; an existing one keeps its own.
  bool existed = IsFile(target);
  if (!existed) {
    std::string hostWork;
    if (pf::DosToHostPath(work, &hostWork) == pf::DOSERR_NONE) {
      std::error_code ec;
      namespace fs = std::filesystem;
      fs::permissions(hostWork,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read,
                      ec);
    }
  }
  return CommitWorkFile(h, work, target, existed);
}

std::string HostFindFile(std::string_view name) {
  std::string n(name);
  if (n.find_first_of("\\/:") != std::string::npos) {
    return IsFile(n) ? FullName(n) : std::string();
  }
  if (IsFile(n)) return FullName(n);
  if (auto path = pf::GetHostEnv("PATH")) {
    // The directories in the host's order, each converted to its DOS name
    // only when a quick read of it shows it may hold the name.
    std::string_view rest = *path;
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string hostDir(rest.substr(0, colon));
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
      if (hostDir.empty() || !HostDirMayHold(hostDir, n)) continue;
      std::string candidate = Join(pf::HostPathValueToDos(hostDir), n);
      if (IsFile(candidate)) return FullName(candidate);
    }
  }
  if (!ProgramDirectory.empty()) {
    std::string candidate = Join(ProgramDirectory, n);
    if (IsFile(candidate)) return FullName(candidate);
  }
  return {};
}

std::string RunningExecutable(const char* argv0) {
  std::error_code ec;
  if (std::string self = pf::HostProgramPath(argv0); !self.empty()) return pf::HostToDosPath(self);
  std::string name = argv0 != nullptr ? argv0 : "KX";
  auto host = std::filesystem::absolute(name, ec);
  return ec ? name : pf::HostToDosPath(host.lexically_normal().string());
}

std::string DosFullName(std::string_view dosName) { return FullName(std::string(dosName)); }

std::string HostProgramDirFile(std::string_view name) { return Join(ProgramDirectory, name); }

TailResult ReadFileTail(std::string_view dosName, std::span<std::uint8_t> out) {
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (pf::DosOpen(dosName, pf::DOS_ACCESS_READ | pf::DOS_SHARE_DENY_NONE, &h) != pf::DOSERR_NONE) {
    return TailResult::CANNOT_OPEN;
  }
  std::uint32_t length = 0;
  TailResult result = TailResult::OK;
  if (pf::DosFileLength(h, &length) != pf::DOSERR_NONE) {
    result = TailResult::CANNOT_OPEN;
  } else if (length < out.size()) {
    result = TailResult::TOO_SHORT;
  } else {
    std::uint32_t got = 0;
    if (pf::DosSeek(h, static_cast<std::int64_t>(length - out.size()), pf::DOS_SEEK_SET) !=
            pf::DOSERR_NONE ||
        pf::DosRead(h, out.data(), static_cast<std::uint32_t>(out.size()), &got) !=
            pf::DOSERR_NONE ||
        got != out.size()) {
      result = TailResult::CANNOT_OPEN;
    }
  }
  pf::DosClose(h);
  return result;
}

TailResult ReplaceFileTail(std::string_view dosName, std::span<const std::uint8_t> tail) {
  std::string target(dosName);
  unsigned attributes = 0;
  if (pf::DosGetAttributes(target, &attributes) == pf::DOSERR_NONE &&
      (attributes & pf::DOS_ATTR_READ_ONLY) != 0) {
    return TailResult::CANNOT_WRITE;
  }
  pf::DosHandle in = pf::DOS_INVALID_HANDLE;
  if (pf::DosOpen(target, pf::DOS_ACCESS_READ | pf::DOS_SHARE_DENY_NONE, &in) != pf::DOSERR_NONE) {
    return TailResult::CANNOT_OPEN;
  }
  std::uint32_t length = 0;
  if (pf::DosFileLength(in, &length) != pf::DOSERR_NONE || length < tail.size()) {
    pf::DosClose(in);
    return TailResult::TOO_SHORT;
  }
  std::string work;
  pf::DosHandle out = pf::DOS_INVALID_HANDLE;
  if (CreateWorkFile(DirectoryOf(target), "K$$KXCF", &work, &out) != pf::DOSERR_NONE) {
    pf::DosClose(in);
    return TailResult::CANNOT_WRITE;
  }
  bool ok = true;
  std::uint32_t left = length - static_cast<std::uint32_t>(tail.size());
  std::vector<char> buf(COPY_CHUNK);
  while (ok && left > 0) {
    std::uint32_t want = left < COPY_CHUNK ? left : COPY_CHUNK;
    std::uint32_t got = 0;
    ok = pf::DosRead(in, buf.data(), want, &got) == pf::DOSERR_NONE && got == want &&
         WriteAll(out, buf.data(), got);
    left -= got;
  }
  pf::DosClose(in);
  ok = ok && WriteAll(out, tail.data(), static_cast<std::uint32_t>(tail.size()));
  if (!ok) {
    pf::DosClose(out);
    pf::DosDelete(work);
    return TailResult::CANNOT_WRITE;
  }
  return CommitWorkFile(out, work, target, true) ? TailResult::OK : TailResult::CANNOT_WRITE;
}

}  // namespace krx::shell
