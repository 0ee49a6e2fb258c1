// Template bodies of io-funcs.h.
#ifndef KALDI_BASE_IO_FUNCS_INL_H_
#define KALDI_BASE_IO_FUNCS_INL_H_

#include <algorithm>
#include <limits>
#include <vector>

namespace kaldi {

namespace io_internal {
// Signed integer sizes are stored positive, unsigned ones negative.
template <class T>
constexpr char IntegerSizeCode() {
  // An int32 gives 4 and a uint32 gives -4, so a reader can detect a mismatch in sign as well as
  // in size.
  return static_cast<char>((std::numeric_limits<T>::is_signed ? 1 : -1) *
                           static_cast<int>(sizeof(T)));
}

// Elements read per step, so that a corrupt length never allocates more
// than the stream actually holds plus one step.
constexpr size_t kReadChunkElements = 1 << 20;

// Reads n elements of elem_size bytes into *v in steps; returns false when
// the stream ends first.
template <class E>
bool ReadRawElements(std::istream &is, size_t n, std::vector<E> *v) {
  // For n = 0 the loop is skipped and the result is an empty vector and true. After a failure *v
  // holds a partly filled step, so callers pass a temporary.
  v->clear();
  size_t done = 0;
  while (done < n) {
    // For n = 2500000 the steps are 1048576, 1048576 and 402848 elements; a failed step stops the
    // growth there.
    size_t step = std::min(n - done, kReadChunkElements);
    v->resize(done + step);
    is.read(reinterpret_cast<char *>(v->data() + done), sizeof(E) * step);
    if (is.fail()) return false;
    done += step;
  }
  return true;
}
}  // namespace io_internal

template <class T>
void WriteBasicType(std::ostream &os, bool binary, T t) {
  KALDI_ASSERT_IS_INTEGER_TYPE(T);
  if (binary) {
    os.put(io_internal::IntegerSizeCode<T>());
    os.write(reinterpret_cast<const char *>(&t), sizeof(t));
  } else {
    // One-byte types go through int16, since << would print them as characters. The trailing space
    // separates the number from whatever is written next.
    if (sizeof(t) == 1)
      os << static_cast<int16>(t) << " ";
    else
      os << t << " ";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteBasicType.";
}

template <class T>
void ReadBasicType(std::istream &is, bool binary, T *t) {
  KALDI_ASSERT_IS_INTEGER_TYPE(T);
  KALDI_ASSERT(t != nullptr);
  if (binary) {
    int code_in = is.get();
    // The end must be tested on the int. A byte of 255 is the valid code of a one-byte unsigned
    // type and equals -1 once narrowed to char.
    if (code_in == -1) KALDI_ERR << "ReadBasicType: encountered end of stream.";
    char code = static_cast<char>(code_in);
    char expected = io_internal::IntegerSizeCode<T>();
    if (code != expected) {
      KALDI_ERR << "ReadBasicType: did not get expected integer type, "
                << static_cast<int>(code) << " vs. "
                << static_cast<int>(expected)
                << ".  You can change this code to successfully"
                << " read it later, if needed.";
    }
    is.read(reinterpret_cast<char *>(t), sizeof(*t));
  } else {
    // Read through int16, because >> into a one-byte type would take a single character, turning
    // the text "7" into 55.
    if (sizeof(*t) == 1) {
      int16 i;
      is >> i;
      *t = static_cast<T>(i);
    } else {
      is >> *t;
    }
  }
  if (is.fail()) {
    // On a stream in a failed state tellg and peek give no useful answer, so the state is cleared
    // before they are called for the message.
    is.clear();
    std::streamoff pos = is.tellg();
    int next = is.peek();
    KALDI_ERR << "Read failure in ReadBasicType, file position is " << pos
              << ", next char is " << next;
  }
}

template <class T>
void WriteIntegerVector(std::ostream &os, bool binary,
                        const std::vector<T> &v) {
  KALDI_ASSERT_IS_INTEGER_TYPE(T);
  if (binary) {
    // Unlike WriteBasicType, this stores the plain size without a sign, so int32 and uint32
    // vectors look the same in the file.
    char sz = sizeof(T);
    os.write(&sz, 1);
    int32 vecsz = static_cast<int32>(v.size());
    // A size beyond the int32 range changes in the cast above, and the comparison catches it
    // before a wrong count is written.
    KALDI_ASSERT(static_cast<size_t>(vecsz) == v.size());
    os.write(reinterpret_cast<const char *>(&vecsz), sizeof(vecsz));
    if (vecsz != 0)
      os.write(reinterpret_cast<const char *>(v.data()), sizeof(T) * vecsz);
  } else {
    os << "[ ";
    for (const T &x : v) {
      if (sizeof(T) == 1)
        os << static_cast<int16>(x) << " ";
      else
        os << x << " ";
    }
    os << "]\n";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteIntegerVector.";
}

template <class T>
void ReadIntegerVector(std::istream &is, bool binary, std::vector<T> *v) {
  KALDI_ASSERT_IS_INTEGER_TYPE(T);
  KALDI_ASSERT(v != nullptr);
  if (binary) {
    // The byte is only peeked at, so on a mismatch the reported position is that of the byte
    // itself. At the end of the stream sz is -1, which matches no size.
    int sz = is.peek();
    if (sz == sizeof(T)) {
      is.get();
    } else {
      KALDI_ERR << "ReadIntegerVector: expected to see type of size "
                << sizeof(T) << ", saw instead " << sz << ", at file position "
                << is.tellg();
    }
    int32 vecsz;
    is.read(reinterpret_cast<char *>(&vecsz), sizeof(vecsz));
    // The elements go into a temporary, so *v keeps its old contents when reading fails.
    std::vector<T> tmp;
    // A negative count has to be rejected before the cast to size_t, which would turn it into a
    // huge one.
    if (is.fail() || vecsz < 0 ||
        !io_internal::ReadRawElements(is, static_cast<size_t>(vecsz), &tmp))
      goto bad;
    v->swap(tmp);
  } else {
    std::vector<T> tmp;
    is >> std::ws;
    if (is.peek() != static_cast<int>('[')) {
      KALDI_ERR << "ReadIntegerVector: expected to see [, saw " << is.peek()
                << ", at file position " << is.tellg();
    }
    is.get();
    is >> std::ws;
    // Whitespace is skipped after each number so that peek sees the next number or the bracket. If
    // the stream ends first, peek gives -1, the next extraction fails, and the loop is left
    // through bad.
    while (is.peek() != static_cast<int>(']')) {
      if (sizeof(T) == 1) {
        int16 next;
        is >> next >> std::ws;
        if (is.fail()) goto bad;
        tmp.push_back(static_cast<T>(next));
      } else {
        T next;
        is >> next >> std::ws;
        if (is.fail()) goto bad;
        tmp.push_back(next);
      }
    }
    is.get();
    v->swap(tmp);
  }
  // Both modes return here on success; a stream that has failed by now falls through to the error.
  if (!is.fail()) return;
bad:
  is.clear();
  KALDI_ERR << "ReadIntegerVector: read failure at file position "
            << is.tellg();
}

template <class T>
void WriteIntegerPairVector(std::ostream &os, bool binary,
                            const std::vector<std::pair<T, T> > &v) {
  KALDI_ASSERT_IS_INTEGER_TYPE(T);
  if (binary) {
    char sz = sizeof(T);
    os.write(&sz, 1);
    // The count is in pairs, so twice as many elements follow it.
    int32 vecsz = static_cast<int32>(v.size());
    KALDI_ASSERT(static_cast<size_t>(vecsz) == v.size());
    os.write(reinterpret_cast<const char *>(&vecsz), sizeof(vecsz));
    // The members are written one at a time, so the file does not depend on how std::pair is laid
    // out in memory.
    for (const auto &p : v) {
      os.write(reinterpret_cast<const char *>(&p.first), sizeof(T));
      os.write(reinterpret_cast<const char *>(&p.second), sizeof(T));
    }
  } else {
    os << "[ ";
    for (const auto &p : v) {
      if (sizeof(T) == 1)
        os << static_cast<int16>(p.first) << ',' << static_cast<int16>(p.second)
           << ' ';
      else
        os << p.first << ',' << p.second << ' ';
    }
    os << "]\n";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteIntegerPairVector.";
}

template <class T>
void ReadIntegerPairVector(std::istream &is, bool binary,
                           std::vector<std::pair<T, T> > *v) {
  KALDI_ASSERT_IS_INTEGER_TYPE(T);
  KALDI_ASSERT(v != nullptr);
  if (binary) {
    int sz = is.peek();
    if (sz == sizeof(T)) {
      is.get();
    } else {
      KALDI_ERR << "ReadIntegerPairVector: expected to see type of size "
                << sizeof(T) << ", saw instead " << sz << ", at file position "
                << is.tellg();
    }
    int32 vecsz;
    is.read(reinterpret_cast<char *>(&vecsz), sizeof(vecsz));
    std::vector<T> flat;
    // The count is widened before it is doubled, since twice a large int32 would overflow.
    if (is.fail() || vecsz < 0 ||
        !io_internal::ReadRawElements(is, 2 * static_cast<size_t>(vecsz),
                                      &flat))
      goto bad;
    // Reached only with all elements in hand. With a count of 2 the flat values 3, 4, 5, 6 become
    // (3,4) and (5,6).
    v->resize(vecsz);
    for (int32 i = 0; i < vecsz; i++)
      (*v)[i] = std::pair<T, T>(flat[2 * i], flat[2 * i + 1]);
  } else {
    std::vector<std::pair<T, T> > tmp;
    is >> std::ws;
    if (is.peek() != static_cast<int>('[')) {
      KALDI_ERR << "ReadIntegerPairVector: expected to see [, saw " << is.peek()
                << ", at file position " << is.tellg();
    }
    is.get();
    is >> std::ws;
    while (is.peek() != static_cast<int>(']')) {
      typename std::conditional<sizeof(T) == 1, int16, T>::type a, b;
      is >> a;
      if (is.fail()) goto bad;
      // Nothing skips whitespace before this check, so "1 ,2" is refused, while "1, 2" is accepted
      // because the next extraction skips leading spaces.
      if (is.peek() != static_cast<int>(','))
        KALDI_ERR << "ReadIntegerPairVector: expected to see ',', saw "
                  << is.peek() << ", at file position " << is.tellg();
      is.get();
      is >> b >> std::ws;
      if (is.fail()) goto bad;
      tmp.push_back(std::pair<T, T>(static_cast<T>(a), static_cast<T>(b)));
    }
    is.get();
    v->swap(tmp);
  }
  if (!is.fail()) return;
bad:
  is.clear();
  KALDI_ERR << "ReadIntegerPairVector: read failure at file position "
            << is.tellg();
}

inline void InitKaldiOutputStream(std::ostream &os, bool binary) {
  if (binary) {
    os.put('\0');
    os.put('B');
  }
  // Text output needs enough digits for floats. The precision is only raised, so a caller's higher
  // setting is kept.
  if (os.precision() < 7) os.precision(7);
}

inline bool InitKaldiInputStream(std::istream &is, bool *binary) {
  // A zero byte followed by 'B' marks binary, and both are consumed, leaving the stream at the
  // data. Anything else, including an empty stream, counts as text with nothing consumed. A zero
  // byte without the 'B' returns false, with that byte consumed and *binary left unset.
  if (is.peek() == '\0') {
    is.get();
    if (is.peek() != 'B') return false;
    is.get();
    *binary = true;
    return true;
  }
  *binary = false;
  return true;
}

}  // namespace kaldi

#endif  // KALDI_BASE_IO_FUNCS_INL_H_
