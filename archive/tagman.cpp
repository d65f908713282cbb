#include "archive/tagman.h"

#include <cstring>
#include <vector>

#include "services/llio.h"
#include "shell/messages.h"

namespace krx::archive {

namespace {

using shell::FatalError;

bool IsNull(VmAddr a) { return a == VM_NULL; }

// Buffered writer over a file slot.
class TagFileWriter {
 public:
  explicit TagFileWriter(int slot) : slot_(slot) {}
  ~TagFileWriter() { Flush(); }
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    if (buffer_.size() >= 16384) Flush();
  }
  void Byte(uint8_t b) { Bytes(&b, 1); }
  void Word(uint16_t w) {
    const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    Bytes(b, 2);
  }
  void Long(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Bytes(b, 4);
  }
  void Flush() {
    if (!buffer_.empty()) services::FileWrite(buffer_.data(), slot_, static_cast<uint32_t>(buffer_.size()));
    buffer_.clear();
  }

 private:
  int slot_;
  std::vector<uint8_t> buffer_;
};

// Reader that refuses a file ending inside a field.
class TagFileReader {
 public:
  TagFileReader(int slot, const char* name) : slot_(slot), name_(name) {}
  void Bytes(void* data, uint32_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
      const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(n, 0x8000));
      const uint16_t got = services::FileRead(p, slot_, want);
      if (got == 0) Refuse("it ends inside an entry");
      p += got;
      n -= got;
    }
  }
  uint8_t Byte() {
    uint8_t b = 0;
    Bytes(&b, 1);
    return b;
  }
  uint16_t Word() {
    uint8_t b[2];
    Bytes(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint32_t Long() {
    uint8_t b[4];
    Bytes(b, 4);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  }
  std::string Path(uint16_t length) {
    if (length == 0) Refuse("an entry has an empty path");
    std::string path(length, '\0');
    Bytes(path.data(), length);
    if (path.back() != '\0' || path.find('\0') != length - 1u) Refuse("a path is not terminated");
    path.pop_back();
    return path;
  }
  [[noreturn]] void Refuse(const char* why) {
    FatalError(210, "%s is not a valid tag file (%s)", name_, why);
  }

 private:
  int slot_;
  const char* name_;
};

std::string DirPrefix(VmAddr dir) {
  std::string path = DirPathText(dir);
  if (!path.empty()) path += '\\';
  return path;
}

void WriteEntry(TagFileWriter& w, bool version, const std::string& path, VmAddr tags) {
  if (path.size() + 1 >= TAGFILE_VERSION_BIT)
    FatalError(210, "path %s is too long for a tag file", path.c_str());
  w.Word(static_cast<uint16_t>((version ? TAGFILE_VERSION_BIT : 0) | (path.size() + 1)));
  w.Bytes(path.c_str(), path.size() + 1);
  if (!IsNull(tags)) {
    w.Byte(TAGOP_REMOVE_ALL);
    // List order; each import puts its tag at the head, and writing the
    // directory and reading it back turns the list round again, so an
    // exported archive's tags come back in the order they were read.
    for (VmAddr tag = tags; !IsNull(tag); tag = LoadTag(tag).next) {
      const TagNode t = LoadTag(tag);
      w.Byte(TAGOP_ADD);
      uint8_t name[TAG_NAME_SIZE] = {};
      const std::string_view n = t.header.Name();
      std::memcpy(name, n.data(), std::min<size_t>(n.size(), TAG_NAME_SIZE - 1));
      w.Bytes(name, sizeof name);
      const std::vector<uint8_t> data = TagData(tag);
      w.Long(static_cast<uint32_t>(data.size()));
      for (size_t at = 0; at < data.size(); at += TAGFILE_PIECE)
        w.Bytes(data.data() + at, std::min<size_t>(TAGFILE_PIECE, data.size() - at));
    }
  }
  w.Byte(TAGOP_END);
}

void ExportDir(TagFileWriter& w, VmAddr dir) {
  const DirNode d = LoadDir(dir);
  if (d.state == DIR_EMPTY) return;
  for (VmAddr n = d.firstName; !IsNull(n);) {
    const NameNode nn = LoadName(n);
    const uint32_t count = VersionCount(n);
    for (uint32_t i = 0; i < count; ++i) {
      const VmAddr v = VersionAt(n, i);
      WriteEntry(w, true, VersionPathText(v), LoadVersion(v).tags);
    }
    n = nn.next;
  }
  for (VmAddr s = d.firstSubdir; !IsNull(s);) {
    const DirNode sd = LoadDir(s);
    if (sd.state != DIR_EMPTY) {
      WriteEntry(w, false, DirPathText(s), sd.tags);
      ExportDir(w, s);
    }
    s = sd.nextSibling;
  }
}

VmAddr ResolveDirPath(std::string_view path) {
  ArchiveSlot& s = CurrentSlot();
  const VmAddr saved = s.current;
  const VmAddr dir = path.empty() ? VM_NULL : FindPath(path, false);
  s.current = saved;
  return dir;
}

}  // namespace

std::string DirPathText(VmAddr dir) {
  std::string path;
  for (VmAddr d = dir; !IsNull(d);) {
    const DirNode dn = LoadDir(d);
    if (IsNull(dn.parent)) break;  // the root has no name of its own
    const std::string part = Name11ToText(dn.entry.name);
    path = path.empty() ? part : part + "\\" + path;
    d = dn.parent;
  }
  return path;
}

std::string VersionPathText(VmAddr version) {
  const VersionNode v = LoadVersion(version);
  std::string path = DirPrefix(v.dir) + Name11ToText(v.entry.name);
  const uint32_t n = VersionIndex(version);
  if (n > 0 && n != NO_VERSION) path += ";" + std::to_string(n);
  return path;
}

VmAddr ResolveVersionPath(std::string_view path) {
  uint32_t n = 0;
  const size_t semi = path.rfind(';');
  if (semi != std::string_view::npos) {
    const std::string_view digits = path.substr(semi + 1);
    if (digits.empty() || digits.size() > 9) return VM_NULL;
    for (char c : digits) {
      if (c < '0' || c > '9') return VM_NULL;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    path = path.substr(0, semi);
  }
  const size_t cut = path.find_last_of("\\/");
  const std::string_view dirPart = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
  const std::string_view namePart = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (namePart.empty() || namePart.size() > 12) return VM_NULL;
  ArchiveSlot& s = CurrentSlot();
  const VmAddr saved = s.current;
  VmAddr result = VM_NULL;
  const VmAddr dir = dirPart.empty() ? s.root : FindPath(dirPart, false);
  if (!IsNull(dir)) {
    s.current = dir;
    const VmAddr name = FindName(TextToName11(namePart));
    if (!IsNull(name) && n < VersionCount(name)) result = VersionAt(name, n);
  }
  s.current = saved;
  return result;
}

void ExportTags(const char* archive, const char* file) {
  OpenArchiveRead(archive);
  const int slot = services::FileOpen(file, services::OPEN_CREATE | services::OPEN_WRITE_CACHE | services::OPEN_MUST);
  {
    TagFileWriter w(slot);
    ExportDir(w, RootDir());
    w.Word(0);
  }
  services::FileClose(slot);
  CloseArchive();
}

void ApplyTagFile(const char* file) {
  const int slot = services::FileOpen(file, services::OPEN_READ | services::OPEN_READ_AHEAD | services::OPEN_MUST);
  TagFileReader r(slot, file);
  std::vector<uint8_t> data;
  for (;;) {
    const uint16_t header = r.Word();
    if (header == 0) break;
    const bool isVersion = (header & TAGFILE_VERSION_BIT) != 0;
    const std::string path = r.Path(static_cast<uint16_t>(header & ~TAGFILE_VERSION_BIT));
    VmAddr target = VM_NULL;
    bool resolved = false;
    for (;;) {
      const uint8_t op = r.Byte();
      if (op == TAGOP_END) break;
      if (op != TAGOP_REMOVE_ALL && op != TAGOP_ADD) r.Refuse("an unknown operation");
      if (!resolved) {
        target = isVersion ? ResolveVersionPath(path) : ResolveDirPath(path);
        if (IsNull(target)) FatalError(210, "%s names %s, which the archive does not hold", file, path.c_str());
        resolved = true;
      }
      VmAddr head = isVersion ? LoadVersion(target).tags : LoadDir(target).tags;
      if (op == TAGOP_REMOVE_ALL) {
        FreeTagList(head);
      } else {
        char name[TAG_NAME_SIZE];
        r.Bytes(name, sizeof name);
        const size_t length = strnlen(name, sizeof name);
        if (length == sizeof name) r.Refuse("a tag name has 16 or more characters");
        const uint32_t size = r.Long();
        if (size > TAG_MAX_DATA) r.Refuse("a tag is larger than 1,000,000 bytes");
        data.resize(size);
        r.Bytes(data.data(), size);
        AddTag(head, std::string_view(name, length), data);
      }
      if (isVersion) {
        VersionNode v = LoadVersion(target);
        v.tags = head;
        StoreVersion(target, v);
      } else {
        DirNode d = LoadDir(target);
        d.tags = head;
        StoreDir(target, d);
      }
    }
  }
  services::FileClose(slot);
}

void ImportTags(const char* archive, const char* file) {
  OpenArchiveInPlace(archive);
  ApplyTagFile(file);
  CloseArchive();
}

void KeepListed(const char* file) {
  const int slot = services::FileOpen(file, services::OPEN_READ | services::OPEN_READ_AHEAD | services::OPEN_MUST);
  TagFileReader r(slot, file);
  std::vector<VmAddr> keep;
  for (;;) {
    const uint16_t length = r.Word();
    if (length == 0) break;
    const std::string path = r.Path(length);
    const VmAddr v = ResolveVersionPath(path);
    if (IsNull(v)) FatalError(210, "%s names %s, which the archive does not hold", file, path.c_str());
    keep.push_back(v);
  }
  services::FileClose(slot);
  // Marked only once the whole list is known good.
  for (VmAddr v : keep) {
    VersionNode vn = LoadVersion(v);
    if (vn.state == VERSION_STORED) vn.state = VERSION_SELECTED;
    StoreVersion(v, vn);
  }
  ForEachVersion([](VmAddr, VmAddr v, uint32_t) {
    VersionNode vn = LoadVersion(v);
    if (vn.state == VERSION_STORED) {
      vn.state = VERSION_DELETED;
    } else if (vn.state == VERSION_SELECTED) {
      vn.state = VERSION_STORED;
    } else {
      return;
    }
    StoreVersion(v, vn);
  });
}

}  // namespace krx::archive
