/*
 * Checks the header layout, the check byte, the password digest and both ciphers against fixed
 * vectors or against results rebuilt independently with the library's own MD5. Where no published
 * value exists, the expected result is formed by laying out the complete input in one vector and
 * hashing it in one go. Other tests vary sizes and call boundaries, because the chaining and the
 * cyclic reading depend on them.
 */
#include "crypt/kre.h"

#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <vector>

#include "crypt/test_util.h"

namespace krx::crypt {
namespace {

using testing::FromHex;
using testing::Pattern;
using testing::ToHex;

// The hex text may give at most 8 bytes, since the copy is bounded by the source and not by k.
DesKey Key(const char* hex) {
  DesKey k{};
  const auto v = FromHex(hex);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

TEST(DesCbc, MatchesPublishedVectors) {
  const struct {
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799bbcdff1", "0000000000000000", "0123456789abcdef", "85e813540f0ab405"},
      {"0e329232ea6d0d73", "0000000000000000", "8787878787878787", "0000000000000000"},
      // "Now is the time for all " in CBC mode.
      {"0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto data = FromHex(c.plain);
    DesCbc enc(Key(c.key), true, Key(c.iv));
    enc.Process(data);
    EXPECT_EQ(ToHex(data), c.cipher);
    // Decryption needs a fresh object: the direction is fixed at construction, and the chain of
    // enc has already moved past the initial vector.
    DesCbc dec(Key(c.key), false, Key(c.iv));
    dec.Process(data);
    EXPECT_EQ(ToHex(data), c.plain);
  }
}

// The split run passes 24 and then 40 bytes, so the fourth block matches only if the third
// ciphertext block survives between the calls. The second key differs from the first in the lowest
// bit of each byte (01 to 00, 23 to 22), which DES does not use.
TEST(DesCbc, ChainsAcrossCallsAndIgnoresParity) {
  const auto plain = Pattern(64, 1);
  auto whole = plain;
  DesCbc a(Key("0123456789abcdef"), true);
  a.Process(whole);
  auto split = plain;
  DesCbc b(Key("0022446688aaccee"), true);  // same key, every parity bit flipped
  b.Process(std::span(split).first(24));
  b.Process(std::span(split).subspan(24));
  EXPECT_EQ(split, whole);
}

// The library reports a weak key through the return value of its key setup, which DesCbc does not
// consult; the round trip shows that the schedule is filled in all the same.
TEST(DesCbc, WeakKeyStillEncrypts) {
  const auto plain = Pattern(16, 2);
  auto data = plain;
  DesCbc enc(Key("0101010101010101"), true);
  enc.Process(data);
  EXPECT_NE(data, plain);
  DesCbc dec(Key("0101010101010101"), false);
  dec.Process(data);
  EXPECT_EQ(data, plain);
}

// The 2048-byte case needs both the 16-bit wrap within a kilobyte and the carry of the folded
// value into the next one.
TEST(PlainCheck, FoldsSignedSumsPerKilobyte) {
  const struct {
    std::vector<uint8_t> data;
    uint8_t check;
  } cases[] = {
      {std::vector<uint8_t>(100, 0x01), 0x64},   // one short piece
      {std::vector<uint8_t>(100, 0xFF), 0x9C},   // -100 stays negative
      {std::vector<uint8_t>(300, 0x01), 0x2D},   // 300 -> 44 + 1
      {std::vector<uint8_t>(2048, 0x7F), 0xF8},  // wraps to -1024 -> -4, then -1028 -> -8
      {{}, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(PlainCheck(c.data), c.check);
  }
}

TEST(PlainCheck, CoversExactlyTheFirst4096Bytes) {
  auto data = Pattern(5000, 9);
  const uint8_t check = PlainCheck(data);
  // Offsets 4096 and 4999 lie just past the limit and at the end of the data, so changing them
  // must not matter. Offset 4095 is the last byte that counts, and flipping its lowest bit moves
  // the sum by one.
  data[4096] ^= 0x55;
  data[4999] ^= 0x01;
  EXPECT_EQ(PlainCheck(data), check);
  data[4095] ^= 0x01;
  EXPECT_NE(PlainCheck(data), check);
}

// D rebuilt from its definition with the library's stock MD5.
Digest ReferenceDigest(const Password& p, const std::vector<uint8_t>& cipher) {
  std::vector<uint8_t> stream;
  size_t pos = 0;
  // No cap at 4096 is needed here: 256 rounds of at most 16 bytes cannot read further than that,
  // even for the 6000-byte input.
  for (int round = 0; round < 256; ++round) {
    uint8_t piece[16] = {};
    size_t n = 0;
    while (n < 16 && pos < cipher.size()) piece[n++] = cipher[pos++];
    // When the data ends exactly on a piece boundary, pos is not reset until the next round, which
    // finds nothing and contributes 16 zero bytes. PasswordDigest has to reproduce that empty
    // round.
    if (n < 16) pos = 0;
    stream.insert(stream.end(), p.Bytes().begin(), p.Bytes().end());
    for (int k = 0; k < 3; ++k) stream.insert(stream.end(), piece, piece + 16);
  }
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, stream.size(), stream.data());
  Digest d;
  md5_digest(&ctx, d.size(), d.data());
  return d;
}

TEST(PasswordDigest, ReadsTheCiphertextCyclically) {
  const Password p("secret99");
  // The sizes sit around the restart rule: nothing at all, less than a piece, exactly one or two
  // pieces, and a piece and a half. 4088 bytes give 255 full pieces and one padded one, 4096 fill
  // all 256 rounds, and 6000 must be cut off.
  for (size_t size : {0u, 8u, 15u, 16u, 24u, 32u, 4088u, 4096u, 6000u}) {
    SCOPED_TRACE(size);
    const auto cipher = Pattern(size, static_cast<uint32_t>(size));
    EXPECT_EQ(PasswordDigest(p, cipher), ReferenceDigest(p, cipher));
  }
  const auto cipher = Pattern(64, 5);
  EXPECT_NE(PasswordDigest(Password("secret98"), cipher), PasswordDigest(p, cipher));
}

TEST(Password, KeepsCaseAndPadsWithZeros) {
  const Password p("AbC d");
  EXPECT_EQ(p.Length(), 5u);
  // The five characters are 41 62 43 20 64, with case and the blank kept, followed by eleven
  // zeros.
  EXPECT_EQ(ToHex(p.Bytes()), "41624320640000000000000000000000");
  EXPECT_EQ(Password("0123456789abcdefXYZ").Length(), 16u);
}

TEST(CryptHeader, EncodesItsFieldsInPlace) {
  CryptHeader h;
  h.method = METHOD_STANDARD;
  for (int i = 0; i < 16; ++i) h.keys[i] = static_cast<uint8_t>(0xA0 + i);
  h.check = 0x5C;
  h.lengthRemainder = 3;
  const auto bytes = EncodeCryptHeader(h);
  ASSERT_EQ(bytes.size(), CRYPT_HEADER_SIZE);
  // Reading the hex from the left: the three letters, 53 for the method, 1a for the marker, the
  // sixteen key bytes a0 to af, the check 5c and the remainder 03.
  EXPECT_EQ(ToHex(bytes), "4b5245531aa0a1a2a3a4a5a6a7a8a9aaabacadaeaf5c03");
  CryptHeader back;
  ASSERT_TRUE(DecodeCryptHeader(bytes, back));
  EXPECT_EQ(back.keys, h.keys);
  EXPECT_EQ(back.check, 0x5C);
  EXPECT_EQ(back.lengthRemainder, 3);
  EXPECT_TRUE(CryptHeaderIntact(back, METHOD_STANDARD));
  EXPECT_FALSE(CryptHeaderIntact(back, METHOD_FASTER));
  // 22 bytes are one short of a header.
  EXPECT_FALSE(DecodeCryptHeader(std::span(bytes).first(22), back));
}

TEST(Keystream, FirstValueIsTheDigestOfTheKeyBlock) {
  Bytes16 r;
  for (int i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> block;
  // 400 copies of 16 bytes equal the 6400 bytes that the Keystream constructor feeds in.
  for (int i = 0; i < 400; ++i) block.insert(block.end(), r.begin(), r.end());
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, block.size(), block.data());
  Digest z1;
  md5_digest(&ctx, z1.size(), z1.data());

  // 33 zero bytes: three values, 16, 16 and 1 byte of them.
  std::vector<uint8_t> data(33, 0);
  Keystream ks(r);
  for (size_t pos = 0; pos < data.size(); pos += 16)
    ks.Apply(std::span(data).subspan(pos, std::min<size_t>(16, data.size() - pos)));
  EXPECT_EQ(ToHex(std::span(data).first(16)), ToHex(z1));
  EXPECT_NE(ToHex(std::span(data).subspan(16, 16)), ToHex(z1));
  // XOR with zeros leaves the keystream itself in data, so offsets 0, 16 and 32 hold the first
  // byte of each of the three values, which is what the sum collects.
  EXPECT_EQ(ks.CheckSum(), static_cast<uint16_t>(data[0] + data[16] + data[32]));
}

}  // namespace
}  // namespace krx::crypt
