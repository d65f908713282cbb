/*
 * Encrypts and decrypts archives with a password from the command line. RunKcrypt hands the
 * arguments to a Run, whose Main parses the command, forms the input and output names and picks a
 * direction. Each direction has two methods: three DES passes through two temporary files under
 * two random keys, or a single keystream pass. Both write a work file beside the output, which
 * takes the output's name only at the commit, so a failure before that leaves an existing output
 * alone. Decryption goes by the method byte in the file and commits only what passes both the
 * check byte and the whole-archive test.
 */
#include "crypt/kcrypt.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/format.h"
#include "archive/wholecheck.h"
#include "base/stdopts.h"
#include "crypt/passes.h"
#include "crypt/workfile.h"
#include "platform/dosfs.h"
#include "platform/random.h"

namespace krx::crypt {

namespace {

const char USAGE[] =
    "Encrypt     :  KCRYPT C  name \"passwd\"   (protect archive with password)\n"
    "Encrypt D   :  KCRYPT E  name \"passwd\"   (like C but destroys plain archive)\n"
    "F-Encrypt   :  KCRYPT CF name \"passwd\"   (faster but secure protect)\n"
    "F-Encrypt D :  KCRYPT EF name \"passwd\"   (like CF but destroys plain archive)\n"
    "Decrypt     :  KCRYPT D  name \"passwd\"   (unprotect protected archive)\n"
    "\n(When the password is not specified KCRYPT will prompt for it.)\n";

const char ONLY_KRX[] = "Only KRX (plain) archives can be used for encryption\n";
const char ONLY_KRE[] = "Only KRE archives (encrypted with Cyphrel 2.x) can be decrypted\n";
// Fixed names without a directory, so the intermediate files land in the current one, while the
// output's work file is created beside its target.
const char TEMP1[] = "K$~TEMP1.TMP";
const char TEMP2[] = "K$~TEMP2.TMP";
const char MARK[] = "\xfe";

// Random keys are drawn in pieces of this size, with a mark after every fifth.
constexpr uint64_t KEY_DRAW_PIECE = 16384;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  // A message longer than 1023 characters is cut and still terminated, so a very long file name
  // shortens the text instead of overrunning the buffer.
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string TitleBox() {
  const std::string inner = "  KCRYPT  -  Cyphrel 2.0: protects KRX archives with a password  ";
  // The rule is measured from the text, so the box stays closed when the title changes. The frame
  // uses box-drawing bytes of the DOS code page, hence OutGlyphs at the callers.
  const std::string line(inner.size(), '\xc4');
  return "\xda" + line + "\xbf\n\xb3" + inner + "\xb3\n\xc0" + line + "\xd9\n";
}

using platform::DosHandle;
using platform::RandomBytes;

// ASCII upper case, as DOS converts names and command words.
std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// A cut or damaged archive is never taken for one, nor made from a .KRE.
bool IsWholeArchive(DosHandle handle, uint64_t length) {
  // The checker's read callback returns just a count, so a failed read is reported as 0 bytes.
  const auto readAt = [handle](uint64_t offset, uint8_t* buffer, uint32_t count) -> uint32_t {
    size_t got = 0;
    return ReadAt(handle, offset, std::span(buffer, count), got) ? static_cast<uint32_t>(got) : 0;
  };
  return archive::CheckWholeArchive(length, readAt) == archive::ArchiveWholeness::WHOLE;
}

// Decrypted bytes that begin with an archive header come from the right
// password: a check byte that disagrees then means a damaged .KRE.
bool HasArchiveHead(DosHandle work) {
  std::array<uint8_t, archive::FILE_HEADER_SIZE> head{};
  size_t got = 0;
  if (!ReadAt(work, 0, head, got) || got != head.size()) return false;
  return std::equal(head.begin(), head.begin() + 4, ARCHIVE_MAGIC.begin()) &&
         archive::FileHeaderValid(archive::DecodeFileHeader(head));
}

bool OutputIsWholeArchive(DosHandle work) {
  // Measures and reads the work file through its handle, so buffered output has to be flushed
  // before this is called.
  uint32_t length = 0;
  return platform::DosFileLength(work, &length) == platform::DOSERR_NONE &&
         IsWholeArchive(work, length);
}

// Passes its data on and keeps the first bytes, over which D is computed.
class PrefixSink : public Sink {
 public:
  explicit PrefixSink(Sink& next) : next_(next) {}
  ~PrefixSink() override { WipeBytes(prefix.data(), prefix.size()); }
  bool Write(std::span<const uint8_t> data) override {
    // Once the prefix holds CHECK_PREFIX_SIZE bytes, take is 0 and data merely passes through. The
    // subtraction cannot wrap, because the prefix never grows beyond that size.
    const size_t take = std::min(data.size(), CHECK_PREFIX_SIZE - prefix.size());
    prefix.insert(prefix.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    return next_.Write(data);
  }
  std::vector<uint8_t> prefix;

 private:
  Sink& next_;
};

// One command from arguments to exit code. Main sets inName_ and outName_ before the other steps,
// which rely on them. A command-line password stays in given_ until a Password is built from it;
// the destructor also wipes it on the ways out before that point.
class Run {
 public:
  explicit Run(Terminal& term) : term_(term) {}
  ~Run() {
    if (given_) WipeBytes(given_->data(), given_->size());
  }
  int Main(std::span<const std::string> args);

 private:
  int Encrypt(bool faster, bool destroy);
  int EncryptStandardFile(DosHandle in, uint64_t length, const Password& password, uint32_t mtime);
  int EncryptFasterFile(DosHandle in, const Password& password, uint32_t mtime);
  int Decrypt(bool commandFaster);
  int DecryptStandardFile(DosHandle in, const Password& password, uint32_t mtime);
  int DecryptFasterFile(DosHandle in, const Password& password, bool typed, uint32_t mtime);

  // One DES pass from a source into a sink; false (message given) on an error.
  bool Pass(Source& in, Sink& out, HandleSink* flush, const DesKey& key, bool encrypt, size_t keep,
            const std::string& inName, const std::string& outName);
  int Fail(const std::string& text) {
    term_.Err(text);
    return 1;
  }
  // Password refusals: nothing was written.
  int Refuse(const char* text) {
    term_.Err(text);
    return 1;
  }
  // The lead is a line break when the message follows a row of progress marks, and empty when
  // nothing has been printed on the line yet.
  int Damaged(const std::string& name, const char* lead) {
    return Fail(Format("%sFATAL ERROR: Damaged archive '%s'\n\n", lead, name.c_str()));
  }
  int CannotOpen(const std::string& name) {
    return Fail(Format("FATAL ERROR: Cannot open file '%s'\n\n", name.c_str()));
  }
  int CannotRead(const std::string& name) {
    return Fail(Format("FATAL ERROR: Cannot read file '%s'\n\n", name.c_str()));
  }
  int CannotWrite(const std::string& name) {
    return Fail(Format("FATAL ERROR: Cannot write file '%s'\n\n", name.c_str()));
  }
  void Mark() { term_.OutGlyphs(MARK); }
  // The check byte passes one wrong password in 256. An archive that is
  // already there is replaced only by output that is an archive too.
  bool SafeToReplace(DosHandle work) const {
    platform::DosEntryInfo info;
    // With no entry under the output name there is nothing to lose, so the magic is not asked for
    // here; OutputIsWholeArchive still judges the result before the commit.
    if (platform::DosLookup(outName_, &info) != platform::DOSERR_NONE) return true;
    uint8_t magic[4];
    size_t got = 0;
    return ReadAt(work, 0, magic, got) && got == 4 &&
           std::equal(magic, magic + 4, ARCHIVE_MAGIC.begin());
  }
  // Decrypts the written output in memory: it must give the plain archive.
  bool EncryptedMatchesPlain(DosHandle plainHandle, uint64_t length, const Password& password) const {
    // Opens the committed output by name, so what is compared is the file that will remain once
    // the plain archive is gone.
    OpenFile kre;
    uint32_t kreLength = 0;
    if (!kre.Open(outName_, platform::DOS_ACCESS_READ, &kreLength)) return false;
    // Both files are held in memory whole, and the decrypted copy comes on top, so the need is
    // roughly three times the archive size.
    std::vector<uint8_t> encrypted(kreLength), plain(static_cast<size_t>(length));
    size_t got = 0;
    if (!ReadAt(kre.Handle(), 0, encrypted, got) || got != encrypted.size()) return false;
    if (!ReadAt(plainHandle, 0, plain, got) || got != plain.size()) return false;
    DecryptResult result = DecryptArchive(encrypted, password);
    // The comparison must come before the two wipes below, which overwrite the bytes it looks at.
    const bool same = result.status == DecryptStatus::OK && result.plain == plain;
    WipeBytes(result.plain.data(), result.plain.size());
    WipeBytes(plain.data(), plain.size());
    return same;
  }
  MarkFn Marker() {
    // The callback holds a pointer to this Run and must not outlive it; the passes call it while a
    // method of the Run is still active.
    return [this] { Mark(); };
  }

  Terminal& term_;
  std::optional<std::string> given_;  // password from the command line
  std::string inName_, outName_;
};

int Run::Main(std::span<const std::string> args) {
  switch (shell::StandardOptionOf(args.empty() ? "" : args[0])) {
    case shell::StandardOption::HELP:
      term_.OutGlyphs(TitleBox());
      term_.Out(USAGE);
      return 0;
    case shell::StandardOption::VERSION:
      term_.Out("KCRYPT - Cyphrel 2.0\n");
      return 0;
    case shell::StandardOption::NONE: break;
  }
  term_.OutGlyphs(TitleBox());
  if (args.size() < 2) {
    term_.Out(USAGE);
    return 1;
  }
  const std::string command = UpperCase(args[0]);
  // The command is a set of letters in which order and repeats do not matter: FC means the same as
  // CF. D wins over C and E, and C wins over E, so CE encrypts and keeps the plain archive.
  auto has = [&](char c) { return command.find(c) != std::string::npos; };
  const bool faster = has('F');
  const bool decrypt = has('D');
  const bool keep = has('C');
  // An F alone names no operation.
  if (!decrypt && !keep && !has('E')) {
    term_.Out(USAGE);
    return 1;
  }
  if (args.size() > 2) {
    size_t total = 0;
    // Words after the name are joined with single spaces into one password. For my and pass this
    // reserves 3 + 5 = 8 bytes for the 7 characters of "my pass".
    for (size_t i = 2; i < args.size(); ++i) total += args[i].size() + 1;
    std::string joined;
    joined.reserve(total);  // one buffer, so no stray copies of the password are freed
    for (size_t i = 2; i < args.size(); ++i) {
      if (i > 2) joined += ' ';
      joined += args[i];
    }
    // The length is tested before given_ is filled, and the joined text is wiped on both outcomes,
    // including the refusal.
    const bool tooLong = joined.size() > PASSWORD_SIZE;
    if (!tooLong) given_ = joined;
    WipeBytes(joined.data(), joined.size());
    if (tooLong) return Refuse("ERROR: Password should be at most 16 characters\n");
  }

  std::string base = UpperCase(args[1]);
  // A dot starts an extension only behind the last separator: DIR.OLD\ARC has none and gets one
  // appended, while ARC.KRX is split. A name ending in a dot has an empty extension and is
  // refused.
  const size_t lastSep = base.find_last_of("/\\:");
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep)) {
    const std::string ext = base.substr(dot + 1);
    if (ext != (decrypt ? "KRE" : "KRX")) return Fail(decrypt ? ONLY_KRE : ONLY_KRX);
    base.erase(dot);
  }
  inName_ = base + (decrypt ? ".KRE" : ".KRX");
  outName_ = base + (decrypt ? ".KRX" : ".KRE");
  // Without D the test above guarantees a C or an E, so a missing C here means that E was given
  // and the plain archive is to be destroyed.
  return decrypt ? Decrypt(faster) : Encrypt(faster, !keep);
}

// The sink to flush is passed separately from out, because out may be a PrefixSink in front of it.
bool Run::Pass(Source& in, Sink& out, HandleSink* flush, const DesKey& key, bool encrypt, size_t keep,
               const std::string& inName, const std::string& outName) {
  const PassStatus status = DesPass(in, out, key, encrypt, keep, Marker());
  if (status == PassStatus::READ_FAILED) {
    CannotRead(inName);
    return false;
  }
  // Flushing belongs to the pass: buffered data may fail to reach the file only now. It is tried
  // only when the pass itself reported no write error.
  if (status == PassStatus::WRITE_FAILED || (flush != nullptr && !flush->Flush())) {
    CannotWrite(outName);
    return false;
  }
  term_.Out("\n");
  return true;
}

// The input is opened, recognised and checked whole before a password is asked for, so a bad
// archive costs the user no typing. The output is written completely before the plain file is
// touched.
int Run::Encrypt(bool faster, bool destroy) {
  OpenFile in;
  uint32_t inLength = 0, mtime = 0;
  if (!in.Open(inName_, platform::DOS_ACCESS_READ, &inLength) ||
      platform::DosGetFileTime(in.Handle(), &mtime) != platform::DOSERR_NONE)
    return CannotOpen(inName_);
  const uint64_t length = inLength;
  uint8_t magic[4];
  size_t got = 0;
  if (!ReadAt(in.Handle(), 0, magic, got)) return CannotRead(inName_);
  if (got < 4 || !std::equal(magic, magic + 4, ARCHIVE_MAGIC.begin())) return Fail(ONLY_KRX);

  if (!IsWholeArchive(in.Handle(), length)) return Damaged(inName_, "");

  // Every method and every way in: at least 8 characters, typed ones twice.
  Password password = given_ ? Password(*given_) : EnterPassword(term_, "Enter password  : ");
  // The text is overwritten but given_ stays set, so the tests of given_ below still tell a
  // command-line password from a typed one.
  if (given_) WipeBytes(given_->data(), given_->size());
  if (password.Length() < 8) return Refuse("ERROR: Password should be at least 8 characters\n");
  if (!given_ && !(password == EnterPassword(term_, "Repeat password : ")))
    return Refuse("ERROR: Passwords are different\n");

  const int code = faster ? EncryptFasterFile(in.Handle(), password, mtime)
                          : EncryptStandardFile(in.Handle(), length, password, mtime);
  if (code != 0) return code;
  if (destroy) {
    // The new file must decrypt back to the same bytes before the plain archive may go. If it does
    // not, the command fails and both files stay.
    if (!EncryptedMatchesPlain(in.Handle(), length, password))
      return Fail(Format("FATAL ERROR: Cannot verify file '%s': the plain archive is kept\n\n",
                         outName_.c_str()));
    if (!DestroyPlain(term_, inName_, inName_, length)) return 1;
    term_.Out(Format("\n\nPlain archive (%s) has been destroyed\n", inName_.c_str()));
  } else {
    term_.Out("\nWARNING: plain archive is still available\n");
  }
  return 0;
}

// Encrypts with k1, decrypts with k2 and encrypts with k1 again, one file per step, the two-key
// triple-DES order. The random keys go into the header masked by a digest of the password and the
// first ciphertext bytes. The steps leave through one exit, so the keys are wiped on failure too.
int Run::EncryptStandardFile(DosHandle in, uint64_t length, const Password& password, uint32_t mtime) {
  // The check byte covers at most the first CHECK_PREFIX_SIZE plain bytes. DecryptStandardFile
  // computes it over the same span of its output, so the two sizes must change together.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(length, CHECK_PREFIX_SIZE)));
  size_t got = 0;
  if (!ReadAt(in, 0, head, got)) return CannotRead(inName_);
  head.resize(got);
  const uint8_t check = PlainCheck(head);

  term_.OutGlyphs("\nSTEP1: MD5 determining crypto-random numbers <ran1> and <ran2> \xfe");
  uint8_t drawn[16];
  if (!RandomBytes(drawn)) return Fail("FATAL ERROR: No random source\n\n");
  DesKey k1, k2;
  std::copy(drawn, drawn + 8, k1.begin());
  std::copy(drawn + 8, drawn + 16, k2.begin());
  WipeBytes(drawn, sizeof drawn);
  // The keys are already drawn; this loop just prints marks. For 100000 bytes, (100000 + 16383) /
  // 16384 gives 7 pieces and 7 / 5 gives one mark; up to 65536 bytes there is none.
  const uint64_t pieces = (length + KEY_DRAW_PIECE - 1) / KEY_DRAW_PIECE;
  for (uint64_t i = 0; i < pieces / 5; ++i) Mark();
  term_.Out("\n");

  // The value returned when Pass fails, since Pass has already printed its message. The other
  // failures set code through their own message call.
  int code = 1;
  // Leaving this scope removes whichever of the three still belong to the run, so a break needs no
  // clean-up of its own.
  OwnedFile temp1, temp2, work;
  do {
    term_.OutGlyphs("STEP2: DES encrypt with password <ran1> \xfe");
    if (!temp1.CreateNamed(TEMP1)) {
      code = CannotOpen(TEMP1);
      break;
    }
    // The earlier checks have read from this handle, so it is put back to the start of the
    // archive.
    if (!SeekTo(in, 0)) {
      code = CannotRead(inName_);
      break;
    }
    {
      HandleSource src(in);
      HandleSink sink(temp1.Handle());
      // Keeping 8 writes the last block whole, so the intermediate files and the ciphertext are
      // multiples of 8 bytes long; the header records how much of the last block is real.
      if (!Pass(src, sink, &sink, k1, true, 8, inName_, TEMP1)) break;
    }
    term_.OutGlyphs("STEP3: DES decrypt with password <ran2> \xfe");
    if (!temp2.CreateNamed(TEMP2)) {
      code = CannotOpen(TEMP2);
      break;
    }
    // The pass that filled the file left its position at the end; the next one has to read from
    // the start.
    if (!temp1.Rewind()) {
      code = CannotRead(TEMP1);
      break;
    }
    {
      HandleSource src(temp1.Handle());
      HandleSink sink(temp2.Handle());
      if (!Pass(src, sink, &sink, k2, false, 8, TEMP1, TEMP2)) break;
    }
    term_.OutGlyphs("STEP4: DES encrypt with password <ran1> \xfe");
    if (!work.CreateBeside(outName_)) {
      code = CannotOpen(outName_);
      break;
    }
    if (!temp2.Rewind()) {
      code = CannotRead(TEMP2);
      break;
    }
    std::vector<uint8_t> cipherPrefix;
    {
      HandleSource src(temp2.Handle());
      HandleSink sink(work.Handle());
      PrefixSink capture(sink);
      // The real header depends on ciphertext that does not exist yet, so an empty one holds its
      // place. It goes straight to sink, not through capture: the digest must cover only the bytes
      // behind the header, as decryption reads them.
      const auto placeholder = EncodeCryptHeader(CryptHeader{});
      if (!sink.Write(placeholder)) {
        code = CannotWrite(outName_);
        break;
      }
      if (!Pass(src, capture, &sink, k1, true, 8, TEMP2, outName_)) break;
      // Taken out before the block ends, because the destructor of capture wipes its prefix.
      cipherPrefix.swap(capture.prefix);
    }
    temp1.Remove();
    temp2.Remove();

    term_.OutGlyphs("STEP5: MD5 encrypt <ran1> and <ran2> with password and encrypted file \xfe");
    Mark();
    Digest d = PasswordDigest(password, cipherPrefix);
    CryptHeader header;
    header.method = METHOD_STANDARD;
    // The first half of the digest masks k1, the second half k2. XOR undoes itself: 5Ah ^ 3Ch
    // gives 66h, and 66h ^ 3Ch gives 5Ah again, so decryption needs only the same digest.
    for (int i = 0; i < 8; ++i) {
      header.keys[i] = k1[i] ^ d[i];
      header.keys[8 + i] = k2[i] ^ d[8 + i];
    }
    header.check = check;
    // For 1003 bytes this is 3: the ciphertext fills up to 1008, and the last pass of decryption
    // keeps 3 bytes of the final block.
    header.lengthRemainder = static_cast<uint8_t>(length % 8);
    WipeBytes(d.data(), d.size());
    // Overwrites the placeholder. Pass has flushed the sink by now, so no buffered copy of the
    // empty header can land on top of this one.
    if (!WriteAt(work.Handle(), 0, EncodeCryptHeader(header))) {
      code = CannotWrite(outName_);
      break;
    }
    term_.Out("\n");
    if (!work.CommitTo(outName_, mtime)) {
      code = CannotWrite(outName_);
      break;
    }
    code = 0;
  } while (false);
  WipeBytes(k1.data(), k1.size());
  WipeBytes(k2.data(), k2.size());
  return code;
}

// A random 16-byte value starts the keystream, and the header stores it XORed with the password
// bytes, so the same password twice still gives different files. One pass suffices, with no
// intermediate files.
int Run::EncryptFasterFile(DosHandle in, const Password& password, uint32_t mtime) {
  term_.OutGlyphs("\nMD5-Encrypting \xfe");
  Bytes16 r;
  if (!RandomBytes(r)) return Fail("FATAL ERROR: No random source\n\n");
  OwnedFile work;
  if (!work.CreateBeside(outName_)) return CannotOpen(outName_);
  CryptHeader header;
  header.method = METHOD_FASTER;
  // All 16 password bytes are used whatever the length of the password; decryption applies the
  // same XOR to get r back.
  for (size_t i = 0; i < 16; ++i) header.keys[i] = r[i] ^ password.Bytes()[i];
  Keystream stream(r);
  WipeBytes(r.data(), r.size());
  // Written first to hold its place. The check byte is known only after the whole input has run
  // through the stream, so the header is written again below.
  if (!WriteAt(work.Handle(), 0, EncodeCryptHeader(header)))
    return CannotWrite(outName_);
  if (!SeekTo(in, 0)) return CannotRead(inName_);
  HandleSource src(in);
  HandleSink sink(work.Handle());
  const PassStatus status = KeystreamPass(src, sink, stream, Marker());
  if (status == PassStatus::READ_FAILED) return CannotRead(inName_);
  if (status == PassStatus::WRITE_FAILED || !sink.Flush()) return CannotWrite(outName_);
  // Only the low byte of the checksum is stored: 1A2Bh would leave 2Bh.
  header.check = static_cast<uint8_t>(stream.CheckSum() & 0xFF);
  if (!WriteAt(work.Handle(), 0, EncodeCryptHeader(header))) return CannotWrite(outName_);
  term_.Out(" \n");
  if (!work.CommitTo(outName_, mtime)) return CannotWrite(outName_);
  return 0;
}

// The method byte of the file decides, not the F of the command; a mismatch merely prints which
// method is used. No minimum length is set for the password here, and it is asked for once, as a
// typing error shows up in the result.
int Run::Decrypt(bool commandFaster) {
  OpenFile in;
  uint32_t mtime = 0;
  if (!in.Open(inName_, platform::DOS_ACCESS_READ) ||
      platform::DosGetFileTime(in.Handle(), &mtime) != platform::DOSERR_NONE)
    return CannotOpen(inName_);
  uint8_t head[CRYPT_HEADER_SIZE];
  size_t got = 0;
  if (!ReadAt(in.Handle(), 0, head, got)) return CannotRead(inName_);
  if (!HasKreLetters(std::span(head, got))) return Fail(ONLY_KRE);
  // The length test keeps head[3] from being read when the file ends right after the letters; such
  // a file is handled as standard, where the header is examined in full.
  const bool fileFaster = got > 3 && head[3] == METHOD_FASTER;
  if (fileFaster != commandFaster)
    term_.Out(Format("Using the %s method\n", fileFaster ? "faster" : "standard"));

  const bool typed = !given_;
  Password password = typed ? EnterPassword(term_, "Enter password : ") : Password(*given_);
  if (given_) WipeBytes(given_->data(), given_->size());
  return fileFaster ? DecryptFasterFile(in.Handle(), password, typed, mtime)
                    : DecryptStandardFile(in.Handle(), password, mtime);
}

// Runs the encryption steps backwards: decrypt with k1, encrypt with k2, decrypt with k1. A wrong
// password is not noticed at the start; it just unmasks other keys, and the check after the last
// pass tells.
int Run::DecryptStandardFile(DosHandle in, const Password& password, uint32_t mtime) {
  term_.OutGlyphs(
      "\nSTEP1: derive <ran1> and <ran2> from password and encrypted file using MD5 \xfe");
  std::vector<uint8_t> cipherPrefix(CHECK_PREFIX_SIZE);
  size_t got = 0;
  // The digest needs the same ciphertext bytes as at encryption, which begin right behind the
  // header. A shorter file simply gives a shorter prefix.
  if (!ReadAt(in, CRYPT_HEADER_SIZE, cipherPrefix, got)) return CannotRead(inName_);
  cipherPrefix.resize(got);
  uint8_t head[CRYPT_HEADER_SIZE];
  if (!ReadAt(in, 0, head, got)) return CannotRead(inName_);
  Mark();
  Digest d = PasswordDigest(password, cipherPrefix);
  CryptHeader header;
  if (!DecodeCryptHeader(std::span(head, got), header) ||
      !CryptHeaderIntact(header, METHOD_STANDARD)) {
    WipeBytes(d.data(), d.size());
    return Fail("\nFATAL ERROR: Damaged header\n");
  }
  DesKey k1, k2;
  UnmaskKeys(header, d, k1, k2);
  WipeBytes(d.data(), d.size());

  int code = 1;
  OwnedFile temp1, temp2, work;
  do {
    term_.OutGlyphs("\nSTEP2: DES decrypt with password <ran1> \xfe");
    if (!temp1.CreateNamed(TEMP1)) {
      code = CannotOpen(TEMP1);
      break;
    }
    if (!SeekTo(in, CRYPT_HEADER_SIZE)) {
      code = CannotRead(inName_);
      break;
    }
    {
      HandleSource src(in);
      HandleSink sink(temp1.Handle());
      if (!Pass(src, sink, &sink, k1, false, 8, inName_, TEMP1)) break;
    }
    term_.OutGlyphs("STEP3: DES encrypt with password <ran2> \xfe");
    if (!temp2.CreateNamed(TEMP2)) {
      code = CannotOpen(TEMP2);
      break;
    }
    if (!temp1.Rewind()) {
      code = CannotRead(TEMP1);
      break;
    }
    {
      HandleSource src(temp1.Handle());
      HandleSink sink(temp2.Handle());
      if (!Pass(src, sink, &sink, k2, true, 8, TEMP1, TEMP2)) break;
    }
    term_.OutGlyphs("STEP4: DES decrypt with password <ran1> \xfe");
    if (!work.CreateBeside(outName_)) {
      code = CannotOpen(outName_);
      break;
    }
    if (!temp2.Rewind()) {
      code = CannotRead(TEMP2);
      break;
    }
    {
      HandleSource src(temp2.Handle());
      HandleSink sink(work.Handle());
      // Only this last pass cuts the final block to its real length. The two before it keep all 8
      // bytes, since the next step needs whole blocks.
      if (!Pass(src, sink, &sink, k1, false, LastBlockBytes(header), TEMP2, outName_)) break;
    }
    temp1.Remove();
    temp2.Remove();

    std::vector<uint8_t> plainPrefix(CHECK_PREFIX_SIZE);
    if (!ReadAt(work.Handle(), 0, plainPrefix, got)) {
      code = CannotRead(outName_);
      break;
    }
    plainPrefix.resize(got);
    const uint8_t computed = PlainCheck(plainPrefix);
    WipeBytes(plainPrefix.data(), plainPrefix.size());
    if (computed != header.check || !SafeToReplace(work.Handle())) {
      // The unusable output goes with work; an existing archive stays.
      if (HasArchiveHead(work.Handle())) {
        code = Damaged(inName_, "\n");
        break;
      }
      code = Fail(Format("\nFATAL ERROR: Wrong password %04X %04X\n\n", computed, header.check));
      break;
    }
    // The check byte covers just the start of the output, so damage further on is found only by
    // walking the whole archive.
    if (!OutputIsWholeArchive(work.Handle())) {
      code = Damaged(inName_, "\n");
      break;
    }
    if (!work.CommitTo(outName_, mtime)) {
      code = CannotWrite(outName_);
      break;
    }
    term_.Out("\nFile has been successfully decrypted\n");
    code = 0;
  } while (false);
  WipeBytes(k1.data(), k1.size());
  WipeBytes(k2.data(), k2.size());
  return code;
}

int Run::DecryptFasterFile(DosHandle in, const Password& password, bool typed, uint32_t mtime) {
  OwnedFile work;
  // Created before the header is examined; the returns below rely on the destructor to remove it.
  if (!work.CreateBeside(outName_)) return CannotOpen(outName_);
  uint8_t head[CRYPT_HEADER_SIZE];
  size_t got = 0;
  if (!ReadAt(in, 0, head, got)) return CannotRead(inName_);
  CryptHeader header;
  if (!DecodeCryptHeader(std::span(head, got), header) || !CryptHeaderIntact(header, METHOD_FASTER))
    return Fail("\nFATAL ERROR: Damaged header\n");
  term_.OutGlyphs(typed ? "\n\nMD5-Decrypting \xfe" : "\nMD5-Decrypting \xfe");
  Bytes16 r;
  // Any password gives some r, so a wrong one still runs through the whole file and is found out
  // by the checksum afterwards.
  for (size_t i = 0; i < 16; ++i) r[i] = header.keys[i] ^ password.Bytes()[i];
  Keystream stream(r);
  WipeBytes(r.data(), r.size());
  if (!SeekTo(in, CRYPT_HEADER_SIZE))
    return CannotRead(inName_);
  HandleSource src(in);
  HandleSink sink(work.Handle());
  const PassStatus status = KeystreamPass(src, sink, stream, Marker());
  if (status == PassStatus::READ_FAILED) return CannotRead(inName_);
  if (status == PassStatus::WRITE_FAILED || !sink.Flush()) return CannotWrite(outName_);
  term_.Out(" \n");
  const uint8_t computed = static_cast<uint8_t>(stream.CheckSum() & 0xFF);
  // The same order of tests as in the standard method: check byte and magic first, then the full
  // archive walk, and the commit last.
  if (computed != header.check || !SafeToReplace(work.Handle())) {
    if (HasArchiveHead(work.Handle())) return Damaged(inName_, "\n");
    return Fail(Format("\nFATAL ERROR: Wrong password %04X %04X\n\n", header.check, computed));
  }
  if (!OutputIsWholeArchive(work.Handle())) return Damaged(inName_, "\n");
  if (!work.CommitTo(outName_, mtime)) return CannotWrite(outName_);
  term_.Out("\nFile has been successfully decrypted\n");
  return 0;
}

}  // namespace

// Reads keys without echo and shows a star for each stored one. Other control keys are ignored.
Password EnterPassword(Terminal& term, std::string_view prompt) {
  term.Out(prompt);
  term.KeyMode(true);
  char typed[PASSWORD_SIZE];
  size_t count = 0;
  for (;;) {
    const int key = term.ReadKey();
    // End of input finishes the entry as Enter does, so a closed input gives a short or empty
    // password instead of an endless loop.
    if (key == KEY_END_OF_INPUT || key == KEY_ENTER || key == '\n') break;
    if (key == KEY_BACKSPACE) {
      if (count == 0) continue;
      --count;
      // Redraws the line with one star fewer. After three characters this prints the prompt and
      // two stars, blanks the third and steps back onto it. The prompt therefore has to start at
      // the beginning of a line.
      term.Out("\r" + std::string(prompt) + std::string(count, '*') + " \b");
    } else if (key >= 32 && key <= 255) {
      if (count < PASSWORD_SIZE) {
        typed[count++] = static_cast<char>(key);
        term.Out("*");
      } else {
        // With the buffer full, a further key replaces the last character and prints no star:
        // after 17 keys the password is the first 15 and the 17th. On the command line such a
        // length is refused instead.
        typed[PASSWORD_SIZE - 1] = static_cast<char>(key);
      }
    }
  }
  term.KeyMode(false);
  term.Out("\n");
  Password password(std::string_view(typed, count));
  WipeBytes(typed, sizeof typed);
  return password;
}

// Overwrites the file in place with five patterns, then deletes it. A failure part way returns
// false with the file still there but possibly overwritten already, so the caller must have
// verified the encrypted copy beforehand.
bool DestroyPlain(Terminal& term, const std::string& dosPath, const std::string& dosName,
                  uint64_t length) {
  term.Out(Format("\nDestroying %s\n", dosName.c_str()));
  OpenFile file;
  if (!file.Open(dosPath, platform::DOS_ACCESS_WRITE)) {
    term.Err(Format("\nFATAL ERROR: Cannot open %s for writing\n", dosName.c_str()));
    return false;
  }
  struct Wipe {
    const char* label;
    uint8_t value;
  };
  static const Wipe passes[] = {
      {"wipe ", 0x00}, {"fill ", 0xFF}, {"scramble ", 0x55}, {"wipe ", 0x00}, {"scramble ", 0xAA}};
  // Whole 1024-byte blocks covering the length, and one more.
  const uint64_t blocks = length / 1024 + 1;
  constexpr uint64_t CHUNK_BLOCKS = 64;
  std::vector<uint8_t> chunk(CHUNK_BLOCKS * 1024);
  for (const Wipe& w : passes) {
    term.Out(w.label);
    std::fill(chunk.begin(), chunk.end(), w.value);
    for (uint64_t b = 0; b < blocks; b += CHUNK_BLOCKS) {
      // The last chunk is cut to what remains. A length of 200000 gives 195 + 1 = 196 blocks,
      // written as 64, 64, 64 and 4. Writing whole blocks can lengthen the file a little before it
      // is deleted.
      const uint64_t n = std::min(CHUNK_BLOCKS, blocks - b);
      if (!WriteAt(file.Handle(), b * 1024, std::span(chunk.data(), static_cast<size_t>(n * 1024)))) {
        term.Err(Format("FATAL ERROR: Cannot write file '%s'\n\n", dosName.c_str()));
        return false;
      }
    }
    // Each pattern must reach the disk, not just the cache.
    if (platform::DosCommit(file.Handle()) != platform::DOSERR_NONE) {
      term.Err(Format("FATAL ERROR: Cannot write file '%s'\n\n", dosName.c_str()));
      return false;
    }
    term.Out("wait ");
    term.Pause(3);
  }
  term.Out("delete");
  // Closed first, because the deletion goes by name and not through this handle.
  file.Close();
  if (platform::DosDelete(dosPath) != platform::DOSERR_NONE) {
    term.Err(Format("FATAL ERROR: Cannot delete file '%s'\n\n", dosName.c_str()));
    return false;
  }
  return true;
}

// Each call has its own Run, so no names or password carry over to the next. The result is 0 on
// success and 1 on a refusal or an error.
int RunKcrypt(std::span<const std::string> args, Terminal& term) {
  Run run(term);
  return run.Main(args);
}

}  // namespace krx::crypt
