#pragma once
// The settings of kvis: the expander table (which program unpacks which
// extension) and the helper commands (pager, editor, opener, printer, virus
// scanner). A plain text file of "NAME = value" lines under [EXPANDERS] and
// [HELPERS]; what it does not set keeps its default.

#include <map>
#include <string>
#include <string_view>

namespace krx::kvis {

inline constexpr const char* BUILT_IN = "BUILT-IN";

struct Settings {
  // Extension (upper case, no dot) -> BUILT-IN or a command line; %a is the
  // archive's host path. Extensions not named use the built-in reader.
  std::map<std::string, std::string> expanders;
  // Helper name (upper case) -> command line; %f is the file. Empty: none.
  std::map<std::string, std::string> helpers;
  std::string path;  // where they were read from ("" for the defaults)
};

// The defaults, as the text of a complete settings file.
std::string_view DefaultSettingsText();
// Parses text over the defaults (unknown sections and bad lines are ignored).
Settings ParseSettings(std::string_view text);
// $KVIS_SETTINGS, else $XDG_CONFIG_HOME/karvex/kvis.ini, else
// $HOME/.config/karvex/kvis.ini; the defaults when none exists.
Settings LoadSettings();
// The file LoadSettings reads (whether or not it exists).
std::string SettingsPath();

// The expander of an extension (BUILT-IN when the table does not name it).
std::string ExpanderFor(const Settings& s, std::string_view extension);
std::string Helper(const Settings& s, std::string_view name);

}  // namespace krx::kvis
