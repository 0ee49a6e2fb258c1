// Online GMM decoding: the golden waves through SingleUtteranceGmmDecoder
// as online2-wav-gmm-latgen-faster runs them (one process, dithering from a
// freshly seeded generator, 0.05 s chunks, one adaptation state per
// speaker), with the basis-fMLLR basis rebuilt here as the recipe builds
// it; then the decoder's refusals, its statistics and its edge cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "feat/wave-reader.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "gmm/diag-gmm-stack.h"
#include "hmm-test-util.h"
#include "lat/lattice-functions.h"
#include "online2-gmm-recipe.h"
#include "online2/online-endpoint.h"
#include "online2/online-feature-pipeline.h"
#include "online2/online-gmm-decoding.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;

using online2_gmm_recipe::kAcousticScale;
using online2_gmm_recipe::kSilencePhones;

// The rebuilt basis is the toolkit's where the speakers' statistics decide
// it, but the gradient scatter of six utterances has rank six: the other
// bases span its null space, where any orthonormal set is an answer and the
// toolkit's eigensolver and LAPACK's pick different ones. Basis fMLLR then
// estimates slightly different transforms, so the likelihoods of the
// toolkit's lattices are met to this relative tolerance, not to 1e-4; the
// words, the endpoints and the lattices' shapes are the toolkit's.
const double kLikelihoodTolerance = 0.01;

// The recipe's set-up, made once: the rebuilt basis (in a temporary
// folder), the feature pipeline, the models and the tri3 graph.
struct RecipeSetup {
  std::string dir;
  std::unique_ptr<OnlineFeaturePipeline> prototype;
  OnlineGmmDecodingConfig config;
  std::unique_ptr<OnlineGmmDecodingModels> models;
  std::unique_ptr<fst::Fst<fst::StdArc> > graph;
  std::vector<std::pair<std::string, std::vector<std::string> > > spk2utt;

  RecipeSetup() {
    char tmpl[] = "/tmp/online2-gmm-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const std::string data = ZEMBA_TEST_DATA;
    online2_gmm_recipe::WriteRebuiltBasis(data, dir + "/fmllr.basis");
    prototype.reset(
        new OnlineFeaturePipeline(online2_gmm_recipe::FeatureConfig(data)));
    config = online2_gmm_recipe::DecodingConfig(data, dir + "/fmllr.basis");
    models.reset(new OnlineGmmDecodingModels(config));
    graph.reset(fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_tri3.fst")));
    spk2utt = online2_gmm_recipe::ReadSpk2Utt(data);
  }
  ~RecipeSetup() {
    std::remove((dir + "/fmllr.basis").c_str());
    rmdir(dir.c_str());
  }
};

const RecipeSetup &TheSetup() {
  static const RecipeSetup *setup = new RecipeSetup();
  return *setup;
}

// The models and the feature pipeline without the basis (quick to make).
struct ModelSetup {
  std::unique_ptr<OnlineFeaturePipeline> prototype;
  std::unique_ptr<OnlineGmmDecodingModels> models;
  ModelSetup() {
    const std::string data = ZEMBA_TEST_DATA;
    prototype.reset(
        new OnlineFeaturePipeline(online2_gmm_recipe::FeatureConfig(data)));
    models.reset(new OnlineGmmDecodingModels(
        online2_gmm_recipe::DecodingConfig(data, "")));
  }
};

Vector<BaseFloat> ReadWave(const std::string &utt) {
  std::ifstream is(DataPath("wav/" + utt + ".wav"), std::ios::binary);
  WaveData wave;
  wave.Read(is);
  return Vector<BaseFloat>(wave.Data().Row(0));
}

// The program's loop over one utterance: 0.05 s chunks, decoding after
// each, stopping at an endpoint if `endpoint` is given; then the final
// fMLLR estimate and the rescored lattice (acoustic scale still applied).
void DecodeUtterance(const RecipeSetup &s,
                     const OnlineGmmDecodingModels &models,
                     const OnlineEndpointConfig *endpoint,
                     const Vector<BaseFloat> &wave,
                     OnlineGmmAdaptationState *state, CompactLattice *clat) {
  SingleUtteranceGmmDecoder decoder(s.config, models, *s.prototype, *s.graph,
                                    *state);
  const int32 chunk = 800;  // 16000 * 0.05
  for (int32 offset = 0; offset < wave.Dim();) {
    int32 n = std::min(chunk, wave.Dim() - offset);
    decoder.FeaturePipeline().AcceptWaveform(16000, wave.Range(offset, n));
    offset += n;
    if (offset == wave.Dim()) decoder.FeaturePipeline().InputFinished();
    decoder.AdvanceDecoding();
    if (endpoint != nullptr && decoder.EndpointDetected(*endpoint)) break;
  }
  decoder.FinalizeDecoding();
  decoder.EstimateFmllr(true);
  decoder.GetLattice(true, true, clat);
  decoder.GetAdaptationState(state);
}

// (best-path likelihood, frames, words) as the program reports them.
struct BestPath {
  double like;
  int32 frames;
  std::vector<int32> words;
};

BestPath BestPathOf(const CompactLattice &clat) {
  CompactLattice best_clat;
  CompactLatticeShortestPath(clat, &best_clat);
  Lattice best;
  fst::ConvertLattice(best_clat, &best);
  std::vector<int32> ali, words;
  LatticeWeight w;
  fst::GetLinearSymbolSequence(best, &ali, &words, &w);
  return BestPath{-(w.Value1() + w.Value2()), static_cast<int32>(ali.size()),
                  words};
}

// The same shape as the toolkit's lattice: after a topological sort the
// same states, and on each state's arcs the same words to the same states
// (the alignments inside may move a few frames between words).
void ExpectSameWordLattice(CompactLattice got, CompactLattice want,
                           const std::string &key) {
  fst::TopSort(&got);
  fst::TopSort(&want);
  ASSERT_EQ(got.NumStates(), want.NumStates()) << key;
  ASSERT_EQ(got.Start(), want.Start()) << key;
  for (int32 s = 0; s < want.NumStates(); s++) {
    EXPECT_EQ(got.Final(s) == CompactLatticeWeight::Zero(),
              want.Final(s) == CompactLatticeWeight::Zero())
        << key << " state " << s;
    ASSERT_EQ(got.NumArcs(s), want.NumArcs(s)) << key << " state " << s;
    std::vector<std::pair<int32, int32> > got_arcs, want_arcs;
    for (fst::ArcIterator<CompactLattice> it(got, s); !it.Done(); it.Next())
      got_arcs.emplace_back(it.Value().olabel, it.Value().nextstate);
    for (fst::ArcIterator<CompactLattice> it(want, s); !it.Done(); it.Next())
      want_arcs.emplace_back(it.Value().olabel, it.Value().nextstate);
    std::sort(got_arcs.begin(), got_arcs.end());
    std::sort(want_arcs.begin(), want_arcs.end());
    EXPECT_EQ(got_arcs, want_arcs) << key << " state " << s;
  }
}

std::map<std::string, CompactLattice> ReadLattices(const std::string &name) {
  std::map<std::string, CompactLattice> out;
  SequentialCompactLatticeReader reader("ark:" + DataPath(name));
  for (; !reader.Done(); reader.Next()) out[reader.Key()] = reader.Value();
  return out;
}

struct GoldenCase {
  const char *lattices;
  bool endpointing;
  // Frames decoded per utterance where an endpoint cut it short.
  std::map<std::string, int32> cut;
};

class GmmDecodingGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(GmmDecodingGolden, GivesTheToolkitsLattices) {
  const GoldenCase &c = GetParam();
  const RecipeSetup &s = TheSetup();
  std::map<std::string, CompactLattice> golden = ReadLattices(c.lattices);
  std::map<std::string, std::vector<int32> > words;
  for (auto &kv : ReadIntArchive(DataPath("online2/gmm_words.txt")))
    words[kv.first] = kv.second;
  ASSERT_EQ(golden.size(), 6u);
  OnlineEndpointConfig endpoint;
  endpoint.silence_phones = kSilencePhones;
  endpoint.rule2.min_trailing_silence = 0.2;
  endpoint.rule3.min_trailing_silence = 0.3;
  // The program dithers from the C library's generator as a fresh process
  // leaves it, over the utterances in this order.
  srand(1);
  double tot_like = 0.0, max_difference = 0.0;
  int64 tot_frames = 0;
  for (const auto &spk : s.spk2utt) {
    OnlineGmmAdaptationState state;
    for (const std::string &utt : spk.second) {
      Vector<BaseFloat> wave = ReadWave(utt);
      CompactLattice clat;
      DecodeUtterance(s, *s.models, c.endpointing ? &endpoint : nullptr, wave,
                      &state, &clat);
      BestPath best = BestPathOf(clat);
      tot_like += best.like;
      tot_frames += best.frames;
      EXPECT_EQ(best.words, words.at(utt)) << utt;
      int32 all_frames = (wave.Dim() - 400) / 160 + 1;
      auto cut = c.cut.find(utt);
      EXPECT_EQ(best.frames, cut == c.cut.end() ? all_frames : cut->second)
          << utt;
      // The speaker's transform and statistics go on to the next one.
      EXPECT_EQ(state.transform.NumRows(), 40) << utt;
      EXPECT_EQ(state.transform.NumCols(), 41) << utt;
      EXPECT_GT(state.spk_stats.beta_, 0.0) << utt;
      ExpectSameWordLattice(clat, golden.at(utt), utt);
      // The best path's likelihood; the golden lattice's costs are unscaled.
      CompactLattice want = golden.at(utt);
      ScaleLattice(fst::AcousticLatticeScale(kAcousticScale), &want);
      BestPath golden_best = BestPathOf(want);
      EXPECT_EQ(golden_best.words, best.words) << utt;
      EXPECT_NEAR(best.like, golden_best.like,
                  kLikelihoodTolerance * std::fabs(golden_best.like))
          << utt;
      max_difference =
          std::max(max_difference, std::fabs(best.like - golden_best.like) /
                                       std::fabs(golden_best.like));
    }
  }
  if (!c.endpointing) {
    // gmm_decode.log: "Overall likelihood per frame was -7.65142 per frame
    // over 1412 frames."
    EXPECT_EQ(tot_frames, 1412);
    EXPECT_NEAR(tot_like / tot_frames, -7.65142,
                kLikelihoodTolerance * 7.65142);
  }
  std::cerr << "largest relative difference of a best path's likelihood: "
            << max_difference << ", overall per frame " << tot_like / tot_frames
            << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Recipe, GmmDecodingGolden,
    testing::Values(GoldenCase{"online2/gmm_lat.txt", false, {}},
                    GoldenCase{"online2/gmm_endpoint_lat.txt",
                               true,
                               {{"spk02_0002", 259}, {"spk02_0003", 289}}}),
    [](const testing::TestParamInfo<GoldenCase> &info) {
      return std::string(info.param.endpointing ? "Endpointing" : "Whole");
    });

TEST(SingleUtteranceGmmDecoder, AdaptsOnItsScheduleAndCountsStatisticsOnce) {
  const RecipeSetup &s = TheSetup();
  srand(1);
  OnlineGmmAdaptationState empty;
  SingleUtteranceGmmDecoder decoder(s.config, *s.models, *s.prototype, *s.graph,
                                    empty);
  EXPECT_FALSE(decoder.HaveTransform());
  OnlineEndpointConfig endpoint;
  endpoint.silence_phones = kSilencePhones;
  EXPECT_FALSE(decoder.EndpointDetected(endpoint));  // nothing decoded yet
  Vector<BaseFloat> wave = ReadWave("spk01_0002");
  // The first utterance of a speaker adapts at 2 s: not before.
  int32 offset = 0;
  for (; offset + 800 <= 16000 * 19 / 10; offset += 800) {
    decoder.FeaturePipeline().AcceptWaveform(16000, wave.Range(offset, 800));
    decoder.AdvanceDecoding();
    ASSERT_FALSE(decoder.HaveTransform()) << offset;
  }
  decoder.FeaturePipeline().AcceptWaveform(
      16000, wave.Range(offset, wave.Dim() - offset));
  decoder.FeaturePipeline().InputFinished();
  decoder.AdvanceDecoding();
  EXPECT_TRUE(decoder.HaveTransform());
  decoder.FinalizeDecoding();
  OnlineGmmAdaptationState once, twice;
  decoder.EstimateFmllr(true);
  decoder.GetAdaptationState(&once);
  decoder.EstimateFmllr(true);
  decoder.GetAdaptationState(&twice);
  EXPECT_GT(once.spk_stats.beta_, 100.0);
  // Counted once: the second estimate's posteriors (on the adapted
  // features) differ only by rounding in their sum.
  EXPECT_NEAR(twice.spk_stats.beta_, once.spk_stats.beta_,
              1e-6 * once.spk_stats.beta_);
  EXPECT_TRUE(std::isfinite(decoder.FinalRelativeCost()));
  Lattice best;
  decoder.GetBestPath(true, &best);
  std::vector<int32> ali, words;
  LatticeWeight w;
  ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ali, &words, &w));
  EXPECT_EQ(static_cast<int32>(ali.size()), (wave.Dim() - 400) / 160 + 1);
  // The state reads back as written, in both modes.
  for (bool binary : {true, false}) {
    std::ostringstream os;
    once.Write(os, binary);
    OnlineGmmAdaptationState back;
    std::istringstream is(os.str());
    back.Read(is, binary);
    std::ostringstream again;
    back.Write(again, binary);
    EXPECT_EQ(again.str(), os.str());
    EXPECT_EQ(back.transform.NumRows(), 40);
  }
}

TEST(SingleUtteranceGmmDecoder, RefusesWhatItCannotDo) {
  const RecipeSetup &s = TheSetup();
  OnlineGmmDecodingConfig no_basis =
      online2_gmm_recipe::DecodingConfig(ZEMBA_TEST_DATA, "");
  OnlineGmmDecodingModels models(no_basis);
  EXPECT_EQ(models.GetFmllrBasis().Dim(), 0);
  OnlineGmmAdaptationState state;
  {
    SingleUtteranceGmmDecoder decoder(no_basis, models, *s.prototype, *s.graph,
                                      state);
    Vector<BaseFloat> wave = ReadWave("spk02_0003");  // 2.97 s
    decoder.FeaturePipeline().AcceptWaveform(16000, wave);
    decoder.FeaturePipeline().InputFinished();
    try {
      decoder.AdvanceDecoding();  // past 2 s: the first estimate
      ADD_FAILURE() << "no error without a basis";
    } catch (const KaldiFatalError &e) {
      EXPECT_EQ(std::string(e.KaldiMessage()),
                "In order to estimate fMLLR, you need to supply the "
                "--fmllr-basis option.");
    }
    EXPECT_THROW(decoder.FeaturePipeline().AcceptWaveform(16000, wave),
                 KaldiFatalError);  // after InputFinished
  }
  {
    SingleUtteranceGmmDecoder decoder(no_basis, models, *s.prototype, *s.graph,
                                      state);
    Vector<BaseFloat> wave = ReadWave("spk02_0003");
    EXPECT_THROW(decoder.FeaturePipeline().AcceptWaveform(8000, wave),
                 KaldiFatalError);
  }
  OnlineGmmDecodingConfig bad = s.config;
  for (const char *phones : {"1:x", "1::2", "1,2"}) {
    bad.silence_phones = phones;
    try {
      SingleUtteranceGmmDecoder decoder(bad, *s.models, *s.prototype, *s.graph,
                                        state);
      ADD_FAILURE() << phones;
    } catch (const KaldiFatalError &e) {
      EXPECT_EQ(std::string(e.KaldiMessage()),
                std::string("Bad --silence-phones option '") + phones + "'");
    }
  }
  bad = s.config;
  bad.adaptation_policy_opts.adaptation_ratio = 1.0;
  EXPECT_THROW(
      SingleUtteranceGmmDecoder(bad, *s.models, *s.prototype, *s.graph, state),
      KaldiFatalError);
  OnlineGmmDecodingConfig no_model;
  EXPECT_THROW(OnlineGmmDecodingModels m(no_model), KaldiFatalError);
}

TEST(SingleUtteranceGmmDecoder, AnEmptyWaveLeavesTheStateAndRefusesALattice) {
  const RecipeSetup &s = TheSetup();
  OnlineGmmAdaptationState state;
  SingleUtteranceGmmDecoder decoder(s.config, *s.models, *s.prototype, *s.graph,
                                    state);
  decoder.FeaturePipeline().InputFinished();
  decoder.AdvanceDecoding();
  decoder.FinalizeDecoding();
  OnlineEndpointConfig endpoint;
  endpoint.silence_phones = kSilencePhones;
  EXPECT_FALSE(decoder.EndpointDetected(endpoint));
  decoder.EstimateFmllr(true);  // nothing to estimate from
  EXPECT_FALSE(decoder.HaveTransform());
  OnlineGmmAdaptationState after;
  decoder.GetAdaptationState(&after);
  EXPECT_EQ(after.transform.NumRows(), 0);
  EXPECT_EQ(after.spk_stats.Dim(), 0);
  CompactLattice clat;
  try {
    decoder.GetLattice(true, true, &clat);
    ADD_FAILURE() << "a lattice of no frames";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find("no frames"),
              std::string::npos)
        << e.KaldiMessage();
  }
}

TEST(DecodableDiagGmmScaledOnline, StackedGivesThePerPdfValues) {
  ModelSetup s;
  const AmDiagGmm &am = s.models->GetModel();
  const TransitionModel &tm = s.models->GetTransitionModel();
  Matrix<BaseFloat> feats(37, am.Dim());  // more than two blocks
  feats.SetRandn();
  OnlineMatrixFeature source(feats);
  DiagGmmStack stack(am);
  EXPECT_EQ(stack.NumPdfs(), am.NumPdfs());
  EXPECT_EQ(stack.NumGauss(), am.NumGauss());
  DecodableDiagGmmScaledOnline per_pdf(am, tm, 0.1, &source),
      stacked(stack, tm, 0.1, &source);
  // Forwards through the blocks, then back into an earlier one.
  std::vector<int32> frames;
  for (int32 t = 0; t < feats.NumRows(); t++) frames.push_back(t);
  frames.push_back(3);
  frames.push_back(36);
  for (int32 t : frames) {
    for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid += 3) {
      BaseFloat want =
          0.1 * am.LogLikelihood(tm.TransitionIdToPdf(tid), feats.Row(t));
      ASSERT_NEAR(per_pdf.LogLikelihood(t, tid), want, 1e-6 * std::fabs(want));
      ASSERT_NEAR(stacked.LogLikelihood(t, tid), want, 1e-5 * std::fabs(want))
          << "frame " << t << ", transition-id " << tid;
    }
  }
  for (DecodableDiagGmmScaledOnline *d : {&per_pdf, &stacked}) {
    EXPECT_THROW(d->LogLikelihood(37, 1), KaldiFatalError);
    EXPECT_THROW(d->LogLikelihood(-1, 1), KaldiFatalError);
  }
  Matrix<BaseFloat> narrow(3, am.Dim() - 1);
  OnlineMatrixFeature narrow_source(narrow);
  EXPECT_THROW(DecodableDiagGmmScaledOnline(stack, tm, 0.1, &narrow_source),
               KaldiFatalError);
}

// The pipeline keeps its frames before fMLLR once read; freezing the CMVN
// (or a transform) must still give what a pipeline that never read them
// gives.
TEST(OnlineFeaturePipeline, FramesReadBeforeFreezingCmvnAreReadAgain) {
  ModelSetup s;
  Vector<BaseFloat> wave = ReadWave("spk01_0001");
  std::unique_ptr<OnlineFeaturePipeline> read = s.prototype->New(),
                                         fresh = s.prototype->New();
  srand(1);
  read->AcceptWaveform(16000, wave.Range(0, 16000));
  srand(1);
  fresh->AcceptWaveform(16000, wave.Range(0, 16000));
  int32 frames = read->NumFramesReady(), dim = read->Dim();
  ASSERT_GT(frames, 50);
  Matrix<BaseFloat> before(frames, dim), again(frames, dim), want(frames, dim);
  for (int32 t = 0; t < frames; t++) {
    SubVector<BaseFloat> row(before, t);
    read->GetFrame(t, &row);
  }
  read->FreezeCmvn();
  fresh->FreezeCmvn();
  Matrix<BaseFloat> transform(dim, dim + 1);
  transform.SetUnit();
  transform(0, dim) = 1.0;
  read->SetTransform(transform);
  fresh->SetTransform(transform);
  for (int32 t = 0; t < frames; t++) {
    SubVector<BaseFloat> a(again, t), w(want, t);
    read->GetFrame(t, &a);
    fresh->GetFrame(t, &w);
  }
  EXPECT_TRUE(again.ApproxEqual(want, 0.0));
  EXPECT_FALSE(before.ApproxEqual(want, 1e-3));  // the CMVN did change them
  EXPECT_EQ(again(3, 0), want(3, 0));
}

TEST(OnlineGmmDecodingAdaptationPolicyConfig, ScheduleAndCheck) {
  OnlineGmmDecodingAdaptationPolicyConfig p;
  // First utterance: 2, 3, 4.5, ...; later ones: 5, 10, 20, ...
  EXPECT_TRUE(p.DoAdapt(1.99, 2.01, true));
  EXPECT_FALSE(p.DoAdapt(2.01, 2.99, true));
  EXPECT_TRUE(p.DoAdapt(4.4, 4.6, true));
  EXPECT_FALSE(p.DoAdapt(1.99, 2.01, false));
  EXPECT_TRUE(p.DoAdapt(9.99, 10.01, false));
  p.adaptation_first_utt_ratio = 0.9;
  EXPECT_THROW(p.DoAdapt(100.0, 101.0, true), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
