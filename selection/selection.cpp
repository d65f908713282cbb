/*
 * Turns the archive and file tokens of a command into a stack of archive names and two lists of
 * specifications, then decides which candidates those lists select. ExcludeOwnFiles(nullptr)
 * empties both lists, so it belongs before the tokens; AddArchiveToken and AddFileToken fill them
 * and FinishFileTokens closes the input. In each directory NoteRealNames refreshes the exact-name
 * flags before SelectCandidate tests inclusion, exclusion and filters. The matched flags set on
 * the way feed UnmatchedInclusions. Parsing and matching read the switches in Options and Command
 * directly, so these must be set beforehand.
 */
#include "selection/selection.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "selection/options.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "platform/names.h"
#include "base/breaks.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::commands {

using shell::FatalError;

SpecList Inclusions;
SpecList Exclusions;

namespace {

// Last in, first out: PopArchive returns the name pushed most recently.
std::vector<std::string> archiveStack;
// Entry key to the first target directory noted for it; later targets are compared with this one
// and never replace it.
std::map<std::string, std::string> selectedTargets;
// Set by the first inclusion token, with or without a drive, so a drive on a later inclusion
// cannot become the label drive.
bool firstInclusionSeen = false;

struct SplitName {
  std::string dir;   // drive and directory with trailing separator
  std::string name;  // name without extension
  std::string ext;   // extension without dot
  bool hasDot = false;
  bool endsInDot = false;
};

// Cuts after the last separator or colon, then at the last dot: "C:\A\X.Y.Z" gives dir "C:\A\",
// name "X.Y", ext "Z". The dir keeps its separator, so dir + name can be joined directly.
SplitName Split(std::string_view text) {
  SplitName s;
  std::size_t cut = text.find_last_of("\\/:");
  std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
  s.dir = std::string(text.substr(0, start));
  std::string_view file = text.substr(start);
  std::size_t dot = file.rfind('.');
  // Without this, ".." would split into the name "." and an empty extension.
  if (file == "." || file == "..") dot = std::string_view::npos;
  if (dot == std::string_view::npos) {
    s.name = std::string(file);
  } else {
    s.hasDot = true;
    s.name = std::string(file.substr(0, dot));
    s.ext = std::string(file.substr(dot + 1));
    s.endsInDot = dot + 1 == file.size();
  }
  return s;
}

bool HasWildcard(std::string_view t) {
  return t.find_first_of("?*") != std::string_view::npos;
}

std::string Upper(std::string_view t) {
  std::string r(t);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Upper(a) == Upper(b);
}

// 11-character upper-case field of "NAME.EXT" or of an 11-byte field.
std::array<char, 11> FieldOf(std::string_view name) {
  std::array<char, 11> f;
  f.fill(' ');
  // Eleven characters without a dot are taken as a ready name field and only upper-cased, so the
  // blanks inside it keep their columns.
  bool isField = name.size() == 11 && name.find('.') == std::string_view::npos;
  if (isField) {
    for (int i = 0; i < 11; ++i)
      f[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    return f;
  }
  std::size_t dot = name.rfind('.');
  std::string_view n = name.substr(0, dot);
  std::string_view e = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  for (std::size_t i = 0; i < 8 && i < n.size(); ++i)
    f[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[i])));
  for (std::size_t i = 0; i < 3 && i < e.size(); ++i)
    f[8 + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(e[i])));
  // A name longer than 8.3 never equals a fixed-width pattern by accident.
  if (n.size() > 8 || e.size() > 3) f[0] = '\x01';
  return f;
}

// Searches dir for name.ext and pushes every match; with archive search the
// subdirectories are searched the same way.
void SearchArchives(const SplitName& s, const std::string& pattern, const ArchiveTokenMode& mode,
                    bool* pushed) {
  // Directories still to be searched, used as a stack in place of recursion. Each ends in its
  // separator or is empty, so a pattern or name can be appended as it is.
  std::vector<std::string> pending{s.dir};
  bool scanning = false;
  if (Options.archiveSearch) {
    shell::ShowMessage(shell::MASK_ALWAYS, "\x07Scanning for archives ");
    scanning = true;
  }
  shell::StartProgress(-1, shell::MASK_ALWAYS);
  while (!pending.empty()) {
    std::string dir = pending.back();
    pending.pop_back();
    platform::DosFindData fd;
    int rc = platform::DosFindFirst(dir + pattern,
                                    platform::DOS_ATTR_HIDDEN | platform::DOS_ATTR_SYSTEM, &fd);
    while (rc == 0) {
      if ((fd.attributes & (platform::DOS_ATTR_DIRECTORY | platform::DOS_ATTR_LABEL)) == 0) {
        std::string full = dir + fd.name;
        PushArchive(full);
        if (mode.excludeOwn) ExcludeOwnFiles(full.c_str());
        *pushed = true;
        shell::StepProgress();
        shell::CallPollBreak();
      }
      rc = platform::DosFindNext(&fd);
    }
    if (Options.archiveSearch) {
      // Subdirectories are collected first and stacked afterwards, because their order has to be
      // reversed.
      std::vector<std::string> subs;
      rc = platform::DosFindFirst(dir + "*.*",
                                  platform::DOS_ATTR_DIRECTORY | platform::DOS_ATTR_HIDDEN |
                                      platform::DOS_ATTR_SYSTEM,
                                  &fd);
      while (rc == 0) {
        // Following "." or ".." would send the search back into directories already visited,
        // without end.
        if ((fd.attributes & platform::DOS_ATTR_DIRECTORY) && fd.name != "." && fd.name != "..")
          subs.push_back(dir + fd.name + "\\");
        rc = platform::DosFindNext(&fd);
      }
      // Searched in the order found: the stack takes the first one last.
      for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(*it);
    }
  }
  shell::EndProgress();
  if (scanning) shell::ShowMessage(shell::MASK_ALWAYS, "\n\r");
}

}  // namespace

std::size_t SpecList::Count() const {
  std::size_t n = 0;
  for (const DirGroup& g : groups) n += g.specs.size();
  return n;
}

// --- Archive list ------------------------------------------------------------

void PushArchive(std::string_view name) { archiveStack.emplace_back(name); }

bool PopArchive(std::string* name) {
  if (archiveStack.empty()) return false;
  *name = archiveStack.back();
  archiveStack.pop_back();
  return true;
}

std::size_t ArchiveCount() { return archiveStack.size(); }
void ClearArchiveList() { archiveStack.clear(); }

// Examples: "DATA" becomes "DATA.KRX", or "DATA.PKX" when KRX_PKC is ON; "data" becomes
// "data.krx"; "DATA." stays "DATA" with no extension. Wildcards or archive search go to the disk
// and may push several names or none; a plain name is pushed without checking that it exists.
void AddArchiveToken(std::string_view token, const ArchiveTokenMode& mode) {
  SplitName s = Split(token);
  if (s.hasDot && SameText(s.ext, "KRR"))
    FatalError(120, "the .KRR extention is reserved for Mendrix files");
  std::string file;
  if (s.endsInDot) {
    file = s.name;
    s.ext.clear();
  } else if (!s.hasDot) {
    std::string ext = "KRX";
    if (mode.anyExtension) {
      ext = "*";
    } else {
      auto pkc = platform::GetDosEnv("KRX_PKC");
      if (pkc && SameText(*pkc, "ON")) ext = "PKX";
      // A name typed in lower case gets its extension so ("a/inc.krx").
      const bool lower = std::any_of(s.name.begin(), s.name.end(), [](char c) {
        return c >= 'a' && c <= 'z';
      });
      if (lower)
        for (char& c : ext) c = static_cast<char>(c - 'A' + 'a');
    }
    s.ext = ext;
    file = s.name + "." + ext;
  } else {
    file = s.name + "." + s.ext;
  }
  bool pushed = false;
  if (HasWildcard(s.name) || HasWildcard(s.ext) || Options.archiveSearch) {
    SearchArchives(s, file, mode, &pushed);
  } else {
    std::string full = s.dir + file;
    PushArchive(full);
    if (mode.excludeOwn) ExcludeOwnFiles(full.c_str());
    pushed = true;
  }
  if (!pushed) shell::ReportWarning(20, "no archive found");
}

// --- Specifications ----------------------------------------------------------

std::array<char, 11> MakePattern(std::string_view name, std::string_view ext) {
  std::array<char, 11> p;
  auto fill = [&p](std::string_view text, std::size_t at, std::size_t width) {
    std::size_t i = 0;
    for (; i < width && i < text.size(); ++i) {
      if (text[i] == '*') break;
      p[at + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    bool star = i < text.size() && i < width && text[i] == '*';
    for (; i < width; ++i) p[at + i] = star ? '?' : ' ';
  };
  fill(name, 0, 8);
  fill(ext, 8, 3);
  return p;
}

bool PatternMatches(const std::array<char, 11>& pattern, const char* field) {
  for (int i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != field[i]) return false;
  return true;
}

void AddSpecification(std::string_view textIn, bool inclusion) {
  std::string text(textIn);
  // A bare directory means all its files: "SUB\" becomes "SUB\*.*".
  if (!text.empty() && (text.back() == '\\' || text.back() == '/')) text += "*.*";
  FileSpec spec;
  spec.text = text;
  std::size_t semi = text.rfind(';');
  if (semi == std::string::npos) {
    spec.versionMode = Command.verboseList ? VERSION_ALL : VERSION_ONE;
    spec.version = 0;
  } else {
    std::string v = text.substr(semi + 1);
    if (v.find('*') != std::string::npos) {
      spec.versionMode = VERSION_ALL;
    } else {
      spec.versionMode = VERSION_ONE;
      std::uint32_t n = 0;
      // Reading stops at the first character that is not a digit, so ";12x" gives 12 and a lone
      // ";" gives 0, the current version.
      for (char c : v) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
      }
      spec.version = n;
    }
    text.resize(semi);
  }
  SplitName s = Split(text);
  spec.pattern = MakePattern(s.name, s.ext);
  spec.file = text.substr(s.dir.size());
  spec.wildcards = HasWildcard(spec.file);
  spec.matched = Command.listCommand;
  const std::string prefix = Upper(s.name.substr(0, 3));
  spec.explicitName = inclusion && !HasWildcard(s.name) && !HasWildcard(s.ext) &&
                      (prefix == "K$~" || prefix == "K$$");
  SpecList& list = inclusion ? Inclusions : Exclusions;
  // The group without a directory is created before any other exclusion group. Later groups go in
  // front of it, so it stays last and exclusions tied to a directory are tried first.
  if (!inclusion && list.Empty()) list.groups.insert(list.groups.begin(), DirGroup{});
  // Directories are compared exactly, case included, so "sub\" and "SUB\" form two groups.
  auto it = std::find_if(list.groups.begin(), list.groups.end(),
                         [&](const DirGroup& g) { return g.directory == s.dir; });
  if (it == list.groups.end()) {
    list.groups.insert(list.groups.begin(), DirGroup{s.dir, {}});
    // The insertion invalidated the old iterator, so it is taken again from the front, where the
    // new group now stands.
    it = list.groups.begin();
  }
  it->specs.insert(it->specs.begin(), std::move(spec));
}

void AddFileToken(std::string_view token) {
  if (!token.empty() && token[0] == '!') {
    AddSpecification(token.substr(1), false);
  } else if (!token.empty() && token[0] == '#') {
    SetDestination(token.substr(1));
  } else {
    AddSpecification(token, true);
    if (!firstInclusionSeen && Command.labelDrive == 0 && token.size() >= 2 &&
        token[1] == ':' && std::isalpha(static_cast<unsigned char>(token[0])))
      Command.labelDrive = static_cast<char>(std::toupper(static_cast<unsigned char>(token[0])));
    firstInclusionSeen = true;
  }
}

void FinishFileTokens() {
  // Exclusions and a destination do not count as file names: a command given only "!*.BAK" still
  // gets "*.*".
  if (!Inclusions.Empty()) return;
  if (Command.deleteCommand) FatalError(120, "to delete all files *.* is needed");
  AddSpecification("*.*", true);
}

// For "C:\A\DATA.KRX" this adds DATA.KRR and DATA.KRX without their directory, so both names are
// excluded wherever files are taken from.
void ExcludeOwnFiles(const char* archive) {
  if (archive == nullptr) {
    Inclusions.groups.clear();
    Exclusions.groups.clear();
    firstInclusionSeen = false;
    ClearSelectedTargets();
    for (const char* own : {"K$$?????.???", "K$~?????.???"}) {
      AddSpecification(own, false);
      // AddSpecification has just put the new entry first in the single, directory-less group, so
      // front() of both is that entry.
      Exclusions.groups.front().specs.front().ownFiles = true;
    }
    return;
  }
  SplitName s = Split(archive);
  AddSpecification(s.name + ".KRR", false);
  AddSpecification(s.name + (s.hasDot ? "." + s.ext : std::string()), false);
}

// --- Matching ----------------------------------------------------------------

namespace {

// NAME.EXT of an 11-character field.
std::string FieldText(const std::array<char, 11>& field) {
  std::string name(field.begin(), field.begin() + 8);
  std::string ext(field.begin() + 8, field.end());
  // For an all-blank part find_last_not_of returns npos, and adding 1 wraps to 0, so the whole
  // part is erased.
  name.erase(name.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  return ext.empty() ? name : name + "." + ext;
}

// An exact name present in the directory decides alone: with "readme.txt" and "README.TXT" side by
// side, typing the first does not take the second. Otherwise the 8.3 pattern is tried, then the
// long name.
bool NameTaken(const FileSpec& spec, const std::array<char, 11>& field, std::string_view realName) {
  if (spec.exactHere) return realName == spec.file;
  if (PatternMatches(spec.pattern, field.data())) return true;
  // A name that is its own 8.3 name has the DOS rules alone.
  if (realName.empty() || realName == FieldText(field)) return false;
  return spec.wildcards ? platform::GlobMatches(spec.file, realName) : SameText(spec.file, realName);
}

// An inclusion without a version holds version 0 and so takes only the current version, not
// A.TXT;3. IsExcluded applies a different version rule.
bool Takes(const FileSpec& spec, const std::array<char, 11>& field, const Candidate& c) {
  return NameTaken(spec, field, c.realName) && (spec.versionMode != VERSION_ONE || spec.version == c.version);
}

void MarkExact(std::vector<FileSpec>& specs, const std::function<bool(std::string_view)>& hasRealName) {
  // The flag is assigned either way, which also clears what the previous directory left behind.
  for (FileSpec& spec : specs) spec.exactHere = !spec.wildcards && !spec.file.empty() && hasRealName(spec.file);
}

}  // namespace

bool SpecTakesName(const FileSpec& spec, const Candidate& c) { return NameTaken(spec, FieldOf(c.name), c.realName); }

void NoteRealNames(DirGroup& group, const std::function<bool(std::string_view)>& hasRealName) {
  MarkExact(group.specs, hasRealName);
  for (DirGroup& g : Exclusions.groups) MarkExact(g.specs, hasRealName);
}

// Goes on after the first hit so that every overlapping inclusion is marked and none of them is
// later reported as unmatched. The pointer refers into group.specs and does not survive changes to
// that vector.
FileSpec* MatchInGroup(DirGroup& group, const Candidate& c) {
  if (!c.relativeDir.empty() && !Options.subdirectories) return nullptr;
  std::array<char, 11> field = FieldOf(c.name);
  FileSpec* first = nullptr;
  for (FileSpec& spec : group.specs) {
    if (!Takes(spec, field, c)) continue;
    spec.matched = true;
    if (first == nullptr) first = &spec;
  }
  return first;
}

bool IsExcluded(std::string_view groupDirectory, const Candidate& c, bool explicitName) {
  std::array<char, 11> field = FieldOf(c.name);
  std::string where = Upper(groupDirectory) + Upper(c.relativeDir);
  for (DirGroup& g : Exclusions.groups) {
    if (!g.directory.empty()) {
      std::string d = Upper(g.directory);
      // With subdirectories a prefix is enough: "SUB\*.BAK" also covers "SUB\DEEP\". The separator
      // ending "SUB\" keeps it from covering "SUBWAY\".
      bool inside = Options.subdirectories ? where.compare(0, d.size(), d) == 0 : where == d;
      if (!inside) continue;
    }
    for (FileSpec& spec : g.specs) {
      // Skips just the K$ work-name patterns; the exclusions made for an archive's name do not
      // carry this flag and still apply.
      if (explicitName && spec.ownFiles) continue;
      if (!NameTaken(spec, field, c.realName)) continue;
      // An exclusion without a version holds 0 and here drops all versions, while "!A.TXT;3" drops
      // version 3 alone.
      if (spec.versionMode == VERSION_ONE && spec.version != 0 && spec.version != c.version)
        continue;
      spec.matched = true;
      return true;
    }
  }
  return false;
}

// One forbidden attribute bit is enough to reject. DOS date-times hold the date in the high half,
// so a plain integer comparison is chronological; a file dated exactly at either limit passes.
bool PassesFilters(const Candidate& c) {
  if (c.attributes & Options.excludedAttributes) return false;
  if (Options.archiveBitOnly && !(c.attributes & platform::DOS_ATTR_ARCHIVE)) return false;
  if (Options.excludeEarlier && c.dateTime < Options.excludeEarlierMoment) return false;
  if (Options.excludeLater && c.dateTime > Options.excludeLaterMoment) return false;
  return true;
}

FileSpec* SelectCandidate(DirGroup& group, const Candidate& c) {
  // Exclusions and filters come first: a file they drop must not mark an
  // inclusion matched.
  std::array<char, 11> field = FieldOf(c.name);
  if (!c.relativeDir.empty() && !Options.subdirectories) return nullptr;
  FileSpec* hit = nullptr;
  bool explicitName = false;
  // This first pass only looks and marks nothing. One explicit name among the hits is enough, so
  // "*.*" together with "K$~A.TMP" still lets K$~A.TMP through.
  for (FileSpec& spec : group.specs) {
    if (!Takes(spec, field, c)) continue;
    if (hit == nullptr) hit = &spec;
    explicitName = explicitName || spec.explicitName;
  }
  if (hit == nullptr) return nullptr;
  if (IsExcluded(group.directory, c, explicitName)) return nullptr;
  if (!PassesFilters(c)) return nullptr;
  // The candidate is now accepted, so the same matching runs again, this time setting the flags.
  return MatchInGroup(group, c);
}

void NoteSelectedTarget(std::string_view entryKey, std::string_view target) {
  if (Command.deleteCommand) return;
  // emplace leaves an existing entry alone and returns it, so selecting an entry twice for the
  // same directory, in any letter case, is accepted.
  auto [it, inserted] = selectedTargets.emplace(std::string(entryKey), std::string(target));
  if (!inserted && !SameText(it->second, target))
    FatalError(120, "double reference to single file, please simplify command line");
}

void ClearSelectedTargets() { selectedTargets.clear(); }

// The pointers refer into Inclusions and become invalid once specifications are added or the lists
// cleared. Under listCommand specifications start out matched, so none of those appear here.
std::vector<const FileSpec*> UnmatchedInclusions() {
  std::vector<const FileSpec*> out;
  for (const DirGroup& g : Inclusions.groups)
    for (const FileSpec& s : g.specs)
      if (!s.matched) out.push_back(&s);
  return out;
}

}  // namespace krx::commands
