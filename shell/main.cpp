// Entry point of the archiver: the start-up sequence owns the whole run.
#include "shell/startup.h"

int main(int argc, char** argv) { krx::shell::KxMain(argc, argv); }
