/*
 * Checks lattice reading and writing against stored golden files, in binary and in text, along
 * with the table, holder, graph-loading and partial-result code that uses the same formats. The
 * golden tests start from ReadArchive, which keeps the raw bytes of an entry beside its parsed
 * lattice, so one pass gives both the expected image and the object to write again. A successful
 * lattice read hands back a raw pointer that the caller owns, hence the unique_ptr that follows
 * it. Where rounding or state numbering may differ, the tests compare text, counts or costs
 * instead of bytes.
 */
#include <fst/fst.h>
#include <fst/shortest-distance.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fstext/lattice-utils.h"
#include "lat/kaldi-lattice.h"
#include "online2/onlinebin-util.h"

namespace kaldi {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/fst/";

// A file that can't be opened yields an empty string, not an error. A missing archive therefore
// shows up as zero entries, and a missing text file as a failed comparison.
std::string Slurp(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

struct Entry {
  std::string key;
  std::string bytes;  // the lattice's bytes in the archive
  std::unique_ptr<CompactLattice> clat;
};

// Reads the binary archive of compact lattices written by the toolkit's
// lattice generator: "key " then the OpenFst image, per entry.
std::vector<Entry> ReadArchive() {
  std::string all = Slurp(kData + "mono_lat.ark");
  std::istringstream is(all);
  std::vector<Entry> entries;
  std::string key;
  while (is >> key) {
    // Consumes the one space after the key, so that begin is the offset of the first byte of the
    // lattice image. The key and the space stay out of Entry::bytes.
    EXPECT_EQ(is.get(), ' ');
    std::streamoff begin = is.tellg();
    CompactLattice *clat = nullptr;
    EXPECT_TRUE(ReadCompactLattice(is, true, &clat)) << key;
    std::streamoff end = is.tellg();
    entries.push_back({key, all.substr(begin, end - begin),
                       std::unique_ptr<CompactLattice>(clat)});
  }
  return entries;
}

TEST(KaldiLattice, GoldenArchiveBinaryAndTextForms) {
  std::vector<Entry> entries = ReadArchive();
  ASSERT_EQ(entries.size(), 6u);
  std::string text;
  for (const Entry &e : entries) {
    // A failed read in ReadArchive still pushes an entry, possibly with a null lattice, so the
    // pointer is tested before it is dereferenced.
    ASSERT_TRUE(e.clat) << e.key;
    std::ostringstream bin;
    ASSERT_TRUE(WriteCompactLattice(bin, true, *e.clat));
    // Comparing inside EXPECT_TRUE keeps the binary strings out of the failure message, which then
    // shows just the key.
    EXPECT_TRUE(bin.str() == e.bytes) << e.key;
    std::ostringstream txt;
    // The lattice writer does not know the key, so the key and its space are put in front by hand
    // to rebuild the layout of a text archive.
    txt << e.key << ' ';
    ASSERT_TRUE(WriteCompactLattice(txt, false, *e.clat));
    text += txt.str();
  }
  EXPECT_EQ(text, Slurp(kData + "mono_lat.txt"));
}

TEST(KaldiLattice, GoldenTextReadsLikeBinary) {
  std::vector<Entry> entries = ReadArchive();
  std::istringstream is(Slurp(kData + "mono_lat.txt"));
  for (const Entry &e : entries) {
    std::string key;
    is >> key;
    EXPECT_EQ(key, e.key);
    CompactLattice *clat = nullptr;
    // Extracting the key leaves the space after it in the stream, so the text reader has to accept
    // that space before the newline that starts the lattice.
    ASSERT_TRUE(ReadCompactLattice(is, false, &clat)) << key;
    std::unique_ptr<CompactLattice> owned(clat);
    // The text keeps six digits, so compare through the text form.
    std::ostringstream a, b;
    WriteCompactLattice(a, false, *clat);
    WriteCompactLattice(b, false, *e.clat);
    EXPECT_EQ(a.str(), b.str()) << key;
  }
}

int NumArcs(const CompactLattice &clat) {
  int n = 0;
  for (int s = 0; s < clat.NumStates(); s++) n += clat.NumArcs(s);
  return n;
}

// The weight of the best path, its alignment included.
CompactLatticeWeight BestCost(const CompactLattice &clat) {
  std::vector<CompactLatticeWeight> distance;
  // The true argument reverses the computation: distance[s] becomes the weight from s to the final
  // states, so the entry of the start state covers the whole lattice. Addition of these weights
  // keeps the better operand, which makes the sum a best path. The lattice needs a start state,
  // because Start() is used as an index.
  fst::ShortestDistance(clat, &distance, true);
  return distance[clat.Start()];
}

TEST(KaldiLattice, LatticeFormsRoundTrip) {
  std::vector<Entry> entries = ReadArchive();
  for (const Entry &e : entries) {
    Lattice lat;
    // Conversion spreads the alignment string of a compact arc over a chain of arcs, so lat can
    // have more states than the compact lattice. State counts are compared between lattices of the
    // same form for that reason.
    fst::ConvertLattice(*e.clat, &lat);
    for (bool binary : {true, false}) {
      std::ostringstream os;
      ASSERT_TRUE(WriteLattice(os, binary, lat));
      // Read back as a Lattice, and as a CompactLattice (converted).
      std::istringstream is(os.str());
      Lattice *lat2 = nullptr;
      ASSERT_TRUE(ReadLattice(is, binary, &lat2));
      std::unique_ptr<Lattice> owned(lat2);
      EXPECT_EQ(lat2->NumStates(), lat.NumStates());
      // The first read consumed its stream, so the same bytes get a second one.
      std::istringstream is2(os.str());
      CompactLattice *clat = nullptr;
      ASSERT_TRUE(ReadCompactLattice(is2, binary, &clat));
      std::unique_ptr<CompactLattice> owned_c(clat);
      // Lattice -> CompactLattice gives back the decoder's lattice, up to
      // the numbering of its states.
      EXPECT_EQ(clat->NumStates(), e.clat->NumStates()) << e.key;
      EXPECT_EQ(NumArcs(*clat), NumArcs(*e.clat)) << e.key;
      // Sums are formed in another order, so the costs agree to rounding.
      CompactLatticeWeight a = BestCost(*clat), b = BestCost(*e.clat);
      // The tolerance is relative: a cost of 5000 may differ by 0.005.
      EXPECT_NEAR(fst::ConvertToCost(a), fst::ConvertToCost(b),
                  1e-6 * fst::ConvertToCost(b))
          << e.key;
      // The alignment consists of integers and is not subject to rounding, so it must match
      // exactly.
      EXPECT_EQ(a.String(), b.String()) << e.key;
    }
  }
}

TEST(KaldiLattice, TextFormat) {
  // A lattice (transducer lines) and a compact lattice (acceptor lines).
  std::istringstream lat_text("\n0\t1\t5\t7\t1.5,2\n1\t2\t6\t0\n2\t0.5,0\n\n");
  Lattice *lat = nullptr;
  ASSERT_TRUE(ReadLattice(lat_text, false, &lat));
  std::unique_ptr<Lattice> owned(lat);
  EXPECT_EQ(lat->NumStates(), 3);
  EXPECT_EQ(lat->Final(2), LatticeWeight(0.5f, 0));
  std::ostringstream os;
  WriteLattice(os, false, *lat);
  // The second arc has no weight column and the output must omit it as well. A leading newline
  // opens the lattice and an empty line ends it.
  EXPECT_EQ(os.str(), "\n0\t1\t5\t7\t1.5,2\n1\t2\t6\t0\n2\t0.5,0\n\n");

  // The third weight field is the alignment, joined by underscores: 5_6 becomes {5, 6}, and
  // nothing after the last comma means an empty string.
  std::istringstream clat_text("\n0\t1\t7\t1.5,2,5_6\n1\t0.5,0,\n\n");
  CompactLattice *clat = nullptr;
  ASSERT_TRUE(ReadCompactLattice(clat_text, false, &clat));
  std::unique_ptr<CompactLattice> owned_c(clat);
  fst::ArcIterator<CompactLattice> it(*clat, 0);
  EXPECT_EQ(it.Value().weight,
            CompactLatticeWeight(LatticeWeight(1.5f, 2), {5, 6}));
  EXPECT_EQ(it.Value().olabel, 7);

  // Bad lines fail without leaving anything behind.
  for (const char *bad :
       {"\n0\t1\n-1\t2\t3\t4\n\n", "\nx\n\n", "\n0\t1\t2\t3\t4\t5\t6\n\n",
        "\n0\t-3\t1\t1\n\n", "0\t1\t2\t3\n\n"}) {
    // The texts hold, in turn, a source state of -1, a word where a number belongs, a line of
    // seven columns, a destination of -3, and a lattice without the leading newline.
    std::istringstream is(bad);
    Lattice *l = nullptr;
    EXPECT_FALSE(ReadLattice(is, false, &l)) << bad;
    EXPECT_EQ(l, nullptr);
  }
}

TEST(KaldiLattice, TablesOfTheGoldenArchive) {
  std::vector<Entry> entries = ReadArchive();
  SequentialCompactLatticeReader reader("ark:" + kData + "mono_lat.ark");
  std::string path = testing::TempDir() + "/lat_test.ark";
  {
    // The enclosing block ends the writer's life, which closes the file before the random-access
    // reader opens it.
    LatticeWriter writer("ark,t:" + path);
    size_t i = 0;
    for (; !reader.Done(); reader.Next(), i++) {
      // Guards the index into entries if the table yields too many; the check after the loop
      // catches too few.
      ASSERT_LT(i, entries.size());
      EXPECT_EQ(reader.Key(), entries[i].key);
      std::ostringstream a;
      WriteCompactLattice(a, true, reader.Value());
      EXPECT_TRUE(a.str() == entries[i].bytes) << reader.Key();
      Lattice lat;
      fst::ConvertLattice(reader.Value(), &lat);
      writer.Write(reader.Key(), lat);
    }
    EXPECT_EQ(i, entries.size());
  }
  // The text archive of Lattices reads back as CompactLattices.
  RandomAccessCompactLatticeReader random("ark:" + path);
  for (const Entry &e : entries) {
    ASSERT_TRUE(random.HasKey(e.key));
    EXPECT_EQ(random.Value(e.key).NumStates(), e.clat->NumStates());
  }
  std::remove(path.c_str());
}

TEST(KaldiLattice, RegisteredWithOpenFst) {
  // Must come before the generic Read below, which takes the type name from the header and looks
  // it up among the types registered for LatticeArc. Without an entry there it returns null.
  RegisterLatticeFstTypes();
  Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  lat.SetFinal(0, LatticeWeight(1, 2));
  std::ostringstream os;
  WriteLattice(os, true, lat);
  std::istringstream is(os.str());
  std::unique_ptr<fst::Fst<LatticeArc>> generic(
      fst::Fst<LatticeArc>::Read(is, fst::FstReadOptions("test")));
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->Type(), "vector");
  EXPECT_EQ(generic->Final(0), LatticeWeight(1, 2));
}

// State and arc counts as fstinfo prints them for these files.
TEST(ReadDecodeGraph, VectorAndConstGraphs) {
  struct Case {
    const char *file, *type;
    int states, arcs;
  } cases[] = {{"small.fst", "vector", 4, 4},
               {"small_const.fst", "const", 4, 4},
               {"HCLG_mono.fst", "const", 108, 236}};
  for (const Case &c : cases) {
    std::unique_ptr<fst::Fst<fst::StdArc>> graph(
        ReadDecodeGraph(kData + c.file));
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->Type(), c.type);
    int states = 0, arcs = 0;
    // The generic Fst interface has no state count, so states are counted by visiting them, which
    // works for vector and const graphs alike.
    for (fst::StateIterator<fst::Fst<fst::StdArc>> siter(*graph); !siter.Done();
         siter.Next()) {
      states++;
      arcs += graph->NumArcs(siter.Value());
    }
    EXPECT_EQ(states, c.states) << c.file;
    EXPECT_EQ(arcs, c.arcs) << c.file;
  }
  // A missing file, an FST in text form and a lattice text archive must each raise an error
  // instead of returning a null graph.
  EXPECT_THROW(ReadDecodeGraph(kData + "missing.fst"), KaldiFatalError);
  EXPECT_THROW(ReadDecodeGraph(kData + "small.txt"), KaldiFatalError);
  EXPECT_THROW(ReadDecodeGraph(kData + "mono_lat.txt"), KaldiFatalError);
}

TEST(PrintPartialResult, WordsFromTheTable) {
  std::unique_ptr<fst::SymbolTable> syms(
      fst::SymbolTable::ReadText(kData + "words.txt"));
  ASSERT_TRUE(syms);
  std::stringstream captured;
  std::streambuf *old = std::cout.rdbuf(captured.rdbuf());
  PrintPartialResult({3, 4}, syms.get(), true);
  PrintPartialResult({1}, syms.get(), false);
  // Restored before the checks, so that later output, including that of the test framework, does
  // not go to a local buffer that is about to be destroyed.
  std::cout.rdbuf(old);
  // Passing true ends the words with two newlines, while false leaves the line open after the
  // trailing space.
  EXPECT_EQ(captured.str(), "EIGHT FIVE \n\n!SIL ");
  EXPECT_THROW(PrintPartialResult({99999}, syms.get(), false), KaldiFatalError);
  EXPECT_THROW(PrintPartialResult({1}, nullptr, false), KaldiFatalError);
}

TEST(LatticeHolder, EmptyUntilAReadSucceedsAndAfterClearOrAFailedRead) {
  Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  lat.SetFinal(0, LatticeWeight(1.0, 2.0));
  std::stringstream good;
  ASSERT_TRUE(LatticeHolder::Write(good, true, lat));
  LatticeHolder holder;
  EXPECT_TRUE(holder.Empty());
  ASSERT_TRUE(holder.Read(good));
  EXPECT_FALSE(holder.Empty());
  EXPECT_EQ(holder.Value().NumStates(), 1);
  holder.Clear();
  EXPECT_TRUE(holder.Empty());
  // The first Read moved the position in good, but str() returns the whole buffer regardless, so a
  // new stream can start from the beginning.
  std::stringstream again(good.str());
  ASSERT_TRUE(holder.Read(again));
  std::stringstream bad("x");
  // The holder still has the value from the read before. A failed read must drop it, so that
  // Value() throws instead of returning the old lattice.
  EXPECT_FALSE(holder.Read(bad));
  EXPECT_TRUE(holder.Empty());
  EXPECT_THROW(holder.Value(), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
