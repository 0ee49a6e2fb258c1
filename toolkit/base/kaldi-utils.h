// Small utilities shared by the toolkit.
#ifndef KALDI_BASE_KALDI_UTILS_H_
#define KALDI_BASE_KALDI_UTILS_H_

#include <string>

#include "base/kaldi-types.h"

namespace kaldi {

// A printable form of a character for messages: the character in single
// quotes when printable, else its code as "[character N]".
std::string CharToString(const char &c);

// Sleeps for the given number of seconds.
void Sleep(double seconds);

// Whether the machine stores integers little-endian-first.
inline int MachineIsLittleEndian() {
  // Exactly one byte of the integer 1 is nonzero, so the byte at the lowest address tells the
  // order: 1 on a little-endian machine, 0 on a big-endian one.
  int check = 1;
  return (*reinterpret_cast<char *>(&check) != 0);
}

// Reverses the eight bytes of a in place, exchanging 0 with 7, 1 with 6, 2 with 5 and 3 with 4.
// The argument must be an lvalue eight bytes wide; it is evaluated many times, so it must have no
// side effects, and it must not use the name t, which the block declares for itself.
#define KALDI_SWAP8(a)                                                     \
  do {                                                                     \
    int t = (reinterpret_cast<char *>(&a))[0];                             \
    (reinterpret_cast<char *>(&a))[0] = (reinterpret_cast<char *>(&a))[7]; \
    (reinterpret_cast<char *>(&a))[7] = t;                                 \
    t = (reinterpret_cast<char *>(&a))[1];                                 \
    (reinterpret_cast<char *>(&a))[1] = (reinterpret_cast<char *>(&a))[6]; \
    (reinterpret_cast<char *>(&a))[6] = t;                                 \
    t = (reinterpret_cast<char *>(&a))[2];                                 \
    (reinterpret_cast<char *>(&a))[2] = (reinterpret_cast<char *>(&a))[5]; \
    (reinterpret_cast<char *>(&a))[5] = t;                                 \
    t = (reinterpret_cast<char *>(&a))[3];                                 \
    (reinterpret_cast<char *>(&a))[3] = (reinterpret_cast<char *>(&a))[4]; \
    (reinterpret_cast<char *>(&a))[4] = t;                                 \
  } while (0)
// The four-byte form, with the same demands on its argument: 0x11223344 becomes 0x44332211.
#define KALDI_SWAP4(a)                                                     \
  do {                                                                     \
    int t = (reinterpret_cast<char *>(&a))[0];                             \
    (reinterpret_cast<char *>(&a))[0] = (reinterpret_cast<char *>(&a))[3]; \
    (reinterpret_cast<char *>(&a))[3] = t;                                 \
    t = (reinterpret_cast<char *>(&a))[1];                                 \
    (reinterpret_cast<char *>(&a))[1] = (reinterpret_cast<char *>(&a))[2]; \
    (reinterpret_cast<char *>(&a))[2] = t;                                 \
  } while (0)
// The two-byte form: 0x1234 becomes 0x3412. The do-while wrapper makes the expansion one
// statement, so it can stand before a semicolon in an unbraced if-else.
#define KALDI_SWAP2(a)                                                     \
  do {                                                                     \
    int t = (reinterpret_cast<char *>(&a))[0];                             \
    (reinterpret_cast<char *>(&a))[0] = (reinterpret_cast<char *>(&a))[1]; \
    (reinterpret_cast<char *>(&a))[1] = t;                                 \
  } while (0)

// The pointers must come from new and be owned by the container, with no pointer in it twice, or
// it would be deleted twice. Null elements do no harm, but vec itself must not be null.
template <class T>
void DeletePointers(T *vec) {
  for (auto *p : *vec) delete p;
  // Emptying the container drops the dangling pointers, so a second call does nothing.
  vec->clear();
}

}  // namespace kaldi

#endif  // KALDI_BASE_KALDI_UTILS_H_
