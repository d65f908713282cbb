/*
 * Turns a .KRX archive into a self-extracting program, optionally spread over several volumes.
 * Builder::Run drives one build: it lists and unpacks the archive through KX child processes,
 * copies an extraction module to the output, and appends banner, header and payload. WritePayload
 * passes the unpacked files through PayloadReader to the compressor, whose output returns to
 * WriteVolumeBytes and is cut at the volume limits. The header is written twice, because volume
 * count, file count and flags are known only after the payload. Failures after argument parsing go
 * through CleanUp, which relies on flags saying what exists so far.
 */
#include "sea/krxsea.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "base/config.h"
#include "base/hostfile.h"
#include "base/inifile.h"
#include "base/stdopts.h"
#include "engine/checksum.h"
#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "sea/layout.h"
#include "services/spawn.h"

namespace krx::sea {

namespace pf = krx::platform;

namespace {

constexpr uint32_t VOLUME_MIN = 32768;
constexpr uint32_t VOLUME_KB_LIMIT = 33554432;  // above: the number is bytes
constexpr size_t DUMP_LINE_MAX = 127;
constexpr uint32_t PIECE = 512;
// DOS leaves hidden and system files and directories out of a listing unless their attribute bits
// are asked for, so without this mask they would be missing from the payload.
constexpr unsigned FIND_ALL = pf::DOS_ATTR_HIDDEN | pf::DOS_ATTR_SYSTEM | pf::DOS_ATTR_READ_ONLY |
                              pf::DOS_ATTR_ARCHIVE | pf::DOS_ATTR_DIRECTORY;
const char* const DUMP_FILE = "K$$DUMP";
const char* const RESULT_FILE = "K$~RESLT.OK";
const char* const START_FILES[] = {"SEASTART.BAT", "SEASTART.CMD", "SEASTART.COM", "SEASTART.EXE"};

// The cast to unsigned char matters: toupper is undefined for the negative values that a signed
// char gives for codes above 127.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// No backslash is added after a colon, so "C:" stays relative to the drive's current directory,
// and an empty directory gives the bare name.
std::string JoinDos(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != ':') out += '\\';
  return out + std::string(name);
}

void Out(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
}

constexpr const char* TITLE_TEXT =
    "+--------------------------------------------------------------------+\n"
    "|  KRXSEA    builds self-extracting archives from .KRX archives      |\n"
    "+--------------------------------------------------------------------+\n";

constexpr const char* USAGE_TEXT =
    "Usage: KRXSEA [options] [archive]\n\n"
    "Options:\n"
    "    -v<size>[,size]   Specify size(s) for multiple volume SEA\n"
    "    -b<banner>        Specify small text file to be used as banner\n"
    "    -s<extractor>     Specify extractor (default is DOS.SEA)\n\n";

void PrintTitle() { Out("%s", TITLE_TEXT); }

void PrintUsage() { Out("%s", USAGE_TEXT); }

// Turns one number from -v into bytes. 360 means kilobytes and gives 368640; 16 gives 16384 and is
// raised to 32768. 32768 is the largest number read as kilobytes, since 32769 * 1024 passes the
// limit and is taken as 32769 bytes. Zero is reported only for the first size, where the caller
// treats it as an error; later it becomes the minimum.
uint32_t ConvertSize(unsigned long number, bool first) {
  if (number == 0) return first ? 0 : VOLUME_MIN;
  const uint64_t kb = static_cast<uint64_t>(number) * 1024;
  if (kb > VOLUME_KB_LIMIT) return static_cast<uint32_t>(std::min<uint64_t>(number, 0xFFFFFFFFu));
  return std::max<uint32_t>(static_cast<uint32_t>(kb), VOLUME_MIN);
}

// A file to pack: its DOS path, its name below the work directory (DOS
// names) and the same with the real names; or bytes held in memory.
struct PackItem {
  std::string path;
  std::string name;
  std::string realName;
  bool inMemory = false;
  std::string bytes;
  // DOS time in the low 16 bits and date in the high 16; set and read for in-memory items only, as
  // files on disk are asked for theirs when they are opened.
  uint32_t stamp = 0;
};

// The builder's run: the paths and counters of one build, and the clean-up
// that every way out shares.
class Builder {
 public:
  explicit Builder(const char* argv0) : argv0_(argv0) {}
  int Run(const std::vector<std::string>& args);

 private:
  int Fatal(const char* format, ...);
  int ChildFailed(int result);
  // "Unable to open file": a failure (the original said success).
  int CannotOpen(const std::string& name, const char* mode);
  int RunChild(const std::string& line);
  std::string ChooseTempDirectory();
  std::string TempFromKx();
  bool ParseArguments(const std::vector<std::string>& args, bool* usage);
  int WriteBanner();
  int WritePayload();
  bool WriteVolumeBytes(const uint8_t* data, uint32_t count);
  bool OpenNextVolume();
  int RewriteHeader();
  void CollectFiles(const std::string& dir, const std::string& rel, const std::string& realRel,
                    std::vector<PackItem>* files);
  // Removes the work directory, the dump and (after a failure) the output.
  void CleanUp(bool removeOutput);

  const char* argv0_;
  std::string archive_, output_, module_ = "DOS", banner_;
  std::vector<uint32_t> sizes_;
  bool multiVolume_ = false;
  std::string temp_, work_;
  bool extracted_ = false, outputMade_ = false;
  // Extensions in the order the listing first showed them; this decides the order of files in the
  // payload.
  std::vector<std::string> extensions_;
  uint16_t startFlag_ = 0, bannerLength_ = 0;
  uint8_t flags_ = 0;
  uint32_t headerOffset_ = 0, files_ = 0, directories_ = 0;
  // Volume writer.
  pf::DosHandle out_ = pf::DOS_INVALID_HANDLE;
  // Number of the next volume to create, counting the .EXE as 0. It is therefore also the number
  // of parts begun so far, and volume_ - 1 is the count of extra volumes.
  unsigned volume_ = 1;
  uint32_t volumeBytes_ = 0, volumeLimit_ = 0;
  std::vector<std::string> volumes_;
  // Stays set once a write fails. The compressor's write callback returns nothing, so WritePayload
  // looks here after compression has ended.
  bool writeFailed_ = false;
  bool headerWritten_ = false;  // module, banner and header stay in the .EXE
};

int Builder::Fatal(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("FATAL ERROR: ", stderr);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  CleanUp(true);
  return KRXSEA_FATAL;
}

int Builder::CannotOpen(const std::string& name, const char* mode) {
  std::fflush(stdout);
  std::fprintf(stderr, "Unable to open file (%s) (mode:%s)\n", name.c_str(), mode);
  CleanUp(true);
  return KRXSEA_FATAL;
}

// A child that failed: its own code, else the spawn's error number; never 0.
int Builder::ChildFailed(int result) {
  int code = result == -1 ? services::SpawnError() : result;
  if (code == 0) code = KRXSEA_FATAL;
  CleanUp(true);
  return code;
}

// Flushing first keeps the builder's own messages ahead of what the child prints when both go to
// the same place.
int Builder::RunChild(const std::string& line) {
  std::fflush(stdout);
  return services::SwapSystem(line.c_str());
}

// Takes the temporary path from the configuration stored at the end of the KX program: a build
// mark followed directly by a scrambled record. The mark is checked before decoding, as the
// record's layout is known only for that build. Failure at any step gives an empty string, which
// sends ChooseTempDirectory on to its next source.
std::string Builder::TempFromKx() {
  const std::string kx = shell::HostFindFile("KX");
  if (kx.empty()) return {};
  std::array<uint8_t, KX_BUILD_MARK_SIZE + shell::CONFIG_RECORD_SIZE> tail{};
  if (shell::ReadFileTail(kx, tail) != shell::TailResult::OK) return {};
  if (!IsKnownKxBuild(tail.data())) return {};
  std::array<uint8_t, shell::CONFIG_RECORD_SIZE> stored{};
  std::copy(tail.begin() + KX_BUILD_MARK_SIZE, tail.end(), stored.begin());
  shell::ScrambleRecord(stored);
  shell::ConfigRecord record;
  if (!shell::DecodeConfigRecord(stored, record)) return {};
  return record.tempPath;
}

std::string Builder::ChooseTempDirectory() {
  shell::IniOpen("TROVEK.INI", /*honourNoIni=*/false);
  std::string value = shell::IniGet("VARIOUS", "TEMPORARY-FILES");
  shell::IniSave();
  if (!value.empty()) return value[0] == '?' ? "C:\\" : shell::NormalisePath(value);
  if (std::string t = TempFromKx(); !t.empty()) return t;
  for (const char* var : {"TMP", "TEMP"}) {
    if (auto v = pf::GetDosEnv(var); v && !v->empty()) return *v;
  }
  return "C:\\";
}

// Option values are attached to the letter and upper-cased with it. The first argument that is not
// an option becomes the archive and later ones are ignored. The result is false without an
// archive, while bad volume sizes are reported through usage; the caller prints the usage text for
// either.
bool Builder::ParseArguments(const std::vector<std::string>& args, bool* usage) {
  for (const std::string& a : args) {
    if (a.empty()) continue;
    if (a[0] == '-' || a[0] == '/') {
      const std::string opt = Upper(a);
      if (opt.size() < 2) continue;
      const std::string value = opt.substr(2);
      switch (opt[1]) {
        case 'V':
          multiVolume_ = true;
          if (!ParseVolumeSizes(value, &sizes_)) *usage = true;
          break;
        case 'B':
          banner_ = value;
          break;
        case 'S':
          module_ = value;
          break;
        default:
          break;  // other letters are ignored
      }
    } else if (archive_.empty()) {
      archive_ = ArchiveArgument(a);
    }
  }
  return !archive_.empty();
}

// Walks the tree below dir depth first, building the DOS name and the real name of each entry side
// by side. The listing of a directory is read to its end before any subdirectory is entered, so
// searches never nest.
void Builder::CollectFiles(const std::string& dir, const std::string& rel,
                           const std::string& realRel, std::vector<PackItem>* files) {
  pf::DosFindData fd;
  struct Found {
    PackItem item;
    bool directory;
  };
  std::vector<Found> here;
  for (int rc = pf::DosFindFirst(JoinDos(dir, "*.*"), FIND_ALL, &fd); rc == pf::DOSERR_NONE;
       rc = pf::DosFindNext(&fd)) {
    if (fd.name == "." || fd.name == "..") continue;
    Found f;
    f.item.path = JoinDos(dir, fd.name);
    f.item.name = rel.empty() ? fd.name : rel + "\\" + fd.name;
    // A real name that cannot stand in a DOS path keeps its 8.3 name.
    const bool plain = fd.longName.empty() ||
                       fd.longName.find_first_of("\\/:") != std::string::npos ||
                       std::any_of(fd.longName.begin(), fd.longName.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
    const std::string real = plain ? fd.name : fd.longName;
    f.item.realName = realRel.empty() ? real : realRel + "\\" + real;
    f.directory = (fd.attributes & pf::DOS_ATTR_DIRECTORY) != 0;
    if (f.directory) ++directories_;
    here.push_back(std::move(f));
  }
  // Each directory is entered where it stood in the listing.
  for (Found& f : here) {
    if (f.directory) {
      CollectFiles(f.item.path, f.item.name, f.item.realName, files);
    } else {
      files->push_back(std::move(f.item));
    }
  }
}

// Appends the banner as plain text with LF line ends; a CR without LF is kept, and an escape
// character becomes a space. The size is checked after this conversion and before anything is
// written. It must run before the header is written, while WriteVolumeBytes does not yet split, so
// that the whole banner stays in the .EXE.
int Builder::WriteBanner() {
  std::string text;
  if (!shell::HostReadTextFile(banner_, text)) return Fatal("cannot open %s", banner_.c_str());
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 26) break;                                              // Ctrl-Z ends the text
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF arrives as LF
    bytes += c == 27 ? ' ' : c;
  }
  if (bytes.size() > SEA_BANNER_MAX) return Fatal("banner cannot be larger than 4000 bytes");
  if (!WriteVolumeBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size())))
    return Fatal("cannot write %s", output_.c_str());
  bannerLength_ = static_cast<uint16_t>(bytes.size());
  return KRXSEA_OK;
}

// Closes the current part and starts the next. On the first call volume_ is 1: that number goes
// into the name, volume_ becomes 2, and the limit is taken from index 1, the second size given.
// The name is recorded before the file is created, so CleanUp covers it from then on.
bool Builder::OpenNextVolume() {
  pf::DosClose(out_);
  out_ = pf::DOS_INVALID_HANDLE;
  const std::string name = SeaVolumeName(output_, volume_);
  ++volume_;
  volumes_.push_back(name);
  if (pf::DosCreate(name, 0, &out_) != pf::DOSERR_NONE) return false;
  volumeBytes_ = 0;
  volumeLimit_ = VolumeSize(sizes_, volume_ - 1);
  return true;
}

// Writes count bytes, going on to new volumes as each limit is reached. With a limit of 32768 and
// 32000 bytes already there, a call with 1000 bytes writes 768, opens the next volume and writes
// the other 232 there. Nothing is split until headerWritten_ is set, and nothing at all without
// -v.
bool Builder::WriteVolumeBytes(const uint8_t* data, uint32_t count) {
  while (!writeFailed_) {
    // A first volume that the module, banner and header already fill ends
    // behind the header: the payload starts the next one.
    if (multiVolume_ && volumeBytes_ >= volumeLimit_ && headerWritten_) {
      if (!OpenNextVolume()) {
        writeFailed_ = true;
        break;
      }
    }
    uint32_t take = count;
    const bool fills = multiVolume_ && headerWritten_ &&
                       volumeBytes_ + static_cast<uint64_t>(count) >= volumeLimit_;
    // The subtraction cannot wrap: a volume already at or past its limit was replaced at the top
    // of the loop.
    if (fills) take = volumeLimit_ - volumeBytes_;
    uint32_t written = 0;
    if (take > 0 && (pf::DosWrite(out_, data, take, &written) != pf::DOSERR_NONE || written != take)) {
      writeFailed_ = true;
      break;
    }
    volumeBytes_ += take;
    data += take;
    count -= take;
    if (!fills) return true;
    // The volume is full: the next one is made even when nothing follows.
    if (!OpenNextVolume()) {
      writeFailed_ = true;
      break;
    }
    if (count == 0) return true;
  }
  return false;
}

// The compressor's input: each file's record, then its bytes.
class PayloadReader {
 public:
  explicit PayloadReader(std::vector<PackItem> files) : files_(std::move(files)) {}
  ~PayloadReader() { Close(); }

  // Fills the buffer from whichever source is pending, in a fixed order: the current record,
  // in-memory bytes, the open file, then the next item. One call may span several files, and a
  // record may be split between two calls.
  uint16_t Read(uint8_t* buffer, uint16_t maxBytes);
  bool Failed() const { return failed_; }
  const std::string& FailedName() const { return failedName_; }
  uint32_t Count() const { return count_; }

 private:
  bool StartFile();
  void Close() {
    if (handle_ != pf::DOS_INVALID_HANDLE) pf::DosClose(handle_);
    handle_ = pf::DOS_INVALID_HANDLE;
  }
  std::vector<PackItem> files_;
  size_t next_ = 0;
  // Points into an element of files_, so that vector must not grow or be reordered while reading
  // goes on.
  const std::string* memory_ = nullptr;  // the bytes of an in-memory item
  size_t memoryAt_ = 0;
  std::vector<uint8_t> record_;
  size_t recordAt_ = 0;
  pf::DosHandle handle_ = pf::DOS_INVALID_HANDLE;
  uint32_t left_ = 0, length_ = 0, sincePiece_ = 0, pieces_ = 0;
  uint32_t count_ = 0;
  bool failed_ = false;
  std::string failedName_;
};

// Prepares the next item: builds its record and leaves the content ready for Read. The record goes
// ahead of the bytes and holds their length and check value, so a file on disk is read through
// once here and a second time by Read.
bool PayloadReader::StartFile() {
  const PackItem& item = files_[next_++];
  SeaEntry e;
  e.name = item.name;
  if (item.inMemory) {
    e.length = static_cast<uint32_t>(item.bytes.size());
    e.check = SeaCheckValue(e.length, engine::ChecksumOf(
                                          reinterpret_cast<const uint8_t*>(item.bytes.data()),
                                          item.bytes.size()));
    e.attributes = pf::DOS_ATTR_ARCHIVE;
    e.time = static_cast<uint16_t>(item.stamp & 0xFFFF);
    e.date = static_cast<uint16_t>(item.stamp >> 16);
    EncodeSeaEntry(e, &record_);
    recordAt_ = 0;
    memory_ = &item.bytes;
    memoryAt_ = 0;
    ++count_;
    return true;
  }
  const std::string& path = item.path;
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  uint32_t length = 0;
  if (pf::DosOpen(path, pf::DOS_ACCESS_READ, &h, &length) != pf::DOSERR_NONE) {
    failed_ = true;
    failedName_ = path;
    return false;
  }
  // First pass: the check value over every byte.
  engine::XorChecksum sum;
  engine::ChecksumClear(sum);
  std::vector<uint8_t> buf(32768);
  uint32_t got = 0, total = 0;
  while (pf::DosRead(h, buf.data(), static_cast<uint32_t>(buf.size()), &got) == pf::DOSERR_NONE &&
         got > 0) {
    engine::ChecksumUpdate(sum, buf.data(), got);
    total += got;
  }
  // The length is what the first pass really read, not the size reported on opening, so that it
  // agrees with the check value and with what Read will deliver.
  e.length = total;
  e.check = SeaCheckValue(total, engine::ChecksumResult(sum));
  unsigned attributes = 0;
  uint32_t stamp = 0;
  pf::DosGetAttributes(path, &attributes);
  pf::DosGetFileTime(h, &stamp);
  e.attributes = static_cast<uint16_t>(attributes);
  e.time = static_cast<uint16_t>(stamp & 0xFFFF);
  e.date = static_cast<uint16_t>(stamp >> 16);
  if (!EncodeSeaEntry(e, &record_) || pf::DosSeek(h, 0, pf::DOS_SEEK_SET) != pf::DOSERR_NONE) {
    pf::DosClose(h);
    failed_ = true;
    failedName_ = path;
    return false;
  }
  ++count_;
  recordAt_ = 0;
  handle_ = h;
  left_ = length_ = total;
  sincePiece_ = pieces_ = 0;
  Out("Re-compressing %s ", path.c_str());
  if (total == 0) Out("DONE \n");
  return true;
}

uint16_t PayloadReader::Read(uint8_t* buffer, uint16_t maxBytes) {
  uint16_t done = 0;
  while (done < maxBytes && !failed_) {
    if (recordAt_ < record_.size()) {
      const size_t take = std::min<size_t>(record_.size() - recordAt_, maxBytes - done);
      std::memcpy(buffer + done, record_.data() + recordAt_, take);
      recordAt_ += take;
      done = static_cast<uint16_t>(done + take);
      continue;
    }
    if (memory_ != nullptr) {
      const size_t take = std::min<size_t>(memory_->size() - memoryAt_, maxBytes - done);
      std::memcpy(buffer + done, memory_->data() + memoryAt_, take);
      memoryAt_ += take;
      done = static_cast<uint16_t>(done + take);
      if (memoryAt_ == memory_->size()) memory_ = nullptr;
      continue;
    }
    if (handle_ != pf::DOS_INVALID_HANDLE && left_ > 0) {
      uint32_t got = 0;
      // Never asks for more than the record promised, so a file that has grown since the first
      // pass does not push extra bytes into the stream.
      const uint32_t want = std::min<uint32_t>(left_, maxBytes - done);
      if (pf::DosRead(handle_, buffer + done, want, &got) != pf::DOSERR_NONE || got == 0) {
        // The file changed under us: its record promised more bytes.
        failed_ = true;
        failedName_ = files_[next_ - 1].path;
        break;
      }
      done = static_cast<uint16_t>(done + got);
      left_ -= got;
      sincePiece_ += got;
      // Progress counts whole 512-byte pieces against the rounded-up total. A file of 1300 bytes
      // has 3, so it shows 33% and 66%; the last 276 bytes fill no piece and DONE follows. The
      // four backspaces return over the three-digit number and the percent sign, so the next text
      // overwrites them.
      while (sincePiece_ >= PIECE) {
        sincePiece_ -= PIECE;
        ++pieces_;
        const uint32_t all = (length_ + PIECE - 1) / PIECE;
        Out("%3ld%%\b\b\b\b", static_cast<long>(all ? pieces_ * 100 / all : 100));
      }
      if (left_ == 0) Out("DONE \n");
      continue;
    }
    // Reached when the current item is used up, which for an empty file is right after its record,
    // since left_ starts at 0.
    Close();
    if (next_ >= files_.size()) break;
    if (!StartFile()) break;
  }
  // Zero is returned after a failure as well as at the end of the list, and bytes already gathered
  // in this call are dropped. The caller has to ask Failed() to tell the two apart.
  return failed_ ? 0 : done;
}

int Builder::WritePayload() {
  std::vector<PackItem> all, ordered;
  CollectFiles(work_, "", "", &all);
  // Grouped by extension in the order the listing showed them; a file of an
  // extension the listing missed still goes in, at the end.
  std::vector<bool> taken(all.size(), false);
  // Looks only at the part after the last backslash, so a dot in a directory name does not count:
  // SUB.DIR\README gives an empty extension and SUB\A.TXT gives TXT.
  auto extensionOf = [](const std::string& name) {
    const size_t slash = name.rfind('\\');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.find('.');
    return dot == std::string::npos ? std::string() : base.substr(dot + 1);
  };
  for (const std::string& ext : extensions_) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (!taken[i] && extensionOf(all[i].name) == ext) {
        taken[i] = true;
        ordered.push_back(all[i]);
      }
    }
  }
  for (size_t i = 0; i < all.size(); ++i)
    if (!taken[i]) ordered.push_back(all[i]);
  // The real names, first, when any differs from its DOS name.
  PackItem names;
  names.inMemory = true;
  names.name = std::string(SEA_NAMES_ENTRY);
  // One line for each renamed file: DOS name, tab, real name. When no name differs, the list stays
  // empty, no entry is added and the flag stays clear.
  for (const PackItem& item : ordered) {
    if (item.realName != item.name) names.bytes += item.name + "\t" + item.realName + "\n";
  }
  if (!names.bytes.empty()) {
    pf::DosGetPathTime(archive_, &names.stamp);
    // The list is inserted after the grouping, so it leads the stream whatever extensions the
    // files have. The flag set next reaches the .EXE only through RewriteHeader.
    ordered.insert(ordered.begin(), std::move(names));
    flags_ |= SEA_FLAG_NAMES;
  }

  PayloadReader reader(std::move(ordered));
  engine::ReadFn read = [&reader](uint8_t* buffer, uint16_t maxBytes) {
    return reader.Read(buffer, maxBytes);
  };
  engine::WriteFn write = [this](const uint8_t* buffer, uint16_t count) {
    WriteVolumeBytes(buffer, count);
  };
  engine::SearchParams params;
  params.maxChain = 20000;
  params.lazyChain = 10000;
  params.lazyLimit = 400;
  params.niceLength = 200;
  engine::SetBlockChunks(28);
  engine::CompressWithParams(params, read, write, engine::MASTER_NONE);
  // Undone before the checks below, because both of them can leave the function early.
  engine::ResetBlockChunks();
  if (reader.Failed()) return CannotOpen(reader.FailedName(), "rb");
  if (writeFailed_) return Fatal("cannot write %s", output_.c_str());
  // Includes the names entry when there is one; Run takes it off again for its message.
  files_ = reader.Count();
  return KRXSEA_OK;
}

// Replaces the provisional header with the final one. The handle in out_ may belong to the last
// volume by now, while the header lies in the .EXE, so that file is opened anew and the header
// overwritten at headerOffset_. Must run after WritePayload, which settles volume_, files_ and
// flags_.
int Builder::RewriteHeader() {
  pf::DosClose(out_);
  out_ = pf::DOS_INVALID_HANDLE;
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (pf::DosOpen(output_, pf::DOS_ACCESS_READ_WRITE, &h) != pf::DOSERR_NONE)
    return CannotOpen(output_, "r+b");
  SeaHeader header;
  header.streamOffset = headerOffset_ + SEA_HEADER_SIZE;
  header.extraVolumes = static_cast<uint16_t>(volume_ - 1);
  header.fileCount = files_;
  header.startFlag = startFlag_;
  header.bannerLength = bannerLength_;
  header.flags = flags_;
  std::array<uint8_t, SEA_HEADER_SIZE> bytes{};
  EncodeSeaHeader(header, bytes);
  uint32_t written = 0;
  const bool ok = pf::DosSeek(h, headerOffset_, pf::DOS_SEEK_SET) == pf::DOSERR_NONE &&
                  pf::DosWrite(h, bytes.data(), SEA_HEADER_SIZE, &written) == pf::DOSERR_NONE &&
                  written == SEA_HEADER_SIZE && pf::DosCommit(h) == pf::DOSERR_NONE;
  pf::DosClose(h);
  if (!ok) return Fatal("cannot write %s", output_.c_str());
  return KRXSEA_OK;
}

// Can be called at any stage and more than once: extracted_ and outputMade_ say what there is to
// remove and are cleared when acted on. Results of the child commands are ignored here, so the
// error that led here is the one reported. RD comes last because it removes only an empty
// directory.
void Builder::CleanUp(bool removeOutput) {
  if (out_ != pf::DOS_INVALID_HANDLE) pf::DosClose(out_);
  out_ = pf::DOS_INVALID_HANDLE;
  if (extracted_) {
    extracted_ = false;
    const std::string dir = JoinDos(temp_, work_.substr(work_.rfind('\\') + 1));
    RunChild("KX \\K " + dir);
    RunChild("DEL " + dir + "\\*.OK > nul");
    RunChild("RD " + dir + " > nul");
  }
  pf::DosDelete(DUMP_FILE);
  pf::DosDelete(RESULT_FILE);
  if (removeOutput && outputMade_) {
    outputMade_ = false;
    pf::DosDelete(output_);
    for (const std::string& v : volumes_) pf::DosDelete(v);
  }
}

int Builder::Run(const std::vector<std::string>& args) {
  // Only the first argument is looked at for the standard options, and they are answered before
  // the title is printed or any file touched.
  switch (shell::StandardOptionOf(args.empty() ? "" : args[0])) {
    case shell::StandardOption::HELP:
      return shell::AnswerStandardOption(std::string(TITLE_TEXT) + USAGE_TEXT);
    case shell::StandardOption::VERSION:
      return shell::AnswerStandardOption("KRXSEA - " + std::string(shell::SUITE_VERSION));
    case shell::StandardOption::NONE: break;
  }
  PrintTitle();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::string workName = "K$$JRTVH";
  // Replaces the four letters JRTV and keeps K$$ and the final H. The product is divided by 32768,
  // so 16384 gives 13, the letter N, and the highest value, 32767, gives 25, the letter Z.
  for (int i = 3; i <= 6; ++i)
    workName[i] = static_cast<char>('A' + 26 * (std::rand() % 32768) / 32768);

  if (args.empty()) {
    PrintUsage();
    return KRXSEA_OK;
  }
  bool usage = false;
  if (!ParseArguments(args, &usage) || usage) {
    PrintUsage();
    return KRXSEA_OK;
  }
  output_ = OutputName(archive_);
  // The first size applies to the .EXE itself; without -v the list is empty and the limit is the
  // largest 32-bit number.
  volumeLimit_ = VolumeSize(sizes_, 0);

  const std::string moduleName = Upper(module_) + ".SEA";
  const std::string modulePath = shell::HostFindFile(moduleName);
  if (modulePath.empty()) return Fatal("Cannot find %s", moduleName.c_str());
  Out("Using %s as extraction module\n", modulePath.c_str());

  temp_ = ChooseTempDirectory();
  // A trailing backslash is cut, except from a root such as C:\, where the length of 3 protects
  // it; C: alone would mean the current directory of that drive.
  if (!temp_.empty() && temp_.back() == '\\' && temp_.size() > 3) temp_.pop_back();
  work_ = JoinDos(temp_, workName);

  {
    // Opened only to see that it can be read, so a wrong name ends with a clear message before any
    // child is started.
    pf::DosHandle h = pf::DOS_INVALID_HANDLE;
    if (pf::DosOpen(archive_, pf::DOS_ACCESS_READ, &h) != pf::DOSERR_NONE)
      return Fatal("cannot open %s", archive_.c_str());
    pf::DosClose(h);
  }

  // The listing: the extensions in order of first appearance.
  int rc = RunChild("KX  \\D  " + archive_ + " > " + DUMP_FILE);
  if (rc != 0) return ChildFailed(rc);
  std::string dump;
  if (!shell::HostReadTextFile(DUMP_FILE, dump)) return CannotOpen(DUMP_FILE, "rt");
  std::string errorLine;
  if (!ParseDumpExtensions(dump, &extensions_, &errorLine)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", errorLine.c_str());
    CleanUp(true);
    return KRXSEA_FATAL;
  }

  extracted_ = true;  // from here on the work directory may exist
  rc = RunChild("KX =ESF " + archive_ + " #" + work_);
  if (rc != 0) return ChildFailed(rc);

  // Only the top level of the work directory is searched. Any one of the four names sets the flag,
  // which goes into the header.
  for (const char* start : START_FILES) {
    pf::DosHandle h = pf::DOS_INVALID_HANDLE;
    if (pf::DosOpen(JoinDos(work_, start), pf::DOS_ACCESS_READ, &h) == pf::DOSERR_NONE) {
      pf::DosClose(h);
      startFlag_ = 1;
    }
  }

  // Set before the copy, so that a copy broken off halfway is removed as well.
  outputMade_ = true;
  rc = RunChild("COPY " + modulePath + " " + output_ + " > nul");
  if (rc != 0) return ChildFailed(rc);
  uint32_t moduleLength = 0;
  if (pf::DosOpen(output_, pf::DOS_ACCESS_READ_WRITE, &out_, &moduleLength) != pf::DOSERR_NONE ||
      pf::DosSeek(out_, 0, pf::DOS_SEEK_END) != pf::DOSERR_NONE)
    return CannotOpen(output_, "ab");
  // The count begins with the module's length, so it doubles as the position in the .EXE. A module
  // of 40000 bytes and a banner of 200 put the header at 40200. The module and banner also use up
  // part of the first volume's limit.
  volumeBytes_ = moduleLength;

  if (!banner_.empty()) {
    if (int r = WriteBanner(); r != KRXSEA_OK) return r;
  }
  headerOffset_ = volumeBytes_;
  {
    // Holds the place of the header until RewriteHeader fills in the rest. Once headerWritten_ is
    // set, WriteVolumeBytes may start new volumes.
    SeaHeader header;
    header.startFlag = startFlag_;
    header.bannerLength = bannerLength_;
    std::array<uint8_t, SEA_HEADER_SIZE> bytes{};
    EncodeSeaHeader(header, bytes);
    if (!WriteVolumeBytes(bytes.data(), SEA_HEADER_SIZE))
      return Fatal("cannot write %s", output_.c_str());
    headerWritten_ = true;
  }
  if (int r = WritePayload(); r != KRXSEA_OK) return r;
  if (int r = RewriteHeader(); r != KRXSEA_OK) return r;
  // Commits the extra volumes before success is announced; the .EXE was already committed in
  // RewriteHeader. A volume that cannot be reopened is passed over.
  for (const std::string& v : volumes_) {
    pf::DosHandle h = pf::DOS_INVALID_HANDLE;
    if (pf::DosOpen(v, pf::DOS_ACCESS_READ_WRITE, &h) == pf::DOSERR_NONE) {
      pf::DosCommit(h);
      pf::DosClose(h);
    }
  }

  const uint32_t shown = files_ - ((flags_ & SEA_FLAG_NAMES) ? 1 : 0);
  Out("EXE contains %ld files.\n", static_cast<long>(shown));
  Out("\nEverything went OK.\n");
  // Both flags are cleared before the last children run. Should one of them fail, its code is
  // still returned, but CleanUp then neither deletes the finished output nor repeats the removal
  // commands.
  outputMade_ = false;  // kept from here on

  const std::string dir = work_;
  extracted_ = false;
  if ((rc = RunChild("KX \\K " + dir)) != 0) return ChildFailed(rc);
  if ((rc = RunChild("DEL " + dir + "\\*.OK > nul")) != 0) return ChildFailed(rc);
  if ((rc = RunChild("RD " + dir + " > nul")) != 0) return ChildFailed(rc);
  pf::DosDelete(DUMP_FILE);
  pf::DosDelete(RESULT_FILE);
  return KRXSEA_OK;
}

}  // namespace

// Reads a comma-separated list, ignoring whatever follows the digits of a part. "360,720" gives
// 368640 and 737280. An empty later part counts as zero, so "360," gives 368640 and 32768. An
// empty or zero first part returns false and leaves the list empty.
bool ParseVolumeSizes(std::string_view text, std::vector<uint32_t>* sizes) {
  sizes->clear();
  size_t at = 0;
  bool first = true;
  while (true) {
    size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string part(text.substr(at, end - at));
    const unsigned long number = std::strtoul(part.c_str(), nullptr, 10);
    const uint32_t size = ConvertSize(number, first);
    if (first && size == 0) return false;
    sizes->push_back(size);
    first = false;
    if (end >= text.size()) break;
    at = end + 1;
  }
  return true;
}

// The last size given serves for all further volumes: with two sizes, index 5 gets the second.
uint32_t VolumeSize(const std::vector<uint32_t>& sizes, size_t index) {
  if (sizes.empty()) return 0xFFFFFFFFu;
  return sizes[std::min(index, sizes.size() - 1)];
}

// Adds the default extension only when the last path component has no dot, so DIR.X\DEMO becomes
// DIR.X\DEMO.KRX. A name ending in a dot is left without one.
std::string ArchiveArgument(std::string_view arg) {
  std::string name(arg);
  const size_t sep = name.find_last_of("\\/");
  const std::string last = sep == std::string::npos ? name : name.substr(sep + 1);
  if (last.find('.') == std::string::npos) name += ".KRX";
  return Upper(name);
}

std::string OutputName(std::string_view archive) {
  std::string name(archive);
  const size_t sep = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  // A dot counts only behind the last separator. DIR\DEMO.KRX becomes DIR\DEMO.EXE, while
  // DIR.X\DEMO keeps its directory and becomes DIR.X\DEMO.EXE.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) name.resize(dot);
  return name + ".EXE";
}

// Cuts the line at its last ']' and takes up to three characters after the first dot:
// "[README.TXT]" gives TXT. A line without a dot gives an empty extension, which is a valid group
// of its own.
std::string DumpNameExtension(std::string_view line) {
  std::string s(line);
  const size_t close = s.rfind(']');
  if (close != std::string::npos) s.resize(close);
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return {};
  return s.substr(dot + 1, 3);
}

// Collects each extension once, in order of first appearance. Parsing stops at a line that is
// exactly END. A line with ERROR: that is reached before it ends the parse with false and is
// handed back for printing.
bool ParseDumpExtensions(std::string_view dumpText, std::vector<std::string>* extensions,
                         std::string* errorLine) {
  extensions->clear();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < dumpText.size()) {
    size_t end = dumpText.find('\n', at);
    if (end == std::string_view::npos) end = dumpText.size();
    std::string line(dumpText.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > DUMP_LINE_MAX) line.resize(DUMP_LINE_MAX);
    lines.push_back(line);
    at = end + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "END") break;
    if (line.find("ERROR:") != std::string::npos) {
      *errorLine = line;
      return false;
    }
    // FILE must stand at the fourth column, and the name is taken from the line after it, which is
    // consumed here. Lines with a blank in the fourth column are then skipped as continuations,
    // without being searched for errors.
    if (line.size() >= 7 && line.compare(3, 4, "FILE") == 0 && i + 1 < lines.size()) {
      const std::string ext = DumpNameExtension(lines[++i]);
      if (std::find(extensions->begin(), extensions->end(), ext) == extensions->end())
        extensions->push_back(ext);
    }
    while (i + 1 < lines.size() && lines[i + 1].size() > 3 && lines[i + 1][3] == ' ') ++i;
  }
  return true;
}

// The caller must supply KX_BUILD_MARK_SIZE readable bytes; no terminator is needed. The size test
// on the known mark keeps the comparison inside both buffers.
bool IsKnownKxBuild(const uint8_t* mark) {
  // The record layouts this builder reads: the one of the kx of this suite.
  static const std::array<std::string_view, 1> known = {shell::KX_BUILD_MARK};
  for (std::string_view k : known) {
    if (k.size() == KX_BUILD_MARK_SIZE && std::memcmp(mark, k.data(), k.size()) == 0) return true;
  }
  return false;
}

// Each call gets a fresh Builder, so no flags, counters or handles carry over from an earlier run.
int RunKrxsea(const std::vector<std::string>& args, const char* argv0) {
  Builder builder(argv0);
  return builder.Run(args);
}

}  // namespace krx::sea
