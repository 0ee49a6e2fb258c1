// Low-level reading and writing in the toolkit's binary and text forms:
// basic types, integer vectors, tokens and the binary-mode header.
//
// Binary basic types are one size byte (negative for unsigned integers)
// followed by the raw bytes; text forms are the value and one space.
// Tokens are written as the token and one space in both modes.
#ifndef KALDI_BASE_IO_FUNCS_H_
#define KALDI_BASE_IO_FUNCS_H_

#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"
#include "base/kaldi-math.h"
#include "base/kaldi-types.h"
#include "base/kaldi-utils.h"

namespace kaldi {

template <class T>
void WriteBasicType(std::ostream &os, bool binary, T t);

template <class T>
void ReadBasicType(std::istream &is, bool binary, T *t);

// bool is 'T' or 'F'; float and double read either width in binary mode.
template <>
void WriteBasicType<bool>(std::ostream &os, bool binary, bool b);
template <>
void ReadBasicType<bool>(std::istream &is, bool binary, bool *b);
template <>
void WriteBasicType<float>(std::ostream &os, bool binary, float f);
template <>
void WriteBasicType<double>(std::ostream &os, bool binary, double f);
template <>
void ReadBasicType<float>(std::istream &is, bool binary, float *f);
template <>
void ReadBasicType<double>(std::istream &is, bool binary, double *f);

template <class T>
void WriteIntegerVector(std::ostream &os, bool binary, const std::vector<T> &v);
template <class T>
void ReadIntegerVector(std::istream &is, bool binary, std::vector<T> *v);

template <class T>
void WriteIntegerPairVector(std::ostream &os, bool binary,
                            const std::vector<std::pair<T, T> > &v);
template <class T>
void ReadIntegerPairVector(std::istream &is, bool binary,
                           std::vector<std::pair<T, T> > *v);

// A token is a non-empty string without whitespace, for example "<Dim>".
void WriteToken(std::ostream &os, bool binary, const char *token);
void WriteToken(std::ostream &os, bool binary, const std::string &token);

// Next character after skipping whitespace in text mode (no skipping in
// binary mode); -1 at end of stream.
int Peek(std::istream &is, bool binary);

// Reads a token, which must be followed by one whitespace character (eaten).
void ReadToken(std::istream &is, bool binary, std::string *token);

// Like Peek, but skips a leading '<': returns the first character of the
// token's name without consuming anything.
int PeekToken(std::istream &is, bool binary);

// Reads a token and fails with "Expected token ..." unless it is `token`
// (or `token` without its leading '<').
void ExpectToken(std::istream &is, bool binary, const char *token);
void ExpectToken(std::istream &is, bool binary, const std::string &token);

// Checks that a token is non-empty and holds no whitespace.
void CheckToken(const char *token);

// Writes the binary-mode header "\0B" when binary; sets the precision used
// for text output to at least 7 digits.
inline void InitKaldiOutputStream(std::ostream &os, bool binary);

// Reads the binary-mode header if present and sets *binary accordingly.
// Returns false if the stream starts with '\0' not followed by 'B'.
inline bool InitKaldiInputStream(std::istream &is, bool *binary);

}  // namespace kaldi

#include "base/io-funcs-inl.h"

#endif  // KALDI_BASE_IO_FUNCS_H_
