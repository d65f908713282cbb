#pragma once
// Volume labels: reading and writing a drive's label through the DOS
// layer, and storing the label with an archive (add) or writing the stored
// one back (extract), with their messages.

#include <string>
#include <string_view>

namespace krx::archive {

// Drives are numbered 0 = the current drive, 1 = A:, 2 = B:, ...

// The drive's label, at most 11 characters; empty when it has none.
std::string ReadVolumeLabel(int drive);
// Replaces the drive's label; 0 on success, -1 on failure.
int WriteVolumeLabel(int drive, std::string_view label);

// Drive number of a letter ('A'..'Z', any case); 0 for letter 0.
int DriveNumber(char letter);

// Add with the volume-label option: the label of the drive (letter 0: the
// current drive) goes into the current slot's end record, blank padded;
// without one the stored label is kept.
void StoreVolumeLabel(char driveLetter);
// Extract with the volume-label option: writes the stored label to the
// drive and reads it back (error 70 on a difference).
void RestoreVolumeLabel(char driveLetter);

}  // namespace krx::archive
