#pragma once
// Which archives and which files a command works on: the archive list, the
// inclusion and exclusion specifications grouped by directory with their
// 8 + 3 patterns and version choice, the own-file exclusions, and matching
// of candidates (disk files when adding, archive entries when selecting).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace krx::commands {

// Version modes.
inline constexpr std::uint8_t VERSION_ALL = 0;
inline constexpr std::uint8_t VERSION_ONE = 1;

// One specification. pattern holds the 8 name and 3 extension characters
// ('?' matches any character, blanks pad).
struct FileSpec {
  std::array<char, 11> pattern{};
  std::uint8_t versionMode = VERSION_ONE;
  std::uint32_t version = 0;
  bool matched = false;
  // An inclusion that names a work or temporary file (K$~, K$$) without
  // wildcards: the user asked for it, so the own-file exclusions let it by.
  bool explicitName = false;
  // One of the program's own exclusions (K$$?????.???, K$~?????.???).
  bool ownFiles = false;
  std::string text;  // as written, for messages
  // The file part as written (no directory, no ";n"): matched against real
  // (long) names, and whether it holds wildcards.
  std::string file;
  bool wildcards = false;
  // Set by NoteRealNames for the directory being walked: a candidate there
  // has exactly this real name, so this entry of the list takes that one
  // alone.
  bool exactHere = false;
};

// Specifications that share a directory part exactly as written: "",
// "SUB\", "C:\WORK\". The newest specification is first.
struct DirGroup {
  std::string directory;
  std::vector<FileSpec> specs;
};

// The newest group is first.
struct SpecList {
  std::vector<DirGroup> groups;
  bool Empty() const { return groups.empty(); }
  // Number of specifications over all groups.
  std::size_t Count() const;
};

extern SpecList Inclusions;
extern SpecList Exclusions;

// --- Archive list ------------------------------------------------------------

// Settings for resolving archive tokens.
struct ArchiveTokenMode {
  bool anyExtension = false;  // a missing extension becomes ".*" (convert)
  bool excludeOwn = false;    // add: every pushed name is excluded from the files
};

// Resolves one archive token onto the archive list (default extension,
// wildcard search, subdirectory search with Options.archiveSearch). Fatal 120
// for the reserved extension; warning 20 when nothing was pushed.
void AddArchiveToken(std::string_view token, const ArchiveTokenMode& mode = {});
// Pushes one name (tests and callers that know the name).
void PushArchive(std::string_view name);
// Takes the top name; false when the list is empty.
bool PopArchive(std::string* name);
std::size_t ArchiveCount();
void ClearArchiveList();

// --- Specifications ----------------------------------------------------------

// One file token after the archive name: "!text" exclusion, "#text"
// destination, anything else an inclusion.
void AddFileToken(std::string_view token);
// Ends the file tokens: with no inclusion, delete is refused (fatal 120)
// and every other command gets "*.*".
void FinishFileTokens();
// Parses one specification into its group.
void AddSpecification(std::string_view text, bool inclusion);
// With an archive name: excludes NAME.KRR and NAME.EXT of it. With nullptr:
// frees both lists and excludes the program's temporary and work names.
void ExcludeOwnFiles(const char* archive);

// Fixed-width pattern of a name and an extension ("AB*", "TXT").
std::array<char, 11> MakePattern(std::string_view name, std::string_view ext);
// 11-character field (upper case) against a pattern.
bool PatternMatches(const std::array<char, 11>& pattern, const char* field);

// --- Matching ----------------------------------------------------------------

// A candidate: its directory relative to the group it is walked from (""
// when it lies directly in the group's directory, else "SUB\DEEPER\"), its
// 8.3 name ("NAME.EXT" or an 11-byte name field), its version number (0 for
// disk files and for the current version) and its DOS attributes and
// date-time for the filters.
struct Candidate {
  std::string_view relativeDir;
  std::string_view name;
  std::uint32_t version = 0;
  unsigned attributes = 0;
  std::uint32_t dateTime = 0;
  // The name on the host: the long name where there is one, else the 8.3
  // name; "" when not known (then the 8.3 rules alone decide).
  std::string_view realName = {};
};

// Whether the pattern takes the candidate's name (not its directory).
// A real name typed exactly that is present in the directory (exactHere)
// takes only that candidate; otherwise the 8.3 patterns apply as for DOS,
// and besides them, for a candidate with a long name of its own, a name
// without wildcards equal to it ignoring case, or wildcards matching it as
// host names match.
bool SpecTakesName(const FileSpec& spec, const Candidate& candidate);
// Before the candidates of one directory are matched: marks the inclusions
// of group and all exclusions whose file part, without wildcards, is
// exactly the real name of a candidate there (hasRealName answers that).
void NoteRealNames(DirGroup& group, const std::function<bool(std::string_view)>& hasRealName);

// The first specification of group that matches the candidate (the
// directory rule honours Options.subdirectories); its matched flag is set.
// nullptr when none matches.
FileSpec* MatchInGroup(DirGroup& group, const Candidate& candidate);
// True when an exclusion matches. groupDirectory is the directory part the
// candidate was found under (the inclusion group's directory); an exclusion
// group with an empty directory applies in every directory. explicitName:
// the candidate was named exactly, so the own-file exclusions do not apply.
bool IsExcluded(std::string_view groupDirectory, const Candidate& candidate,
                bool explicitName = false);
// The attribute and date filters (!EFA, !ARCA, !ELD, !EED): true when the
// candidate passes them.
bool PassesFilters(const Candidate& candidate);
// Inclusion of group, no exclusion, the filters. Returns the first matching
// inclusion or nullptr; every inclusion of the group that matches is marked.
FileSpec* SelectCandidate(DirGroup& group, const Candidate& candidate);

// Remembers the target directory of an archive entry selected by an
// inclusion; a second selection with another target is fatal 120 (double
// reference), except for delete. entryKey identifies the stored version.
void NoteSelectedTarget(std::string_view entryKey, std::string_view target);
void ClearSelectedTargets();

// The inclusions that matched nothing, in list order (for the warnings).
std::vector<const FileSpec*> UnmatchedInclusions();

}  // namespace krx::commands
