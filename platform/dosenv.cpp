/*
 * Reads and changes the process's own environment, converting path values to DOS form on the way
 * out only. Reads go through GetHostEnv for the look-up and IsPathVariable for the choice of what
 * to convert; the setters store values as given. Nothing is cached, so a change shows in the next
 * read.
 */
#include "platform/dosenv.h"

#include <stdlib.h>

#include <cstring>

#include "platform/dosfs.h"
#include "platform/names.h"

extern char** environ;

namespace krx::platform {

std::optional<std::string> GetHostEnv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  std::string key(name);
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer.
  if (const char* v = getenv(key.c_str())) return std::string(v);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Compares only the part before the first '='; the first match in host order wins.
    if (eq && EqualIgnoringCase(std::string_view(*e, static_cast<size_t>(eq - *e)), name))
      return std::string(eq + 1);
  }
  return std::nullopt;
}

bool IsPathVariable(std::string_view name) {
  return EqualIgnoringCase(name, "PATH") || EqualIgnoringCase(name, "COMSPEC") || EqualIgnoringCase(name, "TMP") ||
         EqualIgnoringCase(name, "TEMP");
}

std::string HostPathValueToDos(std::string_view hostPath) {
  std::string dos = HostToDosPath(hostPath);
  return dos;
}

std::string HostPathListToDos(std::string_view hostList) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t colon = hostList.find(':', start);
    std::string_view item = hostList.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                    : colon - start);
    if (!item.empty()) out += HostPathValueToDos(item);
    if (colon == std::string_view::npos) break;
    // Written even after an empty element, so "/bin::/usr" gives "C:\BIN;;C:\USR" and a trailing
    // ':' leaves a trailing ';'.
    out += ';';
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> GetDosEnv(std::string_view name) {
  std::optional<std::string> value = GetHostEnv(name);
  if (!value || !IsPathVariable(name)) return value;
  if (EqualIgnoringCase(name, "PATH")) return HostPathListToDos(*value);
  // A value that already is in DOS form (C:\...) stays as it is.
  if (value->size() >= 2 && (*value)[1] == ':') return value;
  return HostPathValueToDos(*value);
}

bool SetHostEnv(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) return false;
  // The temporary strings supply the terminating null a view may lack. The 1 overwrites an
  // existing value, but only under the exact spelling: setting "path" leaves "PATH" alone.
  return setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool UnsetHostEnv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return false;
  // Removing an unset name also succeeds. A variable spelled in another case stays, and GetHostEnv
  // can still find it.
  return unsetenv(std::string(name).c_str()) == 0;
}

std::vector<std::string> DosEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string_view name(*e, static_cast<size_t>(eq - *e));
    if (IsPathVariable(name)) {
      // Looked up by the entry's own spelling, so "Path" and "PATH" side by side each keep their
      // own value.
      std::optional<std::string> v = GetDosEnv(name);
      out.push_back(std::string(name) + "=" + (v ? *v : std::string{}));
    } else {
      out.emplace_back(*e);
    }
  }
  return out;
}

}  // namespace krx::platform
