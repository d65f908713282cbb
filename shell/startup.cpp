#include "shell/startup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "commands/dispatch.h"
#include "platform/longname.h"
#include "profiles/neuroman.h"
#include "services/dirman.h"
#include "services/mem.h"
#include "services/spawn.h"
#include "services/vmem.h"
#include "base/breaks.h"
#include "base/config.h"
#include "shell/configio.h"
#include "shell/configmenu.h"
#include "base/exitprog.h"
#include "base/hostfile.h"
#include "base/messages.h"
#include "base/screen.h"
#include "base/stdopts.h"
#include "services/viewer.h"

namespace krx::shell {

namespace pf = krx::platform;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// KRX_WIN confines the screen to a window; output starts at its last line.
void ApplyWindowVariable() {
  auto value = pf::GetHostEnv("KRX_WIN");
  if (!value) return;
  int left = 0, top = 0, right = 0, bottom = 0;
  if (!ParseWindowSpec(*value, left, top, right, bottom)) return;
  SetTextWindow(left, top, right, bottom);
  if (bottom > top) WriteScreen(MASK_ALWAYS, "%s", std::string(bottom - top, '\n').c_str());
}

// Host path behind a DOS name opened for writing (devices like NUL
// included); "" when it cannot be opened.
std::string OpenForOutput(std::string_view name) {
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (pf::DosCreate(name, 0, &h) != pf::DOSERR_NONE) return {};
  std::string host = pf::DosHandlePath(h);
  pf::DosClose(h);
  return host;
}

// "^NAME": standard output goes to NAME. When NAME cannot be opened its
// messages are lost; they go to the null device, so that no file opened
// later can take the place of standard output.
void RedirectOutput(std::string_view name) {
  FlushPlainOutput();
  std::fflush(stdout);
  std::string host = OpenForOutput(name);
  if (host.empty() || std::freopen(host.c_str(), "wb", stdout) == nullptr) {
    std::string nul = OpenForOutput("NUL");
    if (nul.empty() || std::freopen(nul.c_str(), "wb", stdout) == nullptr) std::fclose(stdout);
  }
  DetectOutputKind();
}

// "~*" / "\*": does the current directory hold anything at all?
[[noreturn]] void DirectoryProbe() {
  pf::DosFindData found;
  bool any = false;
  int err = pf::DosFindFirst("*.*", pf::DOS_ATTR_HIDDEN | pf::DOS_ATTR_SYSTEM | pf::DOS_ATTR_DIRECTORY,
                             &found);
  while (err == pf::DOSERR_NONE) {
    if (found.name != "." && found.name != "..") {
      any = true;
      break;
    }
    err = pf::DosFindNext(&found);
  }
  pf::DosFindClose(&found);
  if (!any) std::exit(255);
  pf::DosHandle h = pf::DOS_INVALID_HANDLE;
  if (pf::DosCreate("k$~chk1", 0, &h) == pf::DOSERR_NONE) pf::DosClose(h);
  std::exit(0);
}

bool IsMenuArgument(std::string_view arg) { return arg == "!" || arg == "-!" || arg == "/!"; }

// The DOS form of KRX_PATH, also when a directory on the way is missing
// (then the program file cannot be read, and the error names it so).
std::string ProgramPathOf(const std::string& value) {
  std::string full;
  if (pf::DosFullPath(value, &full) == pf::DOSERR_NONE) return full;
  if (value.size() >= 2 && value[1] == ':') return value;
  if (value.front() == '\\') return "C:" + value;
  if (value.front() == '/') return pf::HostToDosPath(value);
  std::string cwd;
  pf::DosGetCurrentDirectory(pf::DOS_DRIVE_DEFAULT, &cwd);
  std::string relative = pf::HostToDosPath(value);
  return "C:\\" + (cwd.empty() ? std::string() : cwd + "\\") + relative;
}

// Program path from KRX_PATH or the host, and its normalised directory.
void SetProgramPath(const char* argv0) {
  auto value = pf::GetHostEnv("KRX_PATH");
  ProgramPath = value && !value->empty() ? ProgramPathOf(*value) : RunningExecutable(argv0);
  ProgramPath = Upper(ProgramPath);
  std::size_t cut = ProgramPath.find_last_of("\\/");
  std::string dir = cut == std::string::npos ? std::string() : ProgramPath.substr(0, cut);
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';
  ProgramDirectory = NormalisePath(dir);
}

// The BIOS variant of a direct-video mode (the menus always use it).
int BiosVariant(int mode) { return mode == VIDEO_COLOR || mode == VIDEO_MONO ? mode + 2 : mode; }

bool ColourMode(int mode) { return mode == VIDEO_COLOR || mode == VIDEO_COLOR_BIOS; }

// Runs the command line and ends the run with the highest number reported.
[[noreturn]] void RunCommands(const std::vector<std::string>& args) {
  commands::RunCommands(args);
  ExitProgram(0);
}

// Runs the run-ending viewer lines of the start menu in the plainest mode.
[[noreturn]] void StartMenuViewer(const std::string& line) {
  SetVideoMode(VIDEO_MONO_BIOS);
  SetOutputLevel(LEVEL_MINIMAL);
  RunViewer(line);
  ExitProgram(0);
}

}  // namespace

const std::string& HelpScreenText() {
  static const std::string text =
      "\n"
      "SYNTAX: KX command [option(s)] archive-name [files]\n"
      "                                                     KX -!      configure KRX\n"
      "COMMANDS: A D E   add / delete / extract             KX -??     view the manual\n"
      "            L V   list / verbose list                KX -? ...  search manual\n"
      "            P U   damage protect / unprotect         KVIS       start Zozizo VI\n"
      "              T   test (& repair)\n"
      "              C   convert archive to .KRX archive\n"
      "              O   optimize (especially with many versions of files)\n"
      "              R   revise archive comment\n"
      "\n"
      "OPTIONS: (directly after command, or preceded by '-' or '/')\n"
      "       TF TN TT   fast / normal / tight-multimedia\n"
      "              S   include subdirectories\n"
      "              M   move mode\n"
      "              F   force mode (never ask, always yes)\n"
      "            I B   incremental mode (keep versions) / basic mode\n"
      "\n"
      ";n  specify version      !DTT=YYYY-MM-DD/HH:MM:SS  dynamic time travel\n"
      "!exclude files   #destination   ##+sourcepath   & concat   @script\n";
  return text;
}

bool IsHelpArgument(std::string_view arg) {
  if (arg.empty()) return false;
  auto helpChar = [](char c) { return c == '?' || c == 'h' || c == 'H'; };
  if (helpChar(arg[0])) return true;
  return (arg[0] == '-' || arg[0] == '/') && arg.size() > 1 && helpChar(arg[1]);
}

bool WantsManual(const std::vector<std::string>& args) {
  if (args.size() > 2) return true;
  if (args.size() < 2) return false;
  std::string_view first = args[1];
  int marks = 0;
  for (std::size_t i = 0; i < first.size() && i < 3; ++i) marks += first[i] == '?';
  return marks >= 2;
}

std::string ManualCommandLine(const std::vector<std::string>& args) {
  std::string line = "KVIS -M K_MANUAL.TXT";
  for (std::size_t i = 2; i < args.size() && i <= 9; ++i) line += " " + args[i];
  return line;
}

std::vector<std::string> EnvironmentItems() {
  std::vector<std::string> items;
  // The host offers the long-name interface, so it counts as Windows 95.
  if (pf::LongNamesAvailable()) items.emplace_back("Win95");
  if (Features32Flag) items.emplace_back("32bit");
  for (auto& item : services::MemoryBannerItems()) items.push_back(item);
  switch (OutputKind()) {
    case OUTPUT_NUL: items.emplace_back("output to NUL"); break;
    case OUTPUT_DEVICE: items.emplace_back("output to device"); break;
    case OUTPUT_FILE: items.emplace_back("output to file/pipe"); break;
    default: break;
  }
  return items;
}

std::string EnvironmentListText(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "\x07 [" : "\x07,") + items[i];
  if (!items.empty()) text += "]";
  return text + "\n\r\n\r";
}

void PrintBanner() {
  if (OutputKind() == OUTPUT_CONSOLE) {
    if ((StartAttribute & 0x70) != 0 && ColourMode(VideoMode())) DeleteLines(50);
    if (WhereX() != 1) WriteScreen(MASK_ALWAYS, "\n\r");
  }
  // Our logo: a small block K beside the name, and a separator line.
  ShowMessage(MASK_NOT_MINIMAL,
              "\x03 \xDB \xDC\xDF  \x02 KARVEX II \x07 (tm)  \x04revision 3.05 BETA\n\r"
              "\x03 \xDB\xDF\xDC   \x07" "archiver with versions, time travel and damage protection\n\r"
              "\x03 \xDF  \xDF  \x04%s\n\r",
              std::string(60, '\xCD').c_str());
  ShowMessage(MASK_NOT_MINIMAL, "%s", EnvironmentListText(EnvironmentItems()).c_str());
}

void StartMenu() {
  while (true) {
    ClearScreen();
    PrintBanner();
    WriteScreen(MASK_ALWAYS,
                "\x06KX MENU\n\r\n\r"
                "\x06    C \x07-> (re)configure KRX (KX -!)\n\r"
                "\x06    V \x07-> start Visual Karvex (KVIS)\n\r"
                "\x06    H \x07-> view the documentation (KX -?" "?)\n\r\n\r");
    WriteScreen(MASK_ALWAYS,
                "\x06" "CHOICE (Escape to quit)?                                      "
                "\x07Mini help: \x03KX -?\r");
    WriteScreen(MASK_ALWAYS, "\x06" "CHOICE (Escape to quit)? ");
    bool again = false;
    while (!again) {
      int key = ReadKey();
      switch (key) {
        case 'C':
          ConfigurationMenu();
          again = true;
          break;
        case 'V': StartMenuViewer(VIEWER_START);
        case 'H': StartMenuViewer(VIEWER_MANUAL);
        case 13: case 27: case 'Q': case 'X':
          return;
        default:
          WriteScreen(MASK_ALWAYS, "\x08 *** WRONG CHOICE ***\r");
          pf::ConDelay(500);
          WriteScreen(MASK_ALWAYS, "                                                         \r");
          WriteScreen(MASK_ALWAYS, "\x06" "CHOICE (Escape to quit)? ");
          break;
      }
    }
  }
}

void KxMain(int argc, char** argv) {
  SetPlainOutputBuffered(true);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("KX");

  ApplyWindowVariable();
  if (args.size() > 1 && args[1].starts_with('^')) {
    RedirectOutput(std::string_view(args[1]).substr(1));
    args.erase(args.begin() + 1);
  }
  if (args.size() > 1 && args[1].size() >= 2 && (args[1][0] == '~' || args[1][0] == '\\') &&
      args[1][1] == '*') {
    DirectoryProbe();
  }
  if (args.size() > 1 && args[1].starts_with('=')) {
    args[1].erase(0, 1);
    PlainOutput = true;
  }
  if (args.size() > 1) {
    switch (StandardOptionOf(args[1])) {
      case StandardOption::HELP: std::exit(AnswerStandardOption(HelpScreenText()));
      case StandardOption::VERSION: std::exit(AnswerStandardOption(SUITE_VERSION));
      case StandardOption::NONE: break;
    }
  }
  if (args.size() > 1 && IsHelpArgument(args[1])) {
    if (WantsManual(args)) {
      RunViewerNow(ManualCommandLine(args));
    } else {
      std::fflush(stdout);
      pf::ConWriteStdout(HelpScreenText());
    }
    std::exit(0);
  }

  // No Windows, DesqView or OS/2 session on this host; the long-name
  // interface is what the Windows 95 test looks for.
  WindowsFlag = pf::LongNamesAvailable();
  SetConfigDefaults(Config);
  SetVideoMode(VIDEO_MONO_BIOS);
  InstallErrorHandlers();

  InstallBreakHandler(false);
  // The command layer takes the arguments as typed and keeps both forms:
  // upper case for commands and options, as typed for names on the host.
  const std::vector<std::string> typedArgs = args;
  for (std::size_t i = 1; i < args.size(); ++i) args[i] = Upper(args[i]);
  SetProgramPath(argv != nullptr && argc > 0 ? argv[0] : nullptr);
  InstallBreakHandler(true);

  ReadConfiguration();
  // Swap files follow whatever the temporary-file location holds when a
  // program is started.
  services::SetSwapLocationList(&Config.tempPath);
  services::RecordStartPosition();
  SetStartDirectory(services::StartDirectory());
  SetLogArguments(args);
  // Every host processor runs the 32-bit code paths.
  Features32Flag = Config.features386 == CFG_ON;

  if (args.size() == 1 || IsMenuArgument(args[1])) {
    services::MemoryStart();
    SetVideoMode(BiosVariant(Config.video));
    ClearScreen();
    if (args.size() == 1) {
      StartMenu();
    } else {
      ConfigurationMenu();
    }
    ExitProgram(0);
  }

  if (auto tmp = pf::GetDosEnv("KRX_TMP")) {
    Config.tempPath = NormalisePath(*tmp);
    SavedConfig.tempPath = Config.tempPath;
  }
  services::SetEmsNotAllowed(Config.ems == EMS_OFF || pf::GetHostEnv("KRX_MAX_EMS").has_value());
  services::MemoryStart();
  SetVideoMode(Config.video);
  services::VmInit();
  // Masters reach the engine through neuroman: the built-in one, the private
  // profile and those stored in archives.
  profiles::InstallMasterSource();
  // The viewer's interface commands (\X) run without a banner.
  if (!args[1].starts_with('~') && !args[1].starts_with('\\')) PrintBanner();
  RunCommands(typedArgs);
}

}  // namespace krx::shell
