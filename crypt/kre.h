#pragma once
// The encrypted archive (.KRE): its header, the check values and the two
// ciphers, the triple DES chain and the MD5 keystream.

#include <nettle/des.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive/format.h"
#include "crypt/md5.h"

namespace krx::crypt {

inline constexpr size_t CRYPT_HEADER_SIZE = 23;
inline constexpr uint8_t METHOD_STANDARD = 'S';
inline constexpr uint8_t METHOD_FASTER = 'F';
inline constexpr uint8_t CRYPT_MARKER = 0x1A;
inline constexpr size_t PASSWORD_SIZE = 16;
using archive::ARCHIVE_MAGIC;  // what a plain archive begins with
// PlainCheck and the password digest look at this many leading bytes.
inline constexpr size_t CHECK_PREFIX_SIZE = 4096;

using DesKey = std::array<uint8_t, 8>;
using Bytes16 = std::array<uint8_t, 16>;

// P: up to 16 characters, zero-padded. Wiped when released.
class Password {
 public:
  Password() = default;
  explicit Password(std::string_view text);  // at most PASSWORD_SIZE characters are kept
  Password(const Password& other) = default;
  Password& operator=(const Password& other) = default;
  ~Password() { WipeBytes(bytes_.data(), bytes_.size()); }

  const Bytes16& Bytes() const { return bytes_; }
  size_t Length() const { return length_; }
  bool operator==(const Password& other) const { return bytes_ == other.bytes_; }

 private:
  Bytes16 bytes_{};
  size_t length_ = 0;
};

struct CryptHeader {
  uint8_t method = METHOD_STANDARD;  // offset 3
  uint8_t marker = CRYPT_MARKER;     // offset 4
  Bytes16 keys{};                    // offsets 5-20: K1^D, K2^D (standard) or R^P (faster)
  uint8_t check = 0;                 // offset 21
  uint8_t lengthRemainder = 0;       // offset 22, standard method only
};

std::array<uint8_t, CRYPT_HEADER_SIZE> EncodeCryptHeader(const CryptHeader& header);
// Needs CRYPT_HEADER_SIZE bytes; does not judge the letters (see below).
bool DecodeCryptHeader(std::span<const uint8_t> bytes, CryptHeader& header);
// The first three bytes are "KRE".
bool HasKreLetters(std::span<const uint8_t> bytes);
// The method letter (S or F, as chosen by the caller) and the marker are in place.
bool CryptHeaderIntact(const CryptHeader& header, uint8_t method);

// Check byte over the first min(L, 4096) bytes of the plain archive.
uint8_t PlainCheck(std::span<const uint8_t> prefix);

// D over the first min(C, 4096) bytes of the ciphertext (read cyclically when
// shorter).
Digest PasswordDigest(const Password& password, std::span<const uint8_t> prefix);

// One DES pass in CBC mode over whole 8-byte blocks, chaining across calls.
class DesCbc {
 public:
  DesCbc(const DesKey& key, bool encrypt, const DesKey& iv = DesKey{});
  DesCbc(const DesCbc&) = delete;
  DesCbc& operator=(const DesCbc&) = delete;
  ~DesCbc();
  void Process(std::span<uint8_t> blocks);  // size a multiple of 8, in place

 private:
  des_ctx ctx_;
  uint8_t chain_[8];
  bool encrypt_;
};

// The faster method's MD5 keystream under R.
class Keystream {
 public:
  explicit Keystream(const Bytes16& r);
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;
  ~Keystream();
  // XORs one piece of at most 16 bytes with the next keystream value.
  void Apply(std::span<uint8_t> piece);
  uint16_t CheckSum() const { return sum_; }

 private:
  Md5Context ctx_;
  uint8_t block_[64];  // R R R R
  uint16_t sum_ = 0;
};

}  // namespace krx::crypt
