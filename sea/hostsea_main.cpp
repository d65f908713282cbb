// The native extraction module (HOST.SEA): the front of a self-extracting
// archive that runs on this host.
#include <string>
#include <vector>

#include "base/hostfile.h"
#include "sea/seamod.h"

int main(int argc, char** argv) {
  const std::string self = krx::shell::RunningExecutable(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return krx::sea::RunSeaModule(self, args);
}
