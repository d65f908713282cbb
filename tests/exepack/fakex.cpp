// Stand-in for a foreign expander:  fakex MODE FILE
//   ok    FILE is a 32-byte wrapper around a program: unwrap it in place and
//         leave a FILE.OLZ backup, exit 0
//   same  leave FILE alone, exit 0
//   fail  leave FILE alone, exit 3
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "fail") return 3;
  if (mode == "same") return 0;
  if (mode != "ok") return 2;
  std::FILE* f = std::fopen(argv[2], "rb");
  if (!f) return 4;
  std::vector<unsigned char> data;
  int c;
  while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  if (data.size() <= 32) return 5;
  std::string backup = argv[2];
  std::size_t dot = backup.rfind('.');
  backup = (dot == std::string::npos ? backup : backup.substr(0, dot)) + ".OLZ";
  if (std::FILE* b = std::fopen(backup.c_str(), "wb")) {
    std::fwrite(data.data(), 1, data.size(), b);
    std::fclose(b);
  }
  f = std::fopen(argv[2], "wb");
  if (!f) return 6;
  std::fwrite(data.data() + 32, 1, data.size() - 32, f);
  std::fclose(f);
  std::puts("expanded");  // goes to the null device
  return 0;
}
