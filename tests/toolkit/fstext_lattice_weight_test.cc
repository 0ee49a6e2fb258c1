/*
 * Tests two lattice weights, a pair of costs and the same pair with a string of integers attached,
 * and then the lattice operations built on them. The weight tests pin constants, algebra, text and
 * binary forms; the algebra is checked on pseudo-random values from a fixed seed. The lattice
 * tests all start from one small hand-built graph, convert or scale it, and compare the result
 * with sums that can be followed by hand. Errors are expected as KaldiFatalError from operations
 * and as a failed stream from parsing.
 */
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fstext/fst-error.h"
#include "fstext/lattice-utils.h"
#include "fstext/lattice-weight.h"

namespace fst {
namespace {

typedef LatticeWeightTpl<float> LW;
typedef CompactLatticeWeightTpl<LW, int> CW;
const float kInf = std::numeric_limits<float>::infinity();

template <class W>
std::string Text(const W &w) {
  std::ostringstream os;
  os << w;
  return os.str();
}

template <class W>
std::string Bytes(const W &w) {
  std::ostringstream os;
  w.Write(os);
  return os.str();
}

// Random members: finite costs on a coarse grid (so sums are exact and ties
// occur), Zero now and then, and short strings for compact weights.
class RandomWeights {
 public:
  explicit RandomWeights(unsigned seed) : gen_(seed) {}
  LW Lattice() {
    // About one draw in eight is Zero, so the axioms also meet infinite costs.
    if (gen_() % 8 == 0) return LW::Zero();
    // C++ leaves the order of the two Grid() calls open, so a seed may give swapped costs on
    // another compiler; tests must not depend on particular draws.
    return LW(Grid(), Grid());
  }
  CW Compact() {
    LW w = Lattice();
    std::vector<int> s;
    // Zero has to keep an empty string, because Zero with labels is not a member. Other weights
    // get zero to two labels from 1 to 3, few enough that equal strings and shared prefixes turn
    // up.
    if (w != LW::Zero())
      for (int n = gen_() % 3; n > 0; n--) s.push_back(1 + gen_() % 3);
    return CW(w, s);
  }

 private:
  // Gives -1 to 3 in steps of 0.5, which floats hold exactly; a draw of 5 becomes 1.5.
  float Grid() { return static_cast<int>(gen_() % 9) * 0.5f - 1.0f; }
  std::mt19937 gen_;
};

TEST(LatticeWeight, Constants) {
  EXPECT_EQ(LW::Type(), "lattice4");
  EXPECT_EQ(LatticeWeightTpl<double>::Type(), "lattice8");
  EXPECT_EQ(CW::Type(), "compactlattice44");
  EXPECT_EQ(CW::GetIntSizeString(), "4");
  EXPECT_EQ(ArcTpl<LW>::Type(), "lattice4");
  EXPECT_EQ(ArcTpl<CW>::Type(), "compactlattice44");
  EXPECT_EQ(LW::Properties(), 31u);
  // The mask lacks the value 4, OpenFst's commutative bit, since joining strings depends on their
  // order.
  EXPECT_EQ(CW::Properties(), 27u);
  EXPECT_EQ(LW::One(), LW(0, 0));
  EXPECT_EQ(LW(), LW::One());
  EXPECT_EQ(LW::Zero(), LW(kInf, kInf));
  EXPECT_TRUE(std::isnan(LW::NoWeight().Value1()));
  // NoWeight holds NaN, which compares unequal even to itself, so equality cannot be used to
  // detect it.
  EXPECT_NE(LW::NoWeight(), LW::NoWeight());
  EXPECT_EQ(CW(), CW::One());
  EXPECT_EQ(LW::One().Hash(), 0u);
  // Equals the bit pattern of float infinity, 0x7F800000, added to itself.
  EXPECT_EQ(LW::Zero().Hash(), 0xFF000000u);
  EXPECT_EQ(LW::NoWeight().Hash(), 0xFF800000u);
}

TEST(LatticeWeight, Member) {
  EXPECT_TRUE(LW::Zero().Member());
  EXPECT_TRUE(LW::One().Member());
  // Infinity is valid only when both costs have it, as in Zero; one infinite cost alone makes a
  // non-member, and so does minus infinity.
  EXPECT_FALSE(LW(kInf, 0).Member());
  EXPECT_FALSE(LW(0, -kInf).Member());
  EXPECT_FALSE(LW::NoWeight().Member());
  EXPECT_TRUE(CW::Zero().Member());
  EXPECT_FALSE(CW(LW::Zero(), {1}).Member());
  EXPECT_TRUE(CW(LW(1, 2), {1}).Member());
}

TEST(LatticeWeight, Quantize) {
  // The default step is 1/1024: 0.3 * 1024 = 307.2 rounds to 307, and 307 / 1024 = 0.2998046875.
  // Likewise 0.7 rounds to 717 / 1024.
  LW q = LW(0.3f, 0.7f).Quantize();
  EXPECT_EQ(q.Value1(), 0.2998046875f);
  EXPECT_EQ(q.Value2(), 0.7001953125f);
  EXPECT_EQ(LW(0.3f, 0.7f).Quantize(0.5f), LW(0.5f, 0.5f));
  // One infinite cost takes over the pair, so the result is never half infinite. Infinities of
  // opposite sign have no sensible result and give NaN.
  EXPECT_EQ(LW(kInf, 5).Quantize(), LW::Zero());
  EXPECT_EQ(LW(-kInf, 1).Quantize(), LW(-kInf, -kInf));
  EXPECT_TRUE(std::isnan(LW(-kInf, kInf).Quantize().Value2()));
  EXPECT_EQ(CW(LW(0.3f, 0.7f), {4, 5}).Quantize(0.5f),
            CW(LW(0.5f, 0.5f), {4, 5}));
}

TEST(LatticeWeight, ScaleTupleWeight) {
  std::vector<std::vector<float>> scale = {{1, 0}, {0, 0.5f}};
  // Each row yields one output cost: 1*1 + 0*2 = 1 and 0*1 + 0.5*2 = 1.
  EXPECT_EQ(ScaleTupleWeight(LW(1, 2), scale), LW(1, 1));
  // Plain multiplication would compute infinity times 0, which is NaN, so an infinite cost must
  // bypass the matrix and come out as Zero.
  EXPECT_EQ(ScaleTupleWeight(LW(kInf, 3),
                             std::vector<std::vector<float>>{{0, 0}, {0, 0}}),
            LW::Zero());
  EXPECT_EQ(ScaleTupleWeight(CW(LW(1, 2), {7}), scale), CW(LW(1, 1), {7}));
  EXPECT_EQ(ScaleTupleWeight(LW(2, 4), LatticeScale(0.5, 2.0)), LW(1, 8));
}

TEST(LatticeWeight, SemiringAxioms) {
  RandomWeights rand(7);
  for (int i = 0; i < 500; i++) {
    LW a = rand.Lattice(), b = rand.Lattice(), c = rand.Lattice();
    EXPECT_EQ(Plus(a, b), Plus(b, a));
    EXPECT_EQ(Plus(Plus(a, b), c), Plus(a, Plus(b, c)));
    EXPECT_EQ(Times(Times(a, b), c), Times(a, Times(b, c)));
    EXPECT_EQ(Times(a, Plus(b, c)), Plus(Times(a, b), Times(a, c)));
    EXPECT_EQ(Plus(a, LW::Zero()), a);
    EXPECT_EQ(Times(a, LW::One()), a);
    EXPECT_EQ(Plus(a, a), a);                         // idempotent
    EXPECT_TRUE(Plus(a, b) == a || Plus(a, b) == b);  // path
    // Zero is left out because its infinite costs cannot be subtracted away again: once b is Zero,
    // the product no longer tells what a was.
    if (a != LW::Zero() && b != LW::Zero()) {
      EXPECT_EQ(Divide(Times(a, b), b), a);
      EXPECT_TRUE(ApproxEqual(Times(a, b), Times(b, a)));
    }
    NaturalLess<LW> less;
    // Compare gives 1 when its first argument is the preferred, lower-cost one, and this has to
    // agree with the order that Plus implies.
    EXPECT_EQ(less(a, b), Compare(a, b) == 1);

    CW x = rand.Compact(), y = rand.Compact(), z = rand.Compact();
    EXPECT_EQ(Plus(x, y), Plus(y, x));
    EXPECT_EQ(Plus(Plus(x, y), z), Plus(x, Plus(y, z)));
    EXPECT_EQ(Times(Times(x, y), z), Times(x, Times(y, z)));
    // Distributivity is checked from both sides, as the compact Times does not commute. It holds
    // only if the choice Plus makes between two weights stays the same after a common string is
    // joined on either end.
    EXPECT_EQ(Times(x, Plus(y, z)), Plus(Times(x, y), Times(x, z)));
    EXPECT_EQ(Times(Plus(y, z), x), Plus(Times(y, x), Times(z, x)));
    EXPECT_EQ(Plus(x, CW::Zero()), x);
    EXPECT_EQ(Times(CW::One(), x), x);
    EXPECT_TRUE(Times(x, y).Member());
    if (x != CW::Zero() && y != CW::Zero()) {
      // The side matters: dividing on the right strips y's labels from the end of the product,
      // dividing on the left strips x's from the front.
      EXPECT_EQ(Divide(Times(x, y), y, DIVIDE_RIGHT), x);
      EXPECT_EQ(Divide(Times(x, y), x, DIVIDE_LEFT), y);
    }
    CompactLatticeWeightCommonDivisorTpl<LW, int> divisor;
    CW d = divisor(x, y);
    // Two Zero weights have Zero as divisor, and division by it throws.
    if (d != CW::Zero()) {
      // The results are dropped on purpose. Divide throws if d's string is not a prefix of the
      // dividend's, and that exception would fail the test.
      Divide(x, d, DIVIDE_LEFT);  // d divides both from the left
      Divide(y, d, DIVIDE_LEFT);
    }
  }
}

TEST(LatticeWeight, CompactDivideErrors) {
  EXPECT_THROW(Divide(CW(LW(1, 1), {1}), CW(LW(1, 1), {2}), DIVIDE_LEFT),
               kaldi::KaldiFatalError);
  EXPECT_THROW(Divide(CW(LW(1, 1), {1}), CW::Zero(), DIVIDE_LEFT),
               kaldi::KaldiFatalError);
  // Even equal operands are refused with DIVIDE_ANY, because the caller has to name the side.
  EXPECT_THROW(Divide(CW(LW(1, 1), {1}), CW(LW(1, 1), {1}), DIVIDE_ANY),
               kaldi::KaldiFatalError);
}

TEST(LatticeWeight, TextForm) {
  EXPECT_EQ(Text(LW(1.5f, 2)), "1.5,2");
  EXPECT_EQ(Text(LW::Zero()), "Infinity,Infinity");
  EXPECT_EQ(Text(LW(-kInf, 0)), "-Infinity,0");
  EXPECT_EQ(Text(LW::NoWeight()), "BadNumber,BadNumber");
  EXPECT_EQ(Text(LW(1e-7f, 1e6f)), "1e-07,1e+06");
  EXPECT_EQ(Text(CW(LW(1.5f, 2), {3, 4, 5})), "1.5,2,3_4_5");
  // The comma before the string is written even when the string is empty, so a compact weight has
  // two commas and can be told from a plain pair.
  EXPECT_EQ(Text(CW::One()), "0,0,");
  EXPECT_EQ(Text(CW::Zero()), "Infinity,Infinity,");
  EXPECT_EQ(Text(ArcTpl<CW>(1, 1, CW(LW(0.5f, 1.5f), {7, 8}), 2).weight),
            "0.5,1.5,7_8");
}

TEST(LatticeWeight, TextRoundTrip) {
  for (const char *text :
       {"1.5,2", "Infinity,Infinity", "-3.25,0.125", "BadNumber,1"}) {
    std::istringstream is(text);
    LW w;
    is >> w;
    EXPECT_FALSE(is.fail()) << text;
    EXPECT_EQ(Text(w), text);
  }
  for (const char *text : {"5.92376,3705.48,4_1_1_16", "0,0,", "1,2,7"}) {
    std::istringstream is(text);
    CW w;
    is >> w;
    EXPECT_FALSE(is.fail()) << text;
    EXPECT_EQ(Text(w), text);
  }
  // As in the toolkit, a bad first value is not detected; a bad second one
  // is.
  for (const char *bad : {"1.5", "1,x", "1,2y"}) {
    std::istringstream is(bad);
    LW w;
    is >> w;
    EXPECT_TRUE(is.fail()) << bad;
  }
  // The first lacks the string field, the second has a label that is no number, and the third has
  // a label too large for a 32-bit int.
  for (const char *bad : {"1.5,2", "1,2,3_x", "1,2,99999999999"}) {
    std::istringstream is(bad);
    CW w;
    is >> w;
    EXPECT_TRUE(is.fail()) << bad;
  }
}

TEST(LatticeWeight, BinaryForm) {
  // Two little-endian floats, then for the compact weight an int32 count and
  // the labels.
  EXPECT_EQ(Bytes(LW(1, 2)),
            std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8));
  // The explicit length is needed: the expected bytes contain zeros, and a string built from a
  // bare literal would stop at the first one.
  EXPECT_EQ(Bytes(CW(LW(1, 2), {3})),
            std::string("\x00\x00\x80\x3f\x00\x00\x00\x40"
                        "\x01\x00\x00\x00\x03\x00\x00\x00",
                        16));
  RandomWeights rand(3);
  for (int i = 0; i < 50; i++) {
    CW w = rand.Compact(), r;
    std::istringstream is(Bytes(w));
    r.Read(is);
    EXPECT_FALSE(is.fail());
    EXPECT_EQ(r, w);
  }
  // The count here is -1. Read must fail the stream instead of using it as a length.
  std::istringstream negative(
      std::string("\x00\x00\x80\x3f\x00\x00\x00\x40\xff\xff\xff\xff", 12));
  CW w;
  w.Read(negative);
  EXPECT_TRUE(negative.fail());
}

typedef ArcTpl<LW> LArc;
typedef ArcTpl<CW> CArc;

// A lattice with a chain, a branch and a final weight; labels: ilabel =
// transition ids, olabel = words.
VectorFst<LArc> SmallLattice() {
  VectorFst<LArc> lat;
  for (int i = 0; i < 5; i++) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LArc(11, 1, LW(1, 2), 1));
  lat.AddArc(1, LArc(12, 0, LW(0, 1), 2));
  lat.AddArc(2, LArc(13, 0, LW(0.5f, 0), 4));
  lat.AddArc(0, LArc(14, 2, LW(2, 2), 3));
  lat.AddArc(3, LArc(0, 3, LW(1, 0), 4));
  lat.SetFinal(4, LW(0.25f, 0));
  return lat;
}

TEST(LatticeUtils, ConvertLatticeRoundTrip) {
  VectorFst<LArc> lat = SmallLattice();
  VectorFst<CArc> clat;
  // Costs add up along the chain: 1 + 0 + 0.5 = 1.5 and 2 + 1 + 0 = 3. State 3 stays, because its
  // two arcs carry words 2 and 3 and a compact arc has room for one word.
  ConvertLattice(lat, &clat);
  // The chain 0-1-2-4 becomes one arc with word 1 and string 11 12 13.
  ASSERT_EQ(clat.NumStates(), 3);
  EXPECT_EQ(clat.Start(), 0);
  std::vector<std::string> arcs;
  for (int s = 0; s < clat.NumStates(); s++)
    for (ArcIterator<VectorFst<CArc>> it(clat, s); !it.Done(); it.Next()) {
      const CArc &a = it.Value();
      std::ostringstream os;
      os << s << " " << a.nextstate << " " << a.ilabel << " " << a.olabel << " "
         << a.weight;
      arcs.push_back(os.str());
    }
  // Sorting makes the comparison independent of the order in which arcs were added.
  std::sort(arcs.begin(), arcs.end());
  std::vector<std::string> expected = {
      "0 1 2 2 2,2,14", "0 2 1 1 1.5,3,11_12_13", "1 2 3 3 1,0,"};
  EXPECT_EQ(arcs, expected);
  EXPECT_EQ(clat.Final(2), CW(LW(0.25f, 0), {}));
  EXPECT_TRUE(CompactLatticeHasAlignment(clat));

  VectorFst<LArc> back;
  ConvertLattice(clat, &back);
  VectorFst<CArc> again;
  // The comparison below wants the same state numbers and arc order, not just an equivalent
  // lattice, so both conversions must number states in a repeatable way.
  ConvertLattice(back, &again);
  ASSERT_EQ(again.NumStates(), clat.NumStates());
  for (int s = 0; s < clat.NumStates(); s++) {
    EXPECT_EQ(again.Final(s), clat.Final(s));
    ASSERT_EQ(again.NumArcs(s), clat.NumArcs(s));
    ArcIterator<VectorFst<CArc>> a(again, s), b(clat, s);
    for (; !a.Done(); a.Next(), b.Next()) {
      EXPECT_EQ(a.Value().weight, b.Value().weight);
      EXPECT_EQ(a.Value().ilabel, b.Value().ilabel);
      EXPECT_EQ(a.Value().nextstate, b.Value().nextstate);
    }
  }

  // Without invert the input labels are the acceptor's labels.
  VectorFst<CArc> plain;
  // The roles swap: transition id 11 stays on the arc as its label and word 1 moves into the
  // string.
  ConvertLattice(lat, &plain, false);
  bool found = false;
  for (int s = 0; s < plain.NumStates(); s++)
    for (ArcIterator<VectorFst<CArc>> it(plain, s); !it.Done(); it.Next())
      if (it.Value().ilabel == 11) {
        EXPECT_EQ(it.Value().weight.String(), std::vector<int>({1}));
        found = true;
      }
  EXPECT_TRUE(found);
}

TEST(LatticeUtils, ConvertRefusesBadStateIds) {
  VectorFst<LArc> lat = SmallLattice();
  // The lattice has states 0 to 4, so an arc to 9 points nowhere.
  lat.AddArc(4, LArc(1, 1, LW::One(), 9));
  VectorFst<CArc> clat;
  EXPECT_THROW(ConvertLattice(lat, &clat), kaldi::KaldiFatalError);
  VectorFst<LArc> bad_start = SmallLattice();
  bad_start.SetStart(7);
  EXPECT_THROW(ConvertLattice(bad_start, &clat), kaldi::KaldiFatalError);
  ConvertLattice(SmallLattice(), &clat);
  clat.AddArc(0, CArc(1, 1, CW::One(), -2));
  VectorFst<LArc> back;
  EXPECT_THROW(ConvertLattice(clat, &back), kaldi::KaldiFatalError);
  VectorFst<LArc> empty;
  // clat still holds states from the conversion above; an empty input must clear them and leave no
  // start state.
  ConvertLattice(empty, &clat);
  EXPECT_EQ(clat.NumStates(), 0);
  EXPECT_EQ(clat.Start(), kNoStateId);
}

TEST(LatticeUtils, ConvertPrecisionAndTropical) {
  VectorFst<LArc> lat = SmallLattice();
  VectorFst<ArcTpl<LatticeWeightTpl<double>>> dlat;
  ConvertLattice(lat, &dlat);
  VectorFst<LArc> back;
  ConvertLattice(dlat, &back);
  EXPECT_EQ(back.NumStates(), lat.NumStates());
  EXPECT_EQ(back.Final(4), lat.Final(4));
  VectorFst<StdArc> std_fst;
  ConvertLattice(lat, &std_fst);
  EXPECT_EQ(std_fst.Final(4), TropicalWeight(0.25f));
  ArcIterator<VectorFst<StdArc>> it(std_fst, 0);
  // The tropical weight is the sum of both costs, here 1 + 2 = 3.
  EXPECT_EQ(it.Value().weight, TropicalWeight(3));

  VectorFst<LArc> from_std;
  ConvertFstToLattice(std_fst, &from_std);
  EXPECT_EQ(from_std.Final(4), LW(0.25f, 0));
  // A missing final weight must become Zero with both costs infinite; infinity paired with 0 would
  // not be a member.
  EXPECT_EQ(from_std.Final(0), LW::Zero());
}

TEST(LatticeUtils, ScaleAndRemoveAlignments) {
  VectorFst<LArc> lat = SmallLattice();
  ScaleLattice(LatticeScale(2.0, 0.5), &lat);
  ArcIterator<VectorFst<LArc>> it(lat, 0);
  EXPECT_EQ(it.Value().weight, LW(2, 1));
  EXPECT_EQ(lat.Final(4), LW(0.5f, 0));
  // Non-final states must stay non-final after scaling.
  EXPECT_EQ(lat.Final(0), LW::Zero());
  EXPECT_THROW(ScaleLattice(std::vector<std::vector<double>>{{1}}, &lat),
               kaldi::KaldiFatalError);

  VectorFst<CArc> clat;
  ConvertLattice(SmallLattice(), &clat);
  RemoveAlignmentsFromCompactLattice(&clat);
  EXPECT_FALSE(CompactLatticeHasAlignment(clat));
}

TEST(FstError, ErrorBitBecomesFatalError) {
  // With the flag off, OpenFst marks a failed result with the kError bit instead of ending the
  // process, which is what lets CheckFstError turn it into an exception. The flag is global and
  // stays off for later tests.
  SetFstErrorsNonFatal();
  EXPECT_FALSE(FLAGS_fst_error_fatal);
  VectorFst<StdArc> fst;
  EXPECT_NO_THROW(CheckFstError(fst, "Test"));
  // Sets the error bit by hand, as a failed operation would.
  fst.SetProperties(kError, kError);
  // A try block is used because the message is checked too; FAIL() covers the case where nothing
  // is thrown.
  try {
    CheckFstError(fst, "Compose");
    FAIL() << "no error";
  } catch (const kaldi::KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()),
              "Compose: OpenFst reported an error");
  }
  const VectorFst<StdArc> *null_fst = nullptr;
  EXPECT_THROW(CheckFstError(null_fst, "Read"), kaldi::KaldiFatalError);
}

}  // namespace
}  // namespace fst
