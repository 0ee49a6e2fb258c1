// Reading and writing standard-arc FSTs by file name and inside Kaldi
// objects and tables.
//
// Binary form: the OpenFst binary FST. Text form (in text archives): a
// newline, OpenFst's text form with tab-separated fields (as a transducer),
// then an empty line.
#ifndef KALDI_FSTEXT_KALDI_FST_IO_H_
#define KALDI_FSTEXT_KALDI_FST_IO_H_

#include <fst/arc.h>
#include <fst/fst.h>
#include <fst/vector-fst.h>

#include <cctype>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/fst-read-checks.h"
#include "fstext/fst-text.h"
#include "util/text-utils.h"

namespace fst {

// Reads a VectorFst from an rxfilename ("" is the standard input); raises
// KaldiFatalError on failure. The caller owns the result.
VectorFst<StdArc> *ReadFstKaldi(std::string rxfilename);

// Reads into *ofst.
void ReadFstKaldi(std::string rxfilename, VectorFst<StdArc> *ofst);

// Reads a standard-arc FST of a registered type ("vector", "const"). On
// failure raises KaldiFatalError, or with throw_on_err false warns and
// returns null.
Fst<StdArc> *ReadFstKaldiGeneric(std::string rxfilename,
                                 bool throw_on_err = true);

// Reads a language-model FST for composition: an FST that is not an
// acceptor is projected on its output labels (the backoff disambiguation
// symbol of the input side becomes epsilon) and the arcs are sorted on input
// label. Raises KaldiFatalError on failure; the caller owns the result.
VectorFst<StdArc> *ReadAndPrepareLmFst(std::string rxfilename);

// Returns `fst` itself when it is a VectorFst, otherwise a VectorFst copy of
// it (deleting `fst`). Only "vector" and "const" FSTs are accepted.
VectorFst<StdArc> *CastOrConvertToVectorFst(Fst<StdArc> *fst);

// Writes a VectorFst in binary to a wxfilename ("" is the standard output)
// without the Kaldi binary header; raises KaldiFatalError on failure.
void WriteFstKaldi(const VectorFst<StdArc> &fst, std::string wxfilename);

// Writes in binary or text form; raises KaldiFatalError on failure.
template <class Arc>
void WriteFstKaldi(std::ostream &os, bool binary, const VectorFst<Arc> &fst) {
  bool ok;
  if (binary) {
    ok = fst.Write(os, FstWriteOptions());
  } else {
    os << '\n';
    PrintFstText(fst, false, os);
    if (os.fail()) KALDI_ERR << "Stream failure detected writing FST to stream";
    os << '\n';
    ok = os.good();
  }
  if (!ok) KALDI_ERR << "Error writing FST to stream";
}

namespace fst_io_internal {

// The text form's field separators: OpenFst's flag and line ends.
std::string TextSeparators();

template <class W>
bool ParseWeight(const std::string &s, bool allow_zero, W *w) {
  std::istringstream strm(s);
  strm >> *w;
  return !strm.fail() && (allow_zero || *w != W::Zero());
}

}  // namespace fst_io_internal

// Reads what WriteFstKaldi(os, binary, fst) writes into *fst; raises
// KaldiFatalError on failure.
template <class Arc>
void ReadFstKaldi(std::istream &is, bool binary, VectorFst<Arc> *fst) {
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  KALDI_ASSERT(fst != nullptr);
  if (binary) {
    FstHeader hdr;
    CheckFstHeaderBytes(is, "Reading FST");
    if (!hdr.Read(is, "[unknown]"))
      KALDI_ERR << "Error reading FST from stream.";
    CheckFstBody<Arc>(hdr, is, "Reading FST");
    FstReadOptions ropts(std::string("[unknown]"), &hdr);
    std::unique_ptr<VectorFst<Arc>> ans(CheckedFstRead<Arc, VectorFst<Arc>>(
        [&] { return VectorFst<Arc>::Read(is, ropts); }, "Reading FST"));
    if (!ans) KALDI_ERR << "Error reading FST from stream.";
    *fst = *ans;
    return;
  }
  while (std::isspace(is.peek()) && is.peek() != '\n') is.get();
  if (is.peek() == '\n') {
    is.get();
  } else {
    KALDI_ERR << "Reading FST: unexpected sequence of spaces "
              << " at file position " << is.tellg();
  }
  fst->DeleteStates();
  const int64_t max_state = MaxTextStateId(is);
  std::string separators = fst_io_internal::TextSeparators();
  std::string line;
  std::vector<std::string> col;
  size_t nline = 0;
  while (std::getline(is, line)) {
    nline++;
    kaldi::SplitStringToVector(line, separators.c_str(), true, &col);
    if (col.empty()) break;  // An empty line ends the FST.
    StateId s;
    if (col.size() > 5 || !kaldi::ConvertStringToInteger(col[0], &s) || s < 0)
      KALDI_ERR << "Bad line in FST: " << line;
    if (s > max_state)
      KALDI_ERR << "Bad line in FST (state id beyond the stream's size): "
                << line;
    while (s >= fst->NumStates()) fst->AddState();
    if (nline == 1) fst->SetStart(s);
    bool ok = true;
    Arc arc;
    Weight w;
    StateId dest = s;
    switch (col.size()) {
      case 1:
        fst->SetFinal(s, Weight::One());
        break;
      case 2:
        ok = fst_io_internal::ParseWeight(col[1], true, &w);
        if (ok) fst->SetFinal(s, w);
        break;
      case 4:
      case 5:
        ok = kaldi::ConvertStringToInteger(col[1], &arc.nextstate) &&
             arc.nextstate >= 0 &&
             kaldi::ConvertStringToInteger(col[2], &arc.ilabel) &&
             kaldi::ConvertStringToInteger(col[3], &arc.olabel);
        if (ok && col.size() == 5)
          ok = fst_io_internal::ParseWeight(col[4], false, &arc.weight);
        else
          arc.weight = Weight::One();
        if (ok) {
          dest = arc.nextstate;
          fst->AddArc(s, arc);
        }
        break;
      default:
        ok = false;
    }
    if (!ok || dest > max_state) KALDI_ERR << "Bad line in FST: " << line;
    while (dest >= fst->NumStates()) fst->AddState();
  }
}

// Table holder of VectorFst<Arc>: binary or text as the stream starts (the
// text form starts with a newline).
template <class Arc>
class VectorFstTplHolder {
 public:
  typedef VectorFst<Arc> T;

  VectorFstTplHolder() {}

  static bool Write(std::ostream &os, bool binary, const T &t) {
    try {
      WriteFstKaldi(os, binary, t);
      return true;
    } catch (const kaldi::KaldiFatalError &) {
      return false;
    }
  }

  void Copy(const T &t) { t_.reset(new T(t)); }

  bool Read(std::istream &is) {
    Clear();
    int c = is.peek();
    if (c == EOF) {
      KALDI_WARN << "End of stream detected reading Fst";
      return false;
    }
    std::unique_ptr<T> t(new T());
    try {
      ReadFstKaldi(is, !std::isspace(c), t.get());
    } catch (const kaldi::KaldiFatalError &) {
      return false;
    }
    t_ = std::move(t);
    return true;
  }

  static bool IsReadInBinary() { return true; }

  T &Value() {
    if (!t_) KALDI_ERR << "VectorFstTplHolder::Value() called wrongly.";
    return *t_;
  }

  void Clear() { t_.reset(); }

  void Swap(VectorFstTplHolder<Arc> *other) { std::swap(t_, other->t_); }

  bool ExtractRange(const VectorFstTplHolder<Arc> &other,
                    const std::string &range) {
    KALDI_ERR << "ExtractRange is not defined for this type of holder.";
    return false;
  }

 private:
  VectorFstTplHolder(const VectorFstTplHolder &) = delete;
  VectorFstTplHolder &operator=(const VectorFstTplHolder &) = delete;
  std::unique_ptr<T> t_;
};

typedef VectorFstTplHolder<StdArc> VectorFstHolder;

}  // namespace fst

#endif  // KALDI_FSTEXT_KALDI_FST_IO_H_
