#pragma once
// Long names of host files behind their 8.3 aliases. The host keeps long
// names, so these calls always work; a name that differs from its 8.3 form
// only in case (readme.txt) still counts as a long name of its own.

#include <optional>
#include <string>
#include <string_view>

namespace krx::platform {

// Always true on this host (kept so callers can ask as on DOS).
bool LongNamesAvailable();

// Host (long) name of the last component of a DOS path that exists; nullopt
// when nothing is found.
std::optional<std::string> GetLongName(std::string_view dosPath);

// The 8.3 name the DOS view shows for the last component (NAME.EXT, upper
// case); nullopt when nothing is found.
std::optional<std::string> GetShortName(std::string_view dosPath);

// True when the entry's host name differs from its 8.3 name (even by case
// only). False when the entry does not exist.
bool HasDistinctLongName(std::string_view dosPath);

// Renames the entry named by dosPath to newLongName in the same directory
// (never over an existing entry). On success returns 0 and, when newAlias is
// given, the 8.3 name the new entry shows. Otherwise a DOS error number: 5
// when newLongName holds a '/' or names "." or "..", 80 when it exists. A
// '\' is an ordinary character of the host name.
int RenameLong(std::string_view dosPath, std::string_view newLongName,
               std::string* newAlias = nullptr);

// RenameLong for a file just written under a work name (its owner's only):
// under its new name it gets the permission bits of a plain create.
int RenameLongAsNewFile(std::string_view dosPath, std::string_view newLongName);

// Gives the entry at dosPath (found by its 8.3 name) the long name
// longName with one rename. True when that worked and the alias of the new
// name equals the entry's previous 8.3 name; false otherwise (the entry then
// keeps whichever of the two names it has). Attributes are kept.
bool SetLongName(std::string_view dosPath, std::string_view longName);

// The alias a host name gets in a directory when nothing competes for it:
// the name itself in upper case when that is a valid 8.3 name, else the
// hashed form (up to 3 characters of the base, '~', 4 hash characters, and
// up to 3 characters of the last extension). `salt` picks the next candidate
// when an alias is taken (0 first). Pure: the same name gives the same alias.
std::string AliasCandidate(std::string_view hostName, unsigned salt = 0);

// True when the name is a valid DOS 8.3 name exactly as written (upper case,
// 1-8 characters, optionally '.' and 1-3 more, DOS-allowed characters only).
bool IsValidShortName(std::string_view name);

}  // namespace krx::platform
