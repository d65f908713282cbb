// Build tool: assembles the built-in master from the samples listed in
// master/MANIFEST and writes its 49,152 bytes.
//   mkmaster MASTER_DIR OUT
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t MASTER_BYTES = 49152;
constexpr uint16_t MASTER_CHECKSUM = 7765;

// Binary mode brings the bytes in unchanged; line ends are settled later, in AppendText.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

void AppendText(const std::string& text, bool crlf, std::vector<uint8_t>& out) {
  for (char c : text) {
    // Carriage returns are dropped first and put back only for crlf, so a sample gives the same
    // bytes whichever line ends its file has on disk: "a\r\n" and "a\n" both become "a\r\n" in
    // that form.
    if (c == '\r') continue;
    if (c == '\n' && crlf) out.push_back('\r');
    out.push_back(static_cast<uint8_t>(c));
  }
}

bool AppendHex(const std::string& text, std::vector<uint8_t>& out) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      if (w.size() != 4) return false;
      unsigned long v = std::stoul(w, nullptr, 16);
      // The low byte goes first, so the word 1A2B adds 2B and then 1A. The checksum loop in main
      // reads its words in the same order.
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mkmaster MASTER_DIR OUT\n";
    return 1;
  }
  const std::string dir = argv[1];
  std::string manifest;
  if (!ReadFile(dir + "/MANIFEST", manifest)) {
    std::cerr << "mkmaster: cannot read " << dir << "/MANIFEST\n";
    return 1;
  }
  std::vector<uint8_t> master;
  std::istringstream lines(manifest);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, form;
    fields >> name >> form;
    std::string text;
    if (!ReadFile(dir + "/" + name, text)) {
      std::cerr << "mkmaster: cannot read " << name << "\n";
      return 1;
    }
    if (form == "crlf" || form == "lf") {
      AppendText(text, form == "crlf", master);
    } else if (form != "hex" || !AppendHex(text, master)) {
      std::cerr << "mkmaster: bad entry " << line << "\n";
      return 1;
    }
  }
  if (master.size() < MASTER_BYTES - 2) {
    std::cerr << "mkmaster: samples give " << master.size() << " bytes, need "
              << MASTER_BYTES - 2 << "\n";
    return 1;
  }
  master.resize(MASTER_BYTES - 2);  // the last sample may be cut
  uint16_t x = 0;
  // The size is now 49,150, an even number, so master[i + 1] stays inside the buffer and no byte
  // is left over.
  for (size_t i = 0; i < master.size(); i += 2) x ^= static_cast<uint16_t>(master[i] | (master[i + 1] << 8));
  // The closing word: XOR of all words, finished with 0xA55A, is the checksum.
  uint16_t close = static_cast<uint16_t>(x ^ MASTER_CHECKSUM ^ 0xA55A);
  // With this word added the XOR of the words is x ^ close, which is 7765 ^ 0xA55A; the last XOR
  // with 0xA55A then leaves 7765.
  master.push_back(static_cast<uint8_t>(close));
  master.push_back(static_cast<uint8_t>(close >> 8));
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(master.data()), static_cast<std::streamsize>(master.size()));
  // A stream that failed to open stays failed through the write, so this one test reports both
  // cases.
  if (!out) {
    std::cerr << "mkmaster: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
