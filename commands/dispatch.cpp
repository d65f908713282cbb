/*
 * Parses a command line into tokens and runs the add, delete, extract and list commands on each
 * archive named; other words go to an installed handler. RunCommands resets the shared option and
 * selection state, and RunOneCommand picks a flow by the first characters of the word. A flow
 * parses its tokens, then loops on NextArchive, which names and locks the next archive, and goes
 * through check, open, select, process and close. The flows share the globals Options, Command,
 * Inclusions and Archive, so code that works on another archive in between must save and restore
 * them.
 */
#include "commands/dispatch.h"

#include <cstdio>
#include <cstring>

#include "archive/adding.h"
#include "archive/arclock.h"
#include "archive/extract.h"
#include "archive/labels.h"
#include "archive/listing.h"
#include "archive/protect.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "archive/tagman.h"
#include "commands/cmdline.h"
#include "commands/maint.h"
#include "commands/rebuild.h"
#include "selection/options.h"
#include "selection/selection.h"
#include "platform/dosenv.h"
#include "profiles/neuroman.h"
#include "platform/dosfs.h"
#include "services/llio.h"
#include "services/movelist.h"
#include "services/spawn.h"
#include "services/vmem.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::commands {

using shell::FatalError;
using shell::MASK_ALWAYS;
using shell::MASK_MINIMAL;
using shell::MASK_NOT_MINIMAL;
using shell::ShowMessage;

// NextArchive fills this for the archive in hand, and CheckArchiveFiles takes its file names from
// here. A flow copies the name into a local first, because CheckArchiveFormat may replace it after
// a conversion.
CurrentArchive Archive;

namespace {

// Asked after the built-in commands, so it cannot replace one of them. It returns true when it has
// taken the command; null or false leads to the "unknown command" error.
CommandHandler commandHandler = nullptr;
// Turns an archive of another format into one of ours and returns the name to go on with. While it
// is null, CheckArchiveFormat refuses such archives without asking.
ConvertHandler convertHandler = nullptr;
// Set once an archive has been announced, so that a blank line goes before the second and later
// ones. RunCommands does not clear it between commands, so the spacing also holds across '&'.
bool announcedOne = false;

// What a nested test must not disturb.
struct SavedState {
  // ShowBanners saves through this struct too. A global that either user changes for its own run
  // has to be a member here, or the change leaks into the user's command.
  CommandOptions options;
  CommandValues values;
  SpecList inclusions;
  SpecList exclusions;
  archive::ArchiveSettings settings;
};

// Copies, so the globals stay usable and the caller may clear or overwrite them straight away.
SavedState SaveState() {
  return SavedState{Options, Command, Inclusions, Exclusions, archive::ArchiveOptions};
}

// Moves the lists out of the saved state, so one SavedState can be restored only once.
void RestoreState(SavedState& s) {
  Options = s.options;
  Command = s.values;
  Inclusions = std::move(s.inclusions);
  Exclusions = std::move(s.exclusions);
  archive::ArchiveOptions = s.settings;
}

}  // namespace

// Carries the parsed options over to the archive layer. It runs for each archive before the
// opening, so nothing set for an earlier archive stays in force. Add and delete pass false, which
// keeps time travel off whatever the options say.
void PrepareArchiveSettings(bool timeTravelAllowed) {
  archive::ArchiveSettings& a = archive::ArchiveOptions;
  a.testAndRepair = false;
  a.timeTravel = timeTravelAllowed && Options.timeTravel;
  a.travelMoment = Options.timeTravelMoment;
  a.method = Options.method;
  // Three outcomes: add, remove, or leave the archive's present protection as it is when neither
  // was asked for.
  a.protect = Options.protectMode == PROTECT_ADD      ? archive::PROTECT_ON
              : Options.protectMode == PROTECT_REMOVE ? archive::PROTECT_OFF
                                                      : archive::PROTECT_KEEP;
  a.backup = Options.backup != 0;
  a.force = Options.force != 0;
  a.pkc = profiles::PkcSwitchOn();
  a.pcpSet = profiles::PrivateProfileSet();
  if (a.pcpSet) a.pcpId = profiles::PrivateProfileId();
}

namespace {

// Reads the options, the archive name and the file arguments, and returns the archive name. The
// start value is the offset in the current token where options begin: 1 after a command letter, 4
// after a word such as "$FRE". With fromNextToken the command token is already used up, so parsing
// moves to the next token, which may be an option or the archive name itself.
std::string ParseCommandTokens(std::size_t start, bool fromNextToken = false) {
  bool found;
  if (fromNextToken) {
    if (!NextToken()) {
      found = false;
    } else {
      const std::size_t optionStart = OptionStart();
      found = optionStart == NO_OPTION || ParseOptions(optionStart);
    }
  } else {
    found = ParseOptions(start);
  }
  if (!found) FatalError(120, "no archive specified");
  // The archive may be created: it keeps the name as typed.
  std::string archiveToken = TypedToken();
  // After the archive name a '!' token is a named option only when it
  // cannot be a file name; all others are exclusions.
  while (NextToken()) {
    std::string t = CurrentToken();
    if (IsNamedOptionToken(t))
      ParseNamedOption(std::string_view(t).substr(1));
    else
      AddFileToken(FileToken());
  }
  return archiveToken;
}

void RefuseTimeTravel(const char* command) {
  if (Options.timeTravel)
    FatalError(120, "Dynamic Time Travel is not possible for '%s'", command);
}

void RefuseMoveMode(const char* command) {
  if (Command.moveMode) FatalError(120, "Move mode is not possible for '%s'", command);
}

// Reads the flags of the selected slot, so the archive must have been opened or created there
// first.
bool Lock(int which) { return archive::CurrentSlot().locks[which]; }

void RefuseProtectionRemoval() {
  if (Options.protectMode == PROTECT_REMOVE && Lock(archive::LOCK_UNP))
    FatalError(140, "archive is protected against the removal of damage protection");
}

// "C:\WORK\" -> "WORK\", "..\SRC\" -> "SRC\".
std::string StripSourceDirectory(std::string dir) {
  // Drive letter, root, "." and ".." have no place in an archive path. "C:\WORK\" loses "C:", then
  // splits into "", "WORK" and ""; only "WORK" is kept, giving "WORK\". Forward slashes come out
  // as backslashes, and "C:\" gives an empty string.
  if (dir.size() >= 2 && dir[1] == ':') dir.erase(0, 2);
  std::string out;
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t j = dir.find_first_of("\\/", i);
    std::string part = dir.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!part.empty() && part != "." && part != "..") out += part + "\\";
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Returns true when adding may go on: creation is always allowed, the path is already in the
// archive, or the user agrees. The lookup passes false so that asking does not create the path;
// AddFlow creates it later by passing true.
bool AskCreate(const std::string& path, const std::string& archiveName) {
  if (Options.createDirMode == MODE_ALWAYS) return true;
  if (archive::FindPath(path, false) != archive::VM_NULL) return true;
  char title[600];
  std::snprintf(title, sizeof title, "\x06" "Create %s in %s ?", path.c_str(), archiveName.c_str());
  return shell::AskYesNo(title);
}

void ShowSealMessage(const std::string& name) {
  if (ArchiveHasSeal(name))
    ShowMessage(MASK_NOT_MINIMAL,
                "\n\r\x05" "This archive contains Sealix which can be checked with KSAFE\n\r");
}

// The warning has to come first, since it reads the matched flags that the loop then resets.
// Without the reset, a match in one archive would hide a miss in the next.
void WarnAfterEachArchive() {
  WarnUnmatched();
  for (DirGroup& g : Inclusions.groups)
    for (FileSpec& s : g.specs) s.matched = Command.listCommand;
}

// --- add ---------------------------------------------------------------------

void AddFlow(const std::string& word) {
  // "$FRE" is four characters long, so its options start at offset 4; after A, M or F they start
  // at offset 1.
  std::size_t start = 1;
  if (word == "$FRE") {
    start = 4;
    Options.freshen = 1;
  } else if (word[0] == 'M') {
    Command.moveMode = true;
  } else if (word[0] == 'F') {
    Options.freshen = 1;
  }
  std::string archiveToken = ParseCommandTokens(start);
  RefuseTimeTravel("add");
  AddArchiveToken(archiveToken, ArchiveTokenMode{false, true});
  FinishFileTokens();
  // The loop overwrites Options.incremental for each archive. Without this copy, one new archive
  // in the list would turn incremental mode off for the existing ones after it.
  const bool incrementalWanted = Options.incremental != 0;

  while (NextArchive("Adding files to", archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareArchiveSettings(false);
    CheckArchiveFiles();
    bool exists = services::FileExists(name.c_str());
    if (exists) {
      CheckArchiveFormat(name, true);
      // A conversion may have changed the name, and the steps from here on must work on the new
      // file.
      Archive.name = name;
      if (StrictReliability()) PreTestArchive(name);
    }
    // There is nothing to update in place in a new archive. With incremental asked for, an
    // existing archive gives 1 and a missing one gives 0 and is created below.
    Options.incremental = incrementalWanted && exists ? 1 : 0;
    if (Options.incremental) {
      archive::OpenArchiveInPlace(name.c_str());
    } else if (exists) {
      archive::OpenArchiveRewrite(name.c_str());
      // The lock flags are known only once the archive is open. This one bars a full rewrite, so
      // the in-place branch does not look at it.
      if (Lock(archive::LOCK_BAS))
        FatalError(140, "archive is protected against BASIC updates (use -I)");
    } else {
      archive::CreateArchive(name.c_str());
    }
    if (Lock(archive::LOCK_ADD)) FatalError(140, "archive is protected against the addition of files");
    RefuseProtectionRemoval();
    archive::BeginArchiveWork();

    const DestinationKind kind = GetDestinationKind();
    const std::string destination = DestinationPath();
    bool scan = true;
    // The question is asked once, for a destination path that is the same for all groups. Paths
    // taken from the source directories are created without asking. A "no" skips the scan, but the
    // archive is still carried through to its close.
    if (kind == DestinationKind::Plain ||
        (kind == DestinationKind::PathPlusSource && !destination.empty()))
      scan = AskCreate(destination, name);
    if (scan) {
      for (DirGroup& group : Inclusions.groups) {
        archive::VmAddr target = archive::RootDir();
        if (kind == DestinationKind::Plain) {
          target = archive::FindPath(destination, true);
        } else if (kind != DestinationKind::None) {
          // With destination "SAVE\" and source "C:\WORK\" the files go to "SAVE\WORK\". For
          // SourceOnly this relies on the destination being empty, leaving "WORK\".
          target = archive::FindPath(destination + StripSourceDirectory(group.directory), true);
        }
        archive::ScanForAdding(target, group.directory, group);
      }
    }
    if (archive::AddStats.smartSkippedBytes > 0)
      ShowMessage(MASK_NOT_MINIMAL, "\x05Smart skipping %s bytes\n\r",
                  shell::FormatGrouped(static_cast<int64_t>(archive::AddStats.smartSkippedBytes))
                      .c_str());
    profiles::BuildMasters();
    archive::CompressAllNew();
    archive::TransferUnchanged();
    if (Command.volumeLabel) archive::StoreVolumeLabel(Command.labelDrive);
    archive::CloseArchive();
    // Reopens the file by name, so it has to wait until CloseArchive has finished with it.
    if (Command.timeStampNewest) SetTimeStampNewest(name);
    WarnAfterEachArchive();
  }
  // Both steps touch the source files and wait until every archive is closed. Deleting moved files
  // inside the loop would leave nothing to add to the next archive in the list.
  if (Options.resetArchiveBits) services::ResetArchiveBits();
  if (Command.moveMode) services::DeleteMovedFiles();
}

// --- delete ------------------------------------------------------------------

void DeleteFlow() {
  Command.deleteCommand = true;
  std::string archiveToken = ParseCommandTokens(1);
  RefuseMoveMode("delete");
  RefuseTimeTravel("delete");
  // Deleting goes through OpenArchiveRewrite, so an incremental request is dropped.
  Options.incremental = 0;
  AddArchiveToken(archiveToken);
  FinishFileTokens();

  while (NextArchive("Deleting files from", archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareArchiveSettings(false);
    CheckArchiveFiles();
    if (StrictReliability()) PreTestArchive(name);
    CheckArchiveFormat(name, true);
    archive::OpenArchiveRewrite(name.c_str());
    if (Lock(archive::LOCK_DEL)) FatalError(140, "archive is protected against file deletion");
    RefuseProtectionRemoval();
    archive::BeginArchiveWork();
    for (DirGroup& group : Inclusions.groups) archive::SelectVersions(group, archive::SelectTarget{});
    // The search and the confirmation work on the versions selected above, so they must run before
    // TransferUnchanged and CloseArchive complete the rewrite. BuildMasters comes before the
    // search, as it does in the other flows.
    if (Options.contains) {
      profiles::BuildMasters();
      archive::ProcessSelected(archive::VersionOp::SEARCH);
    }
    if (Options.query) archive::ProcessSelected(archive::VersionOp::CONFIRM_DELETE);
    archive::TransferUnchanged();
    archive::CloseArchive();
    if (Command.timeStampNewest) SetTimeStampNewest(name);
    WarnAfterEachArchive();
  }
}

// --- extract -----------------------------------------------------------------

constexpr const char* BANNER_FILES[] = {"K$~BAN.GIF", "K$~BAN.JPG", "K$~BAN.ASK", "K$~BAN.TXT",
                                        "K$~BAN.MOD"};

// Extracts the banner entries into the current directory, shows them and deletes them again.
// ExtractFlow calls it with the archive open and before its own selection, so the user's
// Inclusions must be back in place on return.
void ShowBanners() {
  const std::uint8_t mode = shell::Config.showBanners;
  if (mode == shell::BANNERS_OFF) return;
  if (mode == shell::BANNERS_ASK && !Options.force &&
      !shell::AskYesNo("\x06Show/play multimedia banners?"))
    return;
  // The banner files are deleted after the show. A user's file with one of these names would be
  // lost, so the command stops before anything is extracted.
  for (const char* f : BANNER_FILES)
    if (services::FileExists(f))
      FatalError(155, "cannot show banners if K$~BAN.* files are present in the current directory");
  // The five entries alone: the user's exclusions and filters are for the
  // user's own files.
  SavedState saved = SaveState();
  Inclusions.groups.clear();
  Exclusions.groups.clear();
  Options.excludedAttributes = 0;
  Options.archiveBitOnly = 0;
  Options.excludeEarlier = 0;
  Options.excludeLater = 0;
  Command.moveMode = false;
  Command.hasDestination = false;
  Command.destination.clear();
  Options.query = QUERY_OFF;
  Options.contains = 0;
  Options.subdirectories = 0;
  for (const char* f : BANNER_FILES) AddSpecification(f, true);
  for (DirGroup& group : Inclusions.groups)
    archive::SelectVersions(group, archive::SelectTarget{".\\", false});
  profiles::BuildMasters();
  archive::ProcessSelected(archive::VersionOp::EXTRACT);
  for (const char* f : {"K$~BAN.GIF", "K$~BAN.JPG", "K$~BAN.MOD"})
    if (services::FileExists(f)) services::RunCommand((std::string("KVIS -V ") + f).c_str());
  // One corner, 77 line characters and the other corner make a rule of 79 characters, in the DOS
  // code page.
  std::string top = "\x07\xC9" + std::string(77, '\xCD') + "\xBB\n\r";
  std::string bottom = "\xC8" + std::string(77, '\xCD') + "\xBC\n\r";
  ShowMessage(MASK_ALWAYS, "%s", top.c_str());
  if (services::FileExists("K$~BAN.TXT")) services::RunCommand("TYPE K$~BAN.TXT");
  ShowMessage(MASK_ALWAYS, "%s", bottom.c_str());
  for (const char* f : {"K$~BAN.GIF", "K$~BAN.JPG", "K$~BAN.TXT", "K$~BAN.MOD"})
    if (services::FileExists(f)) services::FileDelete(f);
  // This entry is a flag: its presence means that the user must agree before the extraction goes
  // on. Its content is not used, and it is deleted before the question so that a "no" leaves no
  // file behind.
  bool ask = services::FileExists("K$~BAN.ASK");
  if (ask) services::FileDelete("K$~BAN.ASK");
  RestoreState(saved);
  if (ask && !Options.force && !shell::AskYesNo("\x06" "Continue?"))
    FatalError(100, "user discontinued command");
}

// Serves E, X and the two '$' forms, which differ only in options set beforehand. Move mode turns
// the run into an update: the archive is opened for rewriting, and the extracted versions are
// deleted from it.
void ExtractFlow(const std::string& word) {
  std::size_t start = 1;
  if (word == "$EWP") {
    start = 4;
    Options.subdirectories = 1;
    Options.extractWithPaths = 1;
  } else if (word == "$PRF") {
    start = 4;
    Options.print = 1;
  }
  std::string archiveToken = ParseCommandTokens(start);
  if (Command.moveMode && Options.timeTravel)
    FatalError(120, "Dynamic Time Travel and Move mode cannot be used together");
  // Move mode rewrites the archive, so an incremental request does not apply.
  if (Command.moveMode) Options.incremental = 0;
  // The keep list hides versions by marking them deleted; a move-mode
  // rewrite would then drop them from the archive.
  if (Command.moveMode && !Command.filterFile.empty())
    FatalError(120, "Move mode cannot be used with !FILTER");
  AddArchiveToken(archiveToken);
  FinishFileTokens();

  while (NextArchive("Extracting files from", Command.moveMode ? archive::ArchiveAccess::Update
                                                              : archive::ArchiveAccess::Read)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareArchiveSettings(true);
    CheckArchiveFiles();
    CheckArchiveFormat(name, true);
    if (Command.moveMode) {
      archive::OpenArchiveRewrite(name.c_str());
      if (Lock(archive::LOCK_DEL)) FatalError(140, "archive is protected against file deletion");
    } else {
      archive::OpenArchiveRead(name.c_str());
    }
    archive::BeginArchiveWork();
    archive::ResetExtractCounters();
    // With a filter file in use the banners are skipped.
    if (archive::CurrentSlot().banner && Command.filterFile.empty()) ShowBanners();
    if (!Command.filterFile.empty()) archive::KeepListed(Command.filterFile.c_str());

    const DestinationKind kind = GetDestinationKind();
    archive::SelectTarget target;
    // No destination means the current directory. The two source kinds also append the path stored
    // in the archive, to the given destination or to the current directory.
    switch (kind) {
      case DestinationKind::None: target.target = ".\\"; break;
      case DestinationKind::Plain: target.target = DestinationPath(); break;
      case DestinationKind::PathPlusSource:
        target.target = DestinationPath();
        target.appendArchivePath = true;
        break;
      case DestinationKind::SourceOnly:
        target.target = ".\\";
        target.appendArchivePath = true;
        break;
    }
    for (DirGroup& group : Inclusions.groups) archive::SelectVersions(group, target);

    archive::ArchiveSlot& slot = archive::CurrentSlot();
    // Preloading pays when more than half of the archive is wanted. With 600 KB selected out of
    // 1000 KB, 1200 > 1000 and the file is preloaded; with 400 KB, 800 is too little. The
    // selection must come first, as it supplies the byte count.
    if (slot.input >= 0 &&
        2 * archive::ExtractStats.selectedBytes > services::FileLength(slot.input))
      services::PreloadFile(slot.input);
    profiles::BuildMasters();
    if (Options.contains) archive::ProcessSelected(archive::VersionOp::SEARCH);
    archive::ProcessSelected(Options.print ? archive::VersionOp::PRINT
                                           : archive::VersionOp::EXTRACT);
    if (Command.moveMode) {
      ShowMessage(MASK_NOT_MINIMAL, "\x07Moving files ");
      shell::StartProgress(-1, MASK_NOT_MINIMAL);
      // Runs after the extraction, so that versions are marked for removal once their files have
      // been written. TransferUnchanged then carries over what stays.
      archive::DeleteExtractedVersions();
      archive::TransferUnchanged();
      shell::EndProgress();
      ShowMessage(MASK_NOT_MINIMAL, "\n\r");
    } else {
      ShowSealMessage(name);
    }
    if (Command.volumeLabel) archive::RestoreVolumeLabel(Command.labelDrive);
    archive::CloseArchive();
    WarnAfterEachArchive();
  }
}

// --- list --------------------------------------------------------------------

void ListFlow(const std::string& word) {
  Command.listCommand = true;
  archive::ListForm form = archive::ListForm::PLAIN;
  std::string archiveToken;
  // Here the list file comes before the options and the archive: in "$GLF OUT.LST ARC" the first
  // token read is OUT.LST, and ParseCommandTokens then starts from the one after it.
  if (word == "$GLF") {
    if (!NextToken()) FatalError(120, "no listfile specified");
    Options.listFile = 1;
    Options.listFileName = TypedToken();
    form = archive::ListForm::LIST_FILE;
    archiveToken = ParseCommandTokens(0, true);
  } else {
    if (word[0] == 'V') {
      Command.verboseList = true;
      form = archive::ListForm::VERBOSE;
    }
    archiveToken = ParseCommandTokens(1);
  }
  RefuseMoveMode("list");
  AddArchiveToken(archiveToken);
  FinishFileTokens();

  while (NextArchive("Listing files from", archive::ArchiveAccess::Read)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareArchiveSettings(true);
    CheckArchiveFiles();
    CheckArchiveFormat(name, true);
    archive::OpenArchiveRead(name.c_str());
    if (!Command.filterFile.empty()) archive::KeepListed(Command.filterFile.c_str());
    archive::BeginArchiveWork();
    archive::ResetExtractCounters();
    for (DirGroup& group : Inclusions.groups) archive::SelectVersions(group, archive::SelectTarget{});
    if (Options.contains) {
      profiles::BuildMasters();
      archive::ProcessSelected(archive::VersionOp::SEARCH);
    }
    // The user confirms which versions to include before ListArchive runs, so the questions come
    // ahead of the listing.
    if (Options.query) archive::ProcessSelected(archive::VersionOp::CONFIRM_INCLUDE);
    archive::ListArchive(Inclusions, form, Options.listFileName);
    ShowSealMessage(name);
    archive::CloseArchive();
  }
}

// Adapter that lets the archive layer run the integrity test through the hook set in RunCommands.
bool StrictTestHook(const char* name) { return TestArchiveIntegrity(name); }

void RunOneCommand() {
  std::string word = CurrentToken();
  if (!word.empty() && (word[0] == '-' || word[0] == '/')) {
    word.erase(0, 1);
    // The token is shortened along with the copy, so that the option offsets 1 and 4 count from
    // the command itself. "-A" and "/A" both become "A".
    CurrentToken().erase(0, 1);
  }
  if (word.empty()) FatalError(120, "unknown command %c", ' ');
  if (word[0] == '$') {
    // Only the first four characters choose the built-in command; the rest of the token is left
    // for option parsing. The handler gets the whole word.
    std::string w = word.substr(0, 4);
    if (w == "$FRE") return AddFlow(w);
    if (w == "$EWP" || w == "$PRF") return ExtractFlow(w);
    if (w == "$GLF") return ListFlow(w);
    if (commandHandler && commandHandler(word)) return;
    FatalError(120, "unknown command %s", word.c_str());
  }
  switch (word[0]) {
    case 'A':
    case 'M':
    case 'F': return AddFlow(word);
    case 'D': return DeleteFlow();
    case 'E':
    case 'X': return ExtractFlow(word);
    case 'L':
    case 'V': return ListFlow(word);
    default: break;
  }
  if (commandHandler && commandHandler(word)) return;
  FatalError(120, "unknown command %c", word[0]);
}

}  // namespace

void SetCommandHandler(CommandHandler handler) { commandHandler = handler; }
void SetConvertHandler(ConvertHandler handler) { convertHandler = handler; }

void ResetDispatchState() {
  announcedOne = false;
  Archive = CurrentArchive{};
}

bool StrictReliability() {
  return shell::Config.reliability == shell::RELIABILITY_ENSURE ||
         shell::Config.reliability == shell::RELIABILITY_CHECK;
}

// Replaces the extension, or appends one if there is none. A dot before the last separator belongs
// to a directory: in "C:\A.B\ARC" the dot is at 4 and the separator at 6, so the result is
// "C:\A.B\ARC.KLC".
std::string LockFileName(const std::string& archiveName) {
  std::size_t cut = archiveName.find_last_of("\\/:");
  std::size_t dot = archiveName.rfind('.');
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut))
    return archiveName + ".KLC";
  return archiveName.substr(0, dot) + ".KLC";
}

// Needs an archive already open in the current slot and Inclusions filled. It neither transfers
// the old entries nor closes the archive; both are left to the caller.
void AddInclusionsAtRoot() {
  for (DirGroup& group : Inclusions.groups) archive::ScanForAdding(archive::RootDir(), group.directory, group);
  profiles::BuildMasters();
  archive::CompressAllNew();
}

// Moves on to the next archive in the list, announces it and locks it. The lock is released here
// when the list is empty, so a flow must keep calling until it gets false.
bool NextArchive(const char* verb, archive::ArchiveAccess access) {
  std::string name;
  if (!PopArchive(&name)) {
    archive::UnlockArchive();
    return false;
  }
  Archive.name = name;
  if (!shell::InterfaceMode) {
    if (announcedOne) ShowMessage(MASK_ALWAYS, "\n\r");
    announcedOne = true;
    switch (GetDestinationKind()) {
      case DestinationKind::None:
        ShowMessage(MASK_NOT_MINIMAL, "\x05%s %s\n\r", verb, name.c_str());
        break;
      case DestinationKind::Plain:
        ShowMessage(MASK_NOT_MINIMAL, "\x05%s %s (destination path %s)\n\r", verb, name.c_str(),
                    DestinationPath().c_str());
        break;
      case DestinationKind::PathPlusSource:
        ShowMessage(MASK_NOT_MINIMAL, "\x05%s %s (destination path %s+<sourcepath>)\n\r", verb,
                    name.c_str(), DestinationPath().c_str());
        break;
      case DestinationKind::SourceOnly:
        ShowMessage(MASK_NOT_MINIMAL, "\x05%s %s (destination path <sourcepath>)\n\r", verb,
                    name.c_str());
        break;
    }
    ShowMessage(MASK_MINIMAL, "\x05%s\n\r", name.c_str());
  }
  Archive.recoverName = archive::RecoverFileName(name);
  Archive.lockName = LockFileName(name);
  shell::SetCurrentArchive(name);
  // Before the first look at the archive or its recover file.
  archive::LockArchive(name, access);
  return true;
}

// Must run after NextArchive, which sets both names. Options.noLock skips the lock file test only;
// a recover file stops the command in any case.
void CheckArchiveFiles() {
  if (!Options.noLock && services::FileExists(Archive.lockName.c_str()))
    FatalError(135, "archive lock file %s found", Archive.lockName.c_str());
  if (services::FileExists(Archive.recoverName.c_str()))
    FatalError(200, "found crash recover file %s (repair archive with 'KX T')",
               Archive.recoverName.c_str());
}

// Returns only if the archive can be used, or is missing and mustExist is false. The name is both
// input and output: after a conversion it holds the name of the new archive.
void CheckArchiveFormat(std::string& name, bool mustExist) {
  switch (IdentifyArchive(name)) {
    case FILE_OURS: return;
    case FILE_MISSING:
      if (!mustExist) return;
      if (services::FileExists(name.c_str()))
        FatalError(130, "failed to access archive %s", name.c_str());
      // This case and the two below have no break, as they rely on FatalError not returning.
      FatalError(130, "%s does not exist", name.c_str());
    case FILE_ENCRYPTED: FatalError(125, "%s is encrypted with Cyphrel", name.c_str());
    case FILE_UNKNOWN: FatalError(120, "%s has a completely unknown file format", name.c_str());
    default: break;
  }
  if (convertHandler) {
    bool convert = shell::Config.autoConversion == shell::CFG_ON || Options.force;
    if (!convert) {
      char title[400];
      std::snprintf(title, sizeof title, "\x06Upgrade %s to KRX format?", name.c_str());
      convert = shell::AskYesNo(title);
    }
    if (convert) {
      name = convertHandler(name);
      return;
    }
  }
  FatalError(100, "%s is not in KRX format, conversion not allowed", name.c_str());
}

// Tests an archive in slot 1, so that one being worked on in slot 0 stays as it is. Options,
// selection and counters are replaced for the test and put back at the end. A missing file counts
// as good, since there is nothing to test.
bool TestArchiveIntegrity(const std::string& name) {
  if (!services::FileExists(name.c_str())) return true;
  SavedState saved = SaveState();
  const int oldSlot = archive::CurrentSlotNumber();
  const archive::ExtractCounters oldCounters = archive::ExtractStats;
  archive::SelectArchiveSlot(1);
  // Starts from default options, so that the user's filters cannot keep files out of the test;
  // only the method is carried over.
  CommandOptions test;
  test.subdirectories = 1;
  test.method = Options.method;
  Options = test;
  Command = CommandValues{};
  Command.testFlag = true;
  archive::ArchiveOptions.testAndRepair = true;
  archive::ArchiveOptions.timeTravel = false;
  bool good = true;
  if (archive::OpenArchiveRead(name.c_str())) {
    archive::ArchiveSlot& slot = archive::CurrentSlot();
    if (slot.input >= 0) services::PreloadFile(slot.input);
    good = !slot.damaged;
    // If the archive has stored protection data, checking that replaces the slower path below,
    // which selects every file and verifies it.
    if (good && slot.storedProtection) {
      if (!archive::TestProtection()) {
        shell::ReportError(90, "archive is damaged");
        good = false;
      }
    } else if (good) {
      Inclusions.groups.clear();
      Exclusions.groups.clear();
      AddSpecification("*.*;*", true);
      archive::ResetExtractCounters();
      for (DirGroup& group : Inclusions.groups)
        archive::SelectVersions(group, archive::SelectTarget{});
      profiles::BuildMasters();
      archive::ProcessSelected(archive::VersionOp::VERIFY);
      good = archive::ExtractStats.damagedFiles == 0;
    }
    archive::CloseArchive();
  }
  // The slot goes back as well as the saved state, since the caller's next archive calls act on
  // the current slot.
  archive::SelectArchiveSlot(oldSlot);
  archive::ExtractStats = oldCounters;
  RestoreState(saved);
  return good;
}

void PreTestArchive(const std::string& name) {
  // A foreign archive is tested after its conversion, not before.
  const int kind = IdentifyArchive(name);
  // A missing archive also returns here without a test. An encrypted one goes on, so that
  // CheckArchiveFormat can end the command with its own message.
  if (kind != FILE_OURS && kind != FILE_ENCRYPTED) return;
  ShowMessage(MASK_NOT_MINIMAL, "\x05Testing archive integrity\n\r");
  // CheckArchiveFormat may change the name it is given, so it gets a copy.
  std::string checked = name;
  CheckArchiveFormat(checked, true);
  if (!TestArchiveIntegrity(name)) FatalError(200, "you should repair this archive with 'KX T'");
}

void SetTimeStampNewest(const std::string& name) {
  archive::OpenArchiveRead(name.c_str());
  const std::uint32_t newest = archive::CurrentSlot().stats.newestTime;
  archive::CloseArchive();
  // Zero means that no newest time was found, and the file keeps the time it has.
  if (newest == 0) return;
  int slot = services::FileOpen(name.c_str(), services::OPEN_WRITE | services::OPEN_UNCACHED |
                                                  services::OPEN_MUST);
  platform::DosSetFileTime(services::GetFileSlot(slot)->handle, newest);
  services::FileClose(slot);
}

void WarnUnmatched() {
  for (const FileSpec* s : UnmatchedInclusions())
    shell::ReportWarning(20, "no file found matching %s", s->text.c_str());
}

bool ArchiveHasSeal(const std::string& name) {
  static constexpr std::uint8_t SEAL[8] = {0xDB, 0x3A, 0x0F, 0x20, 0x02, 0x20, 0x13, 0x45};
  platform::DosHandle h = platform::DOS_INVALID_HANDLE;
  if (platform::DosOpen(name, platform::DOS_ACCESS_READ | platform::DOS_SHARE_DENY_NONE, &h) != 0)
    return false;
  std::uint32_t length = 0;
  platform::DosFileLength(h, &length);
  // The search covers a window near the end of the file. For 5000 bytes it starts at 3976; a file
  // of 1024 bytes or less is read from its start.
  std::uint32_t from = length > 1024 ? length - 1024 : 0;
  std::uint8_t tail[1000] = {};
  std::uint32_t got = 0;
  bool found = false;
  if (platform::DosSeek(h, from, platform::DOS_SEEK_SET) == 0 &&
      platform::DosRead(h, tail, sizeof tail, &got) == 0) {
    // Adding on the left keeps the unsigned test right for short reads: with got = 7, 0 + 8 <= 7
    // fails at once, whereas got - 8 would wrap to a huge number.
    for (std::uint32_t i = 0; i + sizeof SEAL <= got && !found; ++i)
      found = std::memcmp(tail + i, SEAL, sizeof SEAL) == 0;
  }
  platform::DosClose(h);
  return found;
}

void RunCommands(const std::vector<std::string>& args) {
  // Drops the program name. With one argument or none, both iterators are the end and the list is
  // empty.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  InstallMaintenanceCommands();
  if (profiles::PrivateProfileSet()) {
    profiles::EnsurePrivateProfile();
    auto value = platform::GetDosEnv("KRX_PCP");
    ShowMessage(MASK_ALWAYS, "\x05Using '%s' as KRX Private Compression Profile\n\r",
                value ? value->c_str() : "");
  }
  archive::SetArchiveTestHook(StrictTestHook);
  BuildTokenList(rest);
  for (;;) {
    // Each command after '&' starts afresh. The lists of moved files and archive bits are dropped
    // as well, or the next command could act on files left over from the one before.
    ResetCommandOptions();
    ClearArchiveList();
    ExcludeOwnFiles(nullptr);
    services::DiscardMovedFiles();
    services::DiscardArchiveBitResets();
    if (!NextToken()) {
      if (AtEndOfList()) return;
      continue;  // an empty command between two '&'
    }
    // A command may hold whole central directories: give virtual memory
    // the spare conventional memory while it runs.
    services::VmBorrowFrames();
    RunOneCommand();
    services::VmReturnFrames();
    ExcludeOwnFiles(nullptr);
  }
}

}  // namespace krx::commands
