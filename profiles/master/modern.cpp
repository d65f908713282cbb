// Counts word frequencies in the files named on the command line.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, int> CountWords(std::istream& in) {
  std::map<std::string, int> counts;
  std::string word;
  while (in >> word) {
    // Taking each character as unsigned char keeps bytes above 127 from reaching tolower as
    // negative values, which it does not accept. Punctuation stays, so "end" and "end." are
    // counted apart.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ++counts[word];
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, int> total;
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i]);
    if (!file) {
      std::cerr << "cannot open " << argv[i] << '\n';
      return 1;
    }
    // A word not yet in total starts at zero, so merging needs no test.
    for (const auto& [word, count] : CountWords(file)) total[word] += count;
  }
  std::vector<std::pair<std::string, int>> sorted(total.begin(), total.end());
  // The comparison looks at the counts alone, so words with equal counts come out in no particular
  // order.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < sorted.size() && i < 20; ++i)
    std::cout << sorted[i].second << '\t' << sorted[i].first << '\n';
  return 0;
}
