/*
 * Passes the command line to RunKxexe and returns its exit status.
 */
#include "exepack/x.h"

int main(int argc, char** argv) { return krx::exepack::RunKxexe(argc, argv); }
