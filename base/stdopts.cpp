/*
 * Matches the first argument exactly, case included, and writes the chosen text in plain form with
 * a final line feed.
 */
#include "base/stdopts.h"

#include <string>

#include "platform/console.h"

namespace krx::shell {

StandardOption StandardOptionOf(std::string_view firstArgument) {
  if (firstArgument == "--help") return StandardOption::HELP;
  if (firstArgument == "--version") return StandardOption::VERSION;
  return StandardOption::NONE;
}

int AnswerStandardOption(std::string_view text) {
  std::string shown = platform::ConPlainText(text);
  // The empty test comes first because back() needs at least one character.
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  platform::ConWriteStdout(shown);
  return 0;
}

}  // namespace krx::shell
