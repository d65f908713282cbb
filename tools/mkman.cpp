// Build-time helper: cuts the manual text into man pages.
//   mkman MANUAL OUTDIR
// A line "=== NAME(1) - summary" starts the page NAME.1; a line beginning
// with a capital letter at the margin is a section heading; text indented
// by two is filled, text indented further is kept line by line (examples
// and tables); a blank line starts a new paragraph.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// roff text: backslashes and minus signs escaped, no control character at
// the start of a line.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

size_t Indent(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mkman MANUAL OUTDIR\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "mkman: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ofstream page;
  bool literal = false;
  std::string line;
  auto endLiteral = [&] {
    if (literal) page << ".fi\n.RE\n";
    literal = false;
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      endLiteral();
      const size_t paren = line.find('(');
      const std::string name = line.substr(4, paren - 4);
      page.close();
      const std::string path = std::string(argv[2]) + "/" + Lower(name) + ".1";
      page.open(path);
      if (!page) {
        std::cerr << "mkman: cannot write " << path << "\n";
        return 1;
      }
      const size_t dash = line.find(" - ");
      page << ".TH " << name << " 1 \"\" \"Karvex\" \"" << Roff(line.substr(dash + 3)) << "\"\n";
      continue;
    }
    if (!page.is_open()) continue;
    const size_t indent = Indent(line);
    if (indent == line.size()) {
      if (!literal) page << ".PP\n";
      else page << "\n";
      continue;
    }
    if (indent == 0) {
      endLiteral();
      page << ".SH " << Roff(line) << "\n";
    } else if (indent <= 2) {
      endLiteral();
      page << Roff(line.substr(indent)) << "\n";
    } else {
      if (!literal) page << ".RS 2\n.nf\n";
      literal = true;
      page << Roff(line.substr(4 < indent ? 4 : indent)) << "\n";
    }
  }
  endLiteral();
  return 0;
}
