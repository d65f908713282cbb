#pragma once
// kxexe: compress, test and expand DOS programs named on the command line.

namespace krx::exepack {

// Runs the whole program; returns its exit code.
int RunKxexe(int argc, char** argv);

}  // namespace krx::exepack
