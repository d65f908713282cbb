#pragma once
// Small helpers used across the program: the 8.3 name-field conversions,
// in-place text edits, the file locator and the tick timer.

#include <cstdint>
#include <string>

namespace krx::services {

constexpr int NAME_FIELD_BYTES = 11;

// 11-byte directory form of the file part of path: name and extension
// padded with blanks to 8 and 3, no dot, no terminator. Static buffer.
const char* ToNameField(const char* path);
// NAME.EXT of an 11-byte field (no dot without an extension).
const char* FromNameField(const char* field);
// 12 characters: the 8 name bytes, a blank, the 3 extension bytes.
const char* NameFieldDisplay(const char* field);

void TrimTrailingBlanks(std::string& text);
void TrimTrailingBlanks(char* text);
// Replaces the first occurrence of oldText until none is left; the search
// starts again at the beginning after each replacement. newText must not
// contain oldText.
void ReplaceAll(std::string& text, const char* oldText, const char* newText);

// Full path of name found in the current directory, along PATH or in the
// program directory; nullptr when not found. Static buffer.
const char* LocateFile(const char* name);

// 1 when at least ticks clock ticks passed since the time stamp (which is
// then set to now), else 0.
int TimeElapsed(uint32_t ticks);

}  // namespace krx::services
