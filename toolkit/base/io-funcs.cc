/*
 * Writes and reads single values and tokens on standard streams, in a binary or a text form chosen
 * by the caller's flag. Each writer has a reader that relies on its exact layout: a width byte
 * before binary floats, one space after tokens. The float and double specializations share one
 * pair of templates, and the std::string overloads forward to the const char * ones. Failures go
 * through KALDI_ERR, which logs and throws, so code after such a line runs only on success.
 */
#include "base/io-funcs.h"

#include <cctype>
#include <cstring>

namespace kaldi {

template <>
void WriteBasicType<bool>(std::ostream &os, bool binary, bool b) {
  os << (b ? "T" : "F");
  if (!binary) os << " ";
  if (os.fail()) KALDI_ERR << "Write failure in WriteBasicType<bool>";
}

template <>
void ReadBasicType<bool>(std::istream &is, bool binary, bool *b) {
  KALDI_ASSERT(b != nullptr);
  if (!binary) is >> std::ws;
  // At end of stream peek() yields a value that is neither 'T' nor 'F', so an exhausted stream
  // ends in the error branch.
  char c = is.peek();
  if (c == 'T') {
    *b = true;
    is.get();
  } else if (c == 'F') {
    *b = false;
    is.get();
  } else {
    KALDI_ERR << "Read failure in ReadBasicType<bool>, file position is "
              << is.tellg() << ", next char is " << CharToString(c);
  }
}

namespace {
template <class Real>
void WriteFloatType(std::ostream &os, bool binary, Real f) {
  if (binary) {
    os.put(static_cast<char>(sizeof(f)));
    // The bytes go out in the host's own order, with no swapping.
    os.write(reinterpret_cast<const char *>(&f), sizeof(f));
  } else {
    // The digits written follow the stream's current precision, so that setting decides how
    // closely a text round trip restores the value.
    os << f << " ";
  }
  if (os.fail()) KALDI_ERR << "Write failure in WriteBasicType.";
}

// Binary floats carry their width, so a float field may be read from a double
// and the other way round.
template <class Real, class Other>
void ReadFloatType(std::istream &is, bool binary, Real *f) {
  KALDI_ASSERT(f != nullptr);
  if (binary) {
    // The width byte is only peeked at until it is recognised. At end of stream c is -1, which
    // matches neither size and is reported as an error.
    int c = is.peek();
    if (c == sizeof(Real)) {
      is.get();
      is.read(reinterpret_cast<char *>(f), sizeof(*f));
    } else if (c == sizeof(Other)) {
      // Example: a float read from a field written as double sees 8, takes 8 bytes into o and
      // narrows the result.
      is.get();
      Other o;
      is.read(reinterpret_cast<char *>(&o), sizeof(o));
      *f = static_cast<Real>(o);
    } else {
      KALDI_ERR << "ReadBasicType: expected float, saw " << c
                << ", at file position " << is.tellg();
    }
  } else {
    is >> *f;
  }
  if (is.fail()) {
    // tellg() returns -1 on a failed stream, so the state is cleared before the position is put in
    // the message.
    is.clear();
    KALDI_ERR << "ReadBasicType: failed to read, at file position "
              << is.tellg();
  }
}
}  // namespace

template <>
void WriteBasicType<float>(std::ostream &os, bool binary, float f) {
  WriteFloatType(os, binary, f);
}

template <>
void WriteBasicType<double>(std::ostream &os, bool binary, double f) {
  WriteFloatType(os, binary, f);
}

template <>
void ReadBasicType<float>(std::istream &is, bool binary, float *f) {
  ReadFloatType<float, double>(is, binary, f);
}

template <>
void ReadBasicType<double>(std::istream &is, bool binary, double *d) {
  ReadFloatType<double, float>(is, binary, d);
}

void CheckToken(const char *token) {
  if (*token == '\0') KALDI_ERR << "Token is empty (not a valid token)";
  for (const char *p = token; *p != '\0'; ++p) {
    // isspace() is undefined for negative values other than EOF, hence the cast for bytes above
    // 127.
    if (std::isspace(static_cast<unsigned char>(*p)))
      KALDI_ERR << "Token is not a valid token (contains space): '" << token
                << "'";
  }
}

void WriteToken(std::ostream &os, bool binary, const char *token) {
  KALDI_ASSERT(token != nullptr);
  // A token such as "a b" would be read back as just "a", so it is refused before anything is
  // written.
  CheckToken(token);
  os << token << " ";
  if (os.fail()) KALDI_ERR << "Write failure in WriteToken.";
}

void WriteToken(std::ostream &os, bool binary, const std::string &token) {
  WriteToken(os, binary, token.c_str());
}

int Peek(std::istream &is, bool binary) {
  if (!binary) is >> std::ws;
  return is.peek();
}

void ReadToken(std::istream &is, bool binary, std::string *str) {
  KALDI_ASSERT(str != nullptr);
  if (!binary) is >> std::ws;
  is >> *str;
  if (is.fail()) {
    is.clear();
    KALDI_ERR << "ReadToken, failed to read token at file position "
              << is.tellg();
  }
  // End of stream does not count as a space, so a token that is the very last thing in the input
  // is rejected.
  if (!std::isspace(is.peek())) {
    KALDI_ERR << "ReadToken, expected space after token, saw instead "
              << CharToString(static_cast<char>(is.peek()))
              << ", at file position " << is.tellg();
  }
  is.get();
}

int PeekToken(std::istream &is, bool binary) {
  if (!binary) is >> std::ws;
  bool read_bracket = false;
  if (static_cast<char>(is.peek()) == '<') {
    read_bracket = true;
    is.get();
  }
  int ans = is.peek();
  if (read_bracket) {
    // If the '<' cannot be put back, it stays consumed and the stream is made usable again.
    // ExpectToken still copes, since it accepts "Dim>" for "<Dim>".
    if (!is.unget()) is.clear();
  }
  return ans;
}

void ExpectToken(std::istream &is, bool binary, const char *token) {
  std::streamoff pos_at_start = is.tellg();
  KALDI_ASSERT(token != nullptr);
  CheckToken(token);
  if (!binary) is >> std::ws;
  std::string str;
  is >> str;
  // Eats the separator that WriteToken adds. At end of input this sets failbit, so a token with
  // nothing after it takes the failure branch below.
  is.get();
  if (is.fail()) {
    is.clear();
    KALDI_ERR << "Failed to read token [started at file position "
              << pos_at_start << "], expected " << token;
  }
  // Older files wrote some tokens without their leading '<'.
  if (str != token && !(token[0] == '<' && str == token + 1)) {
    KALDI_ERR << "Expected token \"" << token << "\", got instead \"" << str
              << "\".";
  }
}

void ExpectToken(std::istream &is, bool binary, const std::string &token) {
  ExpectToken(is, binary, token.c_str());
}

}  // namespace kaldi
