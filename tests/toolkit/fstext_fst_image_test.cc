#include <fst/const-fst.h>
#include <fst/equal.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/kaldi-error.h"
#include "fstext/fst-image.h"

namespace fst {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/fst/";
const char kHeaderError[] = "Reading FST: error reading FST header";

// Three states in a cycle 0 -> 1 -> 2 -> 0, the last one final.
VectorFst<StdArc> Cycle() {
  VectorFst<StdArc> f;
  for (int s = 0; s < 3; s++) f.AddState();
  f.SetStart(0);
  for (int s = 0; s < 3; s++)
    f.AddArc(s, StdArc(s + 1, s + 1, 0.5, (s + 1) % 3));
  f.SetFinal(2, 1.5);
  return f;
}

// Byte offsets of the header fields of an image: after the magic number
// and the two type names come version, flags, properties, start state,
// state count and arc count.
struct HeaderLayout {
  size_t properties, start, num_states, num_arcs, end;
};

HeaderLayout Layout(const std::string &image) {
  size_t pos = 4;
  for (int i = 0; i < 2; i++) {
    int32_t n;
    std::memcpy(&n, image.data() + pos, sizeof(n));
    pos += sizeof(n) + n;
  }
  HeaderLayout l;
  l.properties = pos + 8;
  l.start = l.properties + 8;
  l.num_states = l.start + 8;
  l.num_arcs = l.num_states + 8;
  l.end = l.num_arcs + 8;
  return l;
}

template <class T>
std::string Patched(std::string image, size_t offset, T value) {
  std::memcpy(&image[offset], &value, sizeof(value));
  return image;
}

std::string FileBytes(const std::string &name) {
  std::ifstream is(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is),
                     std::istreambuf_iterator<char>());
}

template <class F>
bool Refused(const std::string &image) {
  try {
    ReadFstImage<F>(image.data(), image.size());
  } catch (const kaldi::KaldiFatalError &) {
    return true;
  }
  return false;
}

template <class F>
std::string RefusalText(const std::string &image) {
  try {
    ReadFstImage<F>(image.data(), image.size());
  } catch (const kaldi::KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  return "";
}

TEST(FstImage, RoundTripsWithSymbolTablesAndMatchesOpenFstsFile) {
  VectorFst<StdArc> f = Cycle();
  SymbolTable syms("letters");
  syms.AddSymbol("<eps>");
  for (const char *s : {"a", "b", "c"}) syms.AddSymbol(s);
  f.SetInputSymbols(&syms);
  f.SetOutputSymbols(&syms);
  const std::string vimage = WriteFstImage(f);
  std::unique_ptr<VectorFst<StdArc>> v =
      ReadFstImage<VectorFst<StdArc>>(vimage.data(), vimage.size());
  EXPECT_TRUE(Equal(*v, f));
  ASSERT_NE(v->InputSymbols(), nullptr);
  EXPECT_EQ(v->InputSymbols()->Find(2), "b");

  const std::string cimage = WriteFstImage(ConstFst<StdArc>(f));
  std::unique_ptr<ConstFst<StdArc>> c =
      ReadFstImage<ConstFst<StdArc>>(cimage.data(), cimage.size());
  EXPECT_TRUE(Equal(*c, f));
  EXPECT_EQ(c->OutputSymbols()->Find(3), "c");

  // The same bytes as the files OpenFst's tools wrote.
  for (const char *name : {"small.fst", "small_const.fst"}) {
    const std::string bytes = FileBytes(kData + name);
    std::unique_ptr<Fst<StdArc>> read;
    if (std::string(name) == "small.fst")
      read = ReadFstImageFile<VectorFst<StdArc>>(kData + name);
    else
      read = ReadFstImageFile<ConstFst<StdArc>>(kData + name);
    EXPECT_EQ(WriteFstImage(*read), bytes) << name;
  }
  EXPECT_THROW(ReadFstImageFile<VectorFst<StdArc>>(kData + "missing.fst"),
               kaldi::KaldiFatalError);
  // A device that never ends is not read to its end.
  EXPECT_EQ(ReadFstImageBytes("/dev/zero"), std::string(4, '\0'));
  EXPECT_THROW(ReadFstImageFile<ConstFst<StdArc>>("/dev/zero"),
               kaldi::KaldiFatalError);
}

TEST(FstImage, EveryImageCutShortIsRefused) {
  const VectorFst<StdArc> f = Cycle();
  const std::string vimage = WriteFstImage(f);
  const std::string cimage = WriteFstImage(ConstFst<StdArc>(f));
  for (size_t n = 0; n < vimage.size(); n++)
    EXPECT_TRUE(Refused<VectorFst<StdArc>>(vimage.substr(0, n))) << n;
  for (size_t n = 0; n < cimage.size(); n++)
    EXPECT_TRUE(Refused<ConstFst<StdArc>>(cimage.substr(0, n))) << n;
  // Cut inside the header: no header; cut in the body: another refusal.
  const HeaderLayout l = Layout(vimage);
  EXPECT_EQ(RefusalText<VectorFst<StdArc>>(vimage.substr(0, l.end - 1)),
            kHeaderError);
  EXPECT_NO_THROW(ReadFstImageHeader(vimage.data(), l.end));
  EXPECT_NE(RefusalText<VectorFst<StdArc>>(vimage.substr(0, l.end + 1)),
            kHeaderError);
}

TEST(FstImage, WrongHeaderIsTheHeaderError) {
  const std::string image = WriteFstImage(Cycle());
  // A wrong magic number; a type name longer than the image (which OpenFst
  // would read byte by byte for as long as it says); a negative one.
  for (const std::string &bad :
       {Patched<int32_t>(image, 0, 0x12345678),
        Patched<int32_t>(image, 4, 0x7fffffff), Patched<int32_t>(image, 4, -3)})
    EXPECT_EQ(RefusalText<VectorFst<StdArc>>(bad), kHeaderError);
  // Another FST type is not a header error, only a refusal.
  const std::string cimage = WriteFstImage(ConstFst<StdArc>(Cycle()));
  EXPECT_EQ(ReadFstImageHeader(cimage.data(), cimage.size()).FstType(),
            "const");
  EXPECT_NE(RefusalText<VectorFst<StdArc>>(cimage), kHeaderError);
  EXPECT_NE(RefusalText<VectorFst<StdArc>>(cimage), "");
  EXPECT_TRUE(Refused<ConstFst<StdArc>>(image));
}

TEST(FstImage, StatesOutOfRangeAreRefused) {
  const VectorFst<StdArc> f = Cycle();
  const std::string vimage = WriteFstImage(f);
  const std::string cimage = WriteFstImage(ConstFst<StdArc>(f));
  const HeaderLayout vl = Layout(vimage), cl = Layout(cimage);
  for (int64_t start : {int64_t(3), int64_t(-2), int64_t(1) << 40}) {
    EXPECT_TRUE(Refused<VectorFst<StdArc>>(Patched(vimage, vl.start, start)));
    EXPECT_TRUE(Refused<ConstFst<StdArc>>(Patched(cimage, cl.start, start)));
  }
  // No start state is an FST all the same.
  EXPECT_FALSE(Refused<VectorFst<StdArc>>(
      Patched(vimage, vl.start, int64_t(kNoStateId))));
  // Counts beyond the bytes given are refused before anything is reserved.
  for (size_t field : {vl.num_states, vl.num_arcs})
    EXPECT_TRUE(
        Refused<VectorFst<StdArc>>(Patched(vimage, field, int64_t(1) << 40)));
  // The const body: per state final weight, first arc, arc count, input
  // and output epsilon counts (20 bytes); per arc labels, weight and
  // destination (16 bytes).
  const size_t states = cl.end, arcs = states + 3 * 20;
  ASSERT_EQ(cimage.size(), arcs + 3 * 16);
  EXPECT_TRUE(Refused<ConstFst<StdArc>>(
      Patched(cimage, arcs + 16 + 12, int32_t(3))));  // destination
  EXPECT_TRUE(Refused<ConstFst<StdArc>>(
      Patched(cimage, states + 20 + 4, uint32_t(3))));  // first arc
  EXPECT_TRUE(Refused<ConstFst<StdArc>>(
      Patched(cimage, states + 20 + 12, uint32_t(2))));  // epsilons > arcs
  // The vector body: per state final weight, int64 arc count, then per arc
  // two labels, weight and destination; the last field of the image is the
  // last arc's destination.
  EXPECT_TRUE(Refused<VectorFst<StdArc>>(
      Patched(vimage, vimage.size() - 4, int32_t(7))));
  EXPECT_TRUE(Refused<VectorFst<StdArc>>(
      Patched(vimage, vimage.size() - 4, int32_t(-1))));
}

TEST(FstImage, LyingPropertyBitsAreRefused) {
  VectorFst<StdArc> f = Cycle();
  f.SetProperties(kAcyclic | kInitialAcyclic,
                  kCyclic | kAcyclic | kInitialCyclic | kInitialAcyclic);
  EXPECT_THROW(CheckPackable(f), kaldi::KaldiFatalError);
  const std::string vimage = WriteFstImage(f);
  EXPECT_EQ(RefusalText<VectorFst<StdArc>>(vimage),
            "Reading FST: the stored properties of the FST disagree with its "
            "arcs");
  // The same lie in the header of a constant FST.
  const std::string cimage = WriteFstImage(ConstFst<StdArc>(Cycle()));
  const HeaderLayout l = Layout(cimage);
  uint64_t props;
  std::memcpy(&props, cimage.data() + l.properties, sizeof(props));
  props = (props & ~(kCyclic | kInitialCyclic)) | kAcyclic | kInitialAcyclic;
  EXPECT_TRUE(Refused<ConstFst<StdArc>>(Patched(cimage, l.properties, props)));
  // Tested properties give the truth and mend the stored bits.
  EXPECT_EQ(TestedProperties(f, kCyclic | kAcyclic, true), kCyclic);
  EXPECT_EQ(f.Properties(kCyclic | kAcyclic, false), kCyclic);
  EXPECT_NO_THROW(CheckPackable(f));
}

TEST(FstImage, StatesWithoutAStartState) {
  VectorFst<StdArc> f = Cycle();
  f.SetStart(kNoStateId);
  // The search bits are not computed; the others are.
  EXPECT_EQ(TestedProperties(f, kAccessible | kNotAccessible, true), 0u);
  EXPECT_EQ(TestedProperties(f, kAcceptor | kNotAcceptor, true), kAcceptor);
  EXPECT_THROW(CheckPackable(f), kaldi::KaldiFatalError);
  const std::string image = WriteFstImage(f);
  std::unique_ptr<VectorFst<StdArc>> g =
      ReadFstImage<VectorFst<StdArc>>(image.data(), image.size());
  EXPECT_EQ(g->NumStates(), 3);
  EXPECT_EQ(g->Start(), kNoStateId);
  EXPECT_NO_THROW(CheckPackable(VectorFst<StdArc>()));
}

}  // namespace
}  // namespace fst
