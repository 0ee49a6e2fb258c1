/*
 * Reads and writes lattices as text or OpenFst binary, and converts what it reads when the stream
 * holds the other lattice form or another precision. A holder looks at the first byte without
 * consuming it, picks text or binary, and hands the stream to the matching reader. The binary path
 * takes the arc type from the header. The text path has no such header, so it builds a Lattice and
 * a CompactLattice side by side and drops the one a line does not fit. Rejected input is reported
 * by a warning and a null pointer or false, with nothing handed to the caller.
 */
#include "lat/kaldi-lattice.h"

#include <fst/const-fst.h>
#include <fst/register.h>
#include <fst/string.h>

#include <cctype>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fstext/fst-read-checks.h"
#include "fstext/fst-text.h"
#include "fstext/lattice-utils.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// The four weight types whose binary form ReadBinaryLattice accepts, whichever lattice type the
// caller wants.
typedef fst::CompactLatticeWeightTpl<fst::LatticeWeightTpl<float>, int32>
    CompactWeightF;
typedef fst::CompactLatticeWeightTpl<fst::LatticeWeightTpl<double>, int32>
    CompactWeightD;
typedef fst::LatticeWeightTpl<float> WeightF;
typedef fst::LatticeWeightTpl<double> WeightD;

// Registration with OpenFst's FST registry (see RegisterLatticeFstTypes).
struct LatticeFstTypesRegistration {
  // Runs while static objects are initialised. The registerers are function-local statics, so they
  // are built once and last until the program ends.
  LatticeFstTypesRegistration() {
    static fst::FstRegisterer<fst::VectorFst<LatticeArc>> lattice_vector;
    static fst::FstRegisterer<fst::ConstFst<LatticeArc>> lattice_const;
    static fst::FstRegisterer<fst::VectorFst<CompactLatticeArc>>
        compact_lattice_vector;
    static fst::FstRegisterer<fst::ConstFst<CompactLatticeArc>>
        compact_lattice_const;
  }
};
const LatticeFstTypesRegistration lattice_fst_types_registration;

// The conversions to the type asked for; an FST already of that type is
// passed through.
template <class Arc>
std::unique_ptr<CompactLattice> ToCompactLattice(
    std::unique_ptr<fst::VectorFst<Arc>> in) {
  // Null means the read before it failed. Passing it on lets ReadBinaryLattice test for failure
  // once, after the conversion.
  if (!in) return nullptr;
  std::unique_ptr<CompactLattice> out(new CompactLattice());
  fst::ConvertLattice(*in, out.get());
  return out;
}
// Chosen when the input already has the wanted type: ownership moves through with no copy, and
// null stays null.
template <>
std::unique_ptr<CompactLattice> ToCompactLattice(
    std::unique_ptr<CompactLattice> in) {
  return in;
}

template <class Arc>
std::unique_ptr<Lattice> ToLattice(std::unique_ptr<fst::VectorFst<Arc>> in) {
  if (!in) return nullptr;
  std::unique_ptr<Lattice> out(new Lattice());
  fst::ConvertLattice(*in, out.get());
  return out;
}
template <>
std::unique_ptr<Lattice> ToLattice(std::unique_ptr<Lattice> in) {
  return in;
}

// With acceptor true an arc line carries one label, otherwise two. ReadLatticesText relies on that
// difference in field count to tell the two forms apart.
template <class Arc>
bool WriteLatticeText(std::ostream &os, const fst::Fst<Arc> &fst,
                      bool acceptor) {
  // The leading newline puts the first line of the FST on a line of its own
  // after an archive key; the trailing empty line ends the FST.
  os << '\n';
  fst::PrintFstText(fst, acceptor, os);
  if (os.fail()) KALDI_WARN << "Stream failure detected.";
  os << '\n';
  // Checked after the last newline, so a failure while writing the end marker also counts.
  return os.good();
}

// Parses a lattice weight field; Zero only where allowed (final weights).
template <class W>
bool ParseWeight(const std::string &s, bool allow_zero, W *w) {
  std::istringstream strm(s);
  strm >> *w;
  // Reaching the end of the field does not by itself make !strm true, so a weight that fills the
  // whole field is accepted. Zero is refused on arcs because such an arc can be part of no
  // successful path, whereas a final weight of Zero just means the state is not final.
  if (!strm || (!allow_zero && *w == W::Zero())) return false;
  return true;
}

// Reads the text form, trying both lattice forms at once until the lines
// tell which one it is; either pointer of the result may be null.
std::pair<std::unique_ptr<Lattice>, std::unique_ptr<CompactLattice>>
ReadLatticesText(std::istream &is) {
  typedef LatticeArc::StateId StateId;
  std::unique_ptr<Lattice> fst(new Lattice());
  std::unique_ptr<CompactLattice> cfst(new CompactLattice());
  // The carriage return is a separator so that lines ending in CR LF do not leave it stuck to the
  // last field. A line holding nothing but separators splits into no fields and so ends the
  // lattice.
  std::string separator = FLAGS_fst_field_separator + "\r\n";
  std::string line;
  size_t nline = 0;
  std::vector<std::string> col;
  // Upper bound for state ids. Naming state s makes the loops below create states 0 to s, so
  // without a bound one line with a huge id could exhaust memory.
  const int64 max_state = fst::MaxTextStateId(is);
  auto fail = [&]() {
    return std::make_pair(std::unique_ptr<Lattice>(),
                          std::unique_ptr<CompactLattice>());
  };
  // The end of the stream ends the lattice just as an empty line does. If no line came first, both
  // FSTs are returned empty and without a start state, and the callers count that as success.
  while (std::getline(is, line)) {
    nline++;
    SplitStringToVector(line, separator.c_str(), true, &col);
    if (col.empty()) break;  // An empty line ends the lattice.
    if (col.size() > 5) {
      KALDI_WARN << "Reading lattice: bad line in FST: " << line;
      return fail();
    }
    StateId s;
    if (!ConvertStringToInteger(col[0], &s) || s < 0 || s > max_state) {
      KALDI_WARN << "FstCompiler: bad line in FST: " << line;
      return fail();
    }
    // States are numbered densely from 0, so the gaps up to s are filled before SetStart, SetFinal
    // or AddArc refers to s.
    if (fst)
      while (s >= fst->NumStates()) fst->AddState();
    if (cfst)
      while (s >= cfst->NumStates()) cfst->AddState();
    // The start state is the source state of the first line, whatever its number.
    if (nline == 1) {
      if (fst) fst->SetStart(s);
      if (cfst) cfst->SetStart(s);
    }

    if (fst) {
      bool ok = true;
      LatticeArc arc;
      LatticeWeight w;
      StateId dest = s;
      // The number of fields selects the meaning: 1 or 2 is a final state, 4 or 5 an arc, the
      // weight being One when left out. Four fields fit both forms, so the contents decide. In "0
      // 1 7 1.5,2.5,3_4" the fourth field is no integer, so it cannot be an output label and this
      // candidate is dropped, while the branch for cfst tries it as a weight.
      switch (col.size()) {
        case 1:
          fst->SetFinal(s, LatticeWeight::One());
          break;
        case 2:
          ok = ParseWeight(col[1], true, &w);
          if (ok) fst->SetFinal(s, w);
          break;
        case 4:
        case 5:
          ok = ConvertStringToInteger(col[1], &arc.nextstate) &&
               arc.nextstate >= 0 &&
               ConvertStringToInteger(col[2], &arc.ilabel) &&
               ConvertStringToInteger(col[3], &arc.olabel);
          if (ok && col.size() == 5)
            ok = ParseWeight(col[4], false, &arc.weight);
          else
            arc.weight = LatticeWeight::One();
          if (ok) {
            dest = arc.nextstate;
            fst->AddArc(s, arc);
          }
          break;
        default:  // 3 fields: an acceptor line, not a Lattice.
          ok = false;
      }
      // The arc may already have been added by now, but a failure discards the whole FST and the
      // arc with it. For final-state lines dest is still s, which has passed this test. With "0 5
      // 7 9" as first line, the arc to state 5 is added while state 0 alone exists, and the loop
      // below then creates states 1 to 5.
      if (ok && dest > max_state) ok = false;
      if (ok) {
        while (dest >= fst->NumStates()) fst->AddState();
      } else {
        // A dropped candidate stays null, so later lines are tried against the other one alone.
        fst.reset();
      }
    }
    if (cfst) {
      bool ok = true;
      CompactLatticeArc arc;
      CompactLatticeWeight w;
      StateId dest = s;
      // Here an arc has 3 or 4 fields, since the single label is followed directly by the optional
      // weight.
      switch (col.size()) {
        case 1:
          cfst->SetFinal(s, CompactLatticeWeight::One());
          break;
        case 2:
          ok = ParseWeight(col[1], true, &w);
          if (ok) cfst->SetFinal(s, w);
          break;
        case 3:
        case 4:
          ok = ConvertStringToInteger(col[1], &arc.nextstate) &&
               arc.nextstate >= 0 &&
               ConvertStringToInteger(col[2], &arc.ilabel);
          if (ok && col.size() == 4)
            ok = ParseWeight(col[3], false, &arc.weight);
          else
            arc.weight = CompactLatticeWeight::One();
          if (ok) {
            // A CompactLattice is an acceptor, so the one label read goes on both sides.
            arc.olabel = arc.ilabel;
            dest = arc.nextstate;
            cfst->AddArc(s, arc);
          }
          break;
        default:  // 5 fields: a transducer line, not a CompactLattice.
          ok = false;
      }
      if (ok && dest > max_state) ok = false;
      if (ok) {
        while (dest >= cfst->NumStates()) cfst->AddState();
      } else {
        cfst.reset();
      }
    }
    // Lines that are valid one by one can still end here when they mix the forms: a 5-field line
    // drops cfst, and a later 3-field line drops fst.
    if (!fst && !cfst) {
      KALDI_WARN << "Bad line in lattice text format: " << line;
      // Skip to the end of this lattice, so that a reader of an archive may
      // go on with the next entry.
      while (std::getline(is, line)) {
        SplitStringToVector(line, separator.c_str(), true, &col);
        if (col.empty()) break;
      }
      return fail();
    }
  }
  // Both survive when no line told the forms apart. The single line "0", for example, gives a
  // start state with final weight One in each.
  return std::make_pair(std::move(fst), std::move(cfst));
}

// Consumes the newline that starts the text form (spaces before it are
// allowed); false if something else comes first.
bool ConsumeTextStart(std::istream &is, const char *what) {
  while (std::isspace(is.peek()) && is.peek() != '\n') is.get();
  // At the end of the stream isspace is false, so the loop above stops and the call falls through
  // to the warning.
  if (is.peek() == '\n') {
    is.get();
    return true;
  }
  KALDI_WARN << "Reading " << what
             << ": unexpected sequence of spaces  at file position "
             << is.tellg();
  return false;
}

// Reads a binary lattice of any of the four lattice arc types and converts
// it with `convert`.
template <class Out, class ConvertF, class ConvertD, class ConvertCF,
          class ConvertCD>
std::unique_ptr<Out> ReadBinaryLattice(std::istream &is, const char *what,
                                       ConvertF convert_f, ConvertD convert_d,
                                       ConvertCF convert_cf,
                                       ConvertCD convert_cd) {
  fst::FstHeader hdr;
  // The checks report bad input by throwing. Catching here turns that into a warning and null, so
  // the caller gets an ordinary failure.
  try {
    fst::CheckFstHeaderBytes(is, what);
  } catch (const KaldiFatalError &e) {
    KALDI_WARN << e.what();
    return nullptr;
  }
  if (!hdr.Read(is, "<unknown>")) {
    KALDI_WARN << "Reading " << what << ": error reading FST header.";
    return nullptr;
  }
  if (hdr.FstType() != "vector") {
    KALDI_WARN << "Reading " << what
               << ": unsupported FST type: " << hdr.FstType();
    return nullptr;
  }
  // The header has already been consumed from the stream, so it is handed over here. Without it
  // F::Read would try to read a second header from the body.
  fst::FstReadOptions ropts("<unspecified>", &hdr);
  typedef fst::VectorFst<fst::ArcTpl<CompactWeightF>> FstCF;
  typedef fst::VectorFst<fst::ArcTpl<CompactWeightD>> FstCD;
  typedef fst::VectorFst<fst::ArcTpl<WeightF>> FstF;
  typedef fst::VectorFst<fst::ArcTpl<WeightD>> FstD;
  std::unique_ptr<Out> ans;
  const std::string &arc_type = hdr.ArcType();
  // Counts and arc destinations are checked before OpenFst reads the body.
  auto read = [&](auto *type) {
    // The argument is a null pointer that carries nothing but the FST type to read, and it is
    // never dereferenced.
    typedef typename std::remove_pointer<decltype(type)>::type F;
    typedef typename F::Arc Arc;
    std::unique_ptr<F> f;
    try {
      fst::CheckFstBody<Arc>(hdr, is, what);
      f.reset(fst::CheckedFstRead<Arc, F>([&] { return F::Read(is, ropts); },
                                          what));
    } catch (const KaldiFatalError &e) {
      // f is still null here. It passes through the conversion as null and triggers the warning
      // after the dispatch.
      KALDI_WARN << e.what();
    }
    return f;
  };
  // The arc type is known only at run time, so each branch instantiates the reader for one
  // concrete FST type and passes the result to the conversion for that type.
  if (arc_type == CompactWeightF::Type()) {
    ans = convert_cf(read(static_cast<FstCF *>(nullptr)));
  } else if (arc_type == CompactWeightD::Type()) {
    ans = convert_cd(read(static_cast<FstCD *>(nullptr)));
  } else if (arc_type == WeightF::Type()) {
    ans = convert_f(read(static_cast<FstF *>(nullptr)));
  } else if (arc_type == WeightD::Type()) {
    ans = convert_d(read(static_cast<FstD *>(nullptr)));
  } else {
    KALDI_WARN << "FST with arc type " << arc_type << " cannot be converted to "
               << (std::is_same<Out, Lattice>::value ? "Lattice"
                                                     : "CompactLattice")
               << ".";
    return nullptr;
  }
  if (!ans) {
    KALDI_WARN << "Error reading " << what << " (after reading header).";
    return nullptr;
  }
  return ans;
}

}  // namespace

void RegisterLatticeFstTypes() {
  // The registration runs in the constructor of a static object of this
  // file; referring to it here keeps the object in the link.
  (void)&lattice_fst_types_registration;
}

bool WriteCompactLattice(std::ostream &os, bool binary,
                         const CompactLattice &clat) {
  if (binary) {
    // The default options include the FST header, which ReadBinaryLattice needs to find the arc
    // type.
    fst::FstWriteOptions opts;
    return clat.Write(os, opts);
  }
  return WriteLatticeText(os, clat, true);
}

bool WriteLattice(std::ostream &os, bool binary, const Lattice &lat) {
  if (binary) {
    fst::FstWriteOptions opts;
    return lat.Write(os, opts);
  }
  return WriteLatticeText(os, lat, false);
}

CompactLattice *ReadCompactLatticeText(std::istream &is) {
  auto lats = ReadLatticesText(is);
  // The compact candidate comes first, so text that fits both forms is returned without
  // conversion. The caller owns the result.
  if (lats.second) return lats.second.release();
  if (lats.first) return ToCompactLattice(std::move(lats.first)).release();
  return nullptr;
}

Lattice *ReadLatticeText(std::istream &is) {
  auto lats = ReadLatticesText(is);
  // The order is the reverse of ReadCompactLatticeText: here the Lattice candidate is preferred.
  if (lats.first) return lats.first.release();
  if (lats.second) return ToLattice(std::move(lats.second)).release();
  return nullptr;
}

bool ReadCompactLattice(std::istream &is, bool binary, CompactLattice **clat) {
  // The output pointer must be null on entry, so that no lattice is overwritten and leaked. It is
  // still null after a failure.
  KALDI_ASSERT(clat != nullptr && *clat == nullptr);
  if (binary) {
    // A generic lambda, so the same object can serve as all four conversions; overload resolution
    // picks the pass-through when the type already matches.
    auto convert = [](auto in) { return ToCompactLattice(std::move(in)); };
    std::unique_ptr<CompactLattice> ans = ReadBinaryLattice<CompactLattice>(
        is, "compact lattice", convert, convert, convert, convert);
    *clat = ans.release();
  } else {
    if (!ConsumeTextStart(is, "compact lattice")) return false;
    *clat = ReadCompactLatticeText(is);
  }
  return *clat != nullptr;
}

bool ReadLattice(std::istream &is, bool binary, Lattice **lat) {
  KALDI_ASSERT(lat != nullptr && *lat == nullptr);
  if (binary) {
    auto convert = [](auto in) { return ToLattice(std::move(in)); };
    std::unique_ptr<Lattice> ans = ReadBinaryLattice<Lattice>(
        is, "lattice", convert, convert, convert, convert);
    *lat = ans.release();
  } else {
    if (!ConsumeTextStart(is, "lattice")) return false;
    *lat = ReadLatticeText(is);
  }
  return *lat != nullptr;
}

namespace {

// These overloads let the holder template, which knows its lattice type only as T, reach the
// function for that type.
bool WriteAny(std::ostream &os, bool binary, const Lattice &lat) {
  return WriteLattice(os, binary, lat);
}
bool WriteAny(std::ostream &os, bool binary, const CompactLattice &clat) {
  return WriteCompactLattice(os, binary, clat);
}
bool ReadAny(std::istream &is, bool binary, Lattice **lat) {
  return ReadLattice(is, binary, lat);
}
bool ReadAny(std::istream &is, bool binary, CompactLattice **clat) {
  return ReadCompactLattice(is, binary, clat);
}

}  // namespace

template <class LatticeType>
bool LatticeHolderTpl<LatticeType>::Write(std::ostream &os, bool binary,
                                          const T &t) {
  return WriteAny(os, binary, t);
}

template <class LatticeType>
bool LatticeHolderTpl<LatticeType>::Read(std::istream &is) {
  // Clearing first means that a failed read leaves the holder empty instead of holding the
  // previous entry.
  Clear();
  const char *what =
      std::is_same<T, Lattice>::value ? "Lattice" : "CompactLattice";
  // The byte is only peeked at, since the reader chosen below needs it: text starts with the
  // newline put there by WriteLatticeText, binary with the magic number.
  int c = is.peek();
  if (c == EOF) {
    KALDI_WARN << "End of stream detected reading " << what << ".";
    return false;
  }
  bool binary;
  if (std::isspace(c)) {
    binary = false;
  } else if (c == 214) {  // first byte of the FST magic number, little-endian
    binary = true;
  } else {
    KALDI_WARN << "Reading " << what << ": does not appear to be an FST "
               << " [non-space but no magic number detected], file pos is "
               << is.tellg();
    return false;
  }
  T *t = nullptr;
  bool ok = ReadAny(is, binary, &t);
  // The holder takes ownership. After a failure t is null, so there is nothing to free.
  t_.reset(t);
  return ok;
}

// The member functions are defined in this source file, so the two types used elsewhere must be
// instantiated here for other code to link.
template class LatticeHolderTpl<Lattice>;
template class LatticeHolderTpl<CompactLattice>;

}  // namespace kaldi
