// The built-in expander on damaged archives of every format it reads: it
// may refuse entries or stop, but it never writes outside its folder and
// never leaves a link behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kvis/expand.h"
#include "platform/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Base() {
  static const fs::path base = krx::platform::MakeScratchDir("kvisfuzz");
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path base = Base();
  if (base.empty()) std::abort();
  const fs::path input = base / "input.bin";
  const fs::path folder = base / "out";
  std::ofstream(input, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fs::create_directory(folder);
  krx::kvis::ExpandBuiltIn(input.string(), folder.string());
  for (const auto& e : fs::directory_iterator(base))
    if (e.path() != input && e.path() != folder) std::abort();  // written outside the folder
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) std::abort();
  fs::remove_all(folder);
  return 0;
}
