// Decrypts the input as a .KRE file, then checks that the input, made into a
// plain archive, survives both methods.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypt/passes.h"

using namespace krx::crypt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const Password password("password");
  const DecryptResult r = DecryptArchive(input, password);
  // Rejected input is fine here; only a result reported as OK must have matching checksums.
  if (r.status == DecryptStatus::OK && r.computed != r.stored) std::abort();

  std::vector<uint8_t> plain(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end());
  plain.insert(plain.end(), input.begin(), input.end());
  DesKey k1{}, k2{};
  Bytes16 rnd{};
  // The keys take the first 16 bytes in order and rnd takes bytes from the end backwards, so with
  // 5 bytes rnd[0] is data[4]. Whatever a short input does not reach stays zero.
  for (size_t i = 0; i < size && i < 16; ++i) {
    (i < 8 ? k1[i] : k2[i - 8]) = data[i];
    rnd[i] = data[size - 1 - i];
  }
  const Password key(std::string_view(reinterpret_cast<const char*>(data), size < 16 ? size : 16));
  // Both results go through the same DecryptArchive call with no hint of the method used.
  for (const auto& kre : {EncryptStandard(plain, key, k1, k2), EncryptFaster(plain, key, rnd)}) {
    const DecryptResult back = DecryptArchive(kre, key);
    if (back.status != DecryptStatus::OK || back.plain != plain) std::abort();
  }
  return 0;
}
