/*
 * Builds and parses the 23-byte header, computes the check byte and the password digest, and
 * provides the two ciphers that work on data in place. Both cipher classes carry state from call
 * to call, so data has to be passed in order and one object serves one stream in one direction.
 * The digest and the keystream both run on the MD5 context from md5.h. Key material held in
 * contexts, chains and local buffers is overwritten when it is no longer needed.
 */
#include "crypt/kre.h"

#include <algorithm>
#include <cstring>

namespace krx::crypt {

Password::Password(std::string_view text) {
  length_ = std::min(text.size(), PASSWORD_SIZE);
  // The rest of bytes_ stays zero from its initializer; the test skips the copy for an empty text,
  // whose data pointer may be null.
  if (length_ > 0) std::memcpy(bytes_.data(), text.data(), length_);
}

std::array<uint8_t, CRYPT_HEADER_SIZE> EncodeCryptHeader(const CryptHeader& header) {
  std::array<uint8_t, CRYPT_HEADER_SIZE> out{};
  out[0] = 'K';
  out[1] = 'R';
  out[2] = 'E';
  out[3] = header.method;
  out[4] = header.marker;
  std::copy(header.keys.begin(), header.keys.end(), out.begin() + 5);
  out[21] = header.check;
  out[22] = header.lengthRemainder;
  return out;
}

bool DecodeCryptHeader(std::span<const uint8_t> bytes, CryptHeader& header) {
  // A short input leaves the header as the caller passed it, so the result has to be checked
  // before the fields are used.
  if (bytes.size() < CRYPT_HEADER_SIZE) return false;
  header.method = bytes[3];
  header.marker = bytes[4];
  std::copy(bytes.begin() + 5, bytes.begin() + 21, header.keys.begin());
  header.check = bytes[21];
  header.lengthRemainder = bytes[22];
  return true;
}

bool HasKreLetters(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 'K' && bytes[1] == 'R' && bytes[2] == 'E';
}

bool CryptHeaderIntact(const CryptHeader& header, uint8_t method) {
  return header.method == method && header.marker == CRYPT_MARKER;
}

// Bytes count as signed, and the sum is folded after each kilobyte and carried into the next. For
// example, 300 bytes of 0xFF sum to -300, which folds to -44 + -1 = -45 and is returned as 0xD3.
uint8_t PlainCheck(std::span<const uint8_t> prefix) {
  const size_t limit = std::min(prefix.size(), CHECK_PREFIX_SIZE);
  int16_t s = 0;
  for (size_t start = 0; start < limit; start += 1024) {
    const size_t end = std::min(start + 1024, limit);
    for (size_t i = start; i < end; ++i)
      s = static_cast<int16_t>(s + static_cast<int8_t>(prefix[i]));
    // Signed division truncates toward zero, as the check requires.
    s = static_cast<int16_t>(((s % 256) + (s / 256)) % 256);
  }
  return static_cast<uint8_t>(s & 0xFF);
}

// Feeds 256 blocks of 64 bytes to MD5, each made of the padded password and three copies of one
// 16-byte piece of the prefix. At 4096 bytes the rounds use up the prefix exactly.
Digest PasswordDigest(const Password& password, std::span<const uint8_t> prefix) {
  const size_t size = std::min(prefix.size(), CHECK_PREFIX_SIZE);
  Md5Context ctx;
  Md5Init(ctx);
  uint8_t feed[64];
  std::memcpy(feed, password.Bytes().data(), PASSWORD_SIZE);
  size_t pos = 0;
  for (int round = 0; round < 256; ++round) {
    uint8_t piece[16] = {};
    const size_t n = std::min<size_t>(16, size - pos);
    if (n > 0) std::memcpy(piece, prefix.data() + pos, n);
    // A short piece is zero-filled and restarts the prefix. With 24 bytes the pieces are 16 bytes,
    // then 8 bytes plus 8 zeros, then the first 16 again. With 32 bytes the third piece is empty,
    // so a block of zeros comes before the restart.
    pos = n < 16 ? 0 : pos + 16;
    for (int k = 1; k <= 3; ++k) std::memcpy(feed + 16 * k, piece, 16);
    Md5Update(ctx, feed);
    WipeBytes(piece, sizeof piece);
  }
  Digest d = Md5Final(ctx);
  WipeMd5(ctx);
  WipeBytes(feed, sizeof feed);
  return d;
}

DesCbc::DesCbc(const DesKey& key, bool encrypt, const DesKey& iv) : encrypt_(encrypt) {
  // Weak keys still get a full schedule; parity bits are ignored.
  nettle_des_set_key(&ctx_, key.data());
  std::memcpy(chain_, iv.data(), 8);
}

DesCbc::~DesCbc() {
  WipeBytes(&ctx_, sizeof ctx_);
  WipeBytes(chain_, sizeof chain_);
}

void DesCbc::Process(std::span<uint8_t> blocks) {
  uint8_t* p = blocks.data();
  const size_t n = blocks.size() / 8;
  if (encrypt_) {
    for (size_t b = 0; b < n; ++b, p += 8) {
      for (int k = 0; k < 8; ++k) p[k] ^= chain_[k];
      nettle_des_encrypt(&ctx_, 8, p, p);
      std::memcpy(chain_, p, 8);
    }
  } else {
    // Decrypt runs of blocks in one call, then undo the chaining.
    uint8_t cipher[512];
    for (size_t done = 0; done < n;) {
      // Up to 64 blocks go through the cipher at once.
      const size_t run = std::min<size_t>(n - done, sizeof cipher / 8);
      // The output overwrites p, but each block still needs the ciphertext before it for the XOR,
      // hence this copy.
      std::memcpy(cipher, p, run * 8);
      nettle_des_decrypt(&ctx_, run * 8, p, cipher);
      for (int k = 0; k < 8; ++k) p[k] ^= chain_[k];
      for (size_t i = 8; i < run * 8; ++i) p[i] ^= cipher[i - 8];
      // The last ciphertext block of the run becomes the chain for the next run or the next call.
      std::memcpy(chain_, cipher + (run - 1) * 8, 8);
      p += run * 8;
      done += run;
    }
    WipeBytes(cipher, sizeof cipher);
  }
}

Keystream::Keystream(const Bytes16& r) {
  for (int k = 0; k < 4; ++k) std::memcpy(block_ + 16 * k, r.data(), 16);
  Md5Init(ctx_);
  // 100 blocks of 64 bytes put 6400 bytes, or 400 copies of r, into the context before the first
  // value is taken.
  for (int i = 0; i < 100; ++i) Md5Update(ctx_, block_);
}

Keystream::~Keystream() {
  WipeMd5(ctx_);
  WipeBytes(block_, sizeof block_);
}

// Takes a digest as the next value, then feeds the key block again so the following value differs.
// A short piece still uses up a whole value, so only the last piece of a stream may be under 16
// bytes. The first byte of each value goes into the running sum, which wraps at 16 bits.
void Keystream::Apply(std::span<uint8_t> piece) {
  Digest z = Md5Final(ctx_);
  const size_t n = std::min<size_t>(piece.size(), 16);
  for (size_t i = 0; i < n; ++i) piece[i] ^= z[i];
  Md5Update(ctx_, block_);
  sum_ = static_cast<uint16_t>(sum_ + z[0]);
  WipeBytes(z.data(), z.size());
}

}  // namespace krx::crypt
