// Lattice types and their reading and writing.
//
// Binary form: the OpenFst binary FST ("vector" type, arc type "lattice4" or
// "compactlattice44"), as OpenFst tools read it. Text form (as in text
// archives): a newline, then OpenFst's text form of the FST with tab-separated
// fields (a Lattice as a transducer, a CompactLattice as an acceptor whose
// weights read "graph,acoustic,tid1_tid2_..."), then an empty line.
#ifndef KALDI_LAT_KALDI_LATTICE_H_
#define KALDI_LAT_KALDI_LATTICE_H_

#include <fst/arc.h>
#include <fst/vector-fst.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "base/kaldi-common.h"
#include "fstext/lattice-weight.h"
#include "util/kaldi-table.h"

namespace kaldi {

typedef fst::LatticeWeightTpl<BaseFloat> LatticeWeight;
typedef fst::CompactLatticeWeightTpl<LatticeWeight, int32> CompactLatticeWeight;
typedef fst::CompactLatticeWeightCommonDivisorTpl<LatticeWeight, int32>
    CompactLatticeWeightCommonDivisor;
typedef fst::ArcTpl<LatticeWeight> LatticeArc;
typedef fst::ArcTpl<CompactLatticeWeight> CompactLatticeArc;
typedef fst::VectorFst<LatticeArc> Lattice;
typedef fst::VectorFst<CompactLatticeArc> CompactLattice;

// Write a lattice in binary (OpenFst format, default write options) or text
// form. They return false on stream failure instead of raising.
bool WriteCompactLattice(std::ostream &os, bool binary,
                         const CompactLattice &clat);
bool WriteLattice(std::ostream &os, bool binary, const Lattice &lat);

// Read a lattice written by the functions above; *clat / *lat must be null
// on entry and receive a new object owned by the caller. A binary FST of any
// of the lattice or compact-lattice arc types (float or double) is converted
// to the requested type; so is a text lattice of the other form. They return
// false (with a warning) on failure.
bool ReadCompactLattice(std::istream &is, bool binary, CompactLattice **clat);
bool ReadLattice(std::istream &is, bool binary, Lattice **lat);

// Parse the text form (without the leading newline); null on failure.
CompactLattice *ReadCompactLatticeText(std::istream &is);
Lattice *ReadLatticeText(std::istream &is);

// Table holder of a Lattice or CompactLattice: written without the Kaldi
// binary header (so that a single-object file is an OpenFst file); read in
// the form the stream starts with (the text form starts with whitespace, the
// binary form with the FST magic number).
template <class LatticeType>
class LatticeHolderTpl {
 public:
  typedef LatticeType T;

  LatticeHolderTpl() {}

  static bool Write(std::ostream &os, bool binary, const T &t);

  bool Read(std::istream &is);

  static bool IsReadInBinary() { return true; }

  T &Value() {
    KALDI_ASSERT(t_ != nullptr && "Called Value() on empty lattice holder");
    return *t_;
  }

  // True when no lattice is held (after construction, Clear() or a failed
  // Read()).
  bool Empty() const { return t_ == nullptr; }

  void Clear() { t_.reset(); }

  void Swap(LatticeHolderTpl *other) { std::swap(t_, other->t_); }

  bool ExtractRange(const LatticeHolderTpl &other, const std::string &range) {
    KALDI_ERR << "ExtractRange is not defined for this type of holder.";
    return false;
  }

 private:
  LatticeHolderTpl(const LatticeHolderTpl &) = delete;
  LatticeHolderTpl &operator=(const LatticeHolderTpl &) = delete;
  std::unique_ptr<T> t_;
};

typedef LatticeHolderTpl<Lattice> LatticeHolder;
typedef LatticeHolderTpl<CompactLattice> CompactLatticeHolder;

typedef TableWriter<LatticeHolder> LatticeWriter;
typedef SequentialTableReader<LatticeHolder> SequentialLatticeReader;
typedef RandomAccessTableReader<LatticeHolder> RandomAccessLatticeReader;
typedef TableWriter<CompactLatticeHolder> CompactLatticeWriter;
typedef SequentialTableReader<CompactLatticeHolder>
    SequentialCompactLatticeReader;
typedef RandomAccessTableReader<CompactLatticeHolder>
    RandomAccessCompactLatticeReader;

// Registers the vector and const FSTs over the lattice and compact-lattice
// arcs with OpenFst's FST registry, so that the generic readers
// (Fst<Arc>::Read and friends) know the types "vector" and "const" for them.
// Also done at static initialisation; calling it again does nothing.
void RegisterLatticeFstTypes();

}  // namespace kaldi

#endif  // KALDI_LAT_KALDI_LATTICE_H_
