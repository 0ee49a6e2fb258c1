// Errors that happen where Python cannot receive an exception (a destructor
// run by the garbage collector): they go to the interpreter's unraisable
// hook (sys.unraisablehook) as a KaldiFatalError carrying the message.
#ifndef ZEMBA_EXTENSIONS_COMMON_UNRAISABLE_H_
#define ZEMBA_EXTENSIONS_COMMON_UNRAISABLE_H_

#include <exception>

namespace zemba {

// Reports `error` from `where` (shown by the hook as "Exception ignored in:
// <where>"). The message is the toolkit's text for a KaldiFatalError (whose
// what() is a fixed name), what() for any other exception. Takes the
// interpreter lock itself; an exception already set stays as it was.
void ReportUnraisable(const char *where, const std::exception &error) noexcept;

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_UNRAISABLE_H_
