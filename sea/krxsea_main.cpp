// krxsea: builds a self-extracting archive from a .KRX archive.
#include <string>
#include <vector>

#include "base/config.h"
#include "base/hostfile.h"
#include "sea/krxsea.h"

int main(int argc, char** argv) {
  namespace ks = krx::shell;
  ks::ProgramPath = ks::RunningExecutable(argc > 0 ? argv[0] : nullptr);
  const size_t sep = ks::ProgramPath.rfind('\\');
  ks::ProgramDirectory = sep == std::string::npos ? "C:\\" : ks::ProgramPath.substr(0, sep);
  if (ks::ProgramDirectory.size() == 2) ks::ProgramDirectory += '\\';
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return krx::sea::RunKrxsea(args, argc > 0 ? argv[0] : nullptr);
}
