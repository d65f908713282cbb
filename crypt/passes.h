#pragma once
// Streaming passes over byte sources and sinks, and the whole encryption and
// decryption of archives held in memory (tests, fuzzing, benchmarks).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "crypt/kre.h"

namespace krx::crypt {

// Work buffer of every pass: a multiple of both 8 and 16.
inline constexpr size_t PASS_BUFFER_SIZE = 30000;
// A progress mark after this many DES blocks, and keystream pieces.
inline constexpr uint64_t DES_MARK_BLOCKS = 1000;
inline constexpr uint64_t KEYSTREAM_MARK_PIECES = 801;

class Source {
 public:
  virtual ~Source() = default;
  // Fills buf as far as the data lasts; false on a read error.
  virtual bool Read(std::span<uint8_t> buf, size_t& got) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::span<const uint8_t> data) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  bool Read(std::span<uint8_t> buf, size_t& got) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class VectorSink : public Sink {
 public:
  bool Write(std::span<const uint8_t> data) override;
  std::vector<uint8_t> bytes;
};

enum class PassStatus { OK, READ_FAILED, WRITE_FAILED };
using MarkFn = std::function<void()>;

// One CBC pass. A short last block is padded with zeros; of the last output
// block only keepLast bytes (1 to 8) are written.
PassStatus DesPass(Source& in, Sink& out, const DesKey& key, bool encrypt, size_t keepLast,
                   const MarkFn& mark);

// XORs the whole source with the keystream.
PassStatus KeystreamPass(Source& in, Sink& out, Keystream& stream, const MarkFn& mark);

// In-memory forms of the two methods. K1, K2 and R are the caller's.
std::vector<uint8_t> EncryptStandard(std::span<const uint8_t> plain, const Password& password,
                                     const DesKey& k1, const DesKey& k2);
std::vector<uint8_t> EncryptFaster(std::span<const uint8_t> plain, const Password& password,
                                   const Bytes16& r);

enum class DecryptStatus { OK, NOT_KRE, DAMAGED_HEADER, WRONG_PASSWORD };
struct DecryptResult {
  DecryptStatus status = DecryptStatus::OK;
  uint8_t computed = 0;
  uint8_t stored = 0;
  std::vector<uint8_t> plain;  // also filled after a wrong password
};
// The fourth byte chooses the method, as in the tool.
DecryptResult DecryptArchive(std::span<const uint8_t> kre, const Password& password);

// Bytes of the last plain block: the stored remainder, 8 when it is 0 (or out of range).
size_t LastBlockBytes(const CryptHeader& header);

// K1 and K2 from the stored masked keys and D.
void UnmaskKeys(const CryptHeader& header, const Digest& d, DesKey& k1, DesKey& k2);

}  // namespace krx::crypt
