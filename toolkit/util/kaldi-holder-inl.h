// Template bodies of kaldi-holder.h.
#ifndef KALDI_UTIL_KALDI_HOLDER_INL_H_
#define KALDI_UTIL_KALDI_HOLDER_INL_H_

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>

namespace kaldi {

namespace holder_internal {
// Elements reserved up front when a binary size is read; larger vectors
// grow as their elements actually arrive, so a corrupt size never
// allocates more than the stream holds.
constexpr int32 kMaxReserve = 1 << 16;

// Reads a binary element count; throws on a negative one.
inline int32 ReadCount(std::istream &is) {
  // A negative count ends in an exception that the calling Read catches, so a bad size becomes a
  // warning and a false result, not a loop bound. Zero passes and yields an empty container.
  int32 size;
  ReadBasicType(is, true, &size);
  if (size < 0) KALDI_ERR << "Negative element count " << size;
  return size;
}

// Skips blanks other than newline.
inline void SkipBlanks(std::istream &is) {
  // The newline is left in the stream because it ends a text record: callers must still be able to
  // see whether the value or the end of the line comes next. End of file also stops the loop.
  int c;
  while ((c = is.peek()) != EOF && c != '\n' &&
         std::isspace(static_cast<unsigned char>(c)))
    is.get();
}

// Writes a size that must fit in an int32.
inline void WriteCount(std::ostream &os, size_t size) {
  // The cast there and back detects sizes that do not fit: with a 64-bit size_t, 4294967296
  // becomes 0 as an int32, which differs from the original, while 70000 comes back unchanged.
  KALDI_ASSERT(static_cast<size_t>(static_cast<int32>(size)) == size);
  WriteBasicType(os, true, static_cast<int32>(size));
}

// Reads one basic value in text form from a stream holding one line.
template <class BasicType>
void ReadTextValue(std::istream &is, BasicType *b) {
  ReadBasicType(is, false, b);
}
}  // namespace holder_internal

// ---------------------------------------------------------------------------
// KaldiObjectHolder

template <class KaldiType>
bool KaldiObjectHolder<KaldiType>::Write(std::ostream &os, bool binary,
                                         const T &t) {
  InitKaldiOutputStream(os, binary);
  try {
    t.Write(os, binary);
    // Stream failures that raise no exception, such as a full disk setting badbit, are reported
    // through this state check.
    return os.good();
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table object: " << e.what();
    return false;
  }
}

template <class KaldiType>
bool KaldiObjectHolder<KaldiType>::Read(std::istream &is) {
  // The old object goes before anything is read, so after a failed read the holder is empty and
  // not left with the previous record.
  t_.reset();
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) {
    KALDI_WARN << "Reading table object: failed reading the binary header.";
    return false;
  }
  try {
    // The object is read into a local pointer and moved to t_ once Read has returned normally. If
    // Read throws, the half-filled object is destroyed during unwinding and t_ stays null.
    std::unique_ptr<T> t(new T);
    t->Read(is, binary);
    t_ = std::move(t);
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught reading table object: " << e.what();
    return false;
  }
}

// Fills this holder with the part of other's object that range selects. The other holder must
// contain an object. The result is built in a fresh T, so on failure this holder keeps what it
// had.
template <class KaldiType>
bool KaldiObjectHolder<KaldiType>::ExtractRange(
    const KaldiObjectHolder<T> &other, const std::string &range) {
  KALDI_ASSERT(other.t_ != nullptr);
  std::unique_ptr<T> t(new T);
  if (!ExtractObjectRange(*other.t_, range, t.get())) return false;
  t_ = std::move(t);
  return true;
}

// ---------------------------------------------------------------------------
// BasicHolder

template <class BasicType>
bool BasicHolder<BasicType>::Write(std::ostream &os, bool binary, const T &t) {
  InitKaldiOutputStream(os, binary);
  try {
    WriteBasicType(os, binary, t);
    // The newline ends the text record, and Read insists on it. Binary records carry no
    // terminator.
    if (!binary) os << '\n';
    return os.good();
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table object: " << e.what();
    return false;
  }
}

// Unlike the vector holders, this one leaves the earlier value in t_ when a read fails, since t_
// is assigned as the last step. Callers must therefore go by the return value.
template <class BasicType>
bool BasicHolder<BasicType>::Read(std::istream &is) {
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) {
    KALDI_WARN << "Reading table object: failed reading the binary header.";
    return false;
  }
  try {
    if (!binary) {
      // An empty line is rejected here, before the value is parsed, so that the read cannot run on
      // into the following line.
      holder_internal::SkipBlanks(is);
      if (is.peek() == '\n') {
        KALDI_WARN << "Found a newline where a value was expected.";
        return false;
      }
    }
    T t;
    ReadBasicType(is, binary, &t);
    if (!binary) {
      // Blanks after the value are accepted, but the newline must follow: "7 \n" gives 7, while "7
      // 8\n" fails at the 8. A value cut off by the end of the file fails too, as peek then
      // returns EOF.
      holder_internal::SkipBlanks(is);
      if (is.peek() != '\n') {
        KALDI_WARN << "Expected a newline after the value, got "
                   << CharToString(static_cast<char>(is.peek()));
        return false;
      }
      // Consuming the newline leaves the stream at the start of whatever follows the record.
      is.get();
    }
    t_ = t;
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught reading table object: " << e.what();
    return false;
  }
}

template <class BasicType>
bool BasicHolder<BasicType>::ExtractRange(const BasicHolder<T> &,
                                          const std::string &) {
  // KALDI_ERR throws, so asking for a range on this holder is an error for the caller to avoid,
  // not an ordinary false result. The return satisfies the function's non-void type.
  KALDI_ERR << "ExtractRange is not defined for this type of holder.";
  return false;
}

// ---------------------------------------------------------------------------
// BasicVectorHolder

template <class BasicType>
bool BasicVectorHolder<BasicType>::Write(std::ostream &os, bool binary,
                                         const T &t) {
  InitKaldiOutputStream(os, binary);
  try {
    // Binary needs the count up front because nothing marks the end; in text the newline does
    // that, so no count is written.
    if (binary) holder_internal::WriteCount(os, t.size());
    for (const BasicType &b : t) WriteBasicType(os, binary, b);
    if (!binary) os << '\n';
    return os.good();
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table object: " << e.what();
    return false;
  }
}

// Both formats fill t_ directly, so it is cleared at the start and again if an exception
// interrupts the loop; a failed read leaves an empty vector.
template <class BasicType>
bool BasicVectorHolder<BasicType>::Read(std::istream &is) {
  t_.clear();
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) {
    KALDI_WARN << "Reading table object: failed reading the binary header.";
    return false;
  }
  try {
    if (binary) {
      int32 size = holder_internal::ReadCount(is);
      // A claimed size of 1000000 reserves 65536 elements, and push_back grows the vector beyond
      // that if the data is really there; a size of 10 reserves 10.
      t_.reserve(std::min(size, holder_internal::kMaxReserve));
      for (int32 i = 0; i < size; i++) {
        BasicType b;
        ReadBasicType(is, true, &b);
        t_.push_back(b);
      }
    } else {
      std::string line;
      std::getline(is, line);
      // getline fails when there is nothing at all to extract. A last line without its newline
      // still passes, and an empty line gives an empty vector.
      if (is.fail()) {
        KALDI_WARN << "Error reading a line of integers"
                   << (is.eof() ? " [end of file]" : "");
        return false;
      }
      std::istringstream line_is(line);
      while (true) {
        // Skipping whitespace first makes eof() reliable: for "1 2 " the trailing blank is
        // consumed, end of line is seen, and no third value is attempted.
        line_is >> std::ws;
        if (line_is.eof()) break;
        BasicType b;
        holder_internal::ReadTextValue(line_is, &b);
        t_.push_back(b);
      }
    }
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Read error or unexpected data reading a vector: "
               << e.what();
    t_.clear();
    return false;
  }
}

template <class BasicType>
bool BasicVectorHolder<BasicType>::ExtractRange(const BasicVectorHolder &,
                                                const std::string &) {
  KALDI_ERR << "ExtractRange is not defined for this type of holder.";
  return false;
}

// ---------------------------------------------------------------------------
// BasicVectorVectorHolder

template <class BasicType>
bool BasicVectorVectorHolder<BasicType>::Write(std::ostream &os, bool binary,
                                               const T &t) {
  InitKaldiOutputStream(os, binary);
  try {
    if (binary) {
      holder_internal::WriteCount(os, t.size());
      for (const std::vector<BasicType> &v : t) {
        holder_internal::WriteCount(os, v.size());
        for (const BasicType &b : v) WriteBasicType(os, true, b);
      }
    } else {
      // The semicolon closes each inner vector instead of separating them, so empty ones survive:
      // {{1, 2}, {}} has two semicolons, {{}} has one, and an empty outer vector is just a
      // newline.
      for (const std::vector<BasicType> &v : t) {
        for (const BasicType &b : v) WriteBasicType(os, false, b);
        os << "; ";
      }
      os << '\n';
    }
    return os.good();
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table object: " << e.what();
    return false;
  }
}

template <class BasicType>
bool BasicVectorVectorHolder<BasicType>::Read(std::istream &is) {
  t_.clear();
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) {
    KALDI_WARN << "Reading table object: failed reading the binary header.";
    return false;
  }
  try {
    if (binary) {
      int32 size = holder_internal::ReadCount(is);
      t_.reserve(std::min(size, holder_internal::kMaxReserve));
      for (int32 i = 0; i < size; i++) {
        // Each inner vector has its own count, checked and capped in the same way as the outer
        // one.
        int32 size2 = holder_internal::ReadCount(is);
        std::vector<BasicType> v;
        v.reserve(std::min(size2, holder_internal::kMaxReserve));
        for (int32 j = 0; j < size2; j++) {
          BasicType b;
          ReadBasicType(is, true, &b);
          v.push_back(b);
        }
        t_.push_back(std::move(v));
      }
      return true;
    }
    // The text form is parsed one character ahead, with v collecting the current inner vector. "1
    // 2 ; ; 3 ;\n" stores {1, 2}, {} and {3}, then succeeds at the newline.
    std::vector<BasicType> v;
    while (true) {
      int c = is.peek();
      if (c == EOF) {
        KALDI_WARN << "Unexpected end of file reading a vector of vectors.";
        break;
      } else if (c == '\n') {
        // Values still in v were never closed by a semicolon, so "1 2 ; 3\n" is refused. The
        // newline has to be tested before isspace, which would accept it as a blank.
        if (!v.empty()) {
          KALDI_WARN << "No semicolon before newline (wrong format).";
          break;
        }
        is.get();
        return true;
      } else if (std::isspace(c)) {
        is.get();
      } else if (c == ';') {
        t_.push_back(std::move(v));
        // A moved-from vector has an unspecified content, so it is cleared before it collects the
        // next values.
        v.clear();
        is.get();
      } else {
        BasicType b;
        ReadBasicType(is, false, &b);
        v.push_back(b);
      }
    }
  } catch (const std::exception &e) {
    KALDI_WARN << "Read error or unexpected data reading a vector of "
                  "vectors: "
               << e.what();
  }
  // Format errors that break out of the loop and caught exceptions meet here, and the inner
  // vectors stored so far are dropped.
  t_.clear();
  return false;
}

template <class BasicType>
bool BasicVectorVectorHolder<BasicType>::ExtractRange(
    const BasicVectorVectorHolder &, const std::string &) {
  KALDI_ERR << "ExtractRange is not defined for this type of holder.";
  return false;
}

// ---------------------------------------------------------------------------
// BasicPairVectorHolder

template <class BasicType>
bool BasicPairVectorHolder<BasicType>::Write(std::ostream &os, bool binary,
                                             const T &t) {
  InitKaldiOutputStream(os, binary);
  try {
    if (binary) {
      holder_internal::WriteCount(os, t.size());
      for (const auto &p : t) {
        WriteBasicType(os, true, p.first);
        WriteBasicType(os, true, p.second);
      }
    } else {
      for (size_t i = 0; i < t.size(); i++) {
        // Here the semicolon stands between pairs, with none after the last: two pairs have one
        // semicolon, and an empty vector is a bare newline. Read depends on this difference from
        // the vector-of-vectors format.
        if (i > 0) os << "; ";
        WriteBasicType(os, false, t[i].first);
        WriteBasicType(os, false, t[i].second);
      }
      os << '\n';
    }
    return os.good();
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table object: " << e.what();
    return false;
  }
}

template <class BasicType>
bool BasicPairVectorHolder<BasicType>::Read(std::istream &is) {
  t_.clear();
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) {
    KALDI_WARN << "Reading table object: failed reading the binary header.";
    return false;
  }
  try {
    if (binary) {
      int32 size = holder_internal::ReadCount(is);
      t_.reserve(std::min(size, holder_internal::kMaxReserve));
      for (int32 i = 0; i < size; i++) {
        std::pair<BasicType, BasicType> p;
        ReadBasicType(is, true, &p.first);
        ReadBasicType(is, true, &p.second);
        t_.push_back(p);
      }
      return true;
    }
    // v gathers the values of the current pair. It may grow past two; the count is checked when a
    // semicolon or newline arrives.
    std::vector<BasicType> v;
    while (true) {
      int c = is.peek();
      if (c == EOF) {
        KALDI_WARN << "Unexpected end of file reading a vector of pairs.";
        break;
      } else if (c == '\n' || c == ';') {
        bool end = (c == '\n');
        // A separator must close exactly two values, except on a line with no pairs, which gives
        // an empty vector. For "1 2 ; 3 4\n" the semicolon stores (1, 2) and the newline (3, 4).
        // "1 2 ;\n" fails, because the newline finds v empty while t_ already holds a pair.
        if (!(end && t_.empty() && v.empty())) {
          if (v.size() != 2) {
            KALDI_WARN << "Wrong format reading a vector of pairs: got "
                       << v.size() << " elements, expected 2.";
            break;
          }
          t_.push_back(std::make_pair(v[0], v[1]));
          v.clear();
        }
        is.get();
        if (end) return true;
      } else if (std::isspace(c)) {
        is.get();
      } else {
        BasicType b;
        ReadBasicType(is, false, &b);
        v.push_back(b);
      }
    }
  } catch (const std::exception &e) {
    KALDI_WARN << "Read error or unexpected data reading a vector of pairs: "
               << e.what();
  }
  // Reached after a format error, an early end of file or an exception; pairs already stored are
  // discarded so that no partial record remains.
  t_.clear();
  return false;
}

template <class BasicType>
bool BasicPairVectorHolder<BasicType>::ExtractRange(
    const BasicPairVectorHolder &, const std::string &) {
  KALDI_ERR << "ExtractRange is not defined for this type of holder.";
  return false;
}

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_HOLDER_INL_H_
