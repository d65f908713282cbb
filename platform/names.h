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

// A name against a pattern of '*' (any run) and '?' (one character: a
// whole UTF-8 sequence), ignoring ASCII case: how host names match wildcards.
inline bool GlobMatches(std::string_view pattern, std::string_view name) {
  // Bytes of the character that starts at name[at].
  auto charLength = [name](size_t at) {
    size_t n = 1;
    while (at + n < name.size() && (static_cast<unsigned char>(name[at + n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += charLength(n);
    } else if (p < pattern.size() && pattern[p] != '*' && UpperChar(pattern[p]) == UpperChar(name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      mark += charLength(mark);
      n = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A name in a host directory ("/" joins without a second slash).
inline std::string JoinHost(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace krx::platform
