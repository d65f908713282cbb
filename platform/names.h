#pragma once
// Names as the DOS side compares them, and host paths built from names:
// one case folding and one join for every file of platform/.

#include <string>
#include <string_view>

namespace krx::platform {

// ASCII upper case of one character; other bytes stay as they are.
constexpr char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII upper case.
inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

// True when a and b are equal ignoring ASCII case.
inline bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// A name in a host directory ("/" joins without a second slash).
inline std::string JoinHost(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace krx::platform
