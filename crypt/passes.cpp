/*
 * Runs the ciphers over whole streams and assembles or opens complete encrypted archives in
 * memory. The two pass functions pull buffers from a source, transform them in place and push them
 * to a sink, calling an optional progress mark. The standard method chains three DES passes, each
 * reading what the one before wrote; the faster method needs a single keystream pass. Encryption
 * writes its header last, since that depends on results of the passes, while decryption has to
 * recover the keys from the header first.
 */
#include "crypt/passes.h"

#include <algorithm>
#include <cstring>

namespace krx::crypt {

// Reaching the end is not a failure: the call succeeds with got at 0. The passes also take a
// partly filled buffer as the end, so a source has to fill buf whenever it has enough data.
bool MemorySource::Read(std::span<uint8_t> buf, size_t& got) {
  got = std::min(buf.size(), data_.size() - pos_);
  if (got > 0) std::memcpy(buf.data(), data_.data() + pos_, got);
  pos_ += got;
  return true;
}

bool VectorSink::Write(std::span<const uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return true;
}

// Zero-fills the input to whole blocks and holds back the last output block until it is known
// whether more follows, because keepLast may shorten just the final block of the stream. Empty
// input writes nothing and succeeds.
PassStatus DesPass(Source& in, Sink& out, const DesKey& key, bool encrypt, size_t keepLast,
                   const MarkFn& mark) {
  DesCbc cbc(key, encrypt);
  std::vector<uint8_t> buf(PASS_BUFFER_SIZE);
  uint8_t held[8];  // last output block, written once the next data or the end shows
  bool holding = false;
  uint64_t blocks = 0;
  PassStatus status = PassStatus::OK;
  for (;;) {
    size_t got = 0;
    if (!in.Read(buf, got)) {
      status = PassStatus::READ_FAILED;
      break;
    }
    if (got == 0) break;
    // Rounds up to a multiple of 8: 13 bytes become 16, with three zeros added.
    const size_t padded = (got + 7) / 8 * 8;
    std::memset(buf.data() + got, 0, padded - got);
    cbc.Process(std::span(buf.data(), padded));
    const uint64_t before = blocks;
    blocks += padded / 8;
    // Marks once for each multiple of DES_MARK_BLOCKS passed in this buffer, which may be none or
    // several. Counting from the running total keeps the marks independent of the buffer
    // boundaries.
    if (mark)
      for (uint64_t m = before / DES_MARK_BLOCKS; m < blocks / DES_MARK_BLOCKS; ++m) mark();
    // More data has arrived, so the held block was not the last one and goes out in full, ahead of
    // the new blocks.
    if (holding && !out.Write(std::span<const uint8_t>(held, 8))) {
      status = PassStatus::WRITE_FAILED;
      break;
    }
    if (!out.Write(std::span(buf.data(), padded - 8))) {
      status = PassStatus::WRITE_FAILED;
      break;
    }
    std::memcpy(held, buf.data() + padded - 8, 8);
    holding = true;
    if (got < buf.size()) break;
  }
  // The clamp keeps at least 1 and at most 8 bytes of the held block, whatever the caller passes.
  if (status == PassStatus::OK && holding &&
      !out.Write(std::span<const uint8_t>(held, std::clamp<size_t>(keepLast, 1, 8))))
    status = PassStatus::WRITE_FAILED;
  WipeBytes(buf.data(), buf.size());
  WipeBytes(held, sizeof held);
  return status;
}

// Output is as long as input, with no padding. The caller owns the stream and reads its check sum
// afterwards, so the sum covers the whole pass.
PassStatus KeystreamPass(Source& in, Sink& out, Keystream& stream, const MarkFn& mark) {
  std::vector<uint8_t> buf(PASS_BUFFER_SIZE);
  uint64_t pieces = 0;
  PassStatus status = PassStatus::OK;
  for (;;) {
    size_t got = 0;
    if (!in.Read(buf, got)) {
      status = PassStatus::READ_FAILED;
      break;
    }
    if (got == 0) break;
    for (size_t pos = 0; pos < got; pos += 16) {
      stream.Apply(std::span(buf.data() + pos, std::min<size_t>(16, got - pos)));
      if (++pieces % KEYSTREAM_MARK_PIECES == 0 && mark) mark();
    }
    if (!out.Write(std::span(buf.data(), got))) {
      status = PassStatus::WRITE_FAILED;
      break;
    }
    if (got < buf.size()) break;
  }
  WipeBytes(buf.data(), buf.size());
  return status;
}

// Turns the stored length modulo 8 into the bytes to keep: a 1500-byte archive stores 4 and keeps
// 4. A stored 0 means the last block is full, and values above 7 are treated the same way.
size_t LastBlockBytes(const CryptHeader& header) {
  const size_t r = header.lengthRemainder;
  return r >= 1 && r <= 7 ? r : 8;
}

// XOR undoes the masking done in EncryptStandard. Nothing here tells whether d is right; a wrong
// password simply yields other keys, and the check byte is compared after decryption.
void UnmaskKeys(const CryptHeader& header, const Digest& d, DesKey& k1, DesKey& k2) {
  for (int i = 0; i < 8; ++i) {
    k1[i] = header.keys[i] ^ d[i];
    k2[i] = header.keys[8 + i] ^ d[8 + i];
  }
}

// Encrypts with k1, decrypts with k2 and encrypts with k1 again, each pass over the whole data
// with its own chain. The pass results are not examined because the memory source and sink report
// success on every call.
std::vector<uint8_t> EncryptStandard(std::span<const uint8_t> plain, const Password& password,
                                     const DesKey& k1, const DesKey& k2) {
  VectorSink pass1, pass2, pass3;
  MemorySource in1(plain);
  DesPass(in1, pass1, k1, true, 8, nullptr);
  MemorySource in2(pass1.bytes);
  DesPass(in2, pass2, k2, false, 8, nullptr);
  MemorySource in3(pass2.bytes);
  DesPass(in3, pass3, k1, true, 8, nullptr);
  // The mask depends on the finished ciphertext, so the digest can be taken only after the third
  // pass.
  const Digest d = PasswordDigest(password, pass3.bytes);
  CryptHeader header;
  header.method = METHOD_STANDARD;
  for (int i = 0; i < 8; ++i) {
    header.keys[i] = k1[i] ^ d[i];
    header.keys[8 + i] = k2[i] ^ d[8 + i];
  }
  header.check = PlainCheck(plain);
  header.lengthRemainder = static_cast<uint8_t>(plain.size() % 8);
  const auto head = EncodeCryptHeader(header);
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), pass3.bytes.begin(), pass3.bytes.end());
  return out;
}

std::vector<uint8_t> EncryptFaster(std::span<const uint8_t> plain, const Password& password,
                                   const Bytes16& r) {
  Keystream stream(r);
  VectorSink body;
  MemorySource in(plain);
  KeystreamPass(in, body, stream, nullptr);
  CryptHeader header;
  header.method = METHOD_FASTER;
  for (size_t i = 0; i < 16; ++i) header.keys[i] = r[i] ^ password.Bytes()[i];
  // This check comes from the keystream and not from the plain bytes, so it is read after the pass
  // has drawn all its values.
  header.check = static_cast<uint8_t>(stream.CheckSum() & 0xFF);
  const auto head = EncodeCryptHeader(header);
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.bytes.begin(), body.bytes.end());
  return out;
}

// Picks the method from the fourth byte, recovers the keys, decrypts and compares check bytes. On
// a mismatch, plain still holds the decoded bytes, so callers must look at status before using
// them.
DecryptResult DecryptArchive(std::span<const uint8_t> kre, const Password& password) {
  DecryptResult result;
  if (!HasKreLetters(kre)) {
    result.status = DecryptStatus::NOT_KRE;
    return result;
  }
  CryptHeader header;
  const bool whole = DecodeCryptHeader(kre, header);
  const auto cipher = kre.subspan(std::min(kre.size(), CRYPT_HEADER_SIZE));
  // Everything but the faster letter takes the standard branch, where an unknown letter or a file
  // of just three bytes is reported as a damaged header.
  if (kre.size() > 3 && kre[3] == METHOD_FASTER) {
    // whole is tested first because a header that was not decoded keeps its default method and
    // marker, which would pass as an intact standard one.
    if (!whole || !CryptHeaderIntact(header, METHOD_FASTER)) {
      result.status = DecryptStatus::DAMAGED_HEADER;
      return result;
    }
    Bytes16 r;
    for (size_t i = 0; i < 16; ++i) r[i] = header.keys[i] ^ password.Bytes()[i];
    Keystream stream(r);
    WipeBytes(r.data(), r.size());
    MemorySource in(cipher);
    VectorSink out;
    KeystreamPass(in, out, stream, nullptr);
    result.plain = std::move(out.bytes);
    result.stored = header.check;
    result.computed = static_cast<uint8_t>(stream.CheckSum() & 0xFF);
  } else {
    if (!whole || !CryptHeaderIntact(header, METHOD_STANDARD)) {
      result.status = DecryptStatus::DAMAGED_HEADER;
      return result;
    }
    DesKey k1, k2;
    // The digest is taken over the same ciphertext bytes as during encryption, before any pass is
    // undone.
    UnmaskKeys(header, PasswordDigest(password, cipher), k1, k2);
    VectorSink pass1, pass2, pass3;
    MemorySource in1(cipher);
    DesPass(in1, pass1, k1, false, 8, nullptr);
    MemorySource in2(pass1.bytes);
    DesPass(in2, pass2, k2, true, 8, nullptr);
    MemorySource in3(pass2.bytes);
    const size_t keep = LastBlockBytes(header);
    // Only this pass trims the padding; the first two keep all 8 bytes because the pass after them
    // needs whole blocks.
    DesPass(in3, pass3, k1, false, keep, nullptr);
    WipeBytes(k1.data(), k1.size());
    WipeBytes(k2.data(), k2.size());
    result.plain = std::move(pass3.bytes);
    result.stored = header.check;
    // The check covers the plain archive after trimming, matching what EncryptStandard summed.
    result.computed = PlainCheck(result.plain);
  }
  if (result.computed != result.stored) result.status = DecryptStatus::WRONG_PASSWORD;
  return result;
}

}  // namespace krx::crypt
