#pragma once
// kvis, the companion program of kx: unpacks foreign archives for
// conversion (-H EXPANDERS), runs the helpers kx asks for (-I), shows (-V)
// and edits (-E) files, shows the manual (-M), and offers these in a short
// menu when started alone. Its exit code is its own; kx never looks at it.

#include <string>
#include <string_view>
#include <vector>

namespace krx::kvis {

// args without the program name. Returns the exit code: 0 done, 1 partly
// done (some entries or archives could not be read), 2 nothing done,
// 3 a bad command line.
int KvisMain(const std::vector<std::string>& args);

// The manual's text (K_MANUAL.TXT, built into the program).
std::string_view ManualText();
// The line number (0-based) of the first line holding all words, ignoring
// case; 0 when none does.
size_t ManualLineOf(std::string_view text, const std::vector<std::string>& words);

// A host path for a name kx passes: a DOS path ("C:\TMP\K$$ABCDE.ZIP") or
// a host path ("/tmp/x.zip", or a relative one).
std::string HostPathOf(const std::string& name);

}  // namespace krx::kvis
