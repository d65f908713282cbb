// Find-first and find-next over the kept listings: 8.3 patterns, long
// names, attribute masks and the volume label.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"
#include "platform/longname.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

// 8 + 3 field of a short name ("NAME.EXT" -> "NAME    EXT"); "." and ".."
// fill the name part.
std::string ToField(std::string_view name) {
  // The result is always eleven characters: 0 to 7 hold the name, 8 to 10 the extension, and
  // spaces fill the rest. FieldMatches relies on that fixed length.
  std::string field(11, ' ');
  // The dots of these two names separate nothing. Split at the first dot, ".." would leave an
  // empty name and put "." in the extension part, and the pattern "*" would no longer match it.
  if (name == "." || name == "..") {
    for (size_t i = 0; i < name.size(); ++i) field[i] = '.';
    return field;
  }
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  for (size_t i = 0; i < base.size() && i < 8; ++i) field[i] = base[i];
  for (size_t i = 0; i < ext.size() && i < 3; ++i) field[8 + i] = ext[i];
  return Upper(field);
}

// A search pattern in field form: '*' fills the rest of its part with '?'.
std::string PatternField(std::string_view pattern) {
  std::string field(11, ' ');
  size_t dot = pattern.find('.');
  std::string_view parts[2] = {pattern.substr(0, dot),
                               dot == std::string_view::npos ? std::string_view{} : pattern.substr(dot + 1)};
  size_t offsets[2] = {0, 8}, widths[2] = {8, 3};
  for (int p = 0; p < 2; ++p)
    for (size_t i = 0; i < parts[p].size() && i < widths[p]; ++i) {
      if (parts[p][i] == '*') {
        for (size_t j = i; j < widths[p]; ++j) field[offsets[p] + j] = '?';
        break;
      }
      field[offsets[p] + i] = parts[p][i];
    }
  return Upper(field);
}

bool FieldMatches(const std::string& pattern, const std::string& field) {
  for (size_t i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != field[i]) return false;
  return true;
}

// A pattern that fits the 8 + 3 form; longer ones match host names instead.
bool IsShortPattern(std::string_view pattern) {
  // A second dot, a space or an overlong part makes a pattern long. "report-*.txt" still counts as
  // short, since its first part has exactly eight characters, the '*' included.
  size_t dot = pattern.find('.');
  if (dot != std::string_view::npos && pattern.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view base = pattern.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : pattern.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3) return false;
  return pattern.find(' ') == std::string_view::npos;
}

// One name picked by DosFindFirst. Its attributes, size and time are read only when Fill reaches
// it, so they are those of that moment.
struct Candidate {
  std::string hostName;  // "." and ".." as they are; empty for the label
  std::string shown;     // name in the find record
  bool isLink = false;   // a symbolic link (shown as itself, never followed into)
  bool outsideView = false;  // a link to a directory or to nothing
};

// A search between calls. The candidates are fixed when it starts: a file created later is not
// added, and one deleted meanwhile is skipped because Fill fails on it.
struct Search {
  std::string hostDir;
  unsigned mask = 0;
  std::vector<Candidate> candidates;
  size_t next = 0;
};

// The map is ordered by id, so its first element is the oldest search as long as the id counter
// has not wrapped.
std::map<uint32_t, Search>& Searches() {
  static std::map<uint32_t, Search> searches;
  return searches;
}

// Zero is never given out: in a find record it means that no search is open.
uint32_t g_nextSearchId = 1;
constexpr size_t MAX_SEARCHES = 256;

// Writes the record for one candidate. False means that the entry is gone, has changed its kind or
// is excluded by the mask; Advance then tries the next one.
bool Fill(Search& s, const Candidate& c, DosFindData* data) {
  if (c.hostName.empty()) {
    data->attributes = DOS_ATTR_LABEL;
    data->dateTime = DOS_DATETIME_MIN;
    data->size = 0;
    data->hostSize = 0;
    data->name = c.shown;
    data->longName = c.shown;
    return true;
  }
  std::string hostPath = c.hostName == "." ? s.hostDir
                         : c.hostName == ".." ? (s.hostDir == "/" ? s.hostDir : s.hostDir + "/..")
                                              : JoinHost(s.hostDir, c.hostName);
  struct stat st;
  unsigned attrs = 0;
  if (c.outsideView) {
    // The link itself: a directory when it leads to one, else a plain entry.
    struct stat target;
    // The listing may be older than the entry, so it is checked again that a link still stands
    // here.
    if (lstat(hostPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    if (stat(hostPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs = DOS_ATTR_DIRECTORY;
    else attrs = DOS_ATTR_ARCHIVE;
    // The host gives the length of the target path as the size of a link, which is no file size.
    st.st_size = 0;
  } else {
    // This follows links, so a link to a file reports the size and time of its target.
    if (stat(hostPath.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    attrs = AttributesOf(hostPath, st);
  }
  // Only these three attributes need their bit in the mask. Read-only and archive never exclude an
  // entry, so a read-only file is found even with mask 0.
  unsigned special = attrs & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY);
  if ((special & ~s.mask) != 0) return false;
  if (s.mask == DOS_ATTR_LABEL) return false;
  data->attributes = attrs;
  data->dateTime = HostTimeToDosDateTime(st.st_mtim.tv_sec);
  data->hostSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // A size beyond 32 bits is capped here and stays exact in hostSize: 5 GiB gives 0xFFFFFFFF and
  // 5368709120.
  data->size = data->hostSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(data->hostSize);
  data->name = c.shown;
  data->longName = c.hostName;
  data->isLink = c.isLink;
  return true;
}

// Steps to the next candidate that Fill accepts. The index moves on before Fill runs, so a refused
// candidate is not tried again.
int Advance(DosFindData* data) {
  auto& searches = Searches();
  auto it = searches.find(data->searchId);
  if (it == searches.end()) return DOSERR_NO_MORE_FILES;
  Search& s = it->second;
  while (s.next < s.candidates.size()) {
    const Candidate& c = s.candidates[s.next++];
    if (Fill(s, c, data)) return DOSERR_NONE;
  }
  // A search that runs out frees itself and clears the id, so a caller that reads to the end need
  // not close it.
  searches.erase(it);
  data->searchId = 0;
  return DOSERR_NO_MORE_FILES;
}

}  // namespace

int DosFindFirst(std::string_view pattern, unsigned attributeMask, DosFindData* data) {
  // Ends a search that this record still holds. On entry searchId must therefore be 0 or the id of
  // a search that may be dropped.
  DosFindClose(data);
  // Split off the last component: the part that may hold wildcards.
  size_t cut = pattern.find_last_of("\\/");
  std::string dirPart, namePart;
  if (cut == std::string_view::npos) {
    // "C:*.TXT" splits into "C:" and "*.TXT"; a bare drive resolves to the current directory.
    if (pattern.size() >= 2 && pattern[1] == ':') {
      dirPart = std::string(pattern.substr(0, 2));
      namePart = std::string(pattern.substr(2));
    } else {
      namePart = std::string(pattern);
    }
  } else {
    // The separator stays with the directory, so "\\*.*" searches the root and not the current
    // directory.
    dirPart = std::string(pattern.substr(0, cut + 1));
    namePart = std::string(pattern.substr(cut + 1));
  }
  if (dirPart.empty()) dirPart = ".";
  if (namePart.empty()) namePart = "*.*";
  Resolved dir;
  Listing* listing = nullptr;
  // A directory found on trust is checked by reading its listing, before
  // the search counts as made.
  if (int err = Trusting([&]() -> int {
        // Trusting may run this body a second time, so nothing from the first run may remain.
        dir = Resolved{};
        listing = nullptr;
        if (int e = Resolve(dirPart, &dir); e != DOSERR_NONE) return e;
        if (!dir.exists || !dir.isDirectory) return DOSERR_PATH_NOT_FOUND;
        if (!dir.trusted) return DOSERR_NONE;
        int listErr = DOSERR_NONE;
        listing = GetListing(dir.hostPath, &listErr, true, dir.haveStat ? &dir.st : nullptr);
        if (!listing && listErr == DOSERR_PATH_NOT_FOUND) NoteMissing(true, ENOENT);
        return listing ? DOSERR_NONE : listErr;
      });
      err != DOSERR_NONE)
    return err;
  if (int e = CheckFault(FaultKind::Find, dir.hostPath); e != 0) return DosErrorFromErrno(e);
  int err = 0;
  // A directory that was not resolved on trust has no listing yet and gets it here, after the
  // fault check.
  if (!listing) listing = GetListing(dir.hostPath, &err, true, dir.haveStat ? &dir.st : nullptr);
  if (!listing) return err;

  Search s;
  s.hostDir = dir.hostPath;
  s.mask = attributeMask;
  bool wild = namePart.find_first_of("?*") != std::string::npos;
  bool isRoot = dir.hostPath == "/";
  if ((attributeMask & DOS_ATTR_LABEL) && isRoot) {
    std::string label;
    // The empty host name is what marks this candidate as the label for Fill.
    if (ReadLabel(&label) == DOSERR_NONE && !label.empty()) s.candidates.push_back({"", label});
  }
  if (attributeMask != DOS_ATTR_LABEL) {
    if (!wild) {
      std::string hostName;
      // A name without wildcards yields at most one candidate, and the listing's own entry
      // supplies the alias.
      if (namePart != "." && namePart != ".." && FindInListing(*listing, namePart, &hostName))
        s.candidates.push_back({hostName, listing->entries.at(hostName).alias,
                                listing->entries.at(hostName).isLink});
      else if ((namePart == "." || namePart == "..") && !isRoot && (attributeMask & DOS_ATTR_DIRECTORY))
        s.candidates.push_back({namePart, namePart});
    } else if (IsShortPattern(namePart)) {
      std::string field = PatternField(namePart);
      // Added before the entries, so that the dot names come first in the results.
      if (!isRoot && (attributeMask & DOS_ATTR_DIRECTORY)) {
        for (const char* dots : {".", ".."})
          if (FieldMatches(field, ToField(dots))) s.candidates.push_back({dots, dots});
      }
      // Long host names also match by themselves when the pattern has an
      // extension part ("report-*.txt"); "*" alone keeps its DOS meaning.
      bool globLong = namePart.find('.') != std::string::npos;
      for (const auto& [name, e] : listing->entries)
        if (FieldMatches(field, ToField(e.alias)) ||
            (globLong && name != e.alias && GlobMatches(namePart, name)))
          s.candidates.push_back({name, e.alias, e.isLink});
    } else {
      for (const auto& [name, e] : listing->entries)
        if (GlobMatches(namePart, name) || GlobMatches(namePart, e.alias))
          s.candidates.push_back({name, e.alias, e.isLink});
    }
    if (wild && (attributeMask & DOS_FIND_LINKS)) {
      // Links outside the view, for callers that must remove them.
      std::vector<std::string> links(listing->strayLinks.begin(), listing->strayLinks.end());
      for (const auto& [key, name] : listing->linkedDirs) links.push_back(name);
      // The names come from two collections; sorting gives them one common order.
      std::sort(links.begin(), links.end());
      bool shortPattern = IsShortPattern(namePart);
      std::string field = shortPattern ? PatternField(namePart) : std::string{};
      for (const std::string& name : links) {
        std::string shown = IsValidShortName(Upper(name)) ? Upper(name) : AliasCandidate(name);
        if ((shortPattern && FieldMatches(field, ToField(shown))) || GlobMatches(namePart, name))
          s.candidates.push_back({name, shown, true, true});
      }
    }
  }
  auto& searches = Searches();
  while (searches.size() >= MAX_SEARCHES) searches.erase(searches.begin());
  uint32_t id = g_nextSearchId++;
  if (g_nextSearchId == 0) g_nextSearchId = 1;
  searches.emplace(id, std::move(s));
  data->searchId = id;
  // When no candidate passes, this removes the new search again and returns DOSERR_NO_MORE_FILES.
  return Advance(data);
}

int DosFindNext(DosFindData* data) {
  if (data->searchId == 0) return DOSERR_NO_MORE_FILES;
  auto it = Searches().find(data->searchId);
  if (it == Searches().end()) return DOSERR_NO_MORE_FILES;
  // An injected fault ends the search, so a repeated call finds no more files.
  if (int e = CheckFault(FaultKind::Find, it->second.hostDir); e != 0) {
    DosFindClose(data);
    return DosErrorFromErrno(e);
  }
  return Advance(data);
}

void DosFindClose(DosFindData* data) {
  if (data->searchId != 0) Searches().erase(data->searchId);
  data->searchId = 0;
}
}  // namespace krx::platform
