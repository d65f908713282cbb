/*
 * Generates repeatable test data and runs the engine's streams between byte vectors. Masters come
 * from one shared map, which the installed callback searches at each read, so a test can add or
 * replace entries after installing.
 */
#include "engine/testutil.h"

namespace krx::engine::testing {

Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  // Adding 1 keeps seed 0 from giving state 0, which the shifts would never leave. Seed 0 starts
  // at 1, and its first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

Bytes TextLike(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",   "archive ", "of ",    "files ",  "and ",  "stream ",
                                "block ", "master ",  "window ", "with ",  "bytes ", "\r\n",
                                "copy ",  "match ",   "length ", "{ ",     "} ",     "int x = 0;\n"};
  Bytes b;
  b.reserve(n);
  uint32_t x = seed * 7919u + 17;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    // The index comes from the upper bits, since the low bits of this kind of generator repeat
    // after short periods.
    const char* w = words[(x >> 16) % (sizeof words / sizeof *words)];
    if ((x >> 8) % 97 == 0) {
      // A number now and then, so not everything repeats.
      std::string num = std::to_string(x % 100000) + " ";
      b.insert(b.end(), num.begin(), num.end());
    } else {
      b.insert(b.end(), w, w + std::strlen(w));
    }
  }
  // The last word may run past n, so the surplus is cut off.
  b.resize(n);
  return b;
}

std::map<uint32_t, Bytes>& TestMasters() {
  static std::map<uint32_t, Bytes> masters;
  return masters;
}

namespace {
void ReadTestMaster(uint8_t* buffer, uint32_t* size, uint32_t masterId) {
  auto& m = TestMasters();
  auto it = m.find(masterId);
  // An unknown id yields size 0 and leaves buffer untouched.
  if (it == m.end()) {
    *size = 0;
    return;
  }
  *size = static_cast<uint32_t>(it->second.size());
  // A null buffer asks for the size only; otherwise it must have room for the whole master.
  if (buffer) std::memcpy(buffer, it->second.data(), it->second.size());
}
}  // namespace

void InstallTestMasters() {
  if (!TestMasters().count(0)) TestMasters()[0] = TextLike(49152, 99);
  MasterSource src;
  src.read = ReadTestMaster;
  InstallMasterSource(src);
}

Bytes Compress(uint16_t method, const Bytes& input, uint32_t masterId) {
  Bytes out;
  MemReader r{&input};
  // The reader goes by reference so its position advances in one object; copies of the writer
  // still append to the same vector.
  CompressStream(method, std::ref(r), MemWriter{&out}, masterId);
  return out;
}

Bytes Decompress(uint16_t method, const Bytes& stream, uint32_t masterId, uint32_t expected) {
  Bytes out;
  MemReader r{&stream};
  DecompressStream(method, std::ref(r), MemWriter{&out}, masterId, expected);
  return out;
}

}  // namespace krx::engine::testing
