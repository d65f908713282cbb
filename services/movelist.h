#pragma once
// Files to delete (move mode) and files whose archive bit to clear (!RAB)
// once a whole add command has succeeded. Both lists live in virtual memory;
// the last queued path is carried out first.

#include <string>

namespace krx::services {

void QueueMovedFile(const char* path);
// A symbolic link to delete as itself, named by its directory (a DOS path)
// and its exact host name (links outside the DOS view have no usable alias).
void QueueMovedLink(const std::string& dosDir, const std::string& hostName);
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
