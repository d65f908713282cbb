#pragma once
// The full-screen configuration menu: every setting with its value, one key
// per change, quick setups and undo; the settings are written back on
// leaving when something was changed.

#include <string>

namespace krx::shell {

// Runs the menu until Escape.
void ConfigurationMenu();

// One-line text input at the prompt; buffer holds the starting text and
// receives the result (at most 79 characters).
void EditLine(const char* prompt, std::string& buffer);

// The menu's lines for the current settings, as drawn (for tests).
std::string ConfigurationMenuText();

}  // namespace krx::shell
