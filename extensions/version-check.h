// The interpreter-version test of the module entry point, kept apart so that
// it can be tested without a second interpreter.
#ifndef ZEMBA_EXTENSIONS_VERSION_CHECK_H_
#define ZEMBA_EXTENSIONS_VERSION_CHECK_H_

#include <cstring>

namespace zemba {

// True when `runtime` (an interpreter version string such as
// "3.11.2 (main, ...)") starts with `compiled` (such as "3.11") and the next
// character is not a digit, so that "3.1" never accepts "3.10".
inline bool PythonVersionCompatible(const char *runtime, const char *compiled) {
  size_t n = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, n) != 0) return false;
  char next = runtime[n];
  return !(next >= '0' && next <= '9');
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_VERSION_CHECK_H_
