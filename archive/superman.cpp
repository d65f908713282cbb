/*
 * Keeps an archive's contents in memory as a tree of directories, file names and versions, and
 * converts that tree from and to the stored central directory. Nodes live in virtual memory and
 * are handled as copies: load, change, store back. The tree functions work on the selected slot,
 * whose current directory many look-ups read or move and whose index maps must match the tree.
 * Opening resets the slot and, for an existing archive, reads its records. Closing writes the
 * directory, then the info block that points to it, and releases the tree.
 */
#include "archive/superman.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "archive/cdircodec.h"
#include "archive/cdirstream.h"
#include "archive/longname.h"
#include "archive/masters.h"
#include "archive/safeupd.h"
#include "archive/tagman.h"
#include "engine/checksum.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "profiles/neuroman.h"
#include "services/llio.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

ArchiveSettings ArchiveOptions;

namespace {

using shell::MASK_NOT_MINIMAL;

// The tree functions reach a slot through gCurrent, so a caller that works with two archives has
// to select the right one before each group of calls.
ArchiveSlot gSlots[ARCHIVE_SLOTS];
int gCurrent = 0;
// While this is null, DisplayName puts no path before the name.
VersionPathFn gVersionPath = nullptr;
StoreMasterFn gStoreMaster = &StoreBuiltMaster;

[[noreturn]] void Integrity(uint16_t line) { shell::IntegrityFailure("SUPERMAN", line); }

// Gives a copy, not a reference: a change reaches the tree only through Store, and a copy taken
// before another function stored the same node is stale. A null address ends the run.
template <class T>
T Load(VmAddr a) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (services::VmIsNull(a)) Integrity(__LINE__);
  T v;
  std::memcpy(&v, services::VmPtr(a), sizeof(T));
  return v;
}

template <class T>
void Store(VmAddr a, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (services::VmIsNull(a)) Integrity(__LINE__);
  std::memcpy(services::VmPtr(a), &v, sizeof(T));
}

// VmAlloc gets the size as 16 bits, so a node type must stay below 64 KB.
template <class T>
VmAddr New(const T& v) {
  const VmAddr a = services::VmAlloc(static_cast<uint16_t>(sizeof(T)));
  Store(a, v);
  return a;
}

bool IsNull(VmAddr a) { return services::VmIsNull(a); }

const char* const LOCK_NAMES[LOCK_COUNT] = {"K$~NOBASLCK", "K$~NODELLCK", "K$~NOADDLCK",
                                            "K$~NOOPTLCK", "K$~NOUNPLCK", "K$~NOREVLCK"};
const char* const BANNER_NAMES[] = {"K$~BAN  GIF", "K$~BAN  JPG", "K$~BAN  TXT", "K$~BAN  MOD",
                                    "K$~BAN  ASK"};

// Compares 11 bytes whatever they are, so text must be a blank-padded 8 + 3 literal without a dot,
// in the exact case stored.
bool NameIs(const Name11& n, const char* text) { return std::memcmp(n.data(), text, 11) == 0; }

// Flags are set here and not cleared; ReadCentralDirectory clears them before its first record.
// The test of the first two bytes spares ordinary names the table comparisons.
void NoteControlName(ArchiveSlot& slot, const Name11& n) {
  if (n[0] != 'K' || n[1] != '$') return;
  for (const char* b : BANNER_NAMES)
    if (NameIs(n, b)) slot.banner = true;
  for (int i = 0; i < LOCK_COUNT; ++i)
    if (NameIs(n, LOCK_NAMES[i])) slot.locks[i] = true;
}

// An 8.3 name as a DOS look-up sees it: NAME.EXT with its letters in upper
// case, so stored forms that reach one disk entry ("a", "A", "A B") are one.
std::string DosNameText(const Name11& name) {
  std::string text = Name11ToText(name);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The index key of a name in a directory: the 8.3 name in the form a DOS
// look-up reaches (as DosNameText: letters upper case, each part ending at
// its first blank).
std::string NameKey(VmAddr dir, const Name11& name) {
  // Blanks stay wherever a part ends early. The name "A B     TXT" in directory 0x00000102 gives
  // the bytes 02 01 00 00 and then "A       TXT"; the B behind the blank is lost.
  std::string key(4 + NAME11_SIZE, ' ');
  for (int i = 0; i < 4; ++i) key[static_cast<size_t>(i)] = static_cast<char>((dir >> (8 * i)) & 0xFF);
  // The first pass covers bytes 0 to 7, the second 8 to 10; then part reaches NAME11_SIZE and the
  // loop ends.
  for (size_t part = 0, end = 8; part < NAME11_SIZE; part = end, end = NAME11_SIZE) {
    for (size_t i = part; i < end && name[i] != ' '; ++i) {
      const uint8_t c = name[i];
      key[4 + i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return key;
}

// Enters the node in the maps and hangs it at the end of the parent's list, so siblings keep their
// order of arrival. With a null parent it joins no list and gets no name key.
VmAddr NewDir(VmAddr parent, const EntryInfo& entry, uint32_t index, uint8_t state) {
  DirNode d;
  d.parent = parent;
  d.entry = entry;
  d.dirIndex = index;
  d.state = state;
  const VmAddr a = New(d);
  ArchiveSlot& slot = CurrentSlot();
  // emplace keeps the first directory of an index. The flag tells FindDirByIndex that the map may
  // differ from what a walk of the tree meets first.
  if (!slot.dirsByIndex.emplace(index, a).second) slot.dirIndexRepeated = true;
  if (!IsNull(parent)) {
    slot.subdirsByDir.emplace(NameKey(parent, entry.name), a);
    DirNode p = LoadDir(parent);
    if (IsNull(p.lastSubdir)) {
      p.firstSubdir = a;
    } else {
      DirNode last = LoadDir(p.lastSubdir);
      // Without this link the new node could not be reached from firstSubdir.
      last.nextSibling = a;
      StoreDir(p.lastSubdir, last);
    }
    p.lastSubdir = a;
    StoreDir(parent, p);
  }
  return a;
}


// The name goes into the map key, while the node gets only links; the stored spelling is kept in
// the entries of its versions. Look the name up first, since a second node of the same key would
// not replace the first in the map.
VmAddr AppendName(VmAddr dir, const Name11& name) {
  DirNode d = LoadDir(dir);
  NameNode n;
  n.prev = d.lastName;
  n.dir = dir;
  const VmAddr a = New(n);
  CurrentSlot().namesByDir.emplace(NameKey(dir, name), a);
  if (IsNull(d.lastName)) {
    d.firstName = a;
  } else {
    NameNode last = LoadName(d.lastName);
    last.next = a;
    StoreName(d.lastName, last);
  }
  d.lastName = a;
  StoreDir(dir, d);
  return a;
}

VmAddr FindSubdirIn(VmAddr dir, const Name11& name) {
  const auto& subdirs = CurrentSlot().subdirsByDir;
  const auto it = subdirs.find(NameKey(dir, name));
  return it == subdirs.end() ? VM_NULL : it->second;
}

VmAddr FindNameIn(VmAddr dir, const Name11& name) {
  const auto& names = CurrentSlot().namesByDir;
  const auto it = names.find(NameKey(dir, name));
  return it == names.end() ? VM_NULL : it->second;
}

// A version node under name node `name`: newest (head) or oldest (tail).
VmAddr AttachVersion(VmAddr dir, VmAddr name, bool oldest) {
  VersionNode v;
  v.dir = dir;
  v.name = name;
  NameNode n = LoadName(name);
  // An empty list has no tail, so its first version becomes the head whatever `oldest` says.
  if (!oldest || IsNull(n.versions)) {
    v.next = n.versions;
    const VmAddr a = New(v);
    n.versions = a;
    StoreName(name, n);
    return a;
  }
  const VmAddr a = New(v);
  VmAddr tail = n.versions;
  for (;;) {
    VersionNode t = LoadVersion(tail);
    if (IsNull(t.next)) {
      t.next = a;
      StoreVersion(tail, t);
      break;
    }
    tail = t.next;
  }
  return a;
}

// Tests a directory before its subdirectories, and those in list order, so of several with one
// index the first in that walk wins.
VmAddr FindDirDepthFirst(VmAddr dir, uint32_t index) {
  const DirNode d = LoadDir(dir);
  if (d.dirIndex == index) return dir;
  for (VmAddr s = d.firstSubdir; !IsNull(s); s = LoadDir(s).nextSibling) {
    const VmAddr hit = FindDirDepthFirst(s, index);
    if (!IsNull(hit)) return hit;
  }
  return VM_NULL;
}

// Does not unlink the node: the caller must have read its next link before and must not use the
// old list afterwards.
void FreeVersion(VmAddr a) {
  VersionNode v = LoadVersion(a);
  FreeTagList(v.tags);
  services::VmFree(a);
}

// Frees what a node leads to before the node itself, and reads each link before its node goes. The
// slot's maps still hold the freed addresses afterwards, which is why ReleaseTree clears them.
void FreeDirTree(VmAddr dir) {
  DirNode d = LoadDir(dir);
  for (VmAddr s = d.firstSubdir; !IsNull(s);) {
    const VmAddr next = LoadDir(s).nextSibling;
    FreeDirTree(s);
    s = next;
  }
  for (VmAddr n = d.firstName; !IsNull(n);) {
    const NameNode nn = LoadName(n);
    for (VmAddr v = nn.versions; !IsNull(v);) {
      const VmAddr next = LoadVersion(v).next;
      FreeVersion(v);
      v = next;
    }
    services::VmFree(n);
    n = nn.next;
  }
  FreeTagList(d.tags);
  services::VmFree(dir);
}

// ---- central directory reading ----

void ReportCdirDamage(ArchiveSlot& slot, const char* text) {
  shell::ReportError(90, "%s", text);
  if (!ArchiveOptions.testAndRepair) shell::FatalError(200, "you should repair this archive with 'KX T'");
  slot.damaged = true;
}

// "SUB\\DEEP\\" for messages about entries of a directory ("" for the root).
std::string EntryPrefix(VmAddr dir) {
  std::string path = DirPathText(dir);
  if (!path.empty()) path += '\\';
  return path;
}

// A stored name the disk must never get: reported as a damaged entry, named
// by its archive path as the screen can show it. Outside test-and-repair the
// run ends here; in test-and-repair the caller mends the tree.
void ReportNameDamage(ArchiveSlot& slot, const char* what, const std::string& path) {
  shell::SetBusyWith("%s %s", what, shell::VisibleName(path).c_str());
  ReportCdirDamage(slot, "file is damaged");
}

// A stored 8.3 name with control bytes is damage; test-and-repair turns
// them into '_' so the entry keeps a name the disk can take.
void CheckName11Bytes(ArchiveSlot& slot, const char* what, VmAddr dir, Name11& n) {
  if (!std::any_of(n.begin(), n.end(), [](uint8_t c) { return c < 0x20 || c == 0x7F; })) return;
  ReportNameDamage(slot, what, EntryPrefix(dir) + Name11ToText(n));
  for (uint8_t& c : n)
    if (c < 0x20 || c == 0x7F) c = '_';
}

// The name an entry claims on the disk: its usable long name, else its 8.3
// name as DOS sees it. Two entries of one kind in one directory must not
// claim one name (names differing in case only are distinct on the host).
// Only the current version of a file claims: older versions are extracted
// one at a time under the overwrite dialogue.
struct NameHolder {
  VmAddr node = VM_NULL;  // version or directory node
  VmAddr dir = VM_NULL;   // the directory it lies in
  VmAddr name = VM_NULL;  // name node of a version
  bool isDir = false;
  Name11 entryName{};
  std::string disk;
  bool longName = false;
};

// Checks the long-name tag of one entry (its data as read): control bytes
// are damage, and test-and-repair drops the tag. Fills the holder's disk name.
void CheckLongName(ArchiveSlot& slot, const std::optional<std::vector<uint8_t>>& tagData, VmAddr& tags,
                   NameHolder& h) {
  h.longName = false;
  if (tagData) {
    // The name ends at the first zero byte. Data without one is still tested for control bytes but
    // cannot serve as a name. Such a tag, or one that SafeLongName refuses, stays on the list
    // while the entry claims its 8.3 name.
    const auto nul = std::find(tagData->begin(), tagData->end(), uint8_t{0});
    std::string stored(tagData->begin(), nul);
    if (shell::HasControlBytes(stored)) {
      ReportNameDamage(slot, "long name of", EntryPrefix(h.dir) + Name11ToText(h.entryName) + " (" + stored + ")");
      RemoveTag(tags, TAG_LONG_NAME);
    } else if (nul != tagData->end() && SafeLongName(stored)) {
      h.disk = std::move(stored);
      h.longName = true;
      return;
    }
  }
  h.disk = DosNameText(h.entryName);
}

// Works on the stored node, so the node must have been stored with its tags before its holder is
// claimed.
void DropLongName(NameHolder& h) {
  if (h.isDir) {
    DirNode d = LoadDir(h.node);
    RemoveTag(d.tags, TAG_LONG_NAME);
    StoreDir(h.node, d);
  } else {
    VersionNode v = LoadVersion(h.node);
    RemoveTag(v.tags, TAG_LONG_NAME);
    StoreVersion(h.node, v);
  }
  h.disk = DosNameText(h.entryName);
  h.longName = false;
}

// The long names claimed while a central directory is read, by directory.
// An entry without a long name has its 8.3 name, which no other name node
// of its directory shares (the reader joins repeats), so every clash
// involves a long name: it may equal another long name, or the 8.3 name of
// an entry without one.
class DiskNames {
 public:
  // A name claimed twice is damage; test-and-repair drops the long name of
  // one of the pair until each entry has a name of its own.
  void Claim(ArchiveSlot& slot, NameHolder h) {
    Claims& claims = For(h);
    if (ArchiveOptions.testAndRepair && !h.isDir) {
      // A name node claims once; its later run (joined in repair) replaces it.
      if (const auto old = keyOfName_.find(h.name); old != keyOfName_.end()) {
        claims.erase(old->second);
        keyOfName_.erase(old);
      }
    }
    // A further round follows a DropLongName, which takes one long name away, so the loop ends.
    // Example: an entry with long name "README.TXT" and 8.3 name README~1.TXT has claimed; then a
    // plain README.TXT comes. The first entry loses its long name and claims again as
    // README~1.TXT.
    for (;;) {
      if (!h.longName) {
        const auto it = claims.find(h.disk);
        // An 8.3 name is not entered in the map; HeldAsShortName finds it later through the slot's
        // indexes.
        if (it == claims.end()) return;
        Clash(slot, h);
        // The one that claimed it gives its long name up and claims again.
        h = NameHolder{it->second.node, h.dir, it->second.name, h.isDir, it->second.entryName, it->first, true};
        // h has its own copies of the key and the claimant by now; `it` is invalid after this
        // line.
        claims.erase(it);
        if (!h.isDir) keyOfName_.erase(h.name);
        DropLongName(h);
        continue;
      }
      const auto [at, fresh] = claims.try_emplace(h.disk, Claimant{h.node, h.name, h.entryName});
      if (fresh && !HeldAsShortName(h)) {
        if (ArchiveOptions.testAndRepair && !h.isDir) keyOfName_[h.name] = h.disk;
        return;
      }
      Clash(slot, h);
      // An entry that was there before belongs to the other claimant and has to stay; a fresh one
      // is taken back.
      if (fresh) claims.erase(at);
      DropLongName(h);
    }
  }

 private:
  // Who holds a long name (the map's key) in a directory.
  struct Claimant {
    VmAddr node = VM_NULL;
    VmAddr name = VM_NULL;
    Name11 entryName{};
  };
  using Claims = std::unordered_map<std::string, Claimant>;

  // The claims of h's kind and directory (the last directory is kept, as
  // records of one directory mostly come together).
  Claims& For(const NameHolder& h) {
    // The pointer can be kept because references to unordered_map elements survive a rehash. The
    // null test covers the first call, when nothing is cached yet.
    if (h.dir != lastDir_ || h.isDir != lastIsDir_ || !last_) {
      last_ = &(h.isDir ? dirs_ : files_)[h.dir];
      lastDir_ = h.dir;
      lastIsDir_ = h.isDir;
    }
    return *last_;
  }

  static void Clash(ArchiveSlot& slot, const NameHolder& h) {
    ReportNameDamage(slot, h.isDir ? "directory" : "file",
                     EntryPrefix(h.dir) + Name11ToText(h.entryName) + " (" + h.disk + ")");
  }

  // True when another entry of h's kind and directory, without a long name,
  // has the 8.3 name that h's long name spells.
  static bool HeldAsShortName(const NameHolder& h) {
    // An 8.3 name as DOS sees it has at most 8 + 1 + 3 = 12 characters and no lower-case letters,
    // so other texts need no look-up.
    if (h.disk.size() > 12 || std::any_of(h.disk.begin(), h.disk.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      return false;
    const Name11 spelled = TextToName11(h.disk);
    // TextToName11 cuts what does not fit, so the round trip has to give the same text.
    // "ABCDEFGHI" comes back as ABCDEFGH and is therefore no 8.3 name.
    if (DosNameText(spelled) != h.disk) return false;
    const ArchiveSlot& slot = CurrentSlot();
    const auto& index = h.isDir ? slot.subdirsByDir : slot.namesByDir;
    const auto it = index.find(NameKey(h.dir, spelled));
    if (it == index.end()) return false;
    // An entry may spell its own 8.3 name as its long name without a clash.
    if (it->second == (h.isDir ? h.node : h.name)) return false;
    // A file is judged by the head of its version list. A tag that yields no name counts as no
    // long name.
    const VmAddr tags = h.isDir ? LoadDir(it->second).tags : LoadVersion(LoadName(it->second).versions).tags;
    const VmAddr tag = FindTag(tags, TAG_LONG_NAME);
    return IsNull(tag) || !LongNameFromTagData(TagData(tag));
  }

  std::unordered_map<VmAddr, Claims> files_;
  std::unordered_map<VmAddr, Claims> dirs_;
  std::unordered_map<VmAddr, std::string> keyOfName_;  // test-and-repair only
  Claims* last_ = nullptr;
  VmAddr lastDir_ = VM_NULL;
  bool lastIsDir_ = false;
};

// Reads the tags of one entry into `head` in the order stored, so that a
// rewrite stores them as they were (the list is written head first). A tag longer
// than the limit is damage; that tag keeps length 0 and the entry's
// remaining tags are not read.
// The data of the entry's long-name tag (the one a look-up finds) is kept
// in longName when asked for.
void ReadTagsInto(ArchiveSlot& slot, RecordReader& in, VmAddr* head,
                  std::optional<std::vector<uint8_t>>* longName = nullptr) {
  for (;;) {
    TagHeader h = in.ReadTagHeader();
    if (!h.LengthValid()) {
      ReportCdirDamage(slot, "fatal damage in central directory");
      if (head) {
        h.dataLength = 0;
        AppendTag(*head, h.Name(), {});
        if (longName && h.Name() == TAG_LONG_NAME && !*longName) longName->emplace();
      }
      // With a wrong length the start of the next tag cannot be found.
      return;
    }
    if (head) {
      // Read in chunk-sized pieces; a stream that ends inside the data keeps
      // only what it held (the kind byte after it reads as 0: damage).
      std::vector<uint8_t> all;
      std::array<uint8_t, TAG_CHUNK_BYTES> piece;
      uint32_t left = h.dataLength;
      while (left > 0) {
        const uint32_t n = std::min<uint32_t>(left, TAG_CHUNK_BYTES);
        const uint64_t before = in.Consumed();
        in.Read(std::span(piece.data(), n));
        // Consumed() tells how many bytes the stream really gave. If 100 were left of a larger
        // piece, 100 are kept and the rest of the buffer is ignored.
        all.insert(all.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(in.Consumed() - before));
        left -= n;
        if (in.Exhausted()) break;
      }
      // The first long-name tag in the list is the one a look-up finds.
      const bool isLongName = longName && h.Name() == TAG_LONG_NAME && !*longName;
      if (isLongName) *longName = all;
      AppendTag(*head, h.Name(), all);
    } else {
      // The data still has to be passed over, or the next read would start inside it.
      in.Skip(h.dataLength);
    }
    if (!h.moreTags || in.Exhausted()) return;
  }
}

}  // namespace

// ---- node access ----

DirNode LoadDir(VmAddr a) { return Load<DirNode>(a); }
void StoreDir(VmAddr a, const DirNode& n) { Store(a, n); }
NameNode LoadName(VmAddr a) { return Load<NameNode>(a); }
void StoreName(VmAddr a, const NameNode& n) { Store(a, n); }
VersionNode LoadVersion(VmAddr a) { return Load<VersionNode>(a); }
void StoreVersion(VmAddr a, const VersionNode& n) { Store(a, n); }
TagNode LoadTag(VmAddr a) { return Load<TagNode>(a); }

// ---- tags ----

void AddTag(VmAddr& head, std::string_view name, std::span<const uint8_t> data) {
  TagNode t;
  // A name longer than TAG_NAME_SIZE - 1 is cut. dataLength keeps the full size, including zeros
  // that are not stored below.
  t.header.SetName(name.substr(0, TAG_NAME_SIZE - 1));
  t.header.dataLength = static_cast<uint32_t>(data.size());
  t.next = head;
  // Chunks: a 4-byte link, then data. Small tags get one chunk sized to fit
  // their data up to the last non-zero byte.
  VmAddr* link = &t.firstChunk;
  VmAddr prevChunk = VM_NULL;
  size_t at = 0;
  size_t end = data.size();
  if (end <= TAG_SINGLE_CHUNK_MAX) {
    while (end > 0 && data[end - 1] == 0) --end;
    t.chunkBytes = static_cast<uint16_t>(end);
  }
  while (at < end) {
    // A large tag is not trimmed, so its chunks are full except perhaps the last. TagData relies
    // on this, as a chunk does not record its size.
    const size_t n = data.size() <= TAG_SINGLE_CHUNK_MAX
                         ? end
                         : std::min<size_t>(TAG_CHUNK_BYTES, data.size() - at);
    const VmAddr c = services::VmAlloc(static_cast<uint16_t>(4 + n));
    uint8_t* p = services::VmPtr(c);
    // Ends the chain here; if another chunk follows, the next round overwrites this link.
    PutU32(std::span(p, 4), 0, VM_NULL);
    std::memcpy(p + 4, data.data() + at, n);
    if (IsNull(prevChunk)) {
      *link = c;
    } else {
      PutU32(std::span(services::VmPtr(prevChunk), 4), 0, c);
    }
    prevChunk = c;
    at += n;
  }
  // Has to come last: New copies t into the node, and a firstChunk set later would not reach it.
  head = New(t);
}

// AddTag builds a list of one tag, which is then linked behind the last. Using AddTag directly
// would put it in front and reverse the order read.
void AppendTag(VmAddr& head, std::string_view name, std::span<const uint8_t> data) {
  VmAddr tag = VM_NULL;
  AddTag(tag, name, data);
  if (IsNull(head)) {
    head = tag;
    return;
  }
  VmAddr last = head;
  for (TagNode t = LoadTag(last); !IsNull(t.next); t = LoadTag(last)) last = t.next;
  TagNode t = LoadTag(last);
  t.next = tag;
  Store(last, t);
}

// The first match wins, so a tag put in front by AddTag hides an older one of the same name.
VmAddr FindTag(VmAddr head, std::string_view name) {
  for (VmAddr a = head; !IsNull(a);) {
    const TagNode t = LoadTag(a);
    if (t.header.Name() == name) return a;
    a = t.next;
  }
  return VM_NULL;
}

std::vector<uint8_t> TagData(VmAddr tag) {
  const TagNode t = LoadTag(tag);
  std::vector<uint8_t> out;
  if (t.header.dataLength <= TAG_SINGLE_CHUNK_MAX) {
    // Starting from zeros and copying the stored bytes on top restores the trailing zeros that
    // AddTag left out.
    out.assign(t.header.dataLength, 0);
    if (!IsNull(t.firstChunk) && t.chunkBytes > 0)
      std::memcpy(out.data(), services::VmPtr(t.firstChunk) + 4,
                  std::min<size_t>(t.chunkBytes, out.size()));
    return out;
  }
  out.reserve(t.header.dataLength);
  // The length test ends the loop even if the links go on; a chain that ends early gives data
  // shorter than dataLength.
  for (VmAddr c = t.firstChunk; !IsNull(c) && out.size() < t.header.dataLength;) {
    const uint8_t* p = services::VmPtr(c);
    const size_t n = std::min<size_t>(TAG_CHUNK_BYTES, t.header.dataLength - out.size());
    const VmAddr next = GetU32(std::span(p, 4), 0);
    out.insert(out.end(), p + 4, p + 4 + n);
    c = next;
  }
  return out;
}

namespace {
// The chunks go first, as their addresses are found only through the node and the links between
// them.
void FreeTag(VmAddr a) {
  const TagNode t = LoadTag(a);
  for (VmAddr c = t.firstChunk; !IsNull(c);) {
    const VmAddr next = GetU32(std::span(services::VmPtr(c), 4), 0);
    services::VmFree(c);
    c = next;
  }
  services::VmFree(a);
}
}  // namespace

// Takes off the first tag of that name and stops, so duplicates need a call each. When the head
// goes, only the caller's variable changes; if it is part of a loaded node, the caller must store
// that node.
bool RemoveTag(VmAddr& head, std::string_view name) {
  VmAddr prev = VM_NULL;
  for (VmAddr a = head; !IsNull(a);) {
    const TagNode t = LoadTag(a);
    if (t.header.Name() == name) {
      if (IsNull(prev)) {
        head = t.next;
      } else {
        TagNode p = LoadTag(prev);
        p.next = t.next;
        Store(prev, p);
      }
      FreeTag(a);
      return true;
    }
    prev = a;
    a = t.next;
  }
  return false;
}

void FreeTagList(VmAddr& head) {
  for (VmAddr a = head; !IsNull(a);) {
    const VmAddr next = LoadTag(a).next;
    FreeTag(a);
    a = next;
  }
  // Leaves an empty list behind, to which tags can be added again.
  head = VM_NULL;
}

uint32_t TagCount(VmAddr head) {
  uint32_t n = 0;
  for (VmAddr a = head; !IsNull(a); a = LoadTag(a).next) ++n;
  return n;
}

// ---- slots ----

void SelectArchiveSlot(int slot) {
  // A number out of range ends the run before it can index past gSlots.
  if (slot < 0 || slot >= ARCHIVE_SLOTS) Integrity(__LINE__);
  gCurrent = slot;
}
int CurrentSlotNumber() { return gCurrent; }
ArchiveSlot& CurrentSlot() { return gSlots[gCurrent]; }
// Reaches a slot without selecting it.
ArchiveSlot& Slot(int slot) {
  if (slot < 0 || slot >= ARCHIVE_SLOTS) Integrity(__LINE__);
  return gSlots[slot];
}

// ---- names ----

std::string Name11ToText(const Name11& n) {
  // "README  TXT" gives README.TXT, and a blank extension gives no dot. Text behind a blank is
  // left out, so different stored names can give one text.
  std::string s;
  for (int i = 0; i < 8 && n[i] != ' '; ++i) s += static_cast<char>(n[i]);
  if (n[8] != ' ') {
    s += '.';
    for (int i = 8; i < 11 && n[i] != ' '; ++i) s += static_cast<char>(n[i]);
  }
  return s;
}

Name11 TextToName11(std::string_view text) {
  Name11 n;
  n.fill(' ');
  // The last dot divides the parts: "archive.tar.gz" has the base "archive.tar", cut to
  // "ARCHIVE.", and the extension "GZ ". A caller that must not match a cut name has to test the
  // text first, as FindRealPath does with FitsName11.
  const size_t dot = text.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? text : text.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  auto up = [](char c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  for (size_t i = 0; i < 8 && i < base.size(); ++i) n[i] = up(base[i]);
  for (size_t i = 0; i < 3 && i < ext.size(); ++i) n[8 + i] = up(ext[i]);
  return n;
}

bool SafeName11(const Name11& n) {
  const std::string text = Name11ToText(n);
  // The special names are compared as text, free of padding. The loop below looks at the stored
  // bytes instead, because Name11ToText hides what stands behind a blank.
  if (text.empty() || text == "." || text == "..") return false;
  for (uint8_t c : n)
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == 0x7F) return false;
  return true;
}

// ---- tree ----

VmAddr RootDir() { return CurrentSlot().root; }
VmAddr CurrentDir() { return CurrentSlot().current; }

void SetCurrentDir(VmAddr dir) {
  ArchiveSlot& s = CurrentSlot();
  s.current = IsNull(dir) ? s.root : dir;
}

// At the root this returns VM_NULL and leaves the root selected, so a loop can climb until null
// comes back.
VmAddr ParentDir() {
  ArchiveSlot& s = CurrentSlot();
  const VmAddr p = LoadDir(s.current).parent;
  if (!IsNull(p)) s.current = p;
  return p;
}

// The cursor is kept in the directory node, so a walk can go on after a visit to other
// directories, provided the same one is current again at NextSubdir. Two walks over one directory
// at the same time would disturb each other.
VmAddr FirstSubdir() {
  DirNode d = LoadDir(CurrentDir());
  d.subdirCursor = d.firstSubdir;
  StoreDir(CurrentDir(), d);
  return d.subdirCursor;
}

VmAddr NextSubdir() {
  DirNode d = LoadDir(CurrentDir());
  // Past the end the cursor stays null, so further calls return VM_NULL until FirstSubdir starts
  // again.
  if (IsNull(d.subdirCursor)) return VM_NULL;
  d.subdirCursor = LoadDir(d.subdirCursor).nextSibling;
  StoreDir(CurrentDir(), d);
  return d.subdirCursor;
}

// Uses a cursor separate from that of FirstSubdir, so names and subdirectories of one directory
// can be walked side by side.
VmAddr FirstName() {
  DirNode d = LoadDir(CurrentDir());
  d.nameCursor = d.firstName;
  StoreDir(CurrentDir(), d);
  return d.nameCursor;
}

VmAddr NextName() {
  DirNode d = LoadDir(CurrentDir());
  if (IsNull(d.nameCursor)) return VM_NULL;
  d.nameCursor = LoadName(d.nameCursor).next;
  StoreDir(CurrentDir(), d);
  return d.nameCursor;
}

// Selects the directory it finds and leaves the current one alone when the index is unknown.
// Trying the current directory first spares the look-up for neighbouring records that share it.
bool FindDirByIndex(uint32_t index) {
  ArchiveSlot& s = CurrentSlot();
  if (LoadDir(s.current).dirIndex == index) return true;
  // While indexes are unique the map answers at once. After a repeat the tree walk decides, and
  // the map is asked only when the walk finds nothing.
  if (!s.dirIndexRepeated) {
    const auto it = s.dirsByIndex.find(index);
    if (it == s.dirsByIndex.end()) return false;
    s.current = it->second;
    return true;
  }
  VmAddr hit = FindDirDepthFirst(s.root, index);
  if (IsNull(hit)) {
    // An index that test-and-repair joined to a directory of the same name.
    const auto it = s.dirsByIndex.find(index);
    if (it == s.dirsByIndex.end()) return false;
    hit = it->second;
  }
  s.current = hit;
  return true;
}

VmAddr FindName(const Name11& name) { return FindNameIn(CurrentDir(), name); }

VmAddr FindSubdir(const Name11& name) {
  const auto& subdirs = CurrentSlot().subdirsByDir;
  const auto it = subdirs.find(NameKey(CurrentDir(), name));
  return it == subdirs.end() ? VM_NULL : it->second;
}

// Does not look for an existing subdirectory of that name; FindPath does so before it calls. The
// current directory stays the parent.
VmAddr AddSubdir(const Name11& name) {
  ArchiveSlot& s = CurrentSlot();
  EntryInfo e;
  e.name = name;
  e.parentIndex = LoadDir(s.current).dirIndex;
  return NewDir(s.current, e, s.nextDirIndex++, DIR_CREATED);
}

// Creates the name node on first use. AttachVersion links a version without an entry, so name and
// parent are filled in afterwards. With importOldest the new version goes to the tail and existing
// ones stay newer.
VmAddr AddVersion(const Name11& name) {
  const VmAddr dir = CurrentDir();
  VmAddr n = FindNameIn(dir, name);
  if (IsNull(n)) n = AppendName(dir, name);
  const VmAddr v = AttachVersion(dir, n, ArchiveOptions.importOldest);
  VersionNode vn = LoadVersion(v);
  vn.entry.name = name;
  vn.entry.parentIndex = LoadDir(dir).dirIndex;
  StoreVersion(v, vn);
  return v;
}

uint32_t VersionCount(VmAddr name) {
  uint32_t n = 0;
  for (VmAddr v = LoadName(name).versions; !IsNull(v);) {
    const VersionNode vn = LoadVersion(v);
    if (vn.state != VERSION_DELETED) ++n;
    v = vn.next;
  }
  return n;
}

// Counts from the newest and passes over deleted versions. With the list C, B (deleted), A, number
// 0 is C and number 1 is A. A number past the last live version ends the run.
VmAddr VersionAt(VmAddr name, uint32_t n) {
  for (VmAddr v = LoadName(name).versions; !IsNull(v);) {
    const VersionNode vn = LoadVersion(v);
    if (vn.state != VERSION_DELETED) {
      if (n == 0) return v;
      --n;
    }
    v = vn.next;
  }
  Integrity(__LINE__);
}

// The inverse of VersionAt. A live version that is missing from its own name's list means a broken
// tree and ends the run.
uint32_t VersionIndex(VmAddr version) {
  const VersionNode target = LoadVersion(version);
  if (target.state == VERSION_DELETED) return NO_VERSION;
  uint32_t n = 0;
  for (VmAddr v = LoadName(target.name).versions; !IsNull(v);) {
    if (v == version) return n;
    const VersionNode vn = LoadVersion(v);
    if (vn.state != VERSION_DELETED) ++n;
    v = vn.next;
  }
  Integrity(__LINE__);
}

namespace {
// Splits a path at '\', '/' and blanks; empty parts are dropped.
std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // i runs one past the end so that the last part is closed like the others. "A//B C" gives A, B
  // and C.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/' || path[i] == ' ') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

VmAddr FindPath(std::string_view path, bool create) {
  ArchiveSlot& s = CurrentSlot();
  VmAddr dir = s.root;
  for (std::string_view part : PathParts(path)) {
    const Name11 n = TextToName11(part);
    VmAddr next = FindSubdirIn(dir, n);
    if (IsNull(next)) {
      // Without create, a missing part leaves the current directory as it was.
      if (!create) return VM_NULL;
      // AddSubdir creates under the current directory, so that has to be moved first.
      s.current = dir;
      next = AddSubdir(n);
    }
    dir = next;
  }
  s.current = dir;
  return dir;
}

namespace {
// A text that is its own 8.3 name: at most 8 + 3 characters, one dot.
bool FitsName11(std::string_view t) {
  // Guards against the cutting in TextToName11: "documents1" would become DOCUMENT and could match
  // a different directory.
  const size_t dot = t.find('.');
  if (dot != std::string_view::npos && t.find('.', dot + 1) != std::string_view::npos) return false;
  const size_t base = dot == std::string_view::npos ? t.size() : dot;
  const size_t ext = dot == std::string_view::npos ? 0 : t.size() - dot - 1;
  return base >= 1 && base <= 8 && ext <= 3 && t.find(' ') == std::string_view::npos;
}

VmAddr SubdirByLongName(VmAddr dir, std::string_view part, bool ignoreCase) {
  for (VmAddr s = LoadDir(dir).firstSubdir; !IsNull(s);) {
    const DirNode d = LoadDir(s);
    if (!IsNull(d.tags)) {
      const std::string name = StoredLongName(d.tags);
      if (!name.empty() && (ignoreCase ? platform::EqualIgnoringCase(name, part) : name == part))
        return s;
    }
    s = d.nextSibling;
  }
  return VM_NULL;
}
}  // namespace

VmAddr FindRealPath(std::string_view path) {
  ArchiveSlot& s = CurrentSlot();
  // Unlike in FindPath, blanks belong to the names here. Empty parts and "." are skipped, but ".."
  // is looked up like a name.
  VmAddr dir = s.root;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    // An exact long name goes first, then the 8.3 name, and a match ignoring case last. With long
    // names "Docs" and "docs" side by side, "docs" thus finds its own directory and not the first
    // in the list.
    VmAddr next = SubdirByLongName(dir, part, false);
    if (IsNull(next) && FitsName11(part)) next = FindSubdirIn(dir, TextToName11(part));
    if (IsNull(next)) next = SubdirByLongName(dir, part, true);
    if (IsNull(next)) return VM_NULL;
    dir = next;
  }
  // Set at the end, so a path that fails halfway does not move the current directory.
  s.current = dir;
  return dir;
}

VmAddr FindVersionByName(std::string_view path) {
  // "SUB/FILE.TXT;2" gives directory SUB, name FILE.TXT and version 2. Without a semicolon the
  // number stays 0, the newest version. Characters other than digits in the number are passed
  // over.
  uint32_t n = 0;
  const size_t semi = path.rfind(';');
  if (semi != std::string_view::npos) {
    for (char c : path.substr(semi + 1))
      if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint32_t>(c - '0');
    path = path.substr(0, semi);
  }
  const size_t cut = path.find_last_of("\\/");
  const std::string_view dirPart = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
  const std::string_view namePart = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Has to come before FindName, which searches the directory selected here. A path or name
  // missing from the tree ends the run, so callers must pass names known to exist.
  if (IsNull(FindPath(dirPart, false))) Integrity(__LINE__);
  const VmAddr name = FindName(TextToName11(namePart));
  if (IsNull(name)) Integrity(__LINE__);
  return VersionAt(name, n);
}

void SetVersionPathSource(VersionPathFn fn) { gVersionPath = fn; }

std::string DisplayName(VmAddr version, uint32_t n) {
  const VersionNode v = LoadVersion(version);
  std::string text = gVersionPath ? gVersionPath(version) : std::string();
  const std::string& tmp = ArchiveOptions.workDirectory;
  if (!tmp.empty() && text.compare(0, tmp.size(), tmp) == 0) text = "(tmp)" + text.substr(tmp.size());
  text += RealNamesShown() ? RealName(v.tags, v.entry.name) : Name11ToText(v.entry.name);
  // A deleted version still has NO_VERSION after this and is shown without a number, as is the
  // newest, number 0.
  if (n == NO_VERSION) n = VersionIndex(version);
  if (n > 0 && n != NO_VERSION) text += ";" + std::to_string(n);
  return shell::VisibleName(text);
}

namespace {
void VisitDir(VmAddr dir, const VersionVisitor& visit) {
  const DirNode d = LoadDir(dir);
  // A marked directory is skipped together with what lies below it, where MarkEmpty found no live
  // version.
  if (d.state == DIR_EMPTY) return;
  for (VmAddr n = d.firstName; !IsNull(n);) {
    const NameNode nn = LoadName(n);
    uint32_t index = 0;
    for (VmAddr v = nn.versions; !IsNull(v);) {
      const VersionNode vn = LoadVersion(v);
      // The index counts live versions, so it is the number VersionAt takes. vn was loaded before
      // the visit, so the walk follows the link as it was then.
      if (vn.state != VERSION_DELETED) visit(dir, v, index++);
      v = vn.next;
    }
    n = nn.next;
  }
  for (VmAddr s = d.firstSubdir; !IsNull(s); s = LoadDir(s).nextSibling) VisitDir(s, visit);
}

// True when the directory holds no file names, directly or below.
bool MarkEmpty(VmAddr dir) {
  DirNode d = LoadDir(dir);
  bool empty = true;
  for (VmAddr n = d.firstName; !IsNull(n) && empty;) {
    const NameNode nn = LoadName(n);
    for (VmAddr v = nn.versions; !IsNull(v);) {
      const VersionNode vn = LoadVersion(v);
      if (vn.state != VERSION_DELETED) empty = false;
      v = vn.next;
    }
    n = nn.next;
  }
  // There is no early exit: a subdirectory has to be visited to get its own mark, even when this
  // directory is known to hold files.
  for (VmAddr s = d.firstSubdir; !IsNull(s); s = LoadDir(s).nextSibling)
    if (!MarkEmpty(s)) empty = false;
  // The root is left unmarked, as VisitDir would otherwise skip the whole tree. The mark is not
  // taken away when a file is added later, so marking has to follow the last addition.
  if (empty && !IsNull(d.parent)) {
    d = LoadDir(dir);
    d.state = DIR_EMPTY;
    StoreDir(dir, d);
  }
  return empty;
}
}  // namespace

void ForEachVersion(const VersionVisitor& visit) {
  ArchiveSlot& s = CurrentSlot();
  // The visitor may select other directories; the caller gets its own back.
  const VmAddr saved = s.current;
  VisitDir(s.root, visit);
  s.current = saved;
}

void MarkEmptyDirs() { MarkEmpty(CurrentSlot().root); }

std::string SummaryText(uint32_t files, uint64_t bytes, uint32_t dirs) {
  // Two files of 10 bytes in all and one directory give "contains 2 files (10 bytes) and 1
  // directory". Without directories the text ends in a blank, which is cut at the end.
  if (files == 0 && dirs == 0) return "is empty";
  std::string s = "contains ";
  if (files > 0) {
    s += files == 1 ? "1 file " : shell::FormatGrouped(files) + " files ";
    s += bytes == 1 ? "(1 byte) " : "(" + shell::FormatGrouped(static_cast<int64_t>(bytes)) + " bytes) ";
  }
  if (files > 0 && dirs > 0) s += "and ";
  if (dirs > 0) s += dirs == 1 ? "1 directory" : shell::FormatGrouped(dirs) + " directories";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void ShowArchiveSummary(bool updated) {
  const ArchiveStats& st = CurrentSlot().stats;
  // The second literal is split because a hex escape takes in as many hex digits as follow: the A
  // of Archive would become part of it. The U of Updated is no hex digit and needs no split.
  shell::ShowMessage(MASK_NOT_MINIMAL, "%s%s\n\r", updated ? "\x07Updated archive " : "\x07" "Archive ",
                     SummaryText(st.fileRecords, st.totalLength, st.dirRecords).c_str());
}

// ---- masters ----

int32_t FindMasterIndex(uint32_t masterId) {
  const auto& m = CurrentSlot().masters;
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i].record.info.masterId == masterId) return static_cast<int32_t>(i);
  return -1;
}

// Adds an entry with just the id when there is none, so a file can refer to a master whose own
// record comes later. The result is an index because push_back may move the entries and invalidate
// references taken earlier.
int32_t GetMasterIndex(uint32_t masterId) {
  const int32_t i = FindMasterIndex(masterId);
  if (i >= 0) return i;
  auto& m = CurrentSlot().masters;
  MasterEntry e;
  e.record.info.masterId = masterId;
  m.push_back(e);
  return static_cast<int32_t>(m.size() - 1);
}

void SetStoreMasterHook(StoreMasterFn fn) { gStoreMaster = fn; }

// ---- reading ----

void ReadCentralDirectory() {
  ArchiveSlot& slot = CurrentSlot();
  // Flags and totals are gathered afresh from the records below.
  slot.banner = false;
  std::fill(std::begin(slot.locks), std::end(slot.locks), false);
  slot.stats = ArchiveStats{};

  const uint16_t needed = slot.info.neededRevision;
  // The number is version times 100 plus revision, so 210 would be shown as 2 revision 10.
  if (needed > REVISION_HIGHEST)
    shell::FatalError(145, "you need at least Karvex %d revision %d for this archive", needed / 100,
                      needed % 100);
  // The profile has to match both ways: a needed one must be set with the same id, and one that is
  // set without need is refused too. Both are settled before any data is decompressed.
  if (needed == REVISION_PCP) {
    if (!ArchiveOptions.pcpSet) shell::FatalError(220, "A Private Compression Profile is needed for this archive");
    if (ArchiveOptions.pcpId != slot.info.ProfileId())
      shell::FatalError(225, "This archive needs a different Private Compression Profile");
  } else if (ArchiveOptions.pcpSet) {
    shell::FatalError(230, "This archive does not use a Private Compression Profile");
  }

  services::VmQueue stream;
  services::VmQueueInit(stream);
  uint16_t checksum = 0;
  const bool decoded = DecompressDirectory(slot, stream, checksum);
  // In test-and-repair the run goes on, and the loop below reads what records the stream still
  // gives.
  if (!decoded || checksum != slot.info.checksum) ReportCdirDamage(slot, "central directory is damaged");

  // Records are taken from the queue as they are needed, so it may be freed only after the
  // trailing field has been read.
  RecordReader in([&](uint8_t* buf, uint32_t n) { return services::VmQueueGet(stream, buf, n); });
  VmAddr prevDir = VM_NULL;   // directory of the previous loaded file record
  uint32_t prevParent = 0;
  VmAddr prevName = VM_NULL;
  Name11 prevNameText{};
  DiskNames diskNames;
  NameHolder pending;  // current version of the run being read
  uint32_t lastTick = platform::BiosTicks();
  for (bool done = false; !done;) {
    const uint8_t kind = in.ReadKind();
    switch (kind) {
      case RECORD_DIR: {
        DirRecord r = in.ReadDirRecord();
        // Also selects the parent as slot.current, which the lines below use. A parent therefore
        // has to stand before its subdirectories in the stream, as WriteDirContents stores them.
        if (!FindDirByIndex(r.entry.parentIndex)) {
          ReportCdirDamage(slot, "fatal damage in central directory");
          done = true;
          break;
        }
        ++slot.stats.dirRecords;
        // Has to come before the look-up and NewDir, since both build their key from the mended
        // name.
        CheckName11Bytes(slot, "directory", slot.current, r.entry.name);
        if (const VmAddr twin = FindSubdirIn(slot.current, r.entry.name); !IsNull(twin)) {
          // A second directory of one name: in test-and-repair its entries
          // join the first one (their own repeats then become versions).
          ReportNameDamage(slot, "directory", EntryPrefix(slot.current) + Name11ToText(r.entry.name));
          // Records that give the second directory's index as their parent now land in the first
          // one. emplace leaves an index that is already known alone.
          slot.dirsByIndex.emplace(r.dirIndex, twin);
          // Tags follow their record in the stream, so they are read even to be dropped; otherwise
          // their bytes would be taken for the next record.
          if (r.entry.hasTags) {
            VmAddr dropped = VM_NULL;
            ReadTagsInto(slot, in, &dropped);
            FreeTagList(dropped);
          }
        } else {
          const VmAddr parent = slot.current;
          const VmAddr d = NewDir(parent, r.entry, r.dirIndex, DIR_FROM_ARCHIVE);
          DirNode dn = LoadDir(d);
          std::optional<std::vector<uint8_t>> longName;
          if (r.entry.hasTags) ReadTagsInto(slot, in, &dn.tags, &longName);
          NameHolder h{d, parent, VM_NULL, true, r.entry.name, {}, false};
          CheckLongName(slot, longName, dn.tags, h);
          // Stored before Claim, which may load this node again and free its long-name tag.
          // Storing dn afterwards would bring the freed tag back into the list.
          StoreDir(d, dn);
          diskNames.Claim(slot, std::move(h));
        }
        // A directory with index 7 raises the next number to 8, so AddSubdir does not give 7 out
        // again. 0xFFFFFFFF is left out because adding one would wrap to 0.
        if (r.dirIndex != 0xFFFFFFFFu) slot.nextDirIndex = std::max(slot.nextDirIndex, r.dirIndex + 1);
        break;
      }
      case RECORD_FILE: {
        FileRecord r = in.ReadFileRecord();
        ++slot.stats.fileRecords;
        slot.stats.newestTime = std::max(slot.stats.newestTime, r.entry.time);
        slot.stats.totalLength += r.info.length;
        // A skipped version still counts in the totals above, but not in loadedLength. As versions
        // come oldest first, the last one not newer than the moment becomes the current one.
        if (ArchiveOptions.timeTravel && r.entry.time > ArchiveOptions.travelMoment) {
          if (r.entry.hasTags) ReadTagsInto(slot, in, nullptr);
          break;
        }
        // A directory record may have moved slot.current since the last file, so the remembered
        // directory is used and not the current one.
        VmAddr dir = prevDir;
        if (IsNull(dir) || r.entry.parentIndex != prevParent) {
          if (!FindDirByIndex(r.entry.parentIndex)) {
            ReportCdirDamage(slot, "fatal damage in central directory");
            done = true;
            break;
          }
          dir = slot.current;
        }
        CheckName11Bytes(slot, "file", dir, r.entry.name);
        VmAddr name;
        // The same directory, parent index and stored spelling continue the run without a look-up.
        if (dir == prevDir && r.entry.parentIndex == prevParent && r.entry.name == prevNameText &&
            !IsNull(prevName)) {
          name = prevName;
        } else {
          // Another name ends the run before it, so that run's last version claims its disk name
          // now, before pending is set to the new entry.
          if (!IsNull(pending.node)) diskNames.Claim(slot, std::move(pending));
          // The versions of a name are one run; a name met again after other
          // records is a second entry of that name. In test-and-repair its
          // versions join the first as newer ones, so nothing is lost.
          name = FindNameIn(dir, r.entry.name);
          if (!IsNull(name)) ReportNameDamage(slot, "file", EntryPrefix(dir) + Name11ToText(r.entry.name));
          else name = AppendName(dir, r.entry.name);
        }
        // Versions are stored oldest first; putting each in front leaves the newest at the head.
        const VmAddr v = AttachVersion(dir, name, false);
        VersionNode vn = LoadVersion(v);
        vn.entry = r.entry;
        vn.info = r.info;
        vn.compress = r.compress;
        vn.location = r.location;
        vn.state = VERSION_STORED;
        // Ids below MASTER_FIRST_STORED get no entry in masters. An entry made here is a bare id
        // until its master record is read.
        if (r.compress.masterId >= MASTER_FIRST_STORED) vn.master = GetMasterIndex(r.compress.masterId);
        std::optional<std::vector<uint8_t>> longName;
        if (r.entry.hasTags) ReadTagsInto(slot, in, &vn.tags, &longName);
        // The last version of the run is the current one: it claims the
        // disk name when the run ends.
        pending = NameHolder{v, dir, name, false, r.entry.name, {}, false};
        CheckLongName(slot, longName, vn.tags, pending);
        StoreVersion(v, vn);
        slot.stats.loadedLength += r.info.length;
        NoteControlName(slot, r.entry.name);
        prevDir = dir;
        prevParent = r.entry.parentIndex;
        prevName = name;
        prevNameText = r.entry.name;
        break;
      }
      case RECORD_MASTER: {
        const MasterRecord r = in.ReadMasterRecord();
        // The entry may exist already, made by a file that named the id. The stored flag tells
        // WriteCentralDirectory that the archive really had this record.
        MasterEntry& m = slot.masters[static_cast<size_t>(GetMasterIndex(r.info.masterId))];
        m.record = r;
        m.stored = true;
        NoteArchiveMaster(r);
        break;
      }
      case RECORD_END:
        slot.endInfo = in.ReadEndInfo();
        done = true;
        break;
      default:
        // The length of an unknown record cannot be told, so nothing behind it can be read.
        ReportCdirDamage(slot, "fatal damage in central directory");
        done = true;
        break;
    }
    const uint32_t now = platform::BiosTicks();
    // Redraws at most once per timer tick, so that showing progress does not slow the reading.
    if (now != lastTick) {
      lastTick = now;
      shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07" "Archive %s\r",
                           SummaryText(slot.stats.fileRecords, slot.stats.totalLength,
                                       slot.stats.dirRecords)
                               .c_str());
    }
  }
  // No other name follows the last run, so its claim is made here.
  if (!IsNull(pending.node)) diskNames.Claim(slot, std::move(pending));
  (void)in.ReadU32();  // the trailing field is not interpreted
  services::VmQueueFree(stream);
  // FindDirByIndex moved the current directory about during the loop.
  slot.current = slot.root;
  ShowArchiveSummary(false);
}

// ---- writing ----

namespace {

void WriteTagList(RecordWriter& w, VmAddr head) {
  for (VmAddr a = head; !IsNull(a);) {
    const TagNode t = LoadTag(a);
    TagHeader h = t.header;
    // Set from the list as it is now, since tags may have been added or removed. The reader stops
    // at 0 and would take the next record for a tag after a wrong 1.
    h.moreTags = IsNull(t.next) ? 0 : 1;
    w.WriteTagHeader(h);
    const std::vector<uint8_t> data = TagData(a);
    for (size_t at = 0; at < data.size(); at += TAG_CHUNK_BYTES)
      w.Write(std::span(data).subspan(at, std::min<size_t>(TAG_CHUNK_BYTES, data.size() - at)));
    a = t.next;
  }
}

// Writes the records of the subdirectories, then the files, then goes down. A directory's record
// thus stands before those that give its index as their parent, as the reader needs. Directories
// marked empty are left out with their contents.
void WriteDirContents(ArchiveSlot& slot, RecordWriter& w, VmAddr dir) {
  const DirNode d = LoadDir(dir);
  for (VmAddr s = d.firstSubdir; !IsNull(s);) {
    const DirNode sd = LoadDir(s);
    if (sd.state != DIR_EMPTY) {
      DirRecord r;
      r.entry = sd.entry;
      // Taken from the tree, because the index in the entry can be another one, as for entries
      // that repair joined to a directory of the same name.
      r.entry.parentIndex = d.dirIndex;
      r.entry.hasTags = IsNull(sd.tags) ? 0 : 1;
      r.dirIndex = sd.dirIndex;
      w.WriteDirRecord(r);
      WriteTagList(w, sd.tags);
      ++slot.stats.dirRecords;
    }
    s = sd.nextSibling;
  }
  std::vector<VmAddr> versions;
  for (VmAddr n = d.firstName; !IsNull(n);) {
    const NameNode nn = LoadName(n);
    versions.clear();
    for (VmAddr v = nn.versions; !IsNull(v);) {
      const VersionNode vn = LoadVersion(v);
      if (vn.state != VERSION_DELETED) versions.push_back(v);
      v = vn.next;
    }
    // The list C, B, A with C the newest is written as A, B, C; the reader turns it round again.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      const VersionNode vn = LoadVersion(*it);
      FileRecord r;
      r.entry = vn.entry;
      r.entry.parentIndex = d.dirIndex;
      r.entry.hasTags = IsNull(vn.tags) ? 0 : 1;
      r.info = vn.info;
      r.compress = vn.compress;
      r.location = vn.location;
      w.WriteFileRecord(r);
      WriteTagList(w, vn.tags);
      ++slot.stats.fileRecords;
      slot.stats.totalLength += vn.info.length;
      slot.stats.newestTime = std::max(slot.stats.newestTime, vn.entry.time);
      if (vn.compress.masterId >= MASTER_FIRST_STORED) {
        const int32_t mi = GetMasterIndex(vn.compress.masterId);
        // Taken after GetMasterIndex, which may add an entry and move the others.
        MasterInfo& mi2 = slot.masters[static_cast<size_t>(mi)].record.info;
        ++mi2.refCount;
        mi2.refLength += vn.info.length;
      }
    }
    n = nn.next;
  }
  for (VmAddr s = d.firstSubdir; !IsNull(s); s = LoadDir(s).nextSibling)
    if (LoadDir(s).state != DIR_EMPTY) WriteDirContents(slot, w, s);
}

}  // namespace

void WriteCentralDirectory() {
  ArchiveSlot& slot = CurrentSlot();
  services::VmQueue queue;
  services::VmQueueInit(queue);
  engine::XorChecksum sum;
  uint32_t length = 0;
  // Sums and counts the bytes before compression, so the checksum covers the plain records and
  // length is their full size.
  RecordWriter w([&](const uint8_t* d, uint32_t n) {
    engine::ChecksumUpdate(sum, d, n);
    services::VmQueuePut(queue, d, n);
    length += n;
  });
  slot.stats = ArchiveStats{};
  // WriteDirContents counts the references anew, so a master whose files are gone ends with 0 and
  // is left out below.
  for (MasterEntry& m : slot.masters) {
    m.record.info.refCount = 0;
    m.record.info.refLength = 0;
  }
  WriteDirContents(slot, w, slot.root);
  ShowArchiveSummary(true);

  for (MasterEntry& m : slot.masters) {
    if (m.record.info.refCount == 0) continue;
    if (m.builtThisRun) {
      if (gStoreMaster) gStoreMaster(m, slot.output);
    } else if (!m.stored) {
      continue;  // named by files but absent from the archive read
    } else if (slot.openMode != MODE_IN_PLACE) {
      // A new output file needs its own copy of the data, while in MODE_IN_PLACE it stays where it
      // is. The old offset serves as the source before the record gets the new location.
      const uint32_t at = services::FileTell(slot.output);
      CopyArchiveBytes(slot.input, m.record.location.offset, slot.output,
                       m.record.compress.compressedLength);
      m.record.location = Location{1, at};
    }
    m.record.info.reserved = 0;
    w.WriteMasterRecord(m.record);
  }
  w.WriteEndRecord(EndRecord{slot.endInfo, 0});

  // Taken after the masters' data has been written, so the directory begins right behind it.
  slot.info.dirLocation = Location{1, services::FileTell(slot.output)};
  // A method above 9 becomes 4 for the directory; 0 to 9 are used as set.
  const uint16_t method = ArchiveOptions.method <= 9 ? ArchiveOptions.method : 4;
  CompressDirectory(slot, queue, length, method);
  services::VmQueueFree(queue);

  // Read after the end record, the last bytes that go through w.
  slot.info.checksum = engine::ChecksumResult(sum);
  if (slot.info.createdRevision < 200) slot.info.createdRevision = REVISION_CREATED;
  // Taking the maximum keeps a higher need that the archive already had.
  slot.info.neededRevision = std::max(slot.info.neededRevision, REVISION_MIN_NEEDED);
  if (ArchiveOptions.pkc) slot.info.neededRevision = std::max(slot.info.neededRevision, REVISION_PKC);
  if (ArchiveOptions.pcpSet) {
    // Replaces the maximum from above, as ReadCentralDirectory tests for exactly this value before
    // it compares the profile ids.
    slot.info.neededRevision = REVISION_PCP;
    slot.info.SetProfileId(ArchiveOptions.pcpId);
  }
}

// ---- opening and closing ----

namespace {

void ResetSlot(ArchiveSlot& s) {
  // Overwrites the handles without freeing the nodes, so an earlier tree must have gone through
  // ReleaseTree before.
  s = ArchiveSlot{};
  DirNode root;
  root.state = DIR_FROM_ARCHIVE;
  s.root = New(root);
  s.current = s.root;
  // No stored record describes the root, so its index is entered here; otherwise entries with
  // parent index 0 would not find it through the map.
  s.dirsByIndex.emplace(0, s.root);
}

void ReadArchiveInfo(ArchiveSlot& s) {
  std::array<uint8_t, ARCHIVE_INFO_SIZE> b{};
  services::FileSeek(s.input, FILE_HEADER_SIZE);
  services::FileRead(b.data(), s.input, ARCHIVE_INFO_SIZE);
  s.info = DecodeArchiveInfo(b);
}

void WriteArchiveInfoAt13(ArchiveSlot& s) {
  std::array<uint8_t, ARCHIVE_INFO_SIZE> b{};
  EncodeArchiveInfo(s.info, b);
  // The block has a fixed place behind the file header. Writing it at opening reserves the room
  // that CloseArchive fills with the final values.
  services::FileSeek(s.output, FILE_HEADER_SIZE);
  ArchiveWrite(s.output, b.data(), ARCHIVE_INFO_SIZE);
}

}  // namespace

bool OpenArchiveRead(const char* name) {
  ArchiveSlot& s = CurrentSlot();
  ResetSlot(s);
  // Set after ResetSlot, which would clear it. CloseArchive writes nothing while it is set.
  s.readOnly = true;
  if (!OpenArchiveFile(name, MODE_READ)) {
    // ResetSlot has already allocated a root, which would be lost without this.
    ReleaseTree();
    return false;
  }
  ReadArchiveInfo(s);
  ReadCentralDirectory();
  return true;
}

bool OpenArchiveRewrite(const char* name) {
  ArchiveSlot& s = CurrentSlot();
  ResetSlot(s);
  const bool existed = OpenArchiveFile(name, MODE_REWRITE);
  if (existed) {
    ReadArchiveInfo(s);
    ReadCentralDirectory();
  }
  WriteArchiveInfoAt13(s);  // placeholder; the final one is written at close
  return existed;
}

void CreateArchive(const char* name) {
  ArchiveSlot& s = CurrentSlot();
  ResetSlot(s);
  OpenArchiveFile(name, MODE_NEW);
  s.info = ArchiveInfo{};
  s.endInfo = EndInfo{};
  WriteArchiveInfoAt13(s);
}

bool OpenArchiveInPlace(const char* name) {
  ArchiveSlot& s = CurrentSlot();
  ResetSlot(s);
  const bool existed = OpenArchiveFile(name, MODE_IN_PLACE);
  if (!existed) {
    // Nothing to extend: a new archive, as CreateArchive makes it.
    WriteArchiveInfoAt13(s);
    return false;
  }
  ReadArchiveInfo(s);
  ReadCentralDirectory();
  // Done before the caller gets to change the archive; CloseArchive deletes the file when the new
  // directory is in place.
  WriteRecoverFile();
  return true;
}

void ReleaseTree() {
  ArchiveSlot& s = CurrentSlot();
  if (!IsNull(s.root)) FreeDirTree(s.root);
  // With the root null a second call frees nothing. The maps are cleared below because their
  // addresses point into the freed tree.
  s.root = s.current = VM_NULL;
  s.masters.clear();
  profiles::ReleaseMasters();
  s.dirsByIndex.clear();
  s.dirIndexRepeated = false;
  s.namesByDir.clear();
  s.subdirsByDir.clear();
}

void CloseArchive() {
  ArchiveSlot& s = CurrentSlot();
  if (!s.readOnly) {
    // Comes before the info block, as it sets the directory location, checksum and revisions
    // stored there.
    WriteCentralDirectory();
    WriteArchiveInfoAt13(s);
  }
  FinishArchiveFile();
  ReleaseTree();
  // Comes last, so a run that breaks off while writing still leaves the recover file behind.
  if (s.recoverFile) {
    services::FileDelete(s.recoverName.c_str());
    s.recoverFile = false;
  }
  s.open = false;
}

}  // namespace krx::archive
