// kvis: the companion program of kx.
#include <clocale>
#include <string>
#include <vector>

#include "kvis/kvis.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  return krx::kvis::KvisMain(args);
}
