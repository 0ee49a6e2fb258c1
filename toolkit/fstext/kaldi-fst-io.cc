/*
 * Moves standard-arc FSTs between Kaldi file names and memory. Both readers take the same path:
 * check the header bytes, parse the header, check the body, then let OpenFst read the rest using
 * the header already parsed. One reader is fixed to VectorFst, while the generic one picks the
 * type named in the header and can report failure as null. The remaining functions convert, write,
 * or prepare a language model on top of these.
 */
#include "fstext/kaldi-fst-io.h"

#include <fst/arcsort.h>
#include <fst/const-fst.h>
#include <fst/project.h>
#include <fst/register.h>
#include <fst/string.h>

#include <memory>

#include "fstext/fst-read-checks.h"
#include "util/kaldi-io.h"

namespace fst {

namespace {

// The generic reader finds the two standard-arc types in the registry of
// this module's OpenFst templates.
struct StdFstTypesRegistration {
  StdFstTypesRegistration() {
    // Function-local statics, so each type is registered once however many objects of this struct
    // are built.
    static FstRegisterer<VectorFst<StdArc>> vector_registerer;
    static FstRegisterer<ConstFst<StdArc>> const_registerer;
  }
};
const StdFstTypesRegistration std_fst_types_registration;

}  // namespace

namespace fst_io_internal {
// With the carriage return as a separator, lines ending in "\r\n" split into the same columns as
// plain ones.
std::string TextSeparators() { return FLAGS_fst_field_separator + "\r\n"; }
}  // namespace fst_io_internal

VectorFst<StdArc> *ReadFstKaldi(std::string rxfilename) {
  if (rxfilename.empty()) rxfilename = "-";
  kaldi::Input ki(rxfilename);
  FstHeader hdr;
  CheckFstHeaderBytes(ki.Stream(), "Reading FST");
  if (!hdr.Read(ki.Stream(), rxfilename))
    KALDI_ERR << "Reading FST: error reading FST header from "
              << kaldi::PrintableRxfilename(rxfilename);
  // Passing hdr tells OpenFst that the header has been consumed; otherwise it would look for
  // another one in the body.
  FstReadOptions ropts("<unspecified>", &hdr);
  CheckFstBody<StdArc>(hdr, ki.Stream(), "Reading FST");
  VectorFst<StdArc> *fst = CheckedFstRead<StdArc, VectorFst<StdArc>>(
      [&] { return VectorFst<StdArc>::Read(ki.Stream(), ropts); },
      "Reading FST");
  if (!fst)
    KALDI_ERR << "Could not read fst from "
              << kaldi::PrintableRxfilename(rxfilename);
  return fst;
}

void ReadFstKaldi(std::string rxfilename, VectorFst<StdArc> *ofst) {
  KALDI_ASSERT(ofst != nullptr);
  // Frees the FST that was read once its contents are assigned, even if the assignment throws.
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(rxfilename));
  *ofst = *fst;
}

Fst<StdArc> *ReadFstKaldiGeneric(std::string rxfilename, bool throw_on_err) {
  (void)&std_fst_types_registration;
  if (rxfilename.empty()) rxfilename = "-";
  kaldi::Input ki(rxfilename);
  FstHeader hdr;
  try {
    CheckFstHeaderBytes(ki.Stream(), "Reading FST");
  } catch (const kaldi::KaldiFatalError &) {
    if (throw_on_err) throw;
    return nullptr;
  }
  if (!hdr.Read(ki.Stream(), rxfilename)) {
    if (throw_on_err)
      KALDI_ERR << "Reading FST: error reading FST header from "
                << kaldi::PrintableRxfilename(rxfilename);
    KALDI_WARN << "We fail to read FST header from "
               << kaldi::PrintableRxfilename(rxfilename)
               << ". A NULL pointer is returned.";
    return nullptr;
  }
  // OpenFst keeps a separate registry for each arc type, so another arc type has to be turned away
  // before Fst<StdArc>::Read.
  if (hdr.ArcType() != StdArc::Type()) {
    if (throw_on_err)
      KALDI_ERR << "FST with arc type " << hdr.ArcType()
                << " is not supported.";
    KALDI_WARN << "Fst with arc type" << hdr.ArcType()
               << " is not supported. A NULL pointer is returned.";
    return nullptr;
  }
  FstReadOptions ropts("<unspecified>", &hdr);
  Fst<StdArc> *fst = nullptr;
  try {
    CheckFstBody<StdArc>(hdr, ki.Stream(), "Reading FST");
    fst = CheckedFstRead<StdArc, Fst<StdArc>>(
        [&] { return Fst<StdArc>::Read(ki.Stream(), ropts); }, "Reading FST");
  } catch (const kaldi::KaldiFatalError &) {
    // Without throw_on_err, fst is still null here and the test below deals with it like a failed
    // read.
    if (throw_on_err) throw;
  }
  if (!fst) {
    if (throw_on_err)
      KALDI_ERR << "Could not read fst from "
                << kaldi::PrintableRxfilename(rxfilename);
    KALDI_WARN << "Could not read fst from "
               << kaldi::PrintableRxfilename(rxfilename)
               << ". A NULL pointer is returned.";
    return nullptr;
  }
  return fst;
}

VectorFst<StdArc> *CastOrConvertToVectorFst(Fst<StdArc> *fst) {
  KALDI_ASSERT(fst != nullptr);
  std::string type = fst->Type();
  KALDI_ASSERT(type == "vector" || type == "const");
  // The type name is what justifies this downcast, and the caller gets the same pointer back.
  if (type == "vector") return static_cast<VectorFst<StdArc> *>(fst);
  // Deletes the input after the copy, or if copying throws. The caller's old pointer is then dead,
  // so only the result may be used.
  std::unique_ptr<Fst<StdArc>> owned(fst);
  return new VectorFst<StdArc>(*owned);
}

void WriteFstKaldi(const VectorFst<StdArc> &fst, std::string wxfilename) {
  if (wxfilename.empty()) wxfilename = "-";
  // The arguments ask for binary mode and no Kaldi header, so the output starts directly with
  // OpenFst's own header.
  kaldi::Output ko(wxfilename, true, false);
  FstWriteOptions wopts(kaldi::PrintableWxfilename(wxfilename));
  // Closing is part of the test because buffered data or a pipe command may fail only at that
  // point.
  if (!fst.Write(ko.Stream(), wopts) || !ko.Close())
    KALDI_ERR << "Error writing FST to "
              << kaldi::PrintableWxfilename(wxfilename);
}

VectorFst<StdArc> *ReadAndPrepareLmFst(std::string rxfilename) {
  std::unique_ptr<VectorFst<StdArc>> ans(ReadFstKaldi(rxfilename));
  // Projection precedes the sort test because it replaces the input labels and can upset their
  // order. The true argument makes OpenFst compute the property if it is not yet known.
  if (ans->Properties(kAcceptor, true) == 0) Project(ans.get(), PROJECT_OUTPUT);
  if (ans->Properties(kILabelSorted, true) == 0)
    ArcSort(ans.get(), ILabelCompare<StdArc>());
  // Until here the smart pointer would free the FST if a step threw; now ownership passes to the
  // caller.
  return ans.release();
}

}  // namespace fst
