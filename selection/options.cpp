/*
 * Holds the option state of the current command and stores its destination in a normalised form.
 * ResetCommandOptions rebuilds both globals from the saved configuration, so it has to run before
 * a command's own switches are applied, or it would wipe them. SetDestination then fills in the
 * destination once, and GetDestinationKind and DestinationPath read it back, telling the kinds
 * apart by a leading '#' in the stored text.
 */
#include "selection/options.h"

#include <cctype>

#include "base/config.h"
#include "base/messages.h"

namespace krx::commands {

CommandOptions Options;
CommandValues Command;

void ResetCommandOptions() {
  using namespace krx::shell;
  Config = SavedConfig;
  CommandOptions o;
  switch (Config.compression) {
    case COMPRESSION_FAST: o.method = METHOD_FAST; break;
    case COMPRESSION_TIGHT: o.method = METHOD_TIGHT; break;
    case COMPRESSION_STIGHT: o.method = METHOD_STIGHT; break;
    default: o.method = METHOD_NORMAL; break;
  }
  o.incremental = Config.operation == OPERATION_INCREMENTAL ? 1 : 0;
  o.smartSkipping = Config.smartSkipping == CFG_ON ? 1 : 0;
  o.protectMode = (Config.reliability == RELIABILITY_PROTECT ||
                   Config.reliability == RELIABILITY_ENSURE)
                      ? PROTECT_ADD
                      : PROTECT_KEEP;
  switch (Config.storeSyshidFiles) {
    case CFG_OFF: o.sysHidFiles = MODE_NEVER; break;
    case CFG_ON: o.sysHidFiles = MODE_ALWAYS; break;
    default: o.sysHidFiles = MODE_ASK; break;
  }
  Options = o;
  Command = CommandValues{};
}

// The caller has already removed one '#', so ##c: arrives as "#c:"; its path grows to "c:." and
// then "c:.\", is stored as "#c:.\", and sets labelDrive to 'C' if that was still 0.
void SetDestination(std::string_view textIn) {
  if (Command.hasDestination)
    shell::FatalError(120, "only one destination path (#...) can be defined");
  std::string text(textIn);
  bool sourcePaths = !text.empty() && text[0] == '#';
  std::string path = sourcePaths ? text.substr(1) : text;
  if (path.size() == 2 && path[1] == ':') path += ".";
  // An empty path gets no separator: ## alone must stay "#", the one-character form
  // GetDestinationKind reports as SourceOnly.
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  Command.hasDestination = true;
  Command.destination = sourcePaths ? "#" + path : path;
  if (Command.labelDrive == 0 && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0])))
    Command.labelDrive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

DestinationKind GetDestinationKind() {
  if (!Command.hasDestination) return DestinationKind::None;
  const std::string& d = Command.destination;
  if (d.empty() || d[0] != '#') return DestinationKind::Plain;
  if (d.size() == 1) return DestinationKind::SourceOnly;
  return DestinationKind::PathPlusSource;
}

std::string DestinationPath() {
  switch (GetDestinationKind()) {
    case DestinationKind::Plain: return Command.destination;
    case DestinationKind::PathPlusSource: return Command.destination.substr(1);
    default: return {};
  }
}

}  // namespace krx::commands
