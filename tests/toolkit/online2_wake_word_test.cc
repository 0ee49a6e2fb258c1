// The wake-word decoder's tracebacks on graphs small enough to know the
// answer: pieces that join into the best path, also where the path runs
// back through the graph's start state, and the calls out of order.
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <vector>

#include "decoder/decodable-matrix.h"
#include "fstext/fstext-utils.h"
#include "lat/kaldi-lattice.h"
#include "online2/online-wake-word-faster-decoder.h"

namespace kaldi {
namespace {

using fst::StdArc;

// The input labels of a linear lattice, in order.
std::vector<int32> Labels(const Lattice &lat) {
  std::vector<int32> ilabels, olabels;
  LatticeWeight w;
  EXPECT_TRUE(fst::GetLinearSymbolSequence(lat, &ilabels, &olabels, &w));
  return ilabels;
}

// Decodes `likes` one frame at a time, tracing back after each; returns
// the joined input labels.
std::vector<int32> DecodeInPieces(const fst::VectorFst<StdArc> &graph,
                                  const Matrix<BaseFloat> &likes,
                                  int32 *pieces) {
  OnlineWakeWordFasterDecoderOpts opts;
  OnlineWakeWordFasterDecoder decoder(graph, opts);
  DecodableMatrixScaled decodable(likes, 1.0);
  decoder.InitDecoding();
  std::vector<int32> joined;
  *pieces = 0;
  Lattice piece;
  for (int32 t = 0; t < likes.NumRows(); t++) {
    decoder.AdvanceDecoding(&decodable, 1);
    if (decoder.PartialTraceback(&piece)) {
      std::vector<int32> l = Labels(piece);
      joined.insert(joined.end(), l.begin(), l.end());
      ++*pieces;
    }
  }
  decoder.FinishTraceBack(&piece);
  std::vector<int32> l = Labels(piece);
  joined.insert(joined.end(), l.begin(), l.end());
  return joined;
}

TEST(OnlineWakeWordFasterDecoder, PiecesKeepArcsBackIntoTheStartState) {
  // One state, start and final, with two self-loops: every frame's arc
  // re-enters the start state.
  fst::VectorFst<StdArc> graph;
  graph.AddState();
  graph.SetStart(0);
  graph.SetFinal(0, StdArc::Weight::One());
  graph.AddArc(0, StdArc(1, 1, 0.0, 0));
  graph.AddArc(0, StdArc(2, 2, 0.0, 0));
  // Labels 1 1 2 1 2 2 are the likelier ones frame by frame.
  const std::vector<int32> best = {1, 1, 2, 1, 2, 2};
  Matrix<BaseFloat> likes(best.size(), 2);
  for (size_t t = 0; t < best.size(); t++) {
    likes(t, best[t] - 1) = -1.0;
    likes(t, 2 - best[t]) = -5.0;
  }
  int32 pieces;
  EXPECT_EQ(DecodeInPieces(graph, likes, &pieces), best);
  EXPECT_GT(pieces, 1);
}

TEST(OnlineWakeWordFasterDecoder, TracebacksNeedAStartedSearch) {
  fst::VectorFst<StdArc> graph;
  graph.AddState();
  graph.AddState();
  graph.SetStart(0);
  graph.AddArc(0, StdArc(1, 1, 0.5, 1));
  graph.SetFinal(1, 2.0);
  OnlineWakeWordFasterDecoder decoder(graph, OnlineWakeWordFasterDecoderOpts());
  Lattice out;
  EXPECT_THROW(decoder.PartialTraceback(&out), KaldiFatalError);
  EXPECT_THROW(decoder.FinishTraceBack(&out), KaldiFatalError);
  decoder.InitDecoding();
  EXPECT_FALSE(decoder.PartialTraceback(&out));
  // Nothing decoded: the one-state lattice, not final in the graph.
  decoder.FinishTraceBack(&out);
  ASSERT_EQ(out.NumStates(), 1);
  EXPECT_EQ(out.Final(0), LatticeWeight::One());
  Matrix<BaseFloat> likes(1, 1);
  likes(0, 0) = -3.0;
  DecodableMatrixScaled decodable(likes, 1.0);
  decoder.AdvanceDecoding(&decodable);
  decoder.FinishTraceBack(&out);
  ASSERT_EQ(out.NumStates(), 2);
  EXPECT_EQ(Labels(out), std::vector<int32>({1}));
  EXPECT_EQ(out.Final(1), LatticeWeight(2.0, 0.0));
}

}  // namespace
}  // namespace kaldi
