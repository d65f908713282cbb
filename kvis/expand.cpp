/*
 * Expands an archive into a folder, either through libarchive or by running an external command
 * chosen by the archive's extension. The built-in way checks each entry's name, refuses links and
 * special files, and writes through a HostTree rooted at the folder. The external way lets the
 * command unpack into a private directory, then moves the result into the folder. Both report
 * through an ExpandResult: what was written, what was refused and why, and whether the archive was
 * read to its end or the command succeeded.
 */
#include "kvis/expand.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "platform/dosfs.h"
#include "platform/hostproc.h"
#include "platform/hosttree.h"
#include "platform/spawn.h"

namespace krx::kvis {

namespace {

// A folder's time from the archive, held back until all files are written.
struct DirTime {
  std::vector<std::string> parts;
  int64_t seconds;
  long nanoseconds;
};

// Splits before substituting, so a value with spaces stays one argument: "x %a" with "A B.ARJ"
// gives two words, not three.
std::vector<std::string> Words(std::string_view line, std::string_view value) {
  std::vector<std::string> words = platform::SplitCommandLine(line);
  for (std::string& w : words) {
    for (const char* key : {"%a", "%f"}) {
      // The search resumes after the inserted text; a value that itself contains the key would
      // otherwise be replaced without end.
      for (size_t at = w.find(key); at != std::string::npos; at = w.find(key, at + value.size()))
        w.replace(at, 2, value);
    }
  }
  return words;
}

bool IsArjSignature(const std::string& archive) {
  std::ifstream in(archive, std::ios::binary);
  unsigned char head[2] = {};
  in.read(reinterpret_cast<char*>(head), 2);
  // The count check covers a missing file and one shorter than two bytes.
  return in.gcount() == 2 && head[0] == 0x60 && head[1] == 0xEA;
}

// Only a dot after the last slash counts: "/a.b/file" has no extension, and "x.tar.gz" gives "gz".
std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

// Turns an entry name into path components, or returns false if it is absolute, has a drive
// letter, contains ".." or names nothing. Both slashes separate, so "a\..\b" is refused too, while
// "a//b/./c" gives a, b, c. After false, parts may hold the components read so far and must not be
// used.
bool SafeEntryParts(std::string_view name, std::vector<std::string>* parts) {
  parts->clear();
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t pos = 0;
  // A trailing slash leaves pos equal to the size; that last round yields an empty part, which is
  // skipped.
  while (pos <= name.size()) {
    size_t end = name.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts->emplace_back(part);
  }
  return !parts->empty();
}

// readable becomes true only when the end of the archive is reached. If the folder or the archive
// cannot be opened, the result comes back with nothing written and nothing refused.
ExpandResult ExpandBuiltIn(const std::string& archivePath, const std::string& folder) {
  ExpandResult r;
  platform::HostTree tree(folder);
  if (!tree.ok()) return r;
  archive* a = archive_read_new();
  // Filters undo outer compression, so a gzipped tar reads like a plain one.
  archive_read_support_filter_all(a);
  // The archive formats only: an mtree reader would take a text file's
  // lines for names of files to make.
  archive_read_support_format_7zip(a);
  archive_read_support_format_ar(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_xar(a);
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 65536) != ARCHIVE_OK) {
    archive_read_free(a);
    return r;
  }
  std::vector<DirTime> dirTimes;
  std::vector<char> buffer(65536);
  std::vector<std::string> parts;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) {
      r.readable = true;
      break;
    }
    // A warning still delivers a usable entry; other codes end the loop, and what was already
    // written stays.
    if (rc == ARCHIVE_FATAL || (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)) {
      const char* why = archive_error_string(a);
      r.refused.push_back(std::string("(rest of archive): ") + (why ? why : "damaged"));
      break;
    }
    const char* utf8 = archive_entry_pathname_utf8(e);
    const char* raw = archive_entry_pathname(e);
    const std::string name = utf8 ? utf8 : raw ? raw : "";
    if (!SafeEntryParts(name, &parts)) {
      // Tar archives often list the folder itself as "./"; that is passed over without a report.
      if (!name.empty() && name != "." && name != "./")
        r.refused.push_back(name + ": name leads outside the folder");
      continue;
    }
    // -1 stands for no time. Times before 1970 fall in the same case: such files get the current
    // time and such folders are left alone.
    const int64_t seconds = archive_entry_mtime_is_set(e) ? archive_entry_mtime(e) : -1;
    const long nanoseconds = archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0;
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) {
      r.refused.push_back(name + ": links are left out");
      continue;
    }
    if (type == AE_IFDIR) {
      if (tree.MakeDirectory(parts) != 0) {
        r.refused.push_back(name + ": cannot make the folder");
        continue;
      }
      if (seconds >= 0) dirTimes.push_back({parts, seconds, nanoseconds});
      ++r.written;
      continue;
    }
    if (type != AE_IFREG && type != 0) {
      r.refused.push_back(name + ": not a plain file");
      continue;
    }
    int fd = -1;
    // Set-user-ID, set-group-ID and sticky bits are dropped and the owner can always read and
    // write: 04555 becomes 0755.
    if (tree.CreateFile(parts, (archive_entry_perm(e) & 0777) | 0600, &fd) != 0) {
      r.refused.push_back(name + ": cannot create the file");
      continue;
    }
    bool good = true;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0 || platform::HostTree::WriteAll(fd, buffer.data(), static_cast<size_t>(n)) != 0) {
        good = false;
        break;
      }
    }
    if (seconds >= 0)
      platform::HostTree::CloseFile(fd, seconds, nanoseconds);
    else
      platform::HostTree::CloseFile(fd, 0, UTIME_NOW);
    // A file cut short by an error is removed, and the loop goes on to the next header.
    if (!good) {
      const char* why = archive_error_string(a);
      r.refused.push_back(name + ": " + (why ? why : "cannot read its data"));
      tree.RemoveFile(parts);
      continue;
    }
    ++r.written;
  }
  archive_read_free(a);
  // Creating files changes the time of the folder that holds them, so folder times are set last.
  for (auto it = dirTimes.rbegin(); it != dirTimes.rend(); ++it)
    tree.SetDirectoryTime(it->parts, it->seconds, it->nanoseconds);
  return r;
}

// Returns the command's exit code, or -1 if it could not be started. A nonzero high byte in the
// result gives 128: 0x0003 returns 3, 0x0100 returns 128.
int RunCommandLine(std::string_view line, std::string_view value) {
  std::vector<std::string> words = Words(line, value);
  if (words.empty()) return -1;
  const std::string program = platform::ProgramPathFromArgv(words[0].c_str());
  if (program.empty()) return -1;
  platform::SpawnRequest request;
  request.hostProgram = program;
  request.args = words;
  uint16_t result = 0;
  if (platform::SpawnAndWait(request, &result) != 0) return -1;
  return (result >> 8) != 0 ? 128 : (result & 0xFF);
}

// Looks up the program word only; placeholders in the line are left as they are.
bool CommandAvailable(std::string_view line) {
  const std::vector<std::string> words = platform::SplitCommandLine(line);
  return !words.empty() && !platform::ProgramPathFromArgv(words[0].c_str()).empty();
}

// Whatever the command produced is moved over even when it failed, so written can be above zero
// while readable is false.
ExpandResult ExpandWithCommand(const std::string& command, const std::string& archivePath,
                               const std::string& folder) {
  ExpandResult r;
  if (!CommandAvailable(command)) {
    r.refused.push_back("(archive): the expander '" + command + "' is not installed");
    return r;
  }
  const std::string privateDir = platform::MakeHostPrivateDirectory(folder, ".kvis");
  if (privateDir.empty()) return r;
  // The current directory must be noted before the change below. It is put back whether or not the
  // command ran, and before the private directory is removed.
  std::string here;
  platform::DosGetCurrentDirectory(platform::DOS_DRIVE_DEFAULT, &here);
  here = "C:\\" + here;
  const int code = platform::DosChangeDirectory(platform::HostToDosPath(privateDir)) == 0
                       ? RunCommandLine(command, archivePath)
                       : -1;
  platform::DosChangeDirectory(here);
  platform::HostTree tree(folder);
  std::vector<std::string> skipped;
  if (tree.ok()) tree.MoveTreeFrom(privateDir, &skipped);
  platform::RemoveHostTree(privateDir);
  for (const std::string& s : skipped) r.refused.push_back(s + ": left out (a link or not a plain file)");
  r.readable = code == 0;
  if (code != 0) r.refused.push_back("(archive): the expander ended with code " + std::to_string(code));
  // Count what arrived: the folder held nothing of ours before.
  platform::DosFindData f;
  // Only the top level is counted, so a folder with ten files adds one. The dot test leaves out
  // "." and ".." along with other names that start with a dot.
  for (int rc = platform::DosFindFirst(platform::HostToDosPath(folder) + "\\*.*",
                                       platform::DOS_ATTR_DIRECTORY | platform::DOS_ATTR_HIDDEN |
                                           platform::DOS_ATTR_SYSTEM,
                                       &f);
       rc == 0; rc = platform::DosFindNext(&f))
    if (!f.longName.empty() && f.longName[0] != '.') ++r.written;
  platform::DosFindClose(&f);
  return r;
}

ExpandResult Expand(const Settings& settings, const std::string& archivePath,
                    const std::string& folder) {
  const std::string expander = ExpanderFor(settings, ExtensionOf(archivePath));
  if (expander != BUILT_IN) return ExpandWithCommand(expander, archivePath, folder);
  ExpandResult r = ExpandBuiltIn(archivePath, folder);
  // The built-in reader has no ARJ support, so an ARJ file under another extension writes nothing
  // there. Its signature then sends it to the expander set for ARJ, whose result replaces the
  // first; if that is also the built-in one, the first result stands.
  if (r.written == 0 && IsArjSignature(archivePath)) {
    const std::string arj = ExpanderFor(settings, "ARJ");
    if (arj != BUILT_IN) return ExpandWithCommand(arj, archivePath, folder);
  }
  return r;
}

}  // namespace krx::kvis
