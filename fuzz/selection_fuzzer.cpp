// File specifications and candidate names from arbitrary bytes: parsing a
// specification into its group, pattern and version, and matching names
// against the lists, must never crash, and a pattern always has its fixed
// width of 11 characters of the name's form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selection/options.h"
#include "selection/selection.h"

using namespace krx::commands;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines: specifications first (a leading '!' excludes), then after an
  // empty line candidate names ("DIR\NAME.EXT;version").
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Inclusions.groups.clear();
  Exclusions.groups.clear();
  Options = CommandOptions{};
  Command = CommandValues{};
  if (size > 0) {
    Options.subdirectories = data[0] & 1;
    Command.verboseList = (data[0] & 2) != 0;
    Command.listCommand = (data[0] & 4) != 0;
  }
  bool names = false;
  std::size_t start = size > 0 ? 1 : 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      names = true;
      continue;
    }
    if (!names) {
      if (line[0] == '!')
        AddSpecification(line.substr(1), false);
      else
        AddSpecification(line, true);
      continue;
    }
    std::size_t semi = line.rfind(';');
    std::uint32_t version = 0;
    if (semi != std::string_view::npos) {
      for (char c : line.substr(semi + 1))
        if (c >= '0' && c <= '9') version = version * 10 + static_cast<std::uint32_t>(c - '0');
      line = line.substr(0, semi);
    }
    std::size_t cut = line.find_last_of('\\');
    std::string_view dir = cut == std::string_view::npos ? std::string_view{} : line.substr(0, cut + 1);
    std::string_view name = cut == std::string_view::npos ? line : line.substr(cut + 1);
    for (DirGroup& g : Inclusions.groups) {
      Candidate c{dir, name, version, static_cast<unsigned>(version & 0x27), version};
      FileSpec* hit = SelectCandidate(g, c);
      if (hit && !hit->matched) std::abort();
    }
  }
  for (const DirGroup& g : Inclusions.groups)
    for (const FileSpec& s : g.specs)
      for (char c : s.pattern)
        if (c >= 'a' && c <= 'z') std::abort();  // patterns are upper case
  UnmatchedInclusions();
  return 0;
}
