/*
 * Turns a command word into work on whole archives. For the archive commands, a flow parses the
 * tokens after the word into the shared Options and the archive list, refuses what does not fit,
 * and then loops on NextArchive. Inside the loop a slot is selected and PrepareSettings hands the
 * options to the archive layer before an archive is opened, so the options must be settled by
 * then. Test, optimise and convert leave the rewriting to Rebuild, steered by its mode and by
 * shared flags. The viewer's interface commands branch off first and read their own tokens.
 */
#include "commands/maint.h"

#include <cstdio>
#include <cstring>

#include "archive/adding.h"
#include "archive/arclock.h"
#include "archive/extract.h"
#include "archive/listing.h"
#include "archive/protect.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "archive/tagman.h"
#include "commands/cmdline.h"
#include "commands/dispatch.h"
#include "selection/options.h"
#include "commands/rebuild.h"
#include "selection/selection.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "profiles/neuroman.h"
#include "services/dirman.h"
#include "services/llio.h"
#include "services/spawn.h"
#include "services/viewer.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::commands {

using shell::FatalError;
using shell::MASK_ALWAYS;
using shell::MASK_NOT_MINIMAL;
using shell::ShowMessage;

namespace {

// The test flag has to be set after PrepareArchiveSettings, which never sets it itself. Options
// changed after this call do not reach the archive layer until it is called again.
void PrepareSettings() {
  PrepareArchiveSettings(true);
  archive::ArchiveOptions.testAndRepair = Command.testFlag;
}

// Options from start, then every further token an archive name (named
// options may stand among them). Fatal 120 without any archive.
void ParseArchiveTokens(std::size_t start, bool oneArchive = false,
                        const ArchiveTokenMode& first = {}) {
  // The options begin at index start of the command word; when they are parsed the current token
  // is the first archive name. Only that first name gets the special token mode, later ones are
  // added with the default one.
  if (!ParseOptions(start)) FatalError(120, "no archive specified");
  AddArchiveToken(TypedToken(), first);
  while (NextToken()) {
    std::string t = CurrentToken();
    if (IsNamedOptionToken(t))
      ParseNamedOption(std::string_view(t).substr(1));
    else if (!oneArchive)
      AddArchiveToken(TypedToken());
    else
      FatalError(120, "only one archive can be specified");
  }
}

// The refusals work only after the tokens are parsed, since options and named options are what
// switch time travel and move mode on.
void RefuseTimeTravel(const char* command) {
  if (Options.timeTravel) FatalError(120, "Dynamic Time Travel is not possible for '%s'", command);
}
void RefuseMoveMode(const char* command) {
  if (Command.moveMode) FatalError(120, "Move mode is not possible for '%s'", command);
}
void Refusals(const char* command) {
  RefuseTimeTravel(command);
  RefuseMoveMode(command);
}

// Reads the locks of the archive in the current slot, so it is meaningful only while that archive
// is open; a result needed after closing must be saved first.
bool Lock(int which) { return archive::CurrentSlot().locks[which]; }

void ClearReportFlags() { archive::CurrentSlot().damaged = false; }

// Runs before the flow opens the archive for its own work, so a failed test ends the run with the
// archive still unchanged by this command.
void PreTestIfStrict(const std::string& name) {
  if (StrictReliability()) PreTestArchive(name);
}

// --- P and U -----------------------------------------------------------------

void ProtectFlow(bool add) {
  Options.incremental = 1;
  // The options first: a named option may set the reliability.
  ParseArchiveTokens(1);
  // Only removal is refused here; adding protection agrees with either reliability setting.
  if (!add && (shell::Config.reliability == shell::RELIABILITY_PROTECT ||
               shell::Config.reliability == shell::RELIABILITY_ENSURE))
    FatalError(123, "configuration does not allow removal of damage protection (KX -! C)");
  Refusals(add ? "protect" : "unprotect");
  // Set before the loop because PrepareSettings passes it on for each archive.
  Options.protectMode = add ? PROTECT_ADD : PROTECT_REMOVE;
  while (NextArchive(add ? "Damage protecting" : "Removing damage protection from",
                     archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareSettings();
    if (!add) ClearReportFlags();
    CheckArchiveFiles();
    PreTestIfStrict(name);
    CheckArchiveFormat(name, true);
    archive::OpenArchiveInPlace(name.c_str());
    // The lock can be read only once the archive is open, so this check comes before the close and
    // not with the earlier ones.
    if (!add && Lock(archive::LOCK_UNP))
      FatalError(140, "archive is protected against the removal of damage protection");
    archive::CloseArchive();
  }
}

// --- T -----------------------------------------------------------------------

void AskRepair() {
  // With the force option no question is asked; otherwise a refusal ends the whole run, including
  // archives still waiting in the list.
  if (!Options.force && !shell::AskYesNo("\x06" "Repair archive?"))
    FatalError(100, "user did not allow archive repair");
}

// The colour prefix goes to the screen only, so that the log holds plain text.
void Both(const char* colour, const char* text) {
  ShowMessage(MASK_ALWAYS, "%s%s\n\r", colour, text);
  shell::WriteLog("%s", text);
}

// Tests one archive and, when damage turns up, builds a repaired copy under the name fix. Two
// repairs can follow each other: sector repair from the protection records, then a salvage rebuild
// that drops the versions that still cannot be read.
void TestOneArchive(const std::string& fix) {
  std::string name = Archive.name;
  // The lock file is checked here instead of through CheckArchiveFiles, because that ends the run
  // on a recover file, while this command uses one to repair from.
  if (!Options.noLock && services::FileExists(Archive.lockName.c_str()))
    FatalError(135, "archive lock file %s found", Archive.lockName.c_str());
  if (services::FileExists(Archive.recoverName.c_str())) {
    archive::RepairFromRecoverFile(name.c_str(), Archive.recoverName.c_str(), fix.c_str());
    // Repair from the recover file replaces the whole test; nothing below runs for this archive.
    return;
  }
  bool damaged = false;
  switch (IdentifyArchive(name)) {
    case FILE_MISSING: CheckArchiveFormat(name, true); break;
    case FILE_ENCRYPTED: FatalError(125, "file is encrypted with Cyphrel");
    case FILE_OURS: break;
    // A file with an unknown or foreign header is still opened and tested. It counts as damaged
    // from the start, so the salvage below is offered even if every version verifies.
    default:
      shell::ReportError(90, "file does not have a valid KRX header");
      damaged = true;
      break;
  }
  bool sectorRepaired = false;
  archive::OpenArchiveRead(name.c_str());
  // Without stored protection there is nothing to repair sectors from, so damage can then be found
  // only by verifying the versions.
  if (!archive::CurrentSlot().storedProtection) {
    ShowMessage(MASK_NOT_MINIMAL, "\x07" "Archive is not damage protected\n\r");
  } else if (!archive::TestProtection()) {
    shell::ReportError(90, "archive is damaged");
    AskRepair();
    ShowMessage(MASK_NOT_MINIMAL, "\x07" "Creating archive %s\n\r", fix.c_str());
    if (archive::RepairArchive(fix.c_str()))
      ShowMessage(MASK_ALWAYS, "\x05" "Archive has been repaired (using damage protection)\n\r");
    else
      shell::ReportError(90, "failed to repair archive (using damage protection)");
    // From here on the open archive is the repair copy, and it is opened even when the sector
    // repair reported failure, so that the verification below judges what was written.
    archive::CloseArchive();
    ShowMessage(MASK_NOT_MINIMAL, "\n\r\x07Testing/repairing %s\n\r", fix.c_str());
    archive::OpenArchiveRead(fix.c_str());
    sectorRepaired = true;
  }
  // Takes in damage noted while opening, before the verification adds its own.
  if (archive::CurrentSlot().damaged) damaged = true;
  // Replaces the user's selection by every version of every file in all subdirectories, since a
  // test has to cover the complete archive.
  Inclusions.groups.clear();
  Exclusions.groups.clear();
  Options.subdirectories = 1;
  AddSpecification("*.*;*", true);
  archive::BeginArchiveWork();
  archive::ResetExtractCounters();
  for (DirGroup& group : Inclusions.groups) archive::SelectVersions(group, archive::SelectTarget{});
  profiles::BuildMasters();
  // VERIFY goes through the same selection and master steps as an extraction, which is why the
  // versions must be selected and the masters built first.
  archive::ProcessSelected(archive::VersionOp::VERIFY);
  if (archive::ExtractStats.damagedFiles > 0 || archive::CurrentSlot().damaged) damaged = true;
  archive::CloseArchive();

  // Damage left after sector repair: the repair copy already exists, so it is salvaged in place
  // and no second question is asked.
  if (damaged && sectorRepaired) {
    Rebuild(fix, REBUILD_SALVAGE);
    Both("\x08", " MESSAGE: some files might still be damaged");
  } else if (damaged) {
    // Without sector repair there is no copy yet. The archive is copied first and the rebuild
    // works on that copy, because Rebuild replaces the file it is given.
    AskRepair();
    services::FileCopy(name.c_str(), fix.c_str());
    Rebuild(fix, REBUILD_SALVAGE);
    Both("\x08", " MESSAGE: some files might be damaged");
  } else if (sectorRepaired) {
    ShowMessage(MASK_ALWAYS, "\x05 MESSAGE: all files have been restored 100%%\n\r");
    ShowMessage(MASK_ALWAYS, "          (All found (and recovered) errors are reported in KRX_ERR.LOG)\n\r");
    shell::WriteLog(" MESSAGE: all files have been restored 100%% (into %s)", fix.c_str());
  } else {
    // No damage and no repair: no copy was made, so the closing messages about one must not
    // appear.
    return;
  }
  Both("\x08", " MESSAGE: original archive is not touched (beware of bad sectors!)");
  char line[700];
  // Both names go into a fixed buffer; snprintf cuts a text longer than 699 characters instead of
  // running past the end.
  std::snprintf(line, sizeof line, "          (%s contains a repaired 'copy' of %s)", fix.c_str(),
                name.c_str());
  Both("\x07", line);
}

void TestFlow() {
  // Besides reaching the archive layer through PrepareSettings, this flag makes Rebuild keep its
  // result even when it is not smaller, as a salvaged copy must be.
  Command.testFlag = true;
  ParseArchiveTokens(1);
  Refusals("test&repair");
  // Makes Rebuild create the salvaged copy with damage protection, whether or not the source had
  // it.
  Options.protectMode = PROTECT_ADD;
  // TestOneArchive changes Options, so each archive starts again from this snapshot of the command
  // line.
  const CommandOptions base = Options;
  while (NextArchive("Testing", archive::ArchiveAccess::Read)) {
    // The name is reserved before testing starts, although it is used only if something has to be
    // repaired.
    const std::string fix = RepairCopyName();
    if (fix.empty()) FatalError(150, "cannot create a FIX_????.KRX file");
    archive::SelectArchiveSlot(0);
    Options = base;
    PrepareSettings();
    TestOneArchive(fix);
    Inclusions.groups.clear();
  }
  Command.testFlag = false;
  archive::ArchiveOptions.testAndRepair = false;
}

// --- O -----------------------------------------------------------------------

void OptimizeFlow(const std::string& word) {
  // Digits right after the letter give the number of passes and the options follow them: for "O12"
  // passes becomes 12 and start 3, for plain "O" start stays 1 and the ordinary optimise runs.
  std::size_t start = 1;
  int passes = 0;
  while (start < word.size() && word[start] >= '0' && word[start] <= '9') {
    passes = passes * 10 + (word[start] - '0');
    // Checked after each digit, so a long row of digits is refused at the fourth significant one,
    // well before the int could overflow.
    if (passes > 999) FatalError(120, "too many optimizing passes");
    ++start;
  }
  const bool super = start > 1;
  Options.method = super ? METHOD_STIGHT : METHOD_TIGHT;
  ParseArchiveTokens(start);
  Refusals("optimize");
  while (NextArchive(super ? "SuperOptimizing" : "Optimizing", archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareSettings();
    CheckArchiveFiles();
    if (!super) {
      // With active off, Rebuild judges and reports this single run by itself.
      SuperOptimize = SuperOptimizeState{};
      Rebuild(name, REBUILD_OPTIMIZE);
      continue;
    }
    // "O0" counts as super optimising with no pass: the archive is announced and its companion
    // files are checked, but it is not rebuilt.
    if (passes == 0) continue;
    SuperOptimize = SuperOptimizeState{};
    SuperOptimize.active = true;
    for (int i = 1; i <= passes; ++i) {
      if (passes > 1)
        ShowMessage(MASK_NOT_MINIMAL, "\x04Pass %d of %d\n\r", i, passes);
      // Rebuild records the starting size on the first pass and reports the total on the last.
      // With one pass both flags are true at once.
      SuperOptimize.firstPass = i == 1;
      SuperOptimize.lastPass = i == passes;
      profiles::StartSuperPass();
      Rebuild(name, REBUILD_OPTIMIZE);
      profiles::EndSuperPass();
    }
    SuperOptimize = SuperOptimizeState{};
  }
}

// --- R -----------------------------------------------------------------------

constexpr const char* COMMENT_FILE = "K$~COMM.TXT";

// Only the comment file, which the own-file exclusions would otherwise keep out.
void SelectCommentFile() {
  Inclusions.groups.clear();
  Exclusions.groups.clear();
  AddSpecification(COMMENT_FILE, true);
}

// Runs in two halves with the editor between them: extract the comment file and close the archive,
// then reopen it for rewriting and add the edited file. The base options are needed again for the
// second half.
void ReviseOneArchive(const std::string& archiveName, const CommandOptions& base) {
  std::string name = archiveName;
  ClearReportFlags();
  CheckArchiveFiles();
  PreTestIfStrict(name);
  // The comment is extracted to this name and deleted at the end, so a file already there would be
  // overwritten and lost.
  if (services::FileExists(COMMENT_FILE))
    FatalError(157, "cannot revise comment if K$~COMM.TXT is present in the current directory");
  // Settings for the extraction only: root level, and no questions about overwriting or
  // conversion. They are undone from base before the rewrite.
  Options.subdirectories = 0;
  Options.overwriteMode = MODE_ALWAYS;
  Options.createDirMode = MODE_ALWAYS;
  Options.askConversion = MODE_ALWAYS;
  CheckArchiveFormat(name, true);
  archive::OpenArchiveRead(name.c_str());
  // Kept in a variable because the archive is closed by the time the answer is needed.
  const bool locked = Lock(archive::LOCK_REV);
  archive::BeginArchiveWork();
  archive::ResetExtractCounters();
  SelectCommentFile();
  for (DirGroup& group : Inclusions.groups)
    archive::SelectVersions(group, archive::SelectTarget{".\\", false});
  profiles::BuildMasters();
  archive::ProcessSelected(archive::VersionOp::EXTRACT);
  archive::CloseArchive();
  // When nothing was extracted an empty file is created, so the editor has a file to open in
  // either case.
  if (!services::FileExists(COMMENT_FILE))
    services::FileClose(services::FileOpen(COMMENT_FILE, services::OPEN_CREATE | services::OPEN_UNCACHED | services::OPEN_MUST));
  shell::RunViewer(shell::VIEWER_EDIT_COMMENT);
  // A locked comment can still be looked at in the editor, but the changes are not stored.
  if (locked) {
    shell::ReportWarning(7, "archive is protected against changes in comment");
  } else {
    // The archive was closed while the editor ran, so settings, companion files, format and
    // pre-test are gone through again before it is rewritten.
    Options = base;
    PrepareSettings();
    CheckArchiveFiles();
    CheckArchiveFormat(name, true);
    PreTestIfStrict(name);
    archive::OpenArchiveRewrite(name.c_str());
    archive::BeginArchiveWork();
    SelectCommentFile();
    AddInclusionsAtRoot();
    // Carries the rest of the archive into the rewritten one; it has to run after the comment file
    // is added and before the close.
    archive::TransferUnchanged();
    archive::CloseArchive();
  }
  // The comment file must be gone before the next archive, which would otherwise stop at the check
  // for it above.
  for (const char* f : {COMMENT_FILE, "K$~COMM.BAK", "K$~COMM.BK!", "K$~COMM.~AK", "K$~COMM.~BA",
                        "K$~COMM.BA~"})
    if (services::FileExists(f)) services::FileDelete(f);
}

void ReviseFlow() {
  ParseArchiveTokens(1);
  Refusals("revise");
  Options.incremental = 0;
  const CommandOptions base = Options;
  while (NextArchive("Revise comment from", archive::ArchiveAccess::Update)) {
    archive::SelectArchiveSlot(0);
    Options = base;
    PrepareSettings();
    ReviseOneArchive(Archive.name, base);
    Inclusions.groups.clear();
  }
}

// --- C -----------------------------------------------------------------------

void ConvertFlow() {
  ParseArchiveTokens(1, false, ArchiveTokenMode{true, false});
  Refusals("convert");
  Options.backup = 0;  // the foreign archive is never changed
  // While set, conversion failures are reported as errors and not as fatal ones, so one bad
  // archive does not end the list.
  WithinConvertCommand = true;
  while (NextArchive("Converting", archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareSettings();
    CheckArchiveFiles();
    // An empty name means that no new archive was made, and there is then nothing to time stamp.
    const std::string converted = Rebuild(name, REBUILD_CONVERT);
    if (!converted.empty() && Command.timeStampNewest) SetTimeStampNewest(converted);
  }
  WithinConvertCommand = false;
}

// Automatic conversion inside the format check of the other commands.
std::string ConvertOnTheWay(const std::string& name) {
  // The flag is cleared for the nested rebuild, so a failed conversion is fatal here: the calling
  // command has no archive to go on with. The old value is put back afterwards.
  const bool within = WithinConvertCommand;
  WithinConvertCommand = false;
  std::string converted = Rebuild(name, REBUILD_CONVERT);
  WithinConvertCommand = within;
  return converted;
}

// --- $TSN, $RED, $DOS --------------------------------------------------------

void TimeStampFlow() {
  // Options start behind the four characters of "$TSN".
  ParseArchiveTokens(4);
  Refusals("time_stamp_newest");
  while (NextArchive("Time stamping", archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareSettings();
    CheckArchiveFiles();
    CheckArchiveFormat(name, true);
    SetTimeStampNewest(name);
  }
}

void RemoveEmptyDirsFlow() {
  ParseArchiveTokens(4, true);
  Refusals("remove empty dirs");
  Options.incremental = 0;
  while (NextArchive("Removing empty directories from", archive::ArchiveAccess::Update)) {
    std::string name = Archive.name;
    archive::SelectArchiveSlot(0);
    PrepareSettings();
    ClearReportFlags();
    CheckArchiveFiles();
    PreTestIfStrict(name);
    CheckArchiveFormat(name, true);
    archive::OpenArchiveRewrite(name.c_str());
    // Both locks are checked before any directory is marked, since removing directories counts as
    // deletion and the rewrite may also drop the protection.
    if (Lock(archive::LOCK_DEL)) FatalError(140, "archive is protected against deletion");
    if (Options.protectMode == PROTECT_REMOVE && Lock(archive::LOCK_UNP))
      FatalError(140, "archive is protected against the removal of damage protection");
    archive::BeginArchiveWork();
    // Marking needs the loaded directory tree, and has to be done before the transfer and the
    // close write the result.
    archive::MarkEmptyDirs();
    archive::TransferUnchanged();
    archive::CloseArchive();
  }
}

void DosFlow() {
  // The tokens are joined with single blanks, so wider spacing between them is not kept.
  std::string line;
  while (NextToken()) line += CurrentToken() + " ";
  ShowMessage(MASK_ALWAYS, "\x05" "Executing DOS command: %s\x07\n\r", line.c_str());
  services::RunCommand(line.c_str());
  services::RecordStartPosition();
}

// --- viewer interface --------------------------------------------------------

// A name for the host (a file, a path, an archive), as typed.
std::string RequiredToken(const char* missing) {
  if (!NextToken()) FatalError(120, "%s", missing);
  return TypedToken();
}

// Switches to interface mode and minimal output before any token is read. The second character
// selects the command; a word of one character gives a blank, which ends in the fatal default
// case.
void InterfaceFlow(const std::string& word) {
  shell::InterfaceMode = true;
  shell::SetOutputLevel(shell::LEVEL_MINIMAL);
  const char which = word.size() > 1 ? word[1] : ' ';
  switch (which) {
    case 'V': {
      // The name goes to the viewer as one argument, never through the
      // command interpreter, so redirections in it stay part of the name.
      const std::string file = RequiredToken("no file specified");
      ShowMessage(shell::MASK_VERBOSE, "\x07KVIS -V %s\n\r", file.c_str());
      services::SwapSpawnPath("KVIS", {"KVIS", "-V", file}, nullptr);
      return;
    }
    case 'M': {
      // The key becomes the exit code for the caller: '7' gives 7, and a key that is no digit
      // gives 255.
      const int key = shell::ReadKey();
      shell::ExitProgram(key >= '0' && key <= '9' ? key - '0' : 255);
    }
    case 'D': {
      Options.subdirectories = 1;
      // The word's first two characters are the prefix and the D, so options start at index 2. The
      // first token is the archive and the later ones are file names.
      if (!ParseOptions(2)) FatalError(120, "no archive specified");
      AddArchiveToken(TypedToken());
      while (NextToken()) {
        std::string t = CurrentToken();
        if (IsNamedOptionToken(t))
          ParseNamedOption(std::string_view(t).substr(1));
        else
          AddFileToken(FileToken());
      }
      // Without file names everything is listed, with all versions.
      if (Inclusions.groups.empty()) AddSpecification("*.*;*", true);
      FinishFileTokens();
      // Makes IdentifyArchive call a foreign file unknown, so that listing does not start a
      // conversion. Cleared again after the loop.
      DumpCommandRunning = true;
      while (NextArchive("Listing files from", archive::ArchiveAccess::Read)) {
        std::string name = Archive.name;
        archive::SelectArchiveSlot(0);
        PrepareSettings();
        CheckArchiveFiles();
        CheckArchiveFormat(name, true);
        archive::OpenArchiveRead(name.c_str());
        archive::BeginArchiveWork();
        archive::ResetExtractCounters();
        for (DirGroup& group : Inclusions.groups)
          archive::SelectVersions(group, archive::SelectTarget{});
        archive::ListArchive(Inclusions, archive::ListForm::DUMP);
        archive::CloseArchive();
      }
      DumpCommandRunning = false;
      return;
    }
    case 'K': {
      const std::string path = RequiredToken("no path specified");
      services::RemoveDirectoryContents(path.c_str());
      return;
    }
    case 'X':
    case 'R': {
      std::string name = RequiredToken("no archive specified");
      const std::string dump = RequiredToken("no dumpfile specified");
      // Emptying the list first makes sure that the archive popped below comes from this command's
      // own token.
      ClearArchiveList();
      AddArchiveToken(name);
      if (!PopArchive(&name)) return;
      // NextArchive is not used here, so nothing is announced and the lock must be taken and
      // released by hand. Export only reads the archive; import changes it and needs update
      // access.
      archive::LockArchive(name, which == 'X' ? archive::ArchiveAccess::Read
                                              : archive::ArchiveAccess::Update);
      archive::SelectArchiveSlot(0);
      PrepareSettings();
      CheckArchiveFormat(name, true);
      if (which == 'X')
        archive::ExportTags(name.c_str(), dump.c_str());
      else
        archive::ImportTags(name.c_str(), dump.c_str());
      archive::UnlockArchive();
      return;
    }
    default: FatalError(120, "unkown command \\%c", which);
  }
}

}  // namespace

std::string RepairCopyName() {
  // Sixteen bytes hold "FIX_9999.KRX", twelve characters and the terminator, with room to spare.
  char name[16];
  for (int n = 1; n <= 9999; ++n) {
    std::snprintf(name, sizeof name, "FIX_%04d.KRX", n);
    // A name that another test run holds is that run's repair copy; the
    // second look comes after our lock, so no run takes a name made meanwhile.
    if (!services::FileExists(name) && archive::TryLockNewArchive(name) && !services::FileExists(name))
      return name;
  }
  return {};
}

bool RunMaintenanceCommand(const std::string& word) {
  if (word.empty()) return false;
  // Interface words are tested first; they count as known even when their second character is not,
  // in which case InterfaceFlow ends the run.
  if (word[0] == '\\' || word[0] == '~') {
    InterfaceFlow(word);
    return true;
  }
  if (word[0] == '$') {
    // Only the first four characters are compared, because options may follow directly.
    const std::string w = word.substr(0, 4);
    if (w == "$TSN") return TimeStampFlow(), true;
    if (w == "$RED") return RemoveEmptyDirsFlow(), true;
    if (w == "$DOS") return DosFlow(), true;
    return false;
  }
  // Only the first letter decides, in upper case; what follows it is left to the flow as digits or
  // options.
  switch (word[0]) {
    case 'P': ProtectFlow(true); return true;
    case 'U': ProtectFlow(false); return true;
    case 'T': TestFlow(); return true;
    case 'O': OptimizeFlow(word); return true;
    case 'C': ConvertFlow(); return true;
    case 'R': ReviseFlow(); return true;
    default: return false;
  }
}

// Installs the converter as well; without it the format check refuses foreign archives. Must run
// before the first command is dispatched.
void InstallMaintenanceCommands() {
  SetCommandHandler(RunMaintenanceCommand);
  SetConvertHandler(ConvertOnTheWay);
}

}  // namespace krx::commands
