// TROVEK.INI text and stored settings records from arbitrary bytes: the INI
// engine keeps every byte of a file it does not change, finds what it sets,
// and a record that decodes can always be stored again unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/inifile.h"

namespace ks = krx::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > 8192) text = text.substr(0, 8192);

  auto lines = ks::IniSplitLines(text);
  if (ks::IniJoinLines(lines) != text) std::abort();
  for (const char* section : {"VARIOUS", "KRX-SYSTEM-OPTIONS", "KRX-GENERAL-OPTIONS"}) {
    for (const char* key : {"TEMPORARY-FILES", "LOGFILE", "VIDEO", "COMPRESSION", "EMS"}) {
      ks::IniLookup(lines, section, key);
    }
  }
  ks::IniAssign(lines, "KRX-GENERAL-OPTIONS", "COMPRESSION", "TIGHT");
  ks::IniAssign(lines, "NEW-SECTION", "KEY", "VALUE");
  // A file whose lines hold the new text readable again: a key set is found.
  auto again = ks::IniSplitLines(ks::IniJoinLines(lines));
  if (again.size() == lines.size()) {
    if (ks::IniLookup(again, "KRX-GENERAL-OPTIONS", "COMPRESSION") != "TIGHT") std::abort();
  }

  if (size >= ks::CONFIG_RECORD_SIZE) {
    std::array<std::uint8_t, ks::CONFIG_RECORD_SIZE> stored{};
    std::memcpy(stored.data(), data, stored.size());
    ks::ConfigRecord record;
    if (ks::DecodeConfigRecord(stored, record)) {
      std::array<std::uint8_t, ks::CONFIG_RECORD_SIZE> back{};
      if (!ks::EncodeConfigRecord(record, back)) std::abort();
      ks::ConfigRecord twice;
      if (!ks::DecodeConfigRecord(back, twice) || !(twice == record)) std::abort();
    }
  }
  return 0;
}
