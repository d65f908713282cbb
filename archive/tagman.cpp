/*
 * Tags leave an archive as a flat stream of entries and come back the same way, matched by path.
 * Export walks the directory tree and turns nodes into paths; import parses the whole stream into
 * memory, turns the paths back into node addresses, then rebuilds the tag lists. The keep list
 * reuses the same path reader and resolver to mark versions. Lookups work on the current archive
 * slot, so an archive must be open first, and they restore that slot's current directory before
 * returning. Version numbers in paths count from 0, and 0 is written without a suffix.
 */
#include "archive/tagman.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/longname.h"
#include "services/llio.h"
#include "base/messages.h"

namespace krx::archive {

namespace {

using shell::FatalError;

bool IsNull(VmAddr a) { return a == VM_NULL; }

// Buffered writer over a file slot.
class TagFileWriter {
 public:
  explicit TagFileWriter(int slot) : slot_(slot) {}
  // Whatever is still buffered goes out here, so the writer must be destroyed before its slot is
  // closed.
  ~TagFileWriter() { Flush(); }
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    // The threshold is tested after the append, so the buffer can pass 16384 by up to the size of
    // one call's data.
    if (buffer_.size() >= 16384) Flush();
  }
  void Byte(uint8_t b) { Bytes(&b, 1); }
  void Word(uint16_t w) {
    const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    Bytes(b, 2);
  }
  // Low byte first, whatever the host order: 0x12345678 goes out as 78 56 34 12. Cursor::Long
  // reads it back the same way.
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

// Reads a file given in a slot whole.
std::vector<uint8_t> ReadWhole(int slot) {
  std::vector<uint8_t> out(services::FileLength(slot));
  size_t at = 0;
  while (at < out.size()) {
    // Requests are capped at 0x8000 because the count is 16 bits wide. A file of 40000 bytes takes
    // a read of 32768 and one of 7232, if both are filled.
    const uint16_t want = static_cast<uint16_t>(std::min<size_t>(out.size() - at, 0x8000));
    const uint16_t got = services::FileRead(out.data() + at, slot, want);
    if (got == 0) break;
    at += got;
  }
  // After an early end of input, this cuts off the part that was never filled.
  out.resize(at);
  return out;
}

// Bounds-checked cursor over a byte span.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  // Subtracting from the size avoids the overflow that at_ + n could give. The read methods do no
  // check of their own, so callers must ask Has first; that also keeps at_ from passing the end.
  bool Has(size_t n) const { return b_.size() - at_ >= n; }
  uint8_t Byte() { return b_[at_++]; }
  uint16_t Word() {
    const uint16_t w = static_cast<uint16_t>(b_[at_] | (b_[at_ + 1] << 8));
    at_ += 2;
    return w;
  }
  uint32_t Long() {
    const uint32_t v = uint32_t{b_[at_]} | (uint32_t{b_[at_ + 1]} << 8) | (uint32_t{b_[at_ + 2]} << 16) |
                       (uint32_t{b_[at_ + 3]} << 24);
    at_ += 4;
    return v;
  }
  // The result is a view into the caller's bytes, not a copy, and is valid no longer than they
  // are.
  std::span<const uint8_t> Take(size_t n) {
    const auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

// A NUL-terminated path of `length` bytes (the NUL included).
const char* ReadPath(Cursor& c, uint16_t length, std::string& path) {
  if (length == 0) return "an entry has an empty path";
  if (!c.Has(length)) return "it ends inside an entry";
  const auto bytes = c.Take(length);
  path.assign(bytes.begin(), bytes.end());
  // The first NUL must also be the last byte, so a path with a NUL inside it is refused. A length
  // of 1 holding just the NUL passes and gives an empty path, which the resolvers then turn down.
  if (path.back() != '\0' || path.find('\0') != length - 1u) return "a path is not terminated";
  path.pop_back();
  return nullptr;
}

// The length shares its word with the version bit, so it must stay below that bit. It counts the
// NUL and is therefore at least 1, which leaves a zero word free to mark the end of the file.
void WriteEntry(TagFileWriter& w, bool version, const std::string& path, VmAddr tags) {
  if (path.size() + 1 >= TAGFILE_VERSION_BIT)
    FatalError(210, "path %s is too long for a tag file", path.c_str());
  w.Word(static_cast<uint16_t>((version ? TAGFILE_VERSION_BIT : 0) | (path.size() + 1)));
  w.Bytes(path.c_str(), path.size() + 1);
  // An item without tags gets an entry with no operations, and import leaves such an item's tags
  // alone.
  if (!IsNull(tags)) {
    // Clearing first makes import replace the existing tags instead of adding to them.
    w.Byte(TAGOP_REMOVE_ALL);
    // Tail first: each import puts its tag at the head, so an exported
    // entry's tags come back in the order they had.
    std::vector<VmAddr> order;
    for (VmAddr tag = tags; !IsNull(tag); tag = LoadTag(tag).next) order.push_back(tag);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const TagNode t = LoadTag(*it);
      w.Byte(TAGOP_ADD);
      // The field has a fixed size and starts zeroed. Copying at most TAG_NAME_SIZE - 1 bytes
      // leaves a closing NUL, which ParseTagFile insists on.
      uint8_t name[TAG_NAME_SIZE] = {};
      const std::string_view n = t.header.Name();
      std::memcpy(name, n.data(), std::min<size_t>(n.size(), TAG_NAME_SIZE - 1));
      w.Bytes(name, sizeof name);
      const std::vector<uint8_t> data = TagData(*it);
      w.Long(static_cast<uint32_t>(data.size()));
      for (size_t at = 0; at < data.size(); at += TAGFILE_PIECE)
        w.Bytes(data.data() + at, std::min<size_t>(TAGFILE_PIECE, data.size() - at));
    }
  }
  w.Byte(TAGOP_END);
}

// Writes the versions in this directory, then each non-empty subdirectory's entry followed by its
// contents. The directory passed in gets no entry itself; its caller writes that, and the root has
// none.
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
  // An empty path gives VM_NULL, not the root.
  const VmAddr dir = path.empty() ? VM_NULL : FindPath(path, false);
  s.current = saved;
  return dir;
}

}  // namespace

// Climbs from the directory to the root, putting each parent in front: LIB first, then SRC\LIB.
// The root itself gives an empty string.
std::string DirPathText(VmAddr dir, bool realNames) {
  std::string path;
  for (VmAddr d = dir; !IsNull(d);) {
    const DirNode dn = LoadDir(d);
    if (IsNull(dn.parent)) break;  // the root has no name of its own
    const std::string part = realNames ? RealName(dn.tags, dn.entry.name) : Name11ToText(dn.entry.name);
    path = path.empty() ? part : part + "\\" + path;
    d = dn.parent;
  }
  return path;
}

std::string DirPrefixText(VmAddr dir, bool realNames) {
  std::string path = DirPathText(dir, realNames);
  // No separator is added for the root, so a version there reads A.C and not \A.C.
  if (!path.empty()) path += '\\';
  return path;
}

std::string VersionPathText(VmAddr version) {
  const VersionNode v = LoadVersion(version);
  std::string path = DirPrefixText(v.dir) + Name11ToText(v.entry.name);
  const uint32_t n = VersionIndex(version);
  // Version 2 of A.C in SRC becomes SRC\A.C;2, while version 0 stays SRC\A.C.
  if (n > 0 && n != NO_VERSION) path += ";" + std::to_string(n);
  return path;
}

// Reverses VersionPathText. SRC\A.C;2 splits into n = 2, directory SRC and name A.C. Returns
// VM_NULL when the text is malformed or nothing matches.
VmAddr ResolveVersionPath(std::string_view path) {
  uint32_t n = 0;
  const size_t semi = path.rfind(';');
  if (semi != std::string_view::npos) {
    const std::string_view digits = path.substr(semi + 1);
    // Nine digits give at most 999,999,999, so n cannot overflow 32 bits.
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
  // Twelve characters are the longest 8.3 name: eight, a dot and three.
  if (namePart.empty() || namePart.size() > 12) return VM_NULL;
  ArchiveSlot& s = CurrentSlot();
  const VmAddr saved = s.current;
  VmAddr result = VM_NULL;
  const VmAddr dir = dirPart.empty() ? s.root : FindPath(dirPart, false);
  if (!IsNull(dir)) {
    // FindName is given no directory, so the slot's current one is switched for the lookup and put
    // back below, whether or not a match is found.
    s.current = dir;
    const VmAddr name = FindName(TextToName11(namePart));
    // With three versions, indexes 0 to 2 are valid and ;3 gives VM_NULL.
    if (!IsNull(name) && n < VersionCount(name)) result = VersionAt(name, n);
  }
  s.current = saved;
  return result;
}

void ExportTags(const char* archive, const char* file) {
  OpenArchiveRead(archive);
  const int slot = services::FileOpen(file, services::OPEN_CREATE | services::OPEN_WRITE_CACHE | services::OPEN_MUST);
  {
    // The inner block ends the writer's life, and so flushes it, before FileClose.
    TagFileWriter w(slot);
    ExportDir(w, RootDir());
    w.Word(0);
  }
  services::FileClose(slot);
  CloseArchive();
}

// Returns nullptr once the closing zero word is reached, ignoring any bytes after it; otherwise a
// phrase naming the fault. On a fault, entries may already hold the ones parsed before it.
const char* ParseTagFile(std::span<const uint8_t> file, std::vector<TagFileEntry>& entries) {
  Cursor c(file);
  for (;;) {
    if (!c.Has(2)) return "it ends inside an entry";
    const uint16_t header = c.Word();
    if (header == 0) return nullptr;
    TagFileEntry e;
    e.version = (header & TAGFILE_VERSION_BIT) != 0;
    if (const char* fault = ReadPath(c, static_cast<uint16_t>(header & ~TAGFILE_VERSION_BIT), e.path))
      return fault;
    for (;;) {
      if (!c.Has(1)) return "it ends inside an entry";
      TagFileOp op;
      op.op = c.Byte();
      // The end mark is not stored, so an entry with nothing to do has an empty ops list.
      if (op.op == TAGOP_END) break;
      if (op.op != TAGOP_REMOVE_ALL && op.op != TAGOP_ADD) return "an unknown operation";
      if (op.op == TAGOP_ADD) {
        // Covers the name and the four size bytes together, so both reads below stay in bounds.
        if (!c.Has(TAG_NAME_SIZE + 4)) return "it ends inside an entry";
        const auto name = c.Take(TAG_NAME_SIZE);
        const size_t length = std::find(name.begin(), name.end(), 0) - name.begin();
        if (length == TAG_NAME_SIZE) return "a tag name has 16 or more characters";
        op.name.assign(name.begin(), name.begin() + static_cast<ptrdiff_t>(length));
        const uint32_t size = c.Long();
        if (size > TAG_MAX_DATA) return "a tag is larger than 1,000,000 bytes";
        if (!c.Has(size)) return "it ends inside an entry";
        const auto data = c.Take(size);
        // Copied, so the entries do not depend on the file's bytes.
        op.data.assign(data.begin(), data.end());
      }
      e.ops.push_back(std::move(op));
    }
    entries.push_back(std::move(e));
  }
}

namespace {

// "DIR\NAME.EXT;n" as the path without the index and n (0 without one).
std::pair<std::string, uint32_t> SplitVersionPath(const std::string& path) {
  const size_t semi = path.rfind(';');
  // The distance includes the semicolon, so up to nine digits are accepted. A suffix that is not a
  // number stays part of the path with n = 0, where ResolveVersionPath would fail.
  if (semi == std::string::npos || semi + 1 == path.size() || path.size() - semi > 10) return {path, 0};
  uint32_t n = 0;
  for (size_t i = semi + 1; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return {path, 0};
    n = n * 10 + static_cast<uint32_t>(path[i] - '0');
  }
  return {path.substr(0, semi), n};
}

}  // namespace

// Adjusts version numbers to an archive from which the dropped versions are gone. With A.C;1
// dropped, A.C stays, the entry for A.C;1 is removed and A.C;2 becomes A.C;1. Paths are compared
// character by character, and each dropped version must be listed once, since a repeat would be
// counted again.
void RenumberAfterDrops(std::vector<TagFileEntry>& entries, std::span<const std::string> dropped) {
  if (dropped.empty()) return;
  std::vector<std::pair<std::string, uint32_t>> gone;
  for (const std::string& d : dropped) gone.push_back(SplitVersionPath(d));
  std::vector<TagFileEntry> kept;
  for (TagFileEntry& e : entries) {
    if (!e.version) {
      kept.push_back(std::move(e));
      continue;
    }
    auto [base, n] = SplitVersionPath(e.path);
    uint32_t before = 0;
    bool isGone = false;
    for (const auto& [gBase, gN] : gone) {
      if (gBase != base) continue;
      if (gN == n) isGone = true;
      if (gN < n) ++before;
    }
    if (isGone) continue;
    // At most n distinct numbers lie below n, so this cannot wrap.
    n -= before;
    e.path = n == 0 ? base : base + ";" + std::to_string(n);
    kept.push_back(std::move(e));
  }
  entries = std::move(kept);
}

// Works on the archive already open. Parsing, renumbering and resolving come before any change, so
// a bad file or unknown path is reported while the tags are still untouched.
void ApplyTagFile(const char* file, std::span<const std::string> dropped) {
  const int slot = services::FileOpen(file, services::OPEN_READ | services::OPEN_READ_AHEAD | services::OPEN_MUST);
  const std::vector<uint8_t> bytes = ReadWhole(slot);
  services::FileClose(slot);
  std::vector<TagFileEntry> entries;
  if (const char* fault = ParseTagFile(bytes, entries))
    FatalError(210, "%s is not a valid tag file (%s)", file, fault);
  RenumberAfterDrops(entries, dropped);
  // Every path is resolved before the first change.
  std::vector<VmAddr> targets;
  for (const TagFileEntry& e : entries) {
    VmAddr target = VM_NULL;
    // Entries without operations are not looked up, so they may name things the archive lacks.
    // They still push VM_NULL to keep targets in step with entries.
    if (!e.ops.empty()) {
      target = e.version ? ResolveVersionPath(e.path) : ResolveDirPath(e.path);
      if (IsNull(target)) FatalError(210, "%s names %s, which the archive does not hold", file, e.path.c_str());
    }
    targets.push_back(target);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const TagFileEntry& e = entries[i];
    if (e.ops.empty()) continue;
    const VmAddr target = targets[i];
    // Loaded inside the loop, so a second entry for the same target builds on what the first one
    // stored.
    VmAddr head = e.version ? LoadVersion(target).tags : LoadDir(target).tags;
    for (const TagFileOp& op : e.ops) {
      if (op.op == TAGOP_REMOVE_ALL)
        FreeTagList(head);
      else
        AddTag(head, op.name, op.data);
    }
    if (e.version) {
      // The node is loaded again after the list work and just its tags field is replaced.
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

void ImportTags(const char* archive, const char* file) {
  OpenArchiveInPlace(archive);
  ApplyTagFile(file);
  CloseArchive();
}

// Versions not on the list are marked deleted. The list is a run of length words and
// NUL-terminated paths closed by a zero word, with no version bit. An empty list deletes every
// stored version.
void KeepListed(const char* file) {
  const int slot = services::FileOpen(file, services::OPEN_READ | services::OPEN_READ_AHEAD | services::OPEN_MUST);
  const std::vector<uint8_t> bytes = ReadWhole(slot);
  services::FileClose(slot);
  Cursor c(bytes);
  std::vector<VmAddr> keep;
  for (;;) {
    if (!c.Has(2)) FatalError(210, "%s is not a valid keep list (it ends inside an entry)", file);
    const uint16_t length = c.Word();
    if (length == 0) break;
    std::string path;
    if (const char* fault = ReadPath(c, length, path))
      FatalError(210, "%s is not a valid keep list (%s)", file, fault);
    const VmAddr v = ResolveVersionPath(path);
    if (IsNull(v)) FatalError(210, "%s names %s, which the archive does not hold", file, path.c_str());
    keep.push_back(v);
  }
  // Marked only once the whole list is known good.
  for (VmAddr v : keep) {
    VersionNode vn = LoadVersion(v);
    // A path listed twice does no harm, as its version is already selected the second time.
    if (vn.state == VERSION_STORED) vn.state = VERSION_SELECTED;
    StoreVersion(v, vn);
  }
  // The second pass settles the marks. If versions 0, 1 and 2 are stored and 1 is listed, 0 and 2
  // become deleted and 1 goes from selected back to stored. Versions in other states are left
  // alone. One that was selected before the call would be kept too.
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
