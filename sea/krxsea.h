#pragma once
// The self-extracting-archive builder: lists and extracts an archive through
// kx, then packs its files behind a copy of an extraction module, with an
// optional banner and volume split.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krx::sea {

// Exit codes beside a failing child's own code.
inline constexpr int KRXSEA_OK = 0;
inline constexpr int KRXSEA_FATAL = 1;

// The volume sizes of -v: each number is kilobytes (0 becomes 32768 bytes
// except for the first, which makes the caller show the usage text), at
// least 32768 bytes, and a number above 32768 is taken as bytes. Returns
// false when the first size is 0 or the text holds no number.
bool ParseVolumeSizes(std::string_view text, std::vector<uint32_t>* sizes);

// The size of volume index i (0 = the .EXE): the list's entry, its last one
// when used up.
uint32_t VolumeSize(const std::vector<uint32_t>& sizes, size_t index);

// The archive argument: ".KRX" appended when the last part has no '.', in
// capital letters; and the output name (extension replaced by ".EXE").
std::string ArchiveArgument(std::string_view arg);
std::string OutputName(std::string_view archive);

// The extension of a name line of the archive dump ("      NAME=[A.TXT]"):
// cut at its last ']', the text after its first '.', at most 3 characters.
std::string DumpNameExtension(std::string_view line);

// The extensions of the dump text in order of first appearance; false (and
// *errorLine) when a line holds "ERROR:".
bool ParseDumpExtensions(std::string_view dumpText, std::vector<std::string>* extensions,
                         std::string* errorLine);

// The 20 bytes that identify a kx build whose settings record the builder
// can read: they stand just before the record at the end of the program.
inline constexpr size_t KX_BUILD_MARK_SIZE = 20;
bool IsKnownKxBuild(const uint8_t* mark);

// Runs the builder with the program's arguments (argv[0] excluded); returns
// the exit code.
int RunKrxsea(const std::vector<std::string>& args, const char* argv0);

}  // namespace krx::sea
