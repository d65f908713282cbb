#pragma once
// Extended attributes of entries: kept in "TRV:OS/2 2.x EA" tags when
// adding (with STORE-OS/2-EAS on) and put back on extracted files and
// directories. The tag holds the host's block unchanged.

#include "services/vmem.h"

namespace krx::archive {

// True when adding keeps extended attributes (the configuration setting).
bool StoringEas();

// Adding: replaces any extended-attribute tag on `tags` with the entry's
// current attributes, when it has some. True when a tag was added; files
// print the stored note.
bool StoreEaTag(services::VmAddr& tags, const char* dosPath, bool isFile);

// Extracting: sets the attributes of the tag on the entry at dosPath.
// Failure is error 75 (with the path for directories), a block that does
// not decode is damage; either way extraction goes on. True when set.
bool RestoreEas(services::VmAddr tags, const char* dosPath, bool isFile);

}  // namespace krx::archive
