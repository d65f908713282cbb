/*
 * Checks the two archive methods from end to end, then the streaming passes by themselves.
 * Expected ciphertext for the CBC method comes from a separate rebuild on nettle's CBC mode, and
 * header bytes are compared with values worked out from the keys, the password and the plain text.
 * Decryption is tried with right and wrong passwords and with altered or cut headers. Keys and
 * filler are fixed, so each run sees the same bytes.
 */
#include "crypt/passes.h"

#include <gtest/gtest.h>
#include <nettle/cbc.h>
#include <nettle/des.h>

#include <vector>

#include "crypt/test_util.h"

namespace krx::crypt {
namespace {

using testing::Pattern;

const DesKey K1 = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce};
const DesKey K2 = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes16 R = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> Archive(size_t size, uint32_t seed) {
  auto a = Pattern(size, seed);
  for (size_t i = 0; i < 4 && i < size; ++i) a[i] = ARCHIVE_MAGIC[i];
  return a;
}

// The three CBC passes rebuilt with the library's own CBC mode.
std::vector<uint8_t> ReferenceTripleCbc(std::vector<uint8_t> data) {
  // Rounds up to whole blocks and fills with zeros: 13 bytes become 20 / 8 * 8 = 16, while 8 stay
  // 8.
  data.resize((data.size() + 7) / 8 * 8, 0);
  des_ctx c1, c2;
  des_set_key(&c1, K1.data());
  des_set_key(&c2, K2.data());
  uint8_t iv[8];
  auto run = [&](des_ctx& ctx, bool encrypt) {
    // Nettle leaves the last ciphertext block in iv, so without this reset the second and third
    // pass would be chained to the one before.
    std::fill(iv, iv + 8, 0);
    std::vector<uint8_t> out(data.size());
    if (encrypt)
      cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des_encrypt), 8, iv, data.size(),
                  out.data(), data.data());
    else
      cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des_decrypt), 8, iv, data.size(),
                  out.data(), data.data());
    data = out;
  };
  run(c1, true);
  run(c2, false);
  run(c1, true);
  return data;
}

TEST(Standard, CiphertextIsThreeChainedCbcPasses) {
  const Password p("password");
  // A part block, a full one, a padded one, exactly one work buffer, and one byte more, which pads
  // to 30008.
  for (size_t size : {4u, 8u, 13u, 30000u, 30001u}) {
    SCOPED_TRACE(size);
    const auto plain = Archive(size, 3);
    const auto kre = EncryptStandard(plain, p, K1, K2);
    const auto expected = ReferenceTripleCbc(plain);
    ASSERT_EQ(kre.size(), CRYPT_HEADER_SIZE + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), kre.begin() + CRYPT_HEADER_SIZE));
    EXPECT_EQ(kre[3], 'S');
    EXPECT_EQ(kre[4], 0x1A);
    EXPECT_EQ(kre[21], PlainCheck(plain));
    EXPECT_EQ(kre[22], size % 8);
    // The stored keys are K1 and K2 under D of the written ciphertext.
    const Digest d = PasswordDigest(p, std::span(kre).subspan(CRYPT_HEADER_SIZE));
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(kre[5 + i], K1[i] ^ d[i]);
      EXPECT_EQ(kre[13 + i], K2[i] ^ d[8 + i]);
    }
  }
}

TEST(Faster, StoresRUnderThePasswordAndOneByteOfTheSum) {
  const Password p("pw");
  // 33 bytes are two keystream pieces of 16 and one byte of a third; nothing is padded, so only
  // the header is added.
  const auto plain = Archive(33, 4);
  const auto kre = EncryptFaster(plain, p, R);
  ASSERT_EQ(kre.size(), CRYPT_HEADER_SIZE + 33);
  EXPECT_EQ(kre[3], 'F');
  EXPECT_EQ(kre[22], 0);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(kre[5 + i], R[i] ^ p.Bytes()[i]);
  // With a zero plain text the output is the keystream itself.
  const std::vector<uint8_t> zeros(33, 0);
  const auto stream = EncryptFaster(zeros, p, R);
  for (size_t i = 0; i < 33; ++i) EXPECT_EQ(kre[23 + i], plain[i] ^ stream[23 + i]);
  // The check byte adds the first keystream byte of each piece, at data offsets 0, 16 and 32,
  // modulo 256.
  EXPECT_EQ(kre[21], static_cast<uint8_t>(stream[23] + stream[39] + stream[55]));
}

TEST(RoundTrip, BothMethodsRestoreEveryLength) {
  const Password p("Tr0ub4dor&3");
  // Sizes sit on and around block, piece and buffer edges; 70001 is two work buffers and 10001
  // bytes, with one real byte in the last block.
  for (size_t size :
       {4u, 5u, 8u, 16u, 17u, 100u, 1023u, 1024u, 4096u, 4097u, 29999u, 30000u, 30008u, 70001u}) {
    SCOPED_TRACE(size);
    const auto plain = Archive(size, static_cast<uint32_t>(size));
    for (bool faster : {false, true}) {
      SCOPED_TRACE(faster);
      const auto kre = faster ? EncryptFaster(plain, p, R) : EncryptStandard(plain, p, K1, K2);
      const auto r = DecryptArchive(kre, p);
      EXPECT_EQ(r.status, DecryptStatus::OK);
      EXPECT_EQ(r.plain, plain);
    }
  }
}

TEST(RoundTrip, FreshKeysGiveDifferentFilesThatBothDecrypt) {
  const Password p("same password");
  const auto plain = Archive(5000, 8);
  const DesKey otherK1 = {9, 8, 7, 6, 5, 4, 3, 2};
  Bytes16 otherR = R;
  otherR[0] ^= 1;
  const auto a = EncryptStandard(plain, p, K1, K2);
  const auto b = EncryptStandard(plain, p, otherK1, K2);
  const auto c = EncryptFaster(plain, p, R);
  const auto d = EncryptFaster(plain, p, otherR);
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  // The password alone opens all four, because each header carries its own masked K1 and K2, or R.
  for (const auto* kre : {&a, &b, &c, &d}) EXPECT_EQ(DecryptArchive(*kre, p).plain, plain);
}

TEST(Decrypt, WrongPasswordIsFoundByTheCheckByte) {
  const auto plain = Archive(3000, 5);
  const Password right("rightpassword");
  const Password wrong("wrongpassword");
  // A wrong password still yields plain bytes and a computed check byte; only the comparison with
  // the stored byte tells it apart.
  const auto s = DecryptArchive(EncryptStandard(plain, right, K1, K2), wrong);
  EXPECT_EQ(s.status, DecryptStatus::WRONG_PASSWORD);
  EXPECT_EQ(s.stored, PlainCheck(plain));
  EXPECT_NE(s.computed, s.stored);
  const auto f = DecryptArchive(EncryptFaster(plain, right, R), wrong);
  EXPECT_EQ(f.status, DecryptStatus::WRONG_PASSWORD);
  EXPECT_NE(f.plain, plain);
}

TEST(Decrypt, JudgesTheHeader) {
  const Password p("password");
  const auto standard = EncryptStandard(Archive(40, 1), p, K1, K2);
  const auto faster = EncryptFaster(Archive(40, 1), p, R);
  const struct {
    const char* name;
    std::vector<uint8_t> kre;
    size_t at;
    uint8_t value;
    DecryptStatus status;
  } cases[] = {
      {"plain archive", standard, 2, 'X', DecryptStatus::NOT_KRE},
      {"standard marker", standard, 4, 0x1B, DecryptStatus::DAMAGED_HEADER},
      {"unknown method", standard, 3, 'Q', DecryptStatus::DAMAGED_HEADER},
      {"faster marker", faster, 4, 0x00, DecryptStatus::DAMAGED_HEADER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes one byte of a copy: byte 2 belongs to the prefix that marks the format,
    // bytes 3 and 4 to the method and its marker.
    auto kre = c.kre;
    kre[c.at] = c.value;
    EXPECT_EQ(DecryptArchive(kre, p).status, c.status);
  }
  for (size_t cut : {0u, 2u, 3u, 4u, 22u}) {
    SCOPED_TRACE(cut);
    const auto r = DecryptArchive(std::span(standard).first(cut), p);
    // Three bytes are enough to recognise the prefix, so from there on a short input is a damaged
    // header; 22 is one byte short of the full 23.
    EXPECT_EQ(r.status, cut < 3 ? DecryptStatus::NOT_KRE : DecryptStatus::DAMAGED_HEADER);
  }
}

TEST(Decrypt, RemainderZeroKeepsTheWholeLastBlock) {
  const Password p("password");
  const auto plain = Archive(24, 6);
  const auto kre = EncryptStandard(plain, p, K1, K2);
  EXPECT_EQ(kre.size(), CRYPT_HEADER_SIZE + 24);
  // 24 % 8 is 0, which has to be read as 8; taken literally it would cut the result to 16 bytes.
  EXPECT_EQ(DecryptArchive(kre, p).plain.size(), 24u);
}

TEST(Passes, MarkProgressAtFixedIntervals) {
  // DES counts blocks, the padded one included: 7992 bytes are 999 blocks, 7993 make 1000 and the
  // first mark. The keystream counts 16-byte pieces: 801 * 16 = 12816, and 25632 is twice that.
  const struct {
    size_t size;
    int desMarks;
    int streamMarks;
  } cases[] = {
      {7992, 0, 0}, {7993, 1, 0}, {12816, 1, 1}, {16000, 2, 1}, {25632, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = Pattern(c.size, 1);
    int marks = 0;
    MemorySource in(data);
    VectorSink out;
    DesPass(in, out, K1, true, 8, [&] { ++marks; });
    EXPECT_EQ(marks, c.desMarks);
    marks = 0;
    // The first source is used up and has no way to rewind, hence a second one.
    MemorySource in2(data);
    Keystream ks(R);
    KeystreamPass(in2, out, ks, [&] { ++marks; });
    EXPECT_EQ(marks, c.streamMarks);
  }
}

class FailingSink : public Sink {
 public:
  bool Write(std::span<const uint8_t>) override { return false; }
};

class FailingSource : public Source {
 public:
  bool Read(std::span<uint8_t>, size_t& got) override {
    got = 0;
    return false;
  }
};

TEST(Passes, ReportReadAndWriteFailures) {
  const auto data = Pattern(100, 2);
  MemorySource in(data);
  FailingSink bad;
  // A null mark becomes an empty MarkFn; 100 bytes are 13 blocks, far from the first mark at 1000.
  EXPECT_EQ(DesPass(in, bad, K1, true, 8, nullptr), PassStatus::WRITE_FAILED);
  FailingSource none;
  VectorSink out;
  EXPECT_EQ(DesPass(none, out, K1, true, 8, nullptr), PassStatus::READ_FAILED);
  Keystream ks(R);
  EXPECT_EQ(KeystreamPass(none, out, ks, nullptr), PassStatus::READ_FAILED);
}

}  // namespace
}  // namespace krx::crypt
