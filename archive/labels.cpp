/*
 * Moves a volume label between a drive and the end record of the current archive slot, by way of
 * the DOS layer. Storing reads the drive's label, pads it to 11 bytes and puts it in the slot;
 * restoring writes those bytes to the drive and reads them back to compare.
 */
#include "archive/labels.h"

#include <algorithm>
#include <cctype>

#include "archive/superman.h"
#include "platform/dosfs.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

namespace {

using shell::MASK_NOT_MINIMAL;

// The 11 stored bytes of a label: blank padded.
std::array<uint8_t, 11> Padded(std::string_view label) {
  std::array<uint8_t, 11> out;
  out.fill(' ');
  for (size_t i = 0; i < out.size() && i < label.size(); ++i) out[i] = static_cast<uint8_t>(label[i]);
  return out;
}

std::string StoredText(const EndInfo& e) { return std::string(e.label.begin(), e.label.end()); }

}  // namespace

int DriveNumber(char letter) {
  if (letter == 0) return 0;
  // 'c' and 'C' both give 3. The cast matters because toupper is undefined for negative char
  // values.
  return std::toupper(static_cast<unsigned char>(letter)) - 'A' + 1;
}

std::string ReadVolumeLabel(int drive) {
  std::string label;
  // A failed read gives the same empty result as a drive without a label, so callers cannot tell
  // the two apart.
  if (platform::DosGetVolumeLabel(drive, &label) != 0) return {};
  if (label.size() > 11) label.resize(11);
  return label;
}

int WriteVolumeLabel(int drive, std::string_view label) {
  // The label is given blank padded to 11; the DOS layer keeps it as given.
  std::string text(label.substr(0, std::min<size_t>(label.size(), 11)));
  text.resize(11, ' ');
  return platform::DosSetVolumeLabel(drive, text) == 0 ? 0 : -1;
}

void StoreVolumeLabel(char driveLetter) {
  const int drive = DriveNumber(driveLetter);
  const std::string label = ReadVolumeLabel(drive);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(driveLetter)));
  if (label.empty()) {
    // The second literal is split after \x07 because the D of "Drive" is a hex digit and would be
    // taken into the escape.
    if (drive == 0)
      shell::ShowMessage(MASK_NOT_MINIMAL, "\x07The current drive does not contain a volume label\n\r");
    else
      shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Drive %c: does not contain a volume label\n\r", letter);
    return;
  }
  EndInfo& end = CurrentSlot().endInfo;
  end.label = Padded(label);
  // Taken from the record after it was filled, so the message shows the padded bytes that are
  // really kept.
  const std::string stored = StoredText(end);
  if (drive == 0)
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Reading volume label \"%.11s\" from current drive\n\r", stored.c_str());
  else
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Reading volume label \"%.11s\" from drive %c:\n\r", stored.c_str(),
                       letter);
}

void RestoreVolumeLabel(char driveLetter) {
  const EndInfo& end = CurrentSlot().endInfo;
  if (!end.HasLabel()) {
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07The archive does not contain a volume label\n\r");
    return;
  }
  const int drive = DriveNumber(driveLetter);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(driveLetter)));
  const std::string stored = StoredText(end);
  if (drive == 0)
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Writing volume label \"%.11s\" to current drive\n\r", stored.c_str());
  else
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Writing volume label \"%.11s\" to drive %c:\n\r", stored.c_str(),
                       letter);
  WriteVolumeLabel(drive, stored);
  // The read-back also stands in for the result of the write. Padding comes first because the
  // drive may return "DISK" where the record holds it with seven blanks; a failed read pads to 11
  // blanks.
  if (Padded(ReadVolumeLabel(drive)) != end.label)
    shell::ReportError(70, "failed to set volume label to \"%.11s\"", stored.c_str());
}

}  // namespace krx::archive
