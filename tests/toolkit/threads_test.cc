// The calls that the module runs without the interpreter lock (feature
// computation, table reads, FST reading and writing), run from 8 threads at
// once on objects of their own: every thread's results must equal the serial
// run's; and the threaded nnet2 decoder, whose workers share its buffers,
// against the single-threaded decoder. The ThreadSanitizer build
// (scripts/sanitize.sh) runs this test to find races in the shared state
// under these calls.
#include <fst/fstlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/wave-reader.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "golden-layout.h"
#include "nnet2/am-nnet.h"
#include "online2/online-nnet2-decoding-threaded.h"
#include "online2/online-nnet2-decoding.h"
#include "util/kaldi-io.h"
#include "util/kaldi-table.h"
#include "util/table-types.h"

namespace {

// Every path below appends a part that begins with a slash, so the macro's value needs no trailing
// one. The string is const and the threads only read it.
const std::string kData = ZEMBA_TEST_DATA;
const int kThreads = 8;

// What one round of the calls produces, compared between threads.
struct Results {
  // Indexed by kind, in the order Round computes them: 0 is MFCC, 1 filterbank, 2 PLP.
  std::vector<kaldi::Matrix<kaldi::BaseFloat> > features;
  std::vector<std::string> keys;
  // Holds the matrices of the sequential read first, then those looked up by key, so an archive of
  // 5 keys gives 10 entries when every lookup succeeds.
  std::vector<kaldi::Matrix<kaldi::BaseFloat> > table;
  // The binary form of the graph followed by its text form, in one string, so a single comparison
  // covers both writers.
  std::string fst_bytes;
};

kaldi::Vector<kaldi::BaseFloat> ReadWave(
    const std::string &utt = "spk01_0001") {
  // Opened without asking for a binary flag, since a wav file carries no Kaldi binary marker.
  kaldi::Input input(kData + "/wav/" + utt + ".wav");
  kaldi::WaveData wave;
  wave.Read(input.Stream());
  // Takes row 0, the first channel. The vector holds its own copy of the samples, so it outlives
  // the WaveData.
  kaldi::Vector<kaldi::BaseFloat> samples(wave.Data().Row(0));
  return samples;
}

// Every reader, extractor and stream is local, so concurrent calls share only the const wave,
// kData and whatever state the libraries keep themselves. Adding a static or global object here
// would make the threads share it.
Results Round(const kaldi::Vector<kaldi::BaseFloat> &wave) {
  using namespace kaldi;
  Results r;
  MfccOptions mfcc_opts;
  // Dither adds random noise to the samples. With it on, two runs over the same wave would differ
  // and the exact comparisons in ExpectSame would fail.
  mfcc_opts.frame_opts.dither = 0.0;
  FbankOptions fbank_opts;
  fbank_opts.frame_opts.dither = 0.0;
  PlpOptions plp_opts;
  plp_opts.frame_opts.dither = 0.0;
  Mfcc mfcc(mfcc_opts);
  Fbank fbank(fbank_opts);
  Plp plp(plp_opts);
  r.features.resize(3);
  // The wave is at 16000 Hz, and a warp factor of 1.0 leaves the frequency axis unwarped.
  mfcc.ComputeFeatures(wave, 16000, 1.0, &r.features[0]);
  fbank.ComputeFeatures(wave, 16000, 1.0, &r.features[1]);
  plp.ComputeFeatures(wave, 16000, 1.0, &r.features[2]);

  SequentialBaseFloatMatrixReader reader("ark:" + kData +
                                         "/tables/feats_for_scp.ark");
  for (; !reader.Done(); reader.Next()) {
    r.keys.push_back(reader.Key());
    r.table.push_back(reader.Value());
  }
  // Reads the same archive by key. The keys are asked for in file order, and one that is not found
  // adds nothing, which shows up later as a different table size.
  RandomAccessBaseFloatMatrixReader random("ark:" + kData +
                                           "/tables/feats_for_scp.ark");
  for (const std::string &key : r.keys)
    if (random.HasKey(key)) r.table.push_back(random.Value(key));

  // The conversion takes over the pointer that the reader returns: it either casts it or replaces
  // it with a converted copy. The unique_ptr therefore owns the only graph left to free.
  std::unique_ptr<fst::VectorFst<fst::StdArc> > graph(
      fst::CastOrConvertToVectorFst(
          fst::ReadFstKaldiGeneric(kData + "/fst/HCLG_mono.fst")));
  // A round trip: the graph is written as binary, read back, and the copy written as text. A fault
  // in reading thus shows in the second half of fst_bytes. The flag given to ReadFstKaldi must
  // match the one used for the first write.
  std::ostringstream os;
  fst::WriteFstKaldi(os, true, *graph);
  std::istringstream is(os.str());
  fst::VectorFst<fst::StdArc> again;
  fst::ReadFstKaldi(is, true, &again);
  std::ostringstream os2;
  fst::WriteFstKaldi(os2, false, again);
  r.fst_bytes = os.str() + os2.str();
  return r;
}

// A failed ASSERT returns from this function only, so the caller goes on to the next thread's
// results. Sizes are compared before elements, which keeps the indexing within both operands.
void ExpectSame(const Results &a, const Results &b) {
  ASSERT_EQ(a.features.size(), b.features.size());
  for (size_t i = 0; i < a.features.size(); i++) {
    ASSERT_EQ(a.features[i].NumRows(), b.features[i].NumRows());
    ASSERT_EQ(a.features[i].NumCols(), b.features[i].NumCols());
    // Exact equality, with no tolerance: the same computation on the same input has to give the
    // same floats on any thread.
    for (int r = 0; r < a.features[i].NumRows(); r++)
      for (int c = 0; c < a.features[i].NumCols(); c++)
        ASSERT_EQ(a.features[i](r, c), b.features[i](r, c));
  }
  ASSERT_EQ(a.keys, b.keys);
  ASSERT_EQ(a.table.size(), b.table.size());
  // A tolerance of 0.0 makes ApproxEqual demand equal matrices.
  for (size_t i = 0; i < a.table.size(); i++)
    ASSERT_TRUE(a.table[i].ApproxEqual(b.table[i], 0.0));
  ASSERT_EQ(a.fst_bytes, b.fst_bytes);
}

TEST(Threads, EightThreadsGiveTheSerialResults) {
  kaldi::Vector<kaldi::BaseFloat> wave = ReadWave();
  Results serial = Round(wave);
  // Guards against an empty success: if the serial round had read nothing, threads that also read
  // nothing would compare equal.
  ASSERT_FALSE(serial.keys.empty());
  ASSERT_GT(serial.features[0].NumRows(), 10);
  // Sized before the threads start, so each thread writes only its own slot and no vector is
  // reallocated while they run.
  std::vector<Results> results(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes its own copy while earlier threads
  // are running; everything else is captured by reference and outlives the joins.
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      // An exception that leaves a thread's function ends the whole process, so its text is kept
      // and checked after the join.
      try {
        // Three rounds each make the calls of different threads overlap for longer, 24 rounds in
        // all. Only the last round's results are kept for comparison.
        for (int round = 0; round < 3; round++) results[t] = Round(wave);
      } catch (const std::exception &e) {
        errors[t] = e.what();
      }
    });
  // All threads are joined before results and errors are read, which makes the reads below free of
  // races.
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(errors[t], "");
    ExpectSame(serial, results[t]);
  }
}

// A small network on the nnet2 pipeline's 45-dimensional input (MFCC and
// i-vector) over the monophone pdfs, with uniform priors.
void SmallModel(kaldi::nnet2::AmNnet *am) {
  // Dimensions have to chain from line to line: splicing 2 frames on each side gives 45 * (2 + 1 +
  // 2) = 225 inputs to the first affine component, then 64, then 67 outputs.
  std::istringstream config(
      "SpliceComponent input-dim=45 left-context=2 right-context=2\n"
      "AffineComponent input-dim=225 output-dim=64 learning-rate=0.001 "
      "param-stddev=0.15 bias-stddev=0.5\n"
      "TanhComponent dim=64\n"
      "AffineComponent input-dim=64 output-dim=67 learning-rate=0.001 "
      "param-stddev=0.6 bias-stddev=0.1\n"
      "SoftmaxComponent dim=67\n");
  // The components draw their initial weights at random, so the seed is fixed just before Init to
  // give the same network on each run.
  srand(0);
  am->Init(config);
  kaldi::Vector<kaldi::BaseFloat> priors(67);
  // Equal priors shift each pdf's log-likelihood by the same amount, log 67 or about 4.2, so they
  // favour none. The length must equal the network's output dimension.
  priors.Set(1.0 / 67);
  am->SetPriors(priors);
}

// (words, total cost) of a linear lattice.
std::pair<std::vector<int32>, double> PathOf(const kaldi::Lattice &best) {
  std::vector<int32> ali, words;
  kaldi::LatticeWeight w;
  // Fails the calling test when the lattice is not a single path. The alignment is fetched but not
  // returned.
  EXPECT_TRUE(fst::GetLinearSymbolSequence(best, &ali, &words, &w));
  // Value1 is the graph cost and Value2 the acoustic cost, so their sum is the total cost of the
  // path.
  return {words, w.Value1() + w.Value2()};
}

// The nnet2 online decoders' inputs: the golden pipeline configuration
// (undithered, per-period i-vectors), the mono transitions, a small network
// and the mono graph, with the recipe's beams.
struct Nnet2OnlineSetup {
  // Members are constructed in declaration order, so layout exists before info reads its
  // configuration files by relative path, and is destroyed after it. Keep it first.
  kaldi::testing_util::GoldenLayout layout;
  kaldi::OnlineNnet2FeaturePipelineInfo info;
  kaldi::TransitionModel trans;
  kaldi::nnet2::AmNnet am;
  std::unique_ptr<fst::Fst<fst::StdArc> > graph;
  kaldi::LatticeFasterDecoderConfig decoder_opts;

  // Static because it runs in the constructor's initializer list, before the object is complete.
  static kaldi::OnlineNnet2FeaturePipelineConfig FeatureConfig() {
    kaldi::OnlineNnet2FeaturePipelineConfig c;
    c.mfcc_config = "online2/conf/mfcc.conf";
    c.ivector_extraction_config = "online2/conf/ivector_extractor.conf";
    return c;
  }

  Nnet2OnlineSetup() : info(FeatureConfig()) {
    // Set after info has loaded its files, so these two values override whatever the files say.
    info.mfcc_opts.frame_opts.dither = 0.0;
    // The most recent i-vector depends on how much audio has arrived when a frame is computed.
    // That differs between a wave given whole and one given in pieces, so the two decoders would
    // see different features.
    info.ivector_extractor_info.use_most_recent_ivector = false;
    bool binary;
    // Input detects whether the file is binary, and the transition model must be read with that
    // flag. It comes first in the model file; what follows it is left unread.
    kaldi::Input input(kData + "/gmm/mono_final.mdl", &binary);
    trans.Read(input.Stream(), binary);
    SmallModel(&am);
    graph.reset(fst::ReadFstKaldiGeneric(kData + "/fst/HCLG_mono.fst"));
    decoder_opts.beam = 13.0;
    decoder_opts.max_active = 7000;
    decoder_opts.lattice_beam = 6.0;
  }
};

TEST(Threads, ThreadedNnet2DecoderGivesTheSingleDecodersResult) {
  using namespace kaldi;
  // The references and the raw graph pointer below all point into setup, so it has to stay alive
  // for as long as the decoders do.
  Nnet2OnlineSetup setup;
  const OnlineNnet2FeaturePipelineInfo &info = setup.info;
  const TransitionModel &trans = setup.trans;
  const nnet2::AmNnet &am = setup.am;
  const fst::Fst<fst::StdArc> *graph = setup.graph.get();
  OnlineNnet2DecodingConfig single_config;
  OnlineNnet2DecodingThreadedConfig threaded_config;
  single_config.decoder_opts = threaded_config.decoder_opts =
      setup.decoder_opts;
  for (const char *utt : {"spk01_0002", "spk02_0003"}) {
    Vector<BaseFloat> wave = ReadWave(utt);
    OnlineNnet2FeaturePipeline pipeline(info);
    SingleUtteranceNnet2Decoder single(single_config, trans, am, *graph,
                                       &pipeline);
    // The whole wave and the end of input are given before the one AdvanceDecoding call, so that
    // call finds all the frames, including the last ones that wait for right context.
    pipeline.AcceptWaveform(16000, wave);
    pipeline.InputFinished();
    single.AdvanceDecoding();
    single.FinalizeDecoding();
    Lattice best;
    single.GetBestPath(true, &best);
    std::pair<std::vector<int32>, double> want = PathOf(best);

    // Fresh adaptation and CMVN state for each utterance, matching the new pipeline that the
    // single decoder gets.
    OnlineIvectorExtractorAdaptationState state(info.ivector_extractor_info);
    OnlineCmvnState cmvn;
    SingleUtteranceNnet2DecoderThreaded threaded(threaded_config, trans, am,
                                                 *graph, info, state, cmvn);
    // Pieces of 1600 samples, 0.1 s at 16000 Hz, with a shorter last one: 4000 samples go in as
    // 1600, 1600 and 800. SubVector is a view into wave, not a copy.
    for (int32 s = 0; s < wave.Dim(); s += 1600) {
      int32 len = std::min<int32>(1600, wave.Dim() - s);
      threaded.AcceptWaveform(16000, SubVector<BaseFloat>(wave, s, len));
    }
    threaded.InputFinished();
    // Called without a Wait() first; the frame count checked next requires that every frame has
    // been decoded by the time this returns.
    threaded.FinalizeDecoding();
    EXPECT_EQ(threaded.NumFramesDecoded(), single.NumFramesDecoded());
    // A negative start value shows whether the call stored a result, since the relative cost of a
    // final state is not negative.
    BaseFloat relative = -1;
    threaded.GetBestPath(true, &best, &relative);
    EXPECT_GE(relative, 0.0);
    std::pair<std::vector<int32>, double> got = PathOf(best);
    EXPECT_EQ(got.first, want.first) << utt;
    // The tolerance scales with the cost, because float sums may round differently when the
    // network runs in other batches: a cost of 5000 may differ by 0.5.
    EXPECT_NEAR(got.second, want.second, 1e-4 * std::fabs(want.second));
    CompactLattice clat;
    threaded.GetLattice(true, &clat, &relative);
    EXPECT_GT(clat.NumStates(), 1);
  }
  // Stopped mid-utterance, and destroyed while working: no hang, no error.
  Vector<BaseFloat> wave = ReadWave("spk01_0003");
  OnlineIvectorExtractorAdaptationState state(info.ivector_extractor_info);
  OnlineCmvnState cmvn;
  {
    SingleUtteranceNnet2DecoderThreaded threaded(threaded_config, trans, am,
                                                 *graph, info, state, cmvn);
    threaded.AcceptWaveform(16000, wave);
    threaded.TerminateDecoding();
    // The frame count and the remaining waveform are read only after Wait(), so both describe the
    // same stopping point.
    threaded.Wait();
    Vector<BaseFloat> rest;
    EXPECT_EQ(threaded.GetRemainingWaveform(&rest), 16000);
    // How many frames were decoded depends on timing, so only the balance is checked. At 160
    // samples a frame, 100 frames out of 40000 samples must leave 24000.
    EXPECT_EQ(threaded.NumFramesDecoded() * 160 + rest.Dim(), wave.Dim());
  }
  {
    SingleUtteranceNnet2DecoderThreaded threaded(threaded_config, trans, am,
                                                 *graph, info, state, cmvn);
    // Neither InputFinished nor Wait follows: leaving the scope runs the destructor with work
    // possibly still pending, and the test passes by getting past it.
    threaded.AcceptWaveform(16000, wave);
  }
}

// The threaded decoder's scheduling (network batches, how far the network
// runs ahead, how much the search copies, how often it looks for more,
// pieces of any length) must never change what it decodes: each setting
// and way of feeding gives the single decoder's best path.
TEST(Threads, ThreadedNnet2DecoderSchedulingKeepsTheResult) {
  using namespace kaldi;
  Nnet2OnlineSetup setup;
  const OnlineNnet2FeaturePipelineInfo &info = setup.info;
  const TransitionModel &trans = setup.trans;
  const nnet2::AmNnet &am = setup.am;
  const fst::Fst<fst::StdArc> *graph = setup.graph.get();
  OnlineNnet2DecodingConfig single_config;
  single_config.decoder_opts = setup.decoder_opts;
  Vector<BaseFloat> wave = ReadWave("spk01_0002");
  OnlineNnet2FeaturePipeline pipeline(info);
  SingleUtteranceNnet2Decoder single(single_config, trans, am, *graph,
                                     &pipeline);
  pipeline.AcceptWaveform(16000, wave);
  pipeline.InputFinished();
  single.AdvanceDecoding();
  single.FinalizeDecoding();
  Lattice best;
  single.GetBestPath(true, &best);
  std::pair<std::vector<int32>, double> want = PathOf(best);
  // An empty word sequence would make the comparisons below nearly meaningless.
  ASSERT_FALSE(want.first.empty());

  struct Case {
    int32 nnet_batch_size, max_buffered_features, max_loglikes_copy,
        decode_batch_size, piece;  // samples per AcceptWaveform, 0: whole
  };
  // The first two cases differ only in the piece size. Others set the network batch above the
  // feature buffer limit, such as 256 against 2, or go down to single frames with nothing allowed
  // for copying.
  const Case cases[] = {{32, 100, 20, 2, 800},  {32, 100, 20, 2, 0},
                        {1, 2, 0, 1, 160},      {3, 2, 20, 7, 1000},
                        {64, 1000, 0, 1, 0},    {8, 5, 100, 50, 333},
                        {256, 2, 0, 1000, 4000}};
  for (const Case &c : cases) {
    // Attaches the settings to any failure in this iteration, including those raised inside
    // PathOf.
    SCOPED_TRACE(testing::Message()
                 << "nnet_batch_size " << c.nnet_batch_size
                 << " max_buffered_features " << c.max_buffered_features
                 << " max_loglikes_copy " << c.max_loglikes_copy
                 << " decode_batch_size " << c.decode_batch_size << " piece "
                 << c.piece);
    OnlineNnet2DecodingThreadedConfig config;
    config.decoder_opts = single_config.decoder_opts;
    config.nnet_batch_size = c.nnet_batch_size;
    config.max_buffered_features = c.max_buffered_features;
    config.max_loglikes_copy = c.max_loglikes_copy;
    config.decode_batch_size = c.decode_batch_size;
    OnlineIvectorExtractorAdaptationState state(info.ivector_extractor_info);
    OnlineCmvnState cmvn;
    SingleUtteranceNnet2DecoderThreaded threaded(config, trans, am, *graph,
                                                 info, state, cmvn);
    // Zero becomes the full length, so the loop runs once; a step of zero would never advance.
    int32 piece = c.piece == 0 ? wave.Dim() : c.piece;
    for (int32 s = 0; s < wave.Dim(); s += piece) {
      int32 len = std::min<int32>(piece, wave.Dim() - s);
      threaded.AcceptWaveform(16000, SubVector<BaseFloat>(wave, s, len));
    }
    threaded.InputFinished();
    threaded.Wait();
    EXPECT_EQ(threaded.NumFramesDecoded(), single.NumFramesDecoded());
    EXPECT_EQ(threaded.NumWaveformPiecesPending(), 0);
    threaded.FinalizeDecoding();
    // The idle search thread runs the final steps; its errors reach here
    // as they would from a direct call, and it goes on serving after one.
    try {
      threaded.FinalizeDecoding();
      ADD_FAILURE() << "a second FinalizeDecoding did not raise";
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find("finalized already"),
                std::string::npos)
          << e.KaldiMessage();
    }
    threaded.GetBestPath(true, &best, NULL);
    std::pair<std::vector<int32>, double> got = PathOf(best);
    EXPECT_EQ(got.first, want.first);
    EXPECT_NEAR(got.second, want.second, 1e-4 * std::fabs(want.second));
    // What remains is the waveform past the decoded frames' shifts, the
    // same samples whatever the pieces were.
    Vector<BaseFloat> rest;
    EXPECT_EQ(threaded.GetRemainingWaveform(&rest), 16000);
    // The cut can fall inside a piece: with pieces of 1000, 98 decoded frames end at sample 15680,
    // leaving 320 samples of the sixteenth piece.
    int32 decoded = threaded.NumFramesDecoded() * 160;
    ASSERT_EQ(rest.Dim(), wave.Dim() - decoded);
    EXPECT_TRUE(rest.ApproxEqual(
        SubVector<BaseFloat>(wave, decoded, wave.Dim() - decoded), 0.0));
  }
  // Waited for, never finalized, destroyed: the idle search thread stops.
  OnlineNnet2DecodingThreadedConfig config;
  config.decoder_opts = single_config.decoder_opts;
  OnlineIvectorExtractorAdaptationState state(info.ivector_extractor_info);
  OnlineCmvnState cmvn;
  // Declared after config, state and cmvn, so it is destroyed before them when the test ends.
  SingleUtteranceNnet2DecoderThreaded threaded(config, trans, am, *graph, info,
                                               state, cmvn);
  threaded.AcceptWaveform(16000, wave);
  threaded.InputFinished();
  threaded.Wait();
  // False leaves final costs out of the path, while the GetLattice call below asks for them, both
  // on a decoder that was not finalized.
  threaded.GetBestPath(false, &best, NULL);
  EXPECT_EQ(PathOf(best).first.empty(), false);
  CompactLattice clat;
  BaseFloat relative = -1;
  threaded.GetLattice(true, &clat, &relative);
  EXPECT_GT(clat.NumStates(), 1);
  EXPECT_GE(relative, 0.0);
}

}  // namespace
