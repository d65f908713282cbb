#include "platform/longname.h"

#include <sys/stat.h>

#include <cstdint>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/names.h"

namespace krx::platform {
namespace {

// Lower case is refused here, so callers that accept it must convert first, as SanitizeForAlias
// does.
bool IsShortNameChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '(':
    case ')': case '-': case '@': case '^': case '_': case '`': case '{':
    case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Upper case, blanks and dots dropped, other characters DOS refuses as '_'
// (one '_' for a whole multi-byte character).
std::string SanitizeForAlias(std::string_view part) {
  std::string out;
  for (unsigned char c : part) {
    if (c >= 0x80) {
      if ((c & 0xC0) != 0x80) out += '_';
      continue;
    }
    if (c == ' ' || c == '.') continue;
    c = static_cast<unsigned char>(UpperChar(static_cast<char>(c)));
    out += IsShortNameChar(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

uint32_t NameHash(std::string_view name, unsigned salt) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  // The salt is mixed in as four bytes, low byte first, so each retry gives the same name a
  // different hash. Unsigned overflow simply wraps.
  for (unsigned i = 0; i < 4; ++i) h = (h ^ ((salt >> (8 * i)) & 0xFF)) * 16777619u;
  return h;
}

}  // namespace

bool IsValidShortName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Splitting at the first dot leaves a second one in ext, where IsShortNameChar refuses it:
  // "A.B.C" is invalid, and so are "A." and ".A".
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
  for (unsigned char c : base)
    if (!IsShortNameChar(c)) return false;
  for (unsigned char c : ext)
    if (!IsShortNameChar(c)) return false;
  return true;
}

std::string AliasCandidate(std::string_view hostName, unsigned salt) {
  // A nonzero salt means the plain name is already taken, so even a valid name must go on to the
  // hashed form.
  if (salt == 0 && IsValidShortName(hostName)) return std::string(hostName);
  // Leading dots are dropped before the extension is sought, so ".profile" gives base PRO and no
  // extension. With "archive.tar.gz" the last dot counts: ARC and GZ.
  std::string_view rest = hostName;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  size_t dot = rest.rfind('.');
  std::string base = SanitizeForAlias(rest.substr(0, dot));
  std::string ext = dot == std::string_view::npos ? std::string{} : SanitizeForAlias(rest.substr(dot + 1));
  // Three characters of the base keep the alias recognisable; four hash
  // characters (1.7 million values) make two names of one directory meet
  // on the same alias rarely, so aliases hardly ever move.
  if (base.size() > 3) base.resize(3);
  // A base of blanks or dots alone, as in " .txt", sanitizes to nothing.
  if (base.empty()) base = "_";
  if (ext.size() > 3) ext.resize(3);
  static constexpr char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Hashes the untouched host name, so names that sanitize alike, such as "a b.txt" and "ab.txt",
  // can still get different aliases.
  uint32_t h = NameHash(hostName, salt) % (36u * 36u * 36u * 36u);
  std::string alias = base + "~";
  char hash[4];
  // Filled from the right with leading zeros kept: 37 becomes "0011". The base is thus at most 3 +
  // 1 + 4 = 8 characters.
  for (int i = 3; i >= 0; --i) {
    hash[i] = DIGITS[h % 36];
    h /= 36;
  }
  alias.append(hash, 4);
  if (!ext.empty()) alias += "." + ext;
  return alias;
}

bool LongNamesAvailable() { return true; }

std::optional<std::string> GetLongName(std::string_view dosPath) {
  DosEntryInfo info;
  if (DosLookup(dosPath, &info) != DOSERR_NONE) return std::nullopt;
  return info.hostName;
}

std::optional<std::string> GetShortName(std::string_view dosPath) {
  DosEntryInfo info;
  if (DosLookup(dosPath, &info) != DOSERR_NONE) return std::nullopt;
  // An entry without a short name is reported under its host name.
  return info.shortName.empty() ? info.hostName : info.shortName;
}

bool HasDistinctLongName(std::string_view dosPath) {
  DosEntryInfo info;
  if (DosLookup(dosPath, &info) != DOSERR_NONE) return false;
  return info.hostName != info.shortName;
}

namespace {

// A name that cannot be a host name within one directory ('\\' is an
// ordinary character of host names).
bool IsBadLongName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// Renames the entry that info describes within its directory.
int RenameEntry(const DosEntryInfo& info, std::string_view newLongName, std::string* newAlias) {
  if (IsBadLongName(newLongName)) return DOSERR_ACCESS_DENIED;
  std::string dir, name;
  dosfs_internal::SplitHostPath(info.hostPath, &dir, &name);
  // The new name is given as a host name; it joins the directory unchanged.
  std::string target = JoinHost(dir, newLongName);
  if (int err = dosfs_internal::RenameHostNoReplace(info.hostPath, target); err != DOSERR_NONE)
    return err;
  if (newAlias) {
    // The listing was brought up to date by the rename itself.
    dosfs_internal::ResolvedEntry entry;
    if (dosfs_internal::LookupInDirectory(dir, newLongName, &entry, nullptr, true)) *newAlias = entry.alias;
    else *newAlias = Upper(newLongName);
  }
  return DOSERR_NONE;
}

}  // namespace

int RenameLong(std::string_view dosPath, std::string_view newLongName, std::string* newAlias) {
  // Checked before the lookup, so a bad name gives this error even when dosPath does not exist.
  if (IsBadLongName(newLongName)) return DOSERR_ACCESS_DENIED;
  DosEntryInfo info;
  if (int err = DosLookup(dosPath, &info); err != DOSERR_NONE) return err;
  return RenameEntry(info, newLongName, newAlias);
}

int RenameLongAsNewFile(std::string_view dosPath, std::string_view newLongName) {
  if (IsBadLongName(newLongName)) return DOSERR_ACCESS_DENIED;
  DosEntryInfo info;
  if (int err = DosLookup(dosPath, &info); err != DOSERR_NONE) return err;
  if (int err = RenameEntry(info, newLongName, nullptr); err != DOSERR_NONE) return err;
  std::string dir, name;
  dosfs_internal::SplitHostPath(info.hostPath, &dir, &name);
  const std::string target = (dir == "/" ? dir : dir + "/") + std::string(newLongName);
  const mode_t mask = umask(077);
  umask(mask);
  // The name is in place; bits that cannot be set leave the owner's only.
  (void)chmod(target.c_str(), 0666 & ~mask);
  return DOSERR_NONE;
}

bool SetLongName(std::string_view dosPath, std::string_view longName) {
  DosEntryInfo info;
  if (DosLookup(dosPath, &info) != DOSERR_NONE) return false;
  if (info.hostName == longName) return true;
  std::string alias;
  if (RenameEntry(info, longName, &alias) != DOSERR_NONE) return false;
  // Compares with the alias from before the rename. On a mismatch the rename stands, so false does
  // not mean that the entry is unchanged.
  return alias == info.shortName;
}

}  // namespace krx::platform
