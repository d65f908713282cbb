#pragma once
// Files to delete (move mode) and files whose archive bit to clear (!RAB)
// once a whole add command has succeeded. Both lists live in virtual memory;
// the last queued path is carried out first.

namespace krx::services {

void QueueMovedFile(const char* path);
void QueueArchiveBitReset(const char* path);
void DeleteMovedFiles();
void ResetArchiveBits();
void DiscardMovedFiles();
void DiscardArchiveBitResets();
// Start-up: both lists empty.
void InitMoveLists();
// Number of queued paths (tests).
int MovedFileCount();
int ArchiveBitResetCount();

}  // namespace krx::services
