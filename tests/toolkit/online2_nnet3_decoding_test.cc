// Online decoding with nnet3 models, run as online2-wav-nnet3-latgen-faster
// runs: the toolkit's online model (test mode, collapsed) over the mono
// graph, the pipeline of conf/online_nnet3.conf (dithered, the generator
// reset once, speakers' i-vector state carried across their utterances),
// 0.18 s of audio at a time, 20-frame chunks. The lattices are the
// program's; the incremental decoder finds the same best paths, and its
// endpoint and traceback agree with the other decoder's on the way.
#include <fst/fst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/wave-reader.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "golden-layout.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/decodable-simple-looped.h"
#include "nnet3/nnet-utils.h"
#include "online2/online-endpoint.h"
#include "online2/online-nnet2-feature-pipeline.h"
#include "online2/online-nnet3-decoding.h"
#include "online2/online-nnet3-incremental-decoding.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::GoldenLayout;

// The matrix has a row for each channel, so only the first channel is used. The row is copied into
// the result, which therefore outlives the local wave data.
Vector<BaseFloat> ReadWave(const std::string &utt) {
  std::ifstream is(DataPath("wav/" + utt + ".wav"), std::ios::binary);
  WaveData wave;
  wave.Read(is);
  return Vector<BaseFloat>(wave.Data().Row(0));
}

// Each line is a speaker followed by that speaker's utterances: "spk01 a b" gives {a, b}, with the
// speaker's name dropped. A speaker without utterances gives no entry. The file's order is kept,
// and the first test depends on it: the golden archive is read in step with it, and adaptation
// passes from one utterance to the next.
std::vector<std::vector<std::string> > Speakers() {
  std::vector<std::vector<std::string> > out;
  std::ifstream is(DataPath("ivector/spk2utt"));
  std::string line;
  while (std::getline(is, line)) {
    std::vector<std::string> fields;
    SplitStringToVector(line, " \t", true, &fields);
    if (fields.size() > 1) out.emplace_back(fields.begin() + 1, fields.end());
  }
  return out;
}

// The program's setup: models, graph and options.
struct Models {
  // Declared first, so it is constructed before the constructor's body opens the configuration by
  // a relative path, and destroyed after the other members.
  GoldenLayout layout;
  OnlineNnet2FeaturePipelineConfig feature_opts;
  OnlineEndpointConfig endpoint_opts;
  std::unique_ptr<OnlineNnet2FeaturePipelineInfo> feature_info;
  TransitionModel trans_model;
  nnet3::AmNnetSimple am_nnet;
  nnet3::NnetSimpleLoopedComputationOptions decodable_opts;
  // Built from a pointer to am_nnet, so it is declared after it: members are destroyed in reverse
  // order, and this one goes before the network.
  std::unique_ptr<nnet3::DecodableNnetSimpleLoopedInfo> decodable_info;
  std::unique_ptr<fst::Fst<fst::StdArc> > graph;
  LatticeFasterDecoderConfig decoder_opts;
  LatticeIncrementalDecoderConfig incremental_opts;

  Models() {
    // Used for the configuration file only, with no command line. Register ties option names to
    // the fields of the two structs, so it must come before ReadConfigFile, which writes the
    // values into them.
    ParseOptions po("");
    feature_opts.Register(&po);
    endpoint_opts.Register(&po);
    po.ReadConfigFile("online2/conf/online_nnet3.conf");
    // Made only after the configuration is read, because it is built from the values in
    // feature_opts.
    feature_info.reset(new OnlineNnet2FeaturePipelineInfo(feature_opts));
    bool binary;
    Input ki(DataPath("online2/nnet3_online.mdl"), &binary);
    // The transition model and the network follow one another in a single file, so both are read
    // from the same stream, in this order.
    trans_model.Read(ki.Stream(), binary);
    am_nnet.Read(ki.Stream(), binary);
    // Test mode must be set before CollapseModel, which folds batch normalisation into
    // neighbouring components and needs its fixed test-time statistics. All of this precedes
    // decodable_info, which is prepared from the network as it then stands.
    nnet3::SetBatchnormTestMode(true, &am_nnet.GetNnet());
    nnet3::SetDropoutTestMode(true, &am_nnet.GetNnet());
    nnet3::CollapseModel(nnet3::CollapseModelConfig(), &am_nnet.GetNnet());
    decodable_opts.frames_per_chunk = 20;
    decodable_opts.extra_left_context_initial = 0;
    // The decoders see acoustic costs already multiplied by 0.1. This is why the tests below scale
    // a lattice by 1.0 / 0.1 before comparing it with the golden one, and pass 1.0 to BestPath for
    // lattices straight from a decoder.
    decodable_opts.acoustic_scale = 0.1;
    decodable_info.reset(
        new nnet3::DecodableNnetSimpleLoopedInfo(decodable_opts, &am_nnet));
    graph.reset(fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
    // Both decoders get the same beams and active-state limits. The tests expect equal alignments
    // from the two, so a change to one set belongs in the other as well.
    decoder_opts.min_active = 200;
    decoder_opts.max_active = 7000;
    decoder_opts.beam = 13.0;
    decoder_opts.lattice_beam = 4.0;
    incremental_opts.min_active = 200;
    incremental_opts.max_active = 7000;
    incremental_opts.beam = 13.0;
    incremental_opts.lattice_beam = 4.0;
  }
};

// The output labels along a linear path, with epsilons left out. An empty path gives an empty
// vector.
std::vector<int32> Words(const Lattice &path) {
  std::vector<int32> ali, words;
  LatticeWeight w;
  fst::GetLinearSymbolSequence(path, &ali, &words, &w);
  return words;
}

// The input labels along the path: transition ids, one for each decoded frame. Comparing these is
// stricter than comparing words, as it also fixes where each word lies in time.
std::vector<int32> Alignment(const Lattice &path) {
  std::vector<int32> ali, words;
  LatticeWeight w;
  fst::GetLinearSymbolSequence(path, &ali, &words, &w);
  return ali;
}

// The lattices' states may come in another order (the determiniser
// numbers them by cost): their arcs are compared as sets, by word, graph
// cost and transition ids, the acoustic costs to 0.5% (measured: up to
// 0.4%; the i-vector estimates round as the toolkit's do, see the i-vector
// tests, so the difference lies elsewhere in the computation), and the
// dither draws cannot be checked (the golden features are undithered).
// The best paths (acoustic scale 0.1) alike.
struct ArcKey {
  int32 word;
  std::vector<int32> string;
  // Marks an entry made from a state's final weight. Such entries carry word 0, so without the
  // flag they could be confused with arcs that have no word.
  bool final;
  double graph_cost;
  // The graph cost comes last, so it only orders entries that agree in everything else. A rounding
  // difference in it therefore cannot move an entry past one with another word or string, and
  // ExpectSameLattice can pair the two sorted maps item by item.
  bool operator<(const ArcKey &o) const {
    return std::tie(word, string, final, graph_cost) <
           std::tie(o.word, o.string, o.final, o.graph_cost);
  }
};

// Maps each arc and each final weight to its acoustic cost. It is a multimap because two arcs may
// have equal keys and both must count. State numbers stay out of the key, since they may differ
// between equal lattices.
std::multimap<ArcKey, double> ArcKeys(const CompactLattice &lat) {
  std::multimap<ArcKey, double> ans;
  for (int32 s = 0; s < lat.NumStates(); s++) {
    CompactLatticeWeight f = lat.Final(s);
    // A state that is not final has weight Zero and adds no entry.
    if (f.Weight() != LatticeWeight::Zero())
      ans.emplace(ArcKey{0, f.String(), true, f.Weight().Value1()},
                  f.Weight().Value2());
    for (fst::ArcIterator<CompactLattice> it(lat, s); !it.Done(); it.Next()) {
      const CompactLatticeArc &a = it.Value();
      ans.emplace(ArcKey{a.ilabel, a.weight.String(), false,
                         a.weight.Weight().Value1()},
                  a.weight.Weight().Value2());
    }
  }
  return ans;
}

// Scales a copy, so the caller's lattice keeps its costs. The returned cost includes the scale:
// with graph cost 20 and acoustic cost 300, a scale of 0.1 gives 20 + 30 = 50.
void BestPath(const CompactLattice &clat, double acoustic_scale,
              std::vector<int32> *words, double *cost) {
  CompactLattice scaled(clat), best;
  fst::ScaleLattice(fst::AcousticLatticeScale(acoustic_scale), &scaled);
  fst::ShortestPath(scaled, &best);
  Lattice lat;
  fst::ConvertLattice(best, &lat);
  std::vector<int32> ali;
  LatticeWeight w;
  fst::GetLinearSymbolSequence(lat, &ali, words, &w);
  *cost = w.Value1() + w.Value2();
}

// The second lattice is the reference: the tolerances are relative to its costs. Both must carry
// unscaled acoustic costs, because the best paths are taken at scale 0.1 at the end.
void ExpectSameLattice(const CompactLattice &a, const CompactLattice &b,
                       const std::string &utt) {
  EXPECT_EQ(a.NumStates(), b.NumStates()) << utt;
  std::multimap<ArcKey, double> ka = ArcKeys(a), kb = ArcKeys(b);
  // Must stop here on a mismatch: the loop below tests only the first iterator for its end. The
  // assertion leaves this function, not the calling test.
  ASSERT_EQ(ka.size(), kb.size()) << utt;
  auto ia = ka.begin(), ib = kb.begin();
  for (; ia != ka.end(); ++ia, ++ib) {
    const ArcKey &x = ia->first, &y = ib->first;
    EXPECT_TRUE(x.word == y.word && x.string == y.string &&
                x.final == y.final &&
                std::fabs(x.graph_cost - y.graph_cost) <=
                    1e-4 * std::max(1.0, std::fabs(y.graph_cost)))
        << utt << ": word " << x.word << " graph cost " << x.graph_cost
        << " vs word " << y.word << " graph cost " << y.graph_cost;
    // The constant term keeps the tolerance from vanishing for costs near zero. A cost of 400 may
    // differ by 0.02 + 2 = 2.02.
    EXPECT_NEAR(ia->second, ib->second, 0.02 + 0.005 * std::fabs(ib->second))
        << utt << " word " << ia->first.word;
  }
  std::vector<int32> wa, wb;
  double ca, cb;
  BestPath(a, 0.1, &wa, &ca);
  BestPath(b, 0.1, &wb, &cb);
  EXPECT_EQ(wa, wb) << utt;
  EXPECT_NEAR(ca, cb, 0.005 * std::fabs(cb)) << utt;
}

TEST(OnlineNnet3Decoding, LatticesAreTheProgramsAndIncrementalAgrees) {
  // One random sequence serves the dither of all the utterances, so an extra draw or another order
  // of utterances would change the features of those that follow.
  srand(1);
  Models setup;
  SequentialCompactLatticeReader golden("ark,t:" +
                                        DataPath("online2/nnet3_lat.txt"));
  OnlineEndpointConfig endpoint = setup.endpoint_opts;
  endpoint.rule2.min_trailing_silence = 0.2;
  endpoint.rule3.min_trailing_silence = 0.3;
  int32 num_utts = 0, num_endpoints = 0;
  for (const auto &utts : Speakers()) {
    // Made afresh for each speaker, then handed to each utterance's pipeline and taken back after
    // decoding. It thus carries over between utterances of one speaker but not between speakers.
    OnlineIvectorExtractorAdaptationState adaptation_state(
        setup.feature_info->ivector_extractor_info);
    for (const std::string &utt : utts) {
      Vector<BaseFloat> wave = ReadWave(utt);
      // The same features feed the incremental decoder: a second pipeline
      // would draw other dither.
      OnlineNnet2FeaturePipeline pipeline(*setup.feature_info);
      // Has to happen before the pipeline receives audio, so that the i-vectors start from the
      // speaker's earlier utterances.
      pipeline.SetAdaptationState(adaptation_state);
      SingleUtteranceNnet3Decoder decoder(setup.decoder_opts, setup.trans_model,
                                          *setup.decodable_info, *setup.graph,
                                          &pipeline);
      SingleUtteranceNnet3IncrementalDecoder incremental(
          setup.incremental_opts, setup.trans_model, *setup.decodable_info,
          *setup.graph, &pipeline);
      // Before the first frame is decoded there is no lattice to give, and asking for one is an
      // error; asking about an endpoint is allowed and answers false.
      EXPECT_THROW(
          {
            CompactLattice clat;
            decoder.GetLattice(false, &clat);
          },
          KaldiFatalError);
      EXPECT_FALSE(decoder.EndpointDetected(endpoint));
      const int32 chunk = 2880;  // 0.18 s
      for (int32 offset = 0; offset < wave.Dim(); offset += chunk) {
        int32 n = std::min(chunk, wave.Dim() - offset);
        pipeline.AcceptWaveform(16000, SubVector<BaseFloat>(wave, offset, n));
        // True only for the last piece: with 6000 samples the offsets are 0, 2880 and 5760, and
        // the last has n = 240. The call comes before AdvanceDecoding so that the decoders can
        // also take the final frames, which otherwise wait for more context.
        if (offset + n == wave.Dim()) pipeline.InputFinished();
        decoder.AdvanceDecoding();
        incremental.AdvanceDecoding();
        ASSERT_EQ(incremental.NumFramesDecoded(), decoder.NumFramesDecoded());
        bool endpoint_now = decoder.EndpointDetected(endpoint);
        EXPECT_EQ(incremental.EndpointDetected(endpoint), endpoint_now)
            << utt << " at " << offset;
        // Counts chunks at which an endpoint holds, so one utterance can add several. The loop
        // does not stop there: the whole wave is decoded for the comparison with the golden
        // lattice.
        num_endpoints += endpoint_now;
        if (decoder.NumFramesDecoded() > 0) {
          Lattice a, b;
          // No final costs here, as the audio may stop in the middle of a word, where no active
          // state need be final.
          decoder.GetBestPath(false, &a);
          incremental.GetBestPath(false, &b);
          EXPECT_EQ(Alignment(a), Alignment(b)) << utt << " at " << offset;
          // The partial lattices (without final costs) hold the same best
          // words as the traceback.
          if (offset % (4 * chunk) == 0) {
            CompactLattice partial;
            decoder.GetLattice(false, &partial);
            std::vector<int32> words;
            double cost;
            BestPath(partial, 1.0, &words, &cost);
            EXPECT_EQ(words, Words(a)) << utt << " at " << offset;
            // The incremental decoder is told how many frames the lattice should cover. It keeps
            // what it has determinised, which is why a later request for fewer frames is refused
            // below.
            BestPath(
                incremental.GetLattice(incremental.NumFramesDecoded(), false),
                1.0, &words, &cost);
            EXPECT_EQ(words, Words(a)) << utt << " at " << offset;
            int32 in_lattice = incremental.NumFramesInLattice();
            EXPECT_EQ(in_lattice, incremental.NumFramesDecoded());
            // Fewer frames than the lattice holds are refused.
            if (in_lattice > 1)
              EXPECT_THROW(incremental.GetLattice(in_lattice - 1, false),
                           KaldiFatalError);
          }
        }
      }
      // Only after the last AdvanceDecoding: finalising prunes with the final costs, and no more
      // frames can be decoded afterwards.
      decoder.FinalizeDecoding();
      incremental.FinalizeDecoding();
      CompactLattice clat;
      decoder.GetLattice(true, &clat);
      // Undoes the 0.1 applied during decoding, since the golden costs are unscaled.
      fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / 0.1), &clat);
      ASSERT_FALSE(golden.Done());
      EXPECT_EQ(golden.Key(), utt);
      ExpectSameLattice(clat, golden.Value(), utt);
      Lattice best, inc_best;
      decoder.GetBestPath(true, &best);
      incremental.GetBestPath(true, &inc_best);
      EXPECT_EQ(Alignment(best), Alignment(inc_best)) << utt;
      EXPECT_EQ(Words(best), Words(inc_best)) << utt;
      // The incremental lattice has the same best path.
      CompactLattice inc_clat =
          incremental.GetLattice(incremental.NumFramesDecoded(), true);
      CompactLattice inc_shortest;
      fst::ShortestPath(inc_clat, &inc_shortest);
      Lattice inc_lat_best;
      fst::ConvertLattice(inc_shortest, &inc_lat_best);
      EXPECT_EQ(Words(inc_lat_best), Words(best)) << utt;
      // Read once the utterance is fully decoded, so that the speaker's next utterance starts with
      // all of its statistics.
      pipeline.GetAdaptationState(&adaptation_state);
      golden.Next();
      num_utts++;
    }
  }
  EXPECT_EQ(num_utts, 6);
  // Together with the count above, this shows that the archive holds no utterance beyond those
  // decoded.
  EXPECT_TRUE(golden.Done());
  // Trailing silence of 0.2 s and 0.3 s ends some utterances early.
  EXPECT_GT(num_endpoints, 0);
}

TEST(OnlineNnet3Decoding, BestPathWordsAreTheProgramsWithoutDither) {
  // Without dither the words stay; audio in any pieces decodes alike.
  Models setup;
  // Changed before any pipeline is made, because each pipeline takes its feature options from
  // feature_info.
  setup.feature_info->mfcc_opts.frame_opts.dither = 0.0;
  std::ifstream is(DataPath("online2/nnet3_words.txt"));
  // Each line is an utterance followed by its word ids. An utterance without words gets no entry,
  // and looking it up with [] then gives an empty vector, which is the right expectation.
  std::map<std::string, std::vector<int32> > expected;
  std::string line;
  while (std::getline(is, line)) {
    std::vector<std::string> f;
    SplitStringToVector(line, " ", true, &f);
    for (size_t i = 1; i < f.size(); i++)
      expected[f[0]].push_back(std::atoi(f[i].c_str()));
  }
  const std::string utt = "spk01_0002";
  Vector<BaseFloat> wave = ReadWave(utt);
  // 160 samples is one frame shift, less than a 400-sample window, so the first calls complete no
  // frame; 1000 is not a multiple of the shift; 1 << 30 passes the whole wave at once, and adding
  // it to offset 0 still fits in an int32.
  for (int32 chunk : {2880, 160, 1000, 1 << 30}) {
    OnlineNnet2FeaturePipeline pipeline(*setup.feature_info);
    SingleUtteranceNnet3Decoder decoder(setup.decoder_opts, setup.trans_model,
                                        *setup.decodable_info, *setup.graph,
                                        &pipeline);
    for (int32 offset = 0; offset < wave.Dim(); offset += chunk) {
      int32 n = std::min(chunk, wave.Dim() - offset);
      pipeline.AcceptWaveform(16000, SubVector<BaseFloat>(wave, offset, n));
      if (offset + n == wave.Dim()) pipeline.InputFinished();
      decoder.AdvanceDecoding();
    }
    decoder.FinalizeDecoding();
    // Windows of 400 samples every 160, counting only whole ones: 16000 samples give 15600 / 160 +
    // 1 = 98 frames.
    EXPECT_EQ(decoder.NumFramesDecoded(), (wave.Dim() - 400) / 160 + 1);
    CompactLattice clat;
    decoder.GetLattice(true, &clat);
    std::vector<int32> lattice_words;
    double cost;
    BestPath(clat, 1.0, &lattice_words, &cost);
    EXPECT_EQ(lattice_words, expected[utt]) << "chunk " << chunk;
    Lattice best;
    decoder.GetBestPath(true, &best);
    EXPECT_EQ(Words(best), expected[utt]) << "chunk " << chunk;
  }
  // Restarting mid-utterance at the frames decoded: the rest is decoded
  // from there.
  {
    OnlineNnet2FeaturePipeline pipeline(*setup.feature_info);
    SingleUtteranceNnet3Decoder decoder(setup.decoder_opts, setup.trans_model,
                                        *setup.decodable_info, *setup.graph,
                                        &pipeline);
    int32 half = wave.Dim() / 2;
    pipeline.AcceptWaveform(16000, SubVector<BaseFloat>(wave, 0, half));
    decoder.AdvanceDecoding();
    int32 decoded = decoder.NumFramesDecoded();
    ASSERT_GT(decoded, 0);
    // The pipeline is kept and only the search starts again, with its first frame at this offset.
    // NumFramesDecoded then counts from zero: if 40 of 98 frames were decoded before the restart,
    // 58 are expected at the end.
    decoder.InitDecoding(decoded);
    pipeline.AcceptWaveform(
        16000, SubVector<BaseFloat>(wave, half, wave.Dim() - half));
    pipeline.InputFinished();
    decoder.AdvanceDecoding();
    EXPECT_EQ(decoder.NumFramesDecoded(),
              (wave.Dim() - 400) / 160 + 1 - decoded);
  }
  LatticeFasterDecoderConfig no_det = setup.decoder_opts;
  // Set on a copy of the options. The wave is decoded to its end before GetLattice is called, so
  // the error comes from this setting and not from a lack of frames.
  no_det.determinize_lattice = false;
  OnlineNnet2FeaturePipeline pipeline(*setup.feature_info);
  SingleUtteranceNnet3Decoder decoder(no_det, setup.trans_model,
                                      *setup.decodable_info, *setup.graph,
                                      &pipeline);
  pipeline.AcceptWaveform(16000, wave);
  pipeline.InputFinished();
  decoder.AdvanceDecoding();
  CompactLattice clat;
  EXPECT_THROW(decoder.GetLattice(true, &clat), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
