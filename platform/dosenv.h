#pragma once
// The environment as the DOS side sees it. Names are looked up exactly first,
// then ignoring case (DOS keeps them in upper case, the host does not).
// Variables that hold host paths (PATH, COMSPEC, TMP, TEMP) are shown in DOS
// form: "/usr/bin:/bin" reads as "C:\USR\BIN;C:\BIN".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krx::platform {

// Raw host value of a variable; nullopt when unset.
std::optional<std::string> GetHostEnv(std::string_view name);

// Value as the DOS side sees it: path variables converted to DOS form, others
// as they are; nullopt when unset.
std::optional<std::string> GetDosEnv(std::string_view name);

// True for the variables whose values GetDosEnv converts (PATH, COMSPEC, TMP,
// TEMP; ignoring case).
bool IsPathVariable(std::string_view name);

// A host list of paths separated by ':' to DOS paths separated by ';'. Empty
// elements stay empty; relative elements stay relative (with '\').
std::string HostPathListToDos(std::string_view hostList);

// One host path to DOS form (absolute ones get the drive: "/usr/bin" ->
// "C:\USR\BIN"; components use their DOS names, see HostToDosPath).
std::string HostPathValueToDos(std::string_view hostPath);

// Sets or removes a host variable (tests, and values handed to children).
// Returns false when the host refuses (bad name).
bool SetHostEnv(std::string_view name, std::string_view value);
bool UnsetHostEnv(std::string_view name);

// The whole environment as "NAME=value" texts in DOS form (path variables
// converted), in the host's order: what a child's environment block holds.
std::vector<std::string> DosEnvironment();

}  // namespace krx::platform
