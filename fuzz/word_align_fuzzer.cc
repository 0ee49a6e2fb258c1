// Word-boundary files, word-alignment lexicons, and word and phone
// alignment of compact lattices read from the input. The first byte
// chooses, modulo 3: 0, the rest is a word-boundary file; 1, the rest is a
// compact lattice (text, then binary) aligned with a fixed model of four
// three-state phones (phone 1 silence, 2 begin, 3 end, 4 singleton;
// transition-ids 1-24, six per phone: self-loop and forward of each state)
// and a fixed lexicon; 2, the rest is a lexicon, queried and used to align
// a fixed lattice.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "hmm/hmm-topology.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "lat/phone-align-lattice.h"
#include "lat/word-align-lattice-lexicon.h"
#include "lat/word-align-lattice.h"
#include "tree/context-dep.h"

ZEMBA_FUZZ_DECLARE(word_align)

namespace zemba_fuzz {
namespace wordalign {

const kaldi::TransitionModel &Model() {
  static const kaldi::TransitionModel *model = [] {
    std::istringstream is(
        "<Topology> <TopologyEntry> <ForPhones> 1 2 3 4 </ForPhones> "
        "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 "
        "</State> <State> 1 <PdfClass> 1 <Transition> 1 0.5 <Transition> 2 "
        "0.5 </State> <State> 2 <PdfClass> 2 <Transition> 2 0.5 "
        "<Transition> 3 0.5 </State> <State> 3 </State> </TopologyEntry> "
        "</Topology>");
    kaldi::HmmTopology topo;
    topo.Read(is, false);
    std::vector<int32> p2n;
    topo.GetPhoneToNumPdfClasses(&p2n);
    std::unique_ptr<kaldi::ContextDependency> ctx(
        kaldi::MonophoneContextDependency(topo.GetPhones(), p2n));
    return new kaldi::TransitionModel(*ctx, topo);
  }();
  return *model;
}

const kaldi::WordBoundaryInfo &Boundaries() {
  static const kaldi::WordBoundaryInfo *info = [] {
    auto *i = new kaldi::WordBoundaryInfo(kaldi::WordBoundaryInfoNewOpts());
    std::istringstream is("1 nonword\n2 begin\n3 end\n4 singleton\n");
    i->Init(is);
    return i;
  }();
  return *info;
}

// Word 5 is phones 2 3, word 6 phone 4, word 7 phones 2 3 or 4; optional
// silence is phone 1.
const std::vector<std::vector<int32>> &Lexicon() {
  static const std::vector<std::vector<int32>> lexicon = {
      {5, 5, 2, 3}, {6, 6, 4}, {7, 7, 2, 3}, {7, 7, 4}, {0, 0, 1}};
  return lexicon;
}

void AlignWithLexicon(const kaldi::CompactLattice &clat,
                      const kaldi::WordAlignLatticeLexiconInfo &info) {
  kaldi::WordAlignLatticeLexiconOpts opts;
  opts.max_expand = 10.0;
  kaldi::CompactLattice out;
  Refusable(
      [&] { kaldi::WordAlignLatticeLexicon(clat, Model(), info, opts, &out); });
}

void Align(const kaldi::CompactLattice &clat) {
  using namespace kaldi;
  // Phone alignment has no size limit: keep the inputs small.
  size_t tids = 0;
  for (int32 s = 0; s < clat.NumStates(); s++)
    for (fst::ArcIterator<CompactLattice> it(clat, s); !it.Done(); it.Next())
      tids += it.Value().weight.String().size();
  if (clat.NumStates() > 64 || tids > 64) return;
  CompactLattice out;
  Refusable([&] { WordAlignLattice(clat, Model(), Boundaries(), 2000, &out); });
  PhoneAlignLatticeOptions opts;
  for (bool replace : {false, true}) {
    opts.replace_output_symbols = replace;
    Refusable([&] { PhoneAlignLattice(clat, Model(), opts, &out); });
  }
  static const WordAlignLatticeLexiconInfo info(Lexicon());
  AlignWithLexicon(clat, info);
}

}  // namespace wordalign
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(word_align) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  if (size == 0) return 0;
  std::string bytes = zemba_fuzz::AsString(data + 1, size - 1);
  if (data[0] % 3 == 2) {
    std::istringstream is(bytes);
    std::vector<std::vector<int32>> lexicon;
    if (!zemba_fuzz::Refusable([&] { ReadLexiconForWordAlign(is, &lexicon); }))
      return 0;
    std::unique_ptr<WordAlignLatticeLexiconInfo> info;
    if (!zemba_fuzz::Refusable(
            [&] { info.reset(new WordAlignLatticeLexiconInfo(lexicon)); }))
      return 0;
    for (const std::vector<int32> &entry : lexicon) {
      info->EquivalenceClassOf(entry[0]);
      std::vector<int32> key(entry.begin() + 1, entry.end());
      info->IsValidEntry(key);
    }
    // Silence, word "5" as phones 2 3, word "6" as phone 4.
    std::istringstream lat_text(
        "0 1 0 0,1,1_2_3_4_5_6\n1 2 5 0,2,7_8_9_10_11_12_13_14_15_16_17_18\n"
        "2 3 6 0,3,19_20_21_22_23_24\n3 0,0,\n");
    CompactLattice *clat = nullptr;
    if (zemba_fuzz::Refusable(
            [&] { ReadCompactLattice(lat_text, false, &clat); }) &&
        clat != nullptr) {
      std::unique_ptr<CompactLattice> owned(clat);
      zemba_fuzz::wordalign::AlignWithLexicon(*owned, *info);
    }
    return 0;
  }
  if (data[0] % 3 == 0) {
    WordBoundaryInfo info{WordBoundaryInfoNewOpts()};
    std::istringstream is(bytes);
    if (!zemba_fuzz::Refusable([&] { info.Init(is); })) return 0;
    int32 n = info.TableSize();
    for (int32 p = 0; p < n && p < 4096; p++) info.TypeOfPhone(p);
    info.TypeOfPhone(n - 1);
    if (zemba_fuzz::Refusable([&] { info.TypeOfPhone(n); })) __builtin_trap();
    return 0;
  }
  for (bool binary : {false, true}) {
    std::istringstream is(bytes);
    CompactLattice *clat = nullptr;
    zemba_fuzz::Refusable([&] { ReadCompactLattice(is, binary, &clat); });
    std::unique_ptr<CompactLattice> owned(clat);
    if (owned) zemba_fuzz::wordalign::Align(*owned);
  }
  return 0;
}
