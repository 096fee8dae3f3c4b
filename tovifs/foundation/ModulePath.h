// Path splitting and the directory of the running program: the file-system core and the cloud
// framework both find files next to the program with them.
#pragma once

#include <string>

namespace tovi {

// Splits a path at its last separator ("/" or "\"): the directory before it ("/" when that is
// empty; the whole path when there is no separator) and the name after it (the whole path when
// there is no separator). With `absolutize`, a relative path (not beginning with a separator or
// a drive such as "C:/") is first put behind the process's current directory. Returns whether
// the name is not empty. Thread-safe.
bool SplitPathDirFile(std::string path, std::string* directory, std::string* name,
                      bool absolutize);

// The directory of the running program; when it cannot be found, the directory part of
// `fallback` made absolute (callers pass "./." to get the current directory). Thread-safe.
std::string GetModulePathOr(const char* fallback);

}  // namespace tovi
