/*
 * Loads a decoding graph by reading its FST header first and letting the type named there pick the
 * concrete reader, and prints decoded words to the standard output by looking up each id.
 */
#include "online2/onlinebin-util.h"

#include <fst/const-fst.h>
#include <fst/vector-fst.h>

#include <iostream>

#include "util/kaldi-io.h"

namespace kaldi {

fst::Fst<fst::StdArc> *ReadDecodeGraph(const std::string &filename) {
  Input ki(filename);
  std::istream &is = ki.Stream();
  if (!is.good()) KALDI_ERR << "Could not open decoding-graph FST " << filename;
  fst::FstHeader hdr;
  if (!hdr.Read(is, "<unknown>"))
    KALDI_ERR << "Reading FST: error reading FST header.";
  if (hdr.ArcType() != fst::StdArc::Type())
    KALDI_ERR << "FST with arc type " << hdr.ArcType() << " not supported.";
  // The header has already been consumed from the stream, so it is passed on here; otherwise the
  // reader would look for a second header in the graph's body.
  fst::FstReadOptions ropts("<unspecified>", &hdr);
  fst::Fst<fst::StdArc> *decode_fst = nullptr;
  if (hdr.FstType() == "vector") {
    decode_fst = fst::VectorFst<fst::StdArc>::Read(is, ropts);
  } else if (hdr.FstType() == "const") {
    decode_fst = fst::ConstFst<fst::StdArc>::Read(is, ropts);
  } else {
    KALDI_ERR << "Reading FST: unsupported FST type: " << hdr.FstType();
  }
  if (decode_fst == nullptr)
    KALDI_ERR << "Error reading FST (after reading header).";
  return decode_fst;
}

void PrintPartialResult(const std::vector<int32> &words,
                        const fst::SymbolTable *word_syms, bool line_break) {
  KALDI_ASSERT(word_syms != nullptr);
  for (int32 word_id : words) {
    std::string word = word_syms->Find(word_id);
    // Find gives an empty string for an id the table lacks, so an empty name is taken as a missing
    // word.
    if (word.empty())
      KALDI_ERR << "Word-id " << word_id << " not in symbol table.";
    std::cout << word << ' ';
  }
  if (line_break)
    std::cout << "\n\n";
  else
    std::cout.flush();
}

}  // namespace kaldi
