#pragma once
// Files that several runs append to at once (the error log): each piece of
// text goes to the end of the file in one host write on a descriptor opened
// for appending, so pieces of different runs never overwrite or split each
// other.

#include <cstdint>
#include <string_view>

#include "platform/dosfs.h"

namespace krx::platform {

// Opens a file for appending (writing), creating it when missing (readable
// and writable as the umask allows). An existing file opens as DosOpen
// opens it (devices such as NUL too, sharing checked: deny-none) and is
// never cut; a missing one is never created through a link. Close it with
// DosClose. The fault hook counts an "open", and a "create" when the file
// is made.
int DosOpenAppend(std::string_view dosPath, DosHandle* handle);

// Appends data in one host write at the end of the file as it is at that
// moment. When the file is empty, headIfEmpty goes in front of data in the
// same write; the check and the write hold a lock on the file, so of
// several runs that start a new file only the first writes the head.
// *written (when given) receives the bytes stored; fewer than asked means
// the disk is full. Failures are returned, never sent to the critical-error
// handler. The fault hook counts one "write".
int DosAppend(DosHandle handle, std::string_view data, std::string_view headIfEmpty = {},
              uint32_t* written = nullptr);

}  // namespace krx::platform
