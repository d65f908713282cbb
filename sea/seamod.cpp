#include "sea/seamod.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "platform/console.h"
#include "platform/dosfs.h"
#include "sea/layout.h"
#include "services/spawn.h"

namespace krx::sea {

namespace pf = krx::platform;

namespace {

constexpr uint32_t READ_BUFFER = 65024;
constexpr uint32_t READ_PIECE = 63488;
constexpr uint32_t BANNER_PIECE = 5000;
constexpr uint32_t EXPECTED_LENGTH = 1000000000;
constexpr size_t DESTINATION_MAX = 127;
constexpr uint8_t MODE_ASK = 0, MODE_ALWAYS = 1, MODE_NEVER = 255;
const char* const ENTER_SYMBOL = "\x11\xc4\xc4\xd9";
const std::string CLEAR_LINE = "\r" + std::string(72, ' ') + "\r";

// Text to standard output: code page 437 bytes, shown as their glyphs on a
// terminal.
void Say(std::string_view text) {
  std::string out;
  const bool console = pf::DosHandleKind(pf::DOS_STDOUT) == pf::DeviceKind::Console;
  if (console) {
    for (unsigned char c : text) {
      if (c >= 0x80) {
        out += pf::Cp437Glyph(c);
      } else {
        out += static_cast<char>(c);
      }
    }
  } else {
    out.assign(text);
  }
  uint32_t written = 0;
  pf::DosWrite(pf::DOS_STDOUT, out.data(), static_cast<uint32_t>(out.size()), &written);
}

[[noreturn]] void Fatal(int code, std::string_view message) {
  const std::string text = "\nFATAL ERROR: " + std::string(message) + "\n";
  uint32_t written = 0;
  pf::DosWrite(pf::DOS_STDERR, text.data(), static_cast<uint32_t>(text.size()), &written);
  std::exit(code);
}

[[noreturn]] void Quit() {
  Say("Quit...\n");
  std::exit(SEA_EXIT_QUIT);
}

// One key in capital letters; the end of input counts as Q (never a hang,
// never taken as a yes).
int ReadKeyUpper() {
  const int key = pf::ConReadKey();
  if (key == pf::CON_KEY_END) return 'Q';
  if (key < 0 || key > 255) return 0;
  return std::toupper(key);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The box: 75 characters wide, double lines.
std::string BoxLine(char left, char fill, char right) {
  return std::string(1, left) + std::string(73, fill) + std::string(1, right) + "\n";
}
std::string BoxText(std::string_view text) {
  std::string line = "\xba " + std::string(text);
  line.resize(74, ' ');
  return line + "\xba\n";
}

// A path below the destination: no drive, no leading '\\', no "." or ".."
// part, no control characters.
bool SafeRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '\\' || path.find(':') != std::string::npos) return false;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('\\', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 32 || c == 127 || c == '/';
  });
}

bool ExistsForReading(const std::string& path) {
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (pf::DosOpen(path, pf::DOS_ACCESS_READ, &h) != pf::DOSERR_NONE) return false;
  pf::DosClose(h);
  return true;
}

bool DirectoryExists(const std::string& path) {
  if (path == "." || path.empty()) return true;
  unsigned attributes = 0;
  return pf::DosGetAttributes(path, &attributes) == pf::DOSERR_NONE &&
         (attributes & pf::DOS_ATTR_DIRECTORY) != 0;
}

// Makes a directory and, where needed, its parents.
void MakeDirectory(const std::string& path) {
  if (DirectoryExists(path)) return;
  if (pf::DosMakeDirectory(path) == pf::DOSERR_NONE) return;
  size_t cut = path.rfind('\\');
  while (cut != std::string::npos && cut > 0 && path[cut - 1] == ':') cut = std::string::npos;
  if (cut != std::string::npos && cut > 0) {
    const std::string parent = path.substr(0, cut);
    if (!DirectoryExists(parent)) {
      MakeDirectory(parent);
      if (pf::DosMakeDirectory(path) == pf::DOSERR_NONE) return;
    }
  }
  Fatal(SEA_EXIT_NO_DIRECTORY, "Cannot create directory");
}

class Module {
 public:
  Module(std::string programPath, std::vector<std::string> args)
      : programPath_(std::move(programPath)), args_(std::move(args)) {}
  int Run();

 private:
  void FindHeader();
  void ShowBanner();
  void ChooseDestination();
  uint16_t ReadPayload(uint8_t* buffer, uint16_t maxBytes);
  uint32_t ReadVolume(uint8_t* buffer, uint32_t count);
  void OpenNextVolume();
  bool BeginEntry(const SeaEntry& entry);
  bool EntryData(std::span<const uint8_t> data);
  bool EndEntry(const SeaEntry& entry);
  void Progress(const SeaEntry& entry);

  std::string programPath_;
  std::vector<std::string> args_;
  pf::DosHandle volume_ = pf::DOS_INVALID_HANDLE;
  SeaHeader header_;
  uint32_t headerOffset_ = 0;
  unsigned nextVolume_ = 1;
  std::string destination_;
  uint8_t mode_ = MODE_ASK;
  // Read buffer.
  std::vector<uint8_t> buffer_;
  uint32_t bufferAt_ = 0, bufferEnd_ = 0;
  // The entry being written.
  pf::DosHandle file_ = pf::DOS_INVALID_HANDLE;
  bool skipped_ = false;
  std::string path_;
  std::string shown_;  // the entry's name as the messages show it
  uint32_t remaining_ = 0;
  engine::XorChecksum sum_;
  // The list of real names (the first entry when the header says so).
  bool inNames_ = false;
  uint32_t entriesBegun_ = 0;
  std::string namesText_;
  std::map<std::string, std::string> realNames_;
};

void Module::FindHeader() {
  const SeaReadAt readAt = [this](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
    uint32_t got = 0;
    if (pf::DosSeek(volume_, offset, pf::DOS_SEEK_SET) != pf::DOSERR_NONE) return 0;
    if (const int rc = pf::DosRead(volume_, buffer, length, &got); rc != pf::DOSERR_NONE)
      Fatal(rc, "Unable to read from file");
    return got;
  };
  if (!FindSeaHeader(readAt, &headerOffset_, &header_))
    Fatal(SEA_EXIT_DAMAGED, "Unable to find configuration Header");
}

void Module::ShowBanner() {
  Say(BoxLine('\xc9', '\xcd', '\xbb'));
  Say(BoxText("KARVEX self-extracting archive, native extraction module 1.0"));
  if (header_.bannerLength == 0) return;
  const uint32_t start = headerOffset_ - header_.bannerLength;
  uint32_t left = header_.bannerLength;
  std::vector<char> piece(BANNER_PIECE);
  if (pf::DosSeek(volume_, start, pf::DOS_SEEK_SET) != pf::DOSERR_NONE)
    Fatal(SEA_EXIT_QUIT, "Unable to read from file");
  while (left > 0) {
    uint32_t got = 0;
    const uint32_t want = std::min(left, BANNER_PIECE);
    if (pf::DosRead(volume_, piece.data(), want, &got) != pf::DOSERR_NONE || got == 0)
      Fatal(SEA_EXIT_QUIT, "Unable to read from file");
    Say(std::string_view(piece.data(), got));
    left -= got;
  }
}

void Module::ChooseDestination() {
  const std::string closing = BoxLine('\xc8', '\xcd', '\xbc');
  const auto second = [](const std::string& a) { return a.size() > 1 ? a[1] : '\0'; };
  if (!args_.empty() && second(args_[0]) == '?') {
    Say(closing);
    Say("\nUsage: " + programPath_ + " [-o] destination-directory\n\n");
    Say("     use -o to always overwrite files (no questions asked)\n");
    Say("     use . to make the current directory the destination directory\n");
    std::exit(SEA_EXIT_QUIT);
  }
  const auto isOption = [](const std::string& a) { return !a.empty() && (a[0] == '/' || a[0] == '-'); };
  if (!args_.empty() && !isOption(args_[0])) {
    destination_ = args_[0];
    Say(closing);
  } else if (args_.size() == 2) {
    destination_ = args_[1];
    Say(closing);
  } else {
    Say(BoxLine('\xcc', '\xcd', '\xb9'));
    Say(BoxText("Press"));
    Say(BoxText(std::string("  Enter ") + ENTER_SYMBOL + "   to extract files to the current directory"));
    Say(BoxText("  Spacebar   to extract files to a specified directory (prompt)"));
    Say(BoxText("  Escape     to extract nothing (quit)"));
    Say(closing);
    while (true) {
      const int key = pf::ConReadKey();
      if (key == 27 || key == pf::CON_KEY_END) Quit();
      if (key == 13) break;
      if (key == 32) {
        Say("Directory for extracted files ? ");
        std::string line;
        while (true) {
          const int c = pf::ConReadKey();
          if (c == pf::CON_KEY_END || c == 13 || c == 10) break;
          if (c == 8) {
            if (!line.empty()) line.pop_back();
            continue;
          }
          if (c > 0 && c < 256) line += static_cast<char>(c);
        }
        Say("\n");
        destination_ = line.substr(0, DESTINATION_MAX);
        break;
      }
    }
  }
  destination_ = Upper(destination_.substr(0, DESTINATION_MAX));
  if (destination_ == ".") destination_.clear();
  if (!destination_.empty() && destination_.back() != '\\' && destination_.back() != ':')
    destination_ += '\\';
  const auto overwriteLetter = [](char c) { return c == 'o' || c == 'O' || c == 'f' || c == 'F'; };
  if ((!args_.empty() && isOption(args_[0]) && overwriteLetter(second(args_[0]))) ||
      (args_.size() == 2 && overwriteLetter(second(args_[1])))) {
    mode_ = MODE_ALWAYS;
  }
}

void Module::OpenNextVolume() {
  const std::string name = SeaVolumeName(programPath_, nextVolume_);
  ++nextVolume_;
  pf::DosClose(volume_);
  volume_ = pf::DOS_INVALID_HANDLE;
  while (pf::DosOpen(name, pf::DOS_ACCESS_READ, &volume_) != pf::DOSERR_NONE) {
    Say(std::string("(next disk)\nInsert next disk and press [Enter ") + ENTER_SYMBOL +
        "], or press [Q] to quit...");
    while (true) {
      const int key = ReadKeyUpper();
      if (key == 13) break;
      if (key == 'Q') {
        Say(CLEAR_LINE);
        Quit();
      }
    }
    Say(CLEAR_LINE);
  }
}

uint32_t Module::ReadVolume(uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    if (const int rc = pf::DosRead(volume_, buffer + done, count - done, &got); rc != pf::DOSERR_NONE)
      Fatal(rc, "Unable to read from file");
    done += got;
    if (done == count || nextVolume_ > header_.extraVolumes) break;
    OpenNextVolume();
  }
  return done;
}

uint16_t Module::ReadPayload(uint8_t* buffer, uint16_t maxBytes) {
  if (bufferAt_ == bufferEnd_) {
    bufferAt_ = 0;
    bufferEnd_ = ReadVolume(buffer_.data(), READ_PIECE);
    if (bufferEnd_ == 0) return 0;
  }
  const uint32_t take = std::min<uint32_t>(maxBytes, bufferEnd_ - bufferAt_);
  std::memcpy(buffer, buffer_.data() + bufferAt_, take);
  bufferAt_ += take;
  return static_cast<uint16_t>(take);
}

bool Module::BeginEntry(const SeaEntry& entry) {
  inNames_ = entriesBegun_++ == 0 && (header_.flags & SEA_FLAG_NAMES) && entry.name == SEA_NAMES_ENTRY;
  remaining_ = entry.length;
  engine::ChecksumClear(sum_);
  if (inNames_) return true;
  // A name that would leave the destination is damage, never a path.
  if (!SafeRelativePath(entry.name)) Fatal(SEA_EXIT_DAMAGED, "Self extracting archive is damaged");
  const auto real = realNames_.find(entry.name);
  shown_ = real != realNames_.end() ? real->second : entry.name;
  path_ = destination_ + shown_;
  skipped_ = false;
  if (ExistsForReading(path_)) {
    if (mode_ == MODE_NEVER) {
      skipped_ = true;
    } else if (mode_ == MODE_ASK) {
      Say("Overwrite '" + path_ + "' (Yes/No/Always/nEver/Quit) ? ");
      int key = 0;
      while (key != 'Y' && key != 'N' && key != 'A' && key != 'E' && key != 'Q') key = ReadKeyUpper();
      Say(CLEAR_LINE);
      if (key == 'Q') Quit();
      if (key == 'A') mode_ = MODE_ALWAYS;
      if (key == 'E') mode_ = MODE_NEVER;
      skipped_ = key == 'N' || key == 'E';
    }
  }
  if (!skipped_) {
    // Create; else clear a read-only bit and create; else make the
    // directories first and try both again.
    int rc = pf::DOSERR_NONE;
    const auto create = [&] {
      rc = pf::DosCreate(path_, 0, &file_);
      if (rc == pf::DOSERR_NONE) return true;
      pf::DosSetAttributes(path_, pf::DOS_ATTR_ARCHIVE);
      rc = pf::DosCreate(path_, 0, &file_);
      return rc == pf::DOSERR_NONE;
    };
    if (!create()) {
      const size_t cut = path_.rfind('\\');
      if (cut != std::string::npos && cut > 0 && path_[cut - 1] != ':') MakeDirectory(path_.substr(0, cut));
      if (!create()) Fatal(rc, "Unable to write to file");
    }
  }
  return true;
}

void Module::Progress(const SeaEntry& entry) {
  const unsigned percent =
      entry.length ? 100 - static_cast<unsigned>(static_cast<uint64_t>(remaining_) * 100 / entry.length) : 100;
  char text[8];
  std::snprintf(text, sizeof text, "%02u", percent);
  Say(std::string(skipped_ ? "\rSkipping " : "\rExtracting ") + shown_ + " " + text + "% ");
}

bool Module::EntryData(std::span<const uint8_t> data) {
  if (inNames_) {
    namesText_.append(reinterpret_cast<const char*>(data.data()), data.size());
  } else if (!skipped_) {
    uint32_t written = 0;
    const int rc = pf::DosWrite(file_, data.data(), static_cast<uint32_t>(data.size()), &written);
    if (rc != pf::DOSERR_NONE) Fatal(rc, "Write failed");
  }
  engine::ChecksumUpdate(sum_, data.data(), data.size());
  return true;
}

bool Module::EndEntry(const SeaEntry& entry) {
  if (inNames_) {
    inNames_ = false;
    if (!SeaCheckMatches(entry, static_cast<uint32_t>(namesText_.size()), engine::ChecksumResult(sum_)))
      Fatal(SEA_EXIT_DAMAGED, "Self extracting archive is damaged");
    // "DOS PATH<TAB>REAL PATH" lines; a real path that would climb out of
    // the destination is not taken.
    size_t at = 0;
    while (at < namesText_.size()) {
      size_t end = namesText_.find('\n', at);
      if (end == std::string::npos) end = namesText_.size();
      const std::string line = namesText_.substr(at, end - at);
      at = end + 1;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string real = line.substr(tab + 1);
      if (!SafeRelativePath(real)) continue;
      realNames_[line.substr(0, tab)] = real;
    }
    return true;
  }
  Say(std::string(skipped_ ? "\rSkipping " : "\rExtracting ") + shown_ + " ");
  if (!skipped_) {
    pf::DosSetFileTime(file_, static_cast<uint32_t>(entry.date) << 16 | entry.time);
    uint32_t length = 0;
    pf::DosFileLength(file_, &length);
    pf::DosClose(file_);
    file_ = pf::DOS_INVALID_HANDLE;
    pf::DosSetAttributes(path_, entry.attributes);
    if (!SeaCheckMatches(entry, length, engine::ChecksumResult(sum_)))
      Fatal(SEA_EXIT_DAMAGED, "Self extracting archive is damaged");
  }
  Say("OK   \n");
  return true;
}

int Module::Run() {
  if (const int rc = pf::DosOpen(programPath_, pf::DOS_ACCESS_READ, &volume_); rc != pf::DOSERR_NONE)
    Fatal(rc, "Unable to read from file");
  FindHeader();
  ShowBanner();
  ChooseDestination();
  const std::string start = destination_ + "SEASTART " + destination_;
  const std::string cleanup = "DEL " + destination_ + "SEASTART.* > NUL";
  const uint32_t files = header_.fileCount - ((header_.flags & SEA_FLAG_NAMES) && header_.fileCount ? 1 : 0);
  Say("There are " + std::to_string(files) + " files in this archive\n");

  buffer_.assign(READ_BUFFER, 0);
  if (pf::DosSeek(volume_, headerOffset_ + SEA_HEADER_SIZE, pf::DOS_SEEK_SET) != pf::DOSERR_NONE)
    Fatal(SEA_EXIT_QUIT, "Unable to read from file");
  SeaEntry current;
  SeaPayloadParser parser({
      [&](const SeaEntry& e) {
        current = e;
        return BeginEntry(e);
      },
      [&](std::span<const uint8_t> d) {
        EntryData(d);
        remaining_ -= static_cast<uint32_t>(d.size());
        if (remaining_ > 0 && !inNames_) Progress(current);
        return true;
      },
      [&](const SeaEntry& e) { return EndEntry(e); },
  });
  engine::ReadFn read = [this](uint8_t* buffer, uint16_t maxBytes) {
    return ReadPayload(buffer, maxBytes);
  };
  engine::WriteFn write = [&parser](const uint8_t* buffer, uint16_t count) {
    parser.Feed(std::span<const uint8_t>(buffer, count));
  };
  engine::DecompressStream(engine::METHOD_STANDARD, read, write, engine::MASTER_NONE,
                           EXPECTED_LENGTH);
  pf::DosClose(volume_);
  volume_ = pf::DOS_INVALID_HANDLE;
  // A stream that ends inside a file, or short of the files the header
  // counts, is damage, not success.
  if (parser.Failed() || !parser.AtEntryBoundary() || parser.EntriesDone() != header_.fileCount)
    Fatal(SEA_EXIT_DAMAGED, "Self extracting archive is damaged");
  Say("Everything went OK\n");
  if (header_.startFlag == 1) {
    services::SwapSystem(start.c_str());
    services::SwapSystem(cleanup.c_str());
  }
  return SEA_EXIT_OK;
}

}  // namespace

int RunSeaModule(const std::string& programPath, const std::vector<std::string>& args) {
  Module module(programPath, args);
  return module.Run();
}

}  // namespace krx::sea
