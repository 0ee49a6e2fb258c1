// The online front end: configuration files, endpoint rules, online
// i-vectors (against the toolkit's ivector-extract-online2 on the golden
// features), adaptation states, silence weighting over a decoder's
// traceback, and the nnet2 feature pipeline over the golden waves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decodable-matrix.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "feat/feature-mfcc.h"
#include "feat/online-feature.h"
#include "feat/wave-reader.h"
#include "fstext/kaldi-fst-io.h"
#include "golden-layout.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "matrix-archive.h"
#include "online2/online-endpoint.h"
#include "online2/online-feature-pipeline.h"
#include "online2/online-ivector-feature.h"
#include "online2/online-nnet2-feature-pipeline.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/table-types.h"
#include "util/text-utils.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::GoldenLayout;
using testing_util::ReadFromString;
using testing_util::Slurp;
using testing_util::WriteToString;

// Runs the online front end over small stored inputs and compares each stage with stored reference
// output, or with values worked out in the test itself. Fixtures turn the data folder into waves,
// speaker lists, an i-vector set-up and a monophone decoder, and the tests drive the library
// objects from those. Most checks depend on call order: an adaptation state goes in before the
// first frame is read and comes out after the last, frame weights precede the frames they cover,
// and a pipeline is drained again after InputFinished. Refusals are expected as KaldiFatalError,
// often with part of the message matched.
const BaseFloat kInf = std::numeric_limits<BaseFloat>::infinity();

// Returns a copy of row 0, the first channel, because the WaveData holding the samples dies with
// this function. Any further channels are ignored.
Vector<BaseFloat> ReadWave(const std::string &utt) {
  std::ifstream is(DataPath("wav/" + utt + ".wav"), std::ios::binary);
  WaveData wave;
  wave.Read(is);
  return Vector<BaseFloat>(wave.Data().Row(0));
}

// A vector of pairs rather than a map, since file order matters: the i-vector tests carry one
// adaptation state through a speaker's utterances, and another order would give other statistics.
// Runs of blanks yield no empty names, and a blank line is skipped before fields[0] is touched.
std::vector<std::pair<std::string, std::vector<std::string> > > ReadSpk2Utt() {
  std::vector<std::pair<std::string, std::vector<std::string> > > out;
  std::istringstream is(Slurp(DataPath("ivector/spk2utt")));
  std::string line;
  while (std::getline(is, line)) {
    std::vector<std::string> fields;
    SplitStringToVector(line, " \t", true, &fields);
    if (fields.empty()) continue;
    out.emplace_back(
        fields[0], std::vector<std::string>(fields.begin() + 1, fields.end()));
  }
  return out;
}

// The i-vector set-up shared by the OnlineIvector tests. The configuration is opened by a relative
// path, without DataPath, so layout is declared first: it is built before info is initialised and
// outlives it. Features built on info notice later edits to it, so a test that changes a field
// affects the features already made.
struct Info {
  GoldenLayout layout;
  OnlineIvectorExtractionInfo info;
  Info() {
    OnlineIvectorExtractionConfig config;
    ReadConfigFromFile("online2/conf/ivector_extractor.conf", &config);
    info.Init(config);
  }
};

// --- Configuration files -------------------------------------------------

struct Opts {
  // Each default differs from the value that the configuration text below sets (true, -7, 0.25 and
  // "a b"), so a line that was silently skipped would show up as a failed comparison.
  bool b = false;
  int32 i = 3;
  BaseFloat f = 0.5;
  std::string s;
  // The parser receives the addresses of these fields, so the Opts object has to stay in place
  // while text is being read.
  void Register(OptionsItf *po) {
    po->Register("my-bool", &b, "");
    po->Register("my-int", &i, "");
    po->Register("my-float", &f, "");
    po->Register("my-string", &s, "");
  }
};

TEST(ParseOptions, ConfigTextSetsTheRegisteredOptions) {
  Opts o;
  ParseOptions po;
  o.Register(&po);
  // One text covers the lenient side of the format: comment and blank lines are passed over, a
  // trailing comment is cut off, names match whatever their case and with underscore for dash, a
  // bare boolean means true, and blanks around a string value are trimmed while the one inside
  // stays.
  po.ReadConfigText(
      "# a comment\n\n  --my_bool   # true by itself\n--MY-INT=-7\n"
      "--my-float=2.5e-1\n--my-string= a b \n",
      "test.conf");
  EXPECT_TRUE(o.b);
  EXPECT_EQ(o.i, -7);
  EXPECT_FLOAT_EQ(o.f, 0.25);
  EXPECT_EQ(o.s, "a b");
}

TEST(ParseOptions, BadLinesAndValuesRaiseWithTheToolkitTexts) {
  struct Case {
    const char *text, *message;
  };
  // Bare --my-bool is accepted but --my-bool= is not, and a bare name is refused for a string
  // option. The value 99999999999 is made of digits alone yet lies beyond the int32 maximum of
  // 2147483647, so it must be refused rather than wrapped.
  const Case cases[] = {
      {"my-int=3\n", "does not look like a line"},
      {"--unknown=3\n", "Invalid option --unknown=3 in config file"},
      {"--my-int=3.5\n", "Invalid integer option \"3.5\""},
      {"--my-int=99999999999\n", "Invalid integer option"},
      {"--my-float=abc\n", "Invalid floating-point option \"abc\""},
      {"--my-bool=yes\n", "Invalid format for boolean argument"},
      {"--my-bool=\n", "Invalid option --my-bool="},
      {"--my-string\n", "(option format is --x=y)"},
      {"--=3\n", "Invalid option (no key)"},
  };
  for (const Case &c : cases) {
    Opts o;
    ParseOptions po;
    o.Register(&po);
    try {
      po.ReadConfigText(c.text, "x.conf");
      // Reached only when the text was accepted. Without it a case that raises nothing would pass
      // unnoticed, because the message is checked only in the handler.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find(c.message),
                std::string::npos)
          << e.KaldiMessage();
    }
  }
  Opts o;
  EXPECT_THROW(ReadConfigFromFile("/nonexistent/x.conf", &o), KaldiFatalError);
}

TEST(ParseOptions, RecipeFilesGiveTheirOptions) {
  MfccOptions mfcc;
  ReadConfigFromFile(DataPath("online2/conf/mfcc.conf"), &mfcc);
  EXPECT_FALSE(mfcc.use_energy);
  EXPECT_EQ(mfcc.frame_opts.samp_freq, 16000);
  OnlineSpliceOptions splice;
  // Moved away from the expected 4 beforehand, so the check on the left context can pass only if
  // the file really set it.
  splice.left_context = 1;
  ReadConfigFromFile(DataPath("online2/conf/splice.conf"), &splice);
  EXPECT_EQ(splice.left_context, 4);
  EXPECT_EQ(splice.right_context, 4);
}

// --- Endpoint rules -------------------------------------------------------

TEST(Endpoint, EachRuleFiresAtItsBoundaries) {
  OnlineEndpointConfig config;
  // frames decoded, trailing silence frames, relative cost, expected.
  struct Case {
    // One firing rule is enough for a detection, so a false row has to miss all five. At 200
    // frames with 100 trailing and cost 8.5, the cost is too high for rules 2 and 3, 1 s of
    // silence is short of rules 1 and 4, and 2 s of utterance is short of rule 5.
    int32 frames, trailing;
    BaseFloat cost;
    bool expected;
  };
  const Case cases[] = {
      {499, 499, kInf, false},  // Rule 1: 5 s of silence alone.
      {500, 500, kInf, true},
      {100, 49, 1.0, false},  // Rule 2: 0.5 s at cost <= 2.
      {100, 50, 2.0, true},
      {100, 50, 2.01, false},
      {100, 100, 1.0, false},  // Only silence: rules 2-4 need speech.
      {200, 100, 8.0, true},   // Rule 3: 1 s at cost <= 8.
      {200, 100, 8.5, false},
      {300, 200, kInf, true},  // Rule 4: 2 s, any cost.
      {300, 199, kInf, false},
      {1999, 0, kInf, false},  // Rule 5: 20 s of utterance.
      {2000, 0, kInf, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(EndpointDetected(config, c.frames, c.trailing, 0.01, c.cost),
              c.expected)
        << c.frames << " " << c.trailing << " " << c.cost;
  // Six trailing silence frames cannot fit into five decoded ones, so the counts are refused as
  // inconsistent instead of being put to the rules.
  EXPECT_THROW(EndpointDetected(config, 5, 6, 0.01, 0.0), KaldiFatalError);
}

// Monophone model, decoding graph, acoustic log-likelihoods and reference alignments for the
// decoder-based tests. The log-likelihoods stay in archive order, so loglikes[0] names the same
// utterance in each test, while alignments are looked up by key. Only the transition model is read
// from the model file, as the acoustic scores come ready-made.
struct Mono {
  TransitionModel trans;
  std::unique_ptr<fst::StdVectorFst> graph;
  std::vector<std::pair<std::string, Matrix<BaseFloat> > > loglikes;
  std::map<std::string, std::vector<int32> > ali;
  Mono() {
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    // Consumes the binary marker, if there is one, and sets the flag that the next read depends
    // on, so it has to come before trans.Read.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("model");
    trans.Read(is, binary);
    std::unique_ptr<fst::Fst<fst::StdArc> > read(
        fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
    // The generic reader returns a base-class pointer to whatever FST type the file holds. Copying
    // it into a StdVectorFst gives the decoder a concrete type, and the original is freed when the
    // constructor ends.
    graph = std::make_unique<fst::StdVectorFst>(*read);
    SequentialBaseFloatMatrixReader reader("ark:" +
                                           DataPath("gmm/mono_loglikes.ark"));
    for (; !reader.Done(); reader.Next())
      loglikes.emplace_back(reader.Key(), reader.Value());
    for (auto &kv :
         testing_util::ReadIntArchive(DataPath("decoder/mono_ali.txt")))
      ali[kv.first] = kv.second;
  }
};

// Loads the files on the first call and hands the same const object to later callers. It is
// deliberately left undeleted, so no destructor runs for it at program exit.
const Mono &GetMono() {
  static const Mono *m = new Mono();
  return *m;
}

// The same three values as DecodingConfig in online2-gmm-recipe.h. Tighter beams could change the
// best path, and with it the silence counts compared against the alignment.
LatticeFasterDecoderConfig DecoderConfig() {
  LatticeFasterDecoderConfig config;
  config.beam = 13;
  config.max_active = 7000;
  config.lattice_beam = 6;
  return config;
}

// The range 1 to 10 restates the phone list "1:2:3:4:5:6:7:8:9:10" that the tests give to the code
// under test, so the two must change together. Transition ids start at 1: an epsilon label 0 has
// to be filtered out before the call.
bool IsSilence(const TransitionModel &trans, int32 tid) {
  int32 phone = trans.TransitionIdToPhone(tid);
  return phone >= 1 && phone <= 10;
}

TEST(Endpoint, TrailingSilenceOfTheDecodersBestPath) {
  const Mono &m = GetMono();
  const auto &utt = m.loglikes[0];
  DecodableMatrixScaledMapped decodable(m.trans, utt.second, 0.083333);
  LatticeFasterOnlineDecoder decoder(*m.graph, DecoderConfig());
  decoder.InitDecoding();
  std::string sil = "1:2:3:4:5:6:7:8:9:10";
  // Before any frame is decoded there is no path to trace, and the length must come out as zero
  // rather than as an error. The same state must not trigger an endpoint either.
  EXPECT_EQ(TrailingSilenceLength(m.trans, sil, decoder), 0);
  OnlineEndpointConfig config;
  config.silence_phones = sil;
  EXPECT_FALSE(EndpointDetected(config, m.trans, 0.01f, decoder));
  decoder.AdvanceDecoding(&decodable);
  // The best path without final weights, counted from its end.
  auto iter = decoder.BestPathEnd(false, nullptr);
  // Counts independently of TrailingSilenceLength by walking the traceback from the last frame
  // towards the first and stopping at the first speech label. Arcs with input label 0 consume no
  // frame, so they neither add to the run nor end it.
  int32 expected = 0;
  while (!iter.Done()) {
    LatticeArc arc;
    iter = decoder.TraceBackBestPath(iter, &arc);
    if (arc.ilabel == 0) continue;
    if (!IsSilence(m.trans, arc.ilabel)) break;
    expected++;
  }
  // The alignment ends in silence.
  const std::vector<int32> &ali = m.ali.at(utt.first);
  // A second estimate, from the stored alignment instead of the decoder. It must be above zero, or
  // the comparison would say nothing about silence.
  int32 ali_trailing = 0;
  for (auto it = ali.rbegin(); it != ali.rend() && IsSilence(m.trans, *it);
       ++it)
    ali_trailing++;
  ASSERT_GT(ali_trailing, 0);
  int32 got = TrailingSilenceLength(m.trans, sil, decoder);
  EXPECT_EQ(got, expected);
  // The alignment and the decoded path are two different paths through the model, so the start of
  // the final silence may differ by up to 3 frames, whereas the count from the traceback must
  // match exactly.
  EXPECT_NEAR(got, ali_trailing, 3);
  // With rule 4 only at the trailing silence, it fires just there.
  for (OnlineEndpointRule *r :
       {&config.rule1, &config.rule2, &config.rule3, &config.rule5})
    r->min_trailing_silence = 1e9;
  // The other four rules now demand 1e9 s of silence and cannot fire. If got were 30, a threshold
  // of 0.30 s would be met and one of 0.31 s would miss by a single frame, which pins the
  // comparison on both sides.
  config.rule4.min_trailing_silence = got * 0.01f;
  EXPECT_TRUE(EndpointDetected(config, m.trans, 0.01f, decoder));
  config.rule4.min_trailing_silence = (got + 1) * 0.01f;
  EXPECT_FALSE(EndpointDetected(config, m.trans, 0.01f, decoder));

  // The list is parsed when the length is asked for, so a wrong separator, a repeated phone and an
  // empty list each surface from this call, even with a decoder that has frames.
  const struct {
    const char *phones, *message;
  } bad[] = {{"1;2", "Bad --silence-phones option in endpointing config: 1;2"},
             {"1:1", "Duplicates in --silence-phones"},
             {"", "Endpointing requires nonempty --endpoint.silence-phones"}};
  for (const auto &b : bad) {
    try {
      TrailingSilenceLength(m.trans, b.phones, decoder);
      ADD_FAILURE() << b.phones;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find(b.message),
                std::string::npos)
          << e.KaldiMessage();
    }
  }
}

// --- Silence weighting ----------------------------------------------------

// Decoding chunk by chunk with a traceback after each: the weight changes
// sum, per input frame, to the weight of the final traceback's frame
// (silence, or a run of max_state_duration frames or more) over the frames
// the weighting still revisits, each change covering 3 input frames.
TEST(SilenceWeighting, TracebackWeightsSilenceAndLongRuns) {
  const Mono &m = GetMono();
  const auto &utt = m.loglikes[0];
  // A negative duration turns the long-run rule off, leaving only silence to be down-weighted.
  // With 5, a transition id repeated for five or more frames gets the silence weight as well.
  for (BaseFloat max_dur : {-1.0f, 5.0f}) {
    DecodableMatrixScaledMapped decodable(m.trans, utt.second, 0.083333);
    LatticeFasterOnlineDecoder decoder(*m.graph, DecoderConfig());
    decoder.InitDecoding();
    OnlineSilenceWeightingConfig config;
    config.silence_phones_str = "1:2:3:4:5:6:7:8:9:10";
    config.silence_weight = 0.25;
    config.max_state_duration = max_dur;
    // The last argument is the number of input frames per decoder frame: decoder frame t stands
    // for input frames 3t, 3t + 1 and 3t + 2, which is why the weight array below has 3 * total
    // entries.
    OnlineSilenceWeighting weighting(m.trans, config, 3);
    EXPECT_TRUE(weighting.Active());
    int32 total = utt.second.NumRows();
    std::vector<double> weight(3 * total, 0.0);
    std::vector<std::pair<int32, BaseFloat> > delta;
    for (int32 done = 0; done < total;) {
      // Steps of ten decoder frames, with the last one clipped: a total of 25 would give 10, 20
      // and 25. The traceback has to be refreshed after each advance, before the weights are asked
      // for, or they would reflect the older path.
      done = std::min(total, done + 10);
      decoder.AdvanceDecoding(&decodable, done - decoder.NumFramesDecoded());
      weighting.ComputeCurrentTraceback(decoder);
      weighting.GetDeltaWeights(3 * done, &delta);
      for (auto &p : delta) {
        ASSERT_LT(p.first, 3 * done);
        // The entries are changes, not weights, so they are summed. A frame first taken as speech
        // receives 1.0; if a later traceback calls it silence it receives -0.75, and the sum is
        // the silence weight 0.25.
        weight[p.first] += p.second;
      }
    }
    int32 n = decoder.NumFramesDecoded();
    ASSERT_EQ(n, total);
    std::vector<int32> tids(n, 0);
    auto iter = decoder.BestPathEnd(false, nullptr);
    while (!iter.Done()) {
      LatticeArc arc;
      // Read before the next line moves iter to the predecessor, or each label would be stored one
      // step too early in the path.
      int32 frame = iter.frame;
      iter = decoder.TraceBackBestPath(iter, &arc);
      if (arc.ilabel != 0) tids[frame] = arc.ilabel;
    }
    // The last call revisited the last 100 decoder frames before it, in
    // which runs start at the window's start.
    int32 begin = std::max(0, n - 10 - 100);
    // The expected weights are rebuilt from the final path alone: 1 for speech and 0.25 for
    // silence, with long runs lowered afterwards.
    std::vector<BaseFloat> w(n, 1.0);
    for (int32 t = 0; t < n; t++)
      if (IsSilence(m.trans, tids[t])) w[t] = 0.25;
    if (max_dur > 0) {
      // Splits the window into maximal runs of one transition id. For ids 7 7 7 7 7 9 the first
      // run has s = 0 and e = 4, its length 5 reaches the limit and all five frames drop to 0.25;
      // the single 9 keeps its weight. A run that crosses begin is measured from begin, so one
      // with three frames on each side counts as 3.
      for (int32 s = begin; s < n;) {
        int32 e = s;
        while (e + 1 < n && tids[e + 1] == tids[s]) e++;
        if (e - s + 1 >= max_dur)
          for (int32 t = s; t <= e; t++) w[t] = 0.25;
        s = e + 1;
      }
    }
    int32 num_silence = 0;
    for (int32 t = 0; t < n; t++) {
      for (int32 i = 0; i < 3; i++) {
        // Inside the window the summed changes must equal the final weight. Older frames are no
        // longer revisited, so they may keep a decision from an earlier traceback, and either of
        // the two possible weights is accepted.
        if (t >= begin)
          ASSERT_NEAR(weight[3 * t + i], w[t], 1e-5) << t << " " << max_dur;
        else
          ASSERT_TRUE(std::fabs(weight[3 * t + i] - 1.0) < 1e-5 ||
                      std::fabs(weight[3 * t + i] - 0.25) < 1e-5);
      }
      num_silence += (w[t] == 0.25);
    }
    // Both kinds of frame must occur, otherwise constant weights would satisfy the comparisons
    // above.
    EXPECT_GT(num_silence, 0);
    EXPECT_LT(num_silence, n);
    std::vector<int32> nonsil;
    // The first argument counts input frames, but the indices returned are decoder frames: they
    // index tids directly, without division by 3.
    weighting.GetNonsilenceFrames(3 * n, 0, &nonsil);
    EXPECT_FALSE(nonsil.empty());
    for (int32 f : nonsil) EXPECT_FALSE(IsSilence(m.trans, tids[f]));
  }
}

TEST(SilenceWeighting, RefusesMalformedPhonesAndFrameCounts) {
  const Mono &m = GetMono();
  OnlineSilenceWeightingConfig config;
  EXPECT_FALSE(config.Active());
  EXPECT_EQ(config.new_data_weight, 0.0);
  config.silence_weight = 0.5;
  config.silence_phones_str = "1;2";
  // Active depends on the settings and not on whether the phone list can be parsed. The malformed
  // list is only found when the weighting object is constructed.
  EXPECT_TRUE(config.Active());
  EXPECT_THROW(OnlineSilenceWeighting(m.trans, config), KaldiFatalError);
  // Commas and colons may be mixed as separators, unlike the semicolon refused above.
  config.silence_phones_str = "1,2:3";
  OnlineSilenceWeighting w(m.trans, config);
  EXPECT_THROW(OnlineSilenceWeighting(m.trans, config, 0), KaldiFatalError);
  std::vector<std::pair<int32, BaseFloat> > delta;
  // The second argument is the first decoder frame's offset. Nothing ready at offset 0 is a valid
  // empty request, but 5 frames ready with an offset of 5 is refused, as is asking below for
  // non-silence frames from 4 when only 3 are ready.
  w.GetDeltaWeights(0, 0, &delta);
  EXPECT_TRUE(delta.empty());
  EXPECT_THROW(w.GetDeltaWeights(5, 5, &delta), KaldiFatalError);
  std::vector<int32> frames;
  EXPECT_THROW(w.GetNonsilenceFrames(3, 4, &frames), KaldiFatalError);
  // Without a traceback every frame gets the silence weight.
  w.GetDeltaWeights(4, 0, &delta);
  ASSERT_EQ(delta.size(), 4u);
  for (auto &p : delta) EXPECT_FLOAT_EQ(p.second, 0.5);
}

// --- Online i-vectors ----------------------------------------------------

TEST(OnlineIvector, InfoFromTheRecipeConfiguration) {
  Info i;
  EXPECT_EQ(i.info.ivector_period, 10);
  EXPECT_EQ(i.info.splice_opts.left_context, 4);
  EXPECT_EQ(i.info.ExpectedFeatureDim(), 13);
  EXPECT_EQ(i.info.extractor.IvectorDim(), 32);
  // A default configuration names no files. The error must mention the missing option, since that
  // message is what a user with an incomplete configuration gets to see.
  OnlineIvectorExtractionConfig config;
  try {
    OnlineIvectorExtractionInfo bad(config);
    ADD_FAILURE();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(
        std::string(e.KaldiMessage()).find("--lda-matrix option must be set"),
        std::string::npos);
  }
  OnlineIvectorExtractionInfo empty;
  EXPECT_THROW(empty.Check(), KaldiFatalError);
  // The contents play no part here, only the widths: 13 columns fit the extractor but the info is
  // empty, while the 12-column matrix below is refused by a valid info.
  Matrix<BaseFloat> feats(5, 13);
  OnlineMatrixFeature base(feats);
  EXPECT_THROW(OnlineIvectorFeature(empty, &base), KaldiFatalError);
  Matrix<BaseFloat> wrong(5, 12);
  OnlineMatrixFeature wrong_base(wrong);
  EXPECT_THROW(OnlineIvectorFeature(i.info, &wrong_base), KaldiFatalError);
}

// Runs the golden protocol: one state per speaker carried through its
// utterances, i-vectors read at frames 0, 10, 20, ... only (so that the
// statistics carried on stop at the last frame read).
TEST(OnlineIvector, GoldenIvectorsOfTheRecipe) {
  Info i;
  Archive feats = ReadMatrixArchive(DataPath("ivector/mfcc_recipe_conf.ark"));
  Archive golden = ReadMatrixArchive(DataPath("online2/ivectors_online.txt"));
  // Fifteen conjugate-gradient steps from the previous estimate stop short
  // of the solution and magnify any difference in rounding (of the
  // posteriors, of the order of summation of the statistics, of the model's
  // derived quantities) by orders of magnitude: the estimates agree with the
  // program's to the precision of its text (seven digits) only because each
  // step rounds as the toolkit's does.
  int32 compared = 0;
  std::vector<double> rel_errors;
  for (const auto &spk : ReadSpk2Utt()) {
    // Created once per speaker, outside the utterance loop. Each utterance gets a new feature
    // object that takes the state before its first frame and writes it back after its last, so the
    // second utterance starts from what the first one gathered.
    OnlineIvectorExtractorAdaptationState state(i.info);
    for (const std::string &utt : spk.second) {
      const Matrix<BaseFloat> &f = feats.at(utt), &ref = golden.at(utt);
      OnlineMatrixFeature base(f);
      OnlineIvectorFeature ivec(i.info, &base);
      ivec.SetAdaptationState(state);
      int32 n = ivec.NumFramesReady();
      ASSERT_EQ(n, f.NumRows());
      // Rounds up to count the frames 0, 10, 20 and so on: 100 frames give 109 / 10 = 10 rows, and
      // 101 frames give 11, the last one for frame 100.
      ASSERT_EQ(ref.NumRows(), (n + 9) / 10);
      Vector<BaseFloat> v(ivec.Dim());
      for (int32 t = 0; t < n; t += 10) {
        ivec.GetFrame(t, &v);
        Vector<BaseFloat> diff(v);
        diff.AddVec(-1.0, ref.Row(t / 10));
        // The error is relative to the length of the reference vector, so one limit serves both
        // short and long i-vectors.
        double rel = diff.Norm(2.0) / ref.Row(t / 10).Norm(2.0);
        EXPECT_LT(rel, 1e-6) << utt << " frame " << t;
        rel_errors.push_back(rel);
        compared++;
      }
      ivec.GetAdaptationState(&state);
      EXPECT_GT(ivec.NumFrames(), 0);
      EXPECT_LT(ivec.UbmLogLikePerFrame(), 0);
    }
  }
  EXPECT_GT(compared, 100);
  // Sorted so that the median and the 90th percentile can be picked by index. The limit per row
  // leaves room for single outliers; these two tighter limits catch a small loss of precision
  // spread over all rows.
  std::sort(rel_errors.begin(), rel_errors.end());
  // The text's rounding alone: most rows within 3e-7.
  EXPECT_LT(rel_errors[rel_errors.size() / 2], 3e-7);
  EXPECT_LT(rel_errors[rel_errors.size() * 9 / 10], 5e-7);
}

// The statistics the feature gathers, solved exactly, are ivector-extract's
// i-vectors (ivectors_utt.txt, one per utterance from fresh statistics, with
// the posteriors of gmm-global-get-post over apply-cmvn-online, its state
// carried through each speaker's utterances): the Gaussian selection, the
// pruning, the posterior scale, the CMVN'd chain for the posteriors and the
// plain LDA chain for the statistics are the toolkit's. (The program sums
// its statistics in another order and solves them otherwise, hence the
// looser tolerance here.)
TEST(OnlineIvector, StatisticsSolveToTheToolkitsIvectors) {
  Info i;
  Archive feats = ReadMatrixArchive(DataPath("ivector/mfcc_recipe_conf.ark"));
  Archive golden = ReadMatrixArchive(DataPath("ivector/ivectors_utt.txt"));
  const IvectorExtractor &extractor = i.info.extractor;
  int32 compared = 0;
  for (const auto &spk : ReadSpk2Utt()) {
    OnlineIvectorExtractorAdaptationState state(i.info);
    for (const std::string &utt : spk.second) {
      const Matrix<BaseFloat> &f = feats.at(utt);
      // The speaker's CMVN state so far, and no i-vector statistics.
      state.ivector_stats = OnlineIvectorEstimationStats(
          extractor.IvectorDim(), extractor.PriorOffset(), 0.0);
      OnlineMatrixFeature base(f);
      OnlineIvectorFeature ivec(i.info, &base);
      ivec.SetAdaptationState(state);
      Vector<BaseFloat> v(ivec.Dim());
      ivec.GetFrame(f.NumRows() - 1, &v);  // Every frame in the statistics.
      ivec.GetAdaptationState(&state);
      // Each frame's pruned posteriors sum to one before the scale.
      EXPECT_NEAR(state.ivector_stats.NumFrames(),
                  f.NumRows() * i.info.posterior_scale, 1e-3)
          << utt;
      // NumFrames of the feature is in plain frames, while that of the statistics is scaled. With
      // 300 frames and a posterior scale of 0.1, the statistics would hold 30 and the feature
      // would report 300.
      EXPECT_NEAR(ivec.NumFrames(), f.NumRows(), 1e-2) << utt;
      Vector<double> exact(extractor.IvectorDim());
      // Here -1 asks for the full solution instead of a fixed number of conjugate-gradient steps,
      // so the result depends on the statistics and not on an earlier estimate.
      state.ivector_stats.GetIvector(-1, &exact);
      // The solution carries the prior offset in its first element and the reference does not, so
      // it is taken off before the two are compared.
      exact(0) -= extractor.PriorOffset();
      Vector<BaseFloat> got(exact);
      const Matrix<BaseFloat> &ref = golden.at(utt);
      ASSERT_EQ(ref.NumRows(), 1);
      Vector<BaseFloat> diff(got);
      diff.AddVec(-1.0, ref.Row(0));
      EXPECT_LT(diff.Norm(2.0), 2e-5 * ref.Row(0).Norm(2.0)) << utt;
      compared++;
    }
  }
  EXPECT_EQ(compared, 6);
}

TEST(OnlineIvector, UnitWeightsChangeNothingAndPeriodsHold) {
  Info i;
  Archive feats = ReadMatrixArchive(DataPath("ivector/mfcc_recipe_conf.ark"));
  const Matrix<BaseFloat> &f = feats.begin()->second;
  OnlineMatrixFeature base(f);
  OnlineIvectorFeature plain(i.info, &base), weighted(i.info, &base);
  int32 n = f.NumRows();
  Vector<BaseFloat> a(32), b(32);
  // Each block of weights is handed over before any of its frames is needed: at t = 7 frames 7 to
  // 13 get theirs, and reading frame 7 uses only those up to 7. The last block is clipped at n, as
  // there is no later frame to weight.
  for (int32 t = 0; t < n; t += 7) {
    std::vector<std::pair<int32, BaseFloat> > w;
    for (int32 s = t; s < std::min(n, t + 7); s++) w.emplace_back(s, 1.0);
    weighted.UpdateFrameWeights(w);
    plain.GetFrame(t, &a);
    weighted.GetFrame(t, &b);
    for (int32 d = 0; d < 32; d++) ASSERT_NEAR(a(d), b(d), 1e-5) << t;
  }
  // Each i-vector holds for ivector_period frames.
  i.info.use_most_recent_ivector = false;
  // The edit to i.info also reaches plain and weighted, which is why neither is read from here on;
  // a new feature is built to pick up the changed setting.
  OnlineIvectorFeature periodic(i.info, &base);
  Vector<BaseFloat> first(32);
  for (int32 t = 0; t < 40; t++) {
    periodic.GetFrame(t, &a);
    // Remembers the vector at frames 0, 10, 20 and 30; the nine frames after each must repeat it
    // bit for bit. Frame 40 then starts a new period and has to differ, which rules out a vector
    // that is simply constant.
    if (t % 10 == 0) first = a;
    for (int32 d = 0; d < 32; d++) ASSERT_EQ(a(d), first(d)) << t;
  }
  periodic.GetFrame(40, &b);
  EXPECT_FALSE(b.ApproxEqual(first, 1e-6));
}

TEST(OnlineIvector, InfoEditedUnderALiveFeatureIsRefused) {
  Info i;
  Matrix<BaseFloat> feats(50, 13);
  feats.SetRandn();
  OnlineMatrixFeature base(feats);
  Vector<BaseFloat> v(32);
  {
    OnlineIvectorFeature ivec(i.info, &base);
    ivec.GetFrame(3, &v);
    // The feature checks the info again on each of these reads, so a period of zero is refused
    // instead of being used. Once the value is restored, the same object goes on working.
    i.info.ivector_period = 0;
    EXPECT_THROW(ivec.GetFrame(4, &v), KaldiFatalError);
    i.info.ivector_period = 10;
    ivec.GetFrame(4, &v);
    i.info.use_most_recent_ivector = false;
    EXPECT_THROW(ivec.GetFrame(30, &v), KaldiFatalError);
    i.info.use_most_recent_ivector = true;
  }
  OnlineIvectorFeature ivec(i.info, &base);
  EXPECT_THROW(ivec.GetFrame(50, &v), KaldiFatalError);
  EXPECT_THROW(ivec.GetFrame(-1, &v), KaldiFatalError);
  Vector<BaseFloat> short_v(31);
  EXPECT_THROW(ivec.GetFrame(0, &short_v), KaldiFatalError);
  // A negative frame refuses the whole list: no weights were taken.
  EXPECT_THROW(ivec.UpdateFrameWeights({{0, 1.0}, {-1, 1.0}}), KaldiFatalError);
  // Reading a frame without weights settles that this feature runs unweighted. It also succeeds
  // only because the refused list above left its valid first entry unapplied.
  ivec.GetFrame(5, &v);
  // Weights after frames were read without them are refused.
  ivec.UpdateFrameWeights({{6, 1.0}});
  EXPECT_THROW(ivec.GetFrame(6, &v), KaldiFatalError);
  OnlineIvectorFeature w(i.info, &base);
  w.UpdateFrameWeights({{0, 1.0}, {1, 1.0}});
  w.GetFrame(1, &v);
  EXPECT_THROW(w.GetFrame(2, &v), KaldiFatalError);  // No weight for frame 2.
  OnlineIvectorExtractorAdaptationState state(i.info);
  // The state has to be set before any frame is read. Here frames 0 and 1 are already in the
  // statistics, so replacing the state would mix two histories.
  EXPECT_THROW(w.SetAdaptationState(state), KaldiFatalError);
  EXPECT_THROW(state.LimitFrames(-1, 0.1), KaldiFatalError);
}

TEST(OnlineIvector, AdaptationStatesRoundTripByteForByte) {
  Info i;
  Archive feats = ReadMatrixArchive(DataPath("ivector/mfcc_recipe_conf.ark"));
  OnlineMatrixFeature base(feats.begin()->second);
  OnlineIvectorFeature ivec(i.info, &base);
  Vector<BaseFloat> v(32);
  // Reading the last frame pulls all earlier ones into the statistics, so the state written below
  // has real content in both its CMVN and its i-vector part.
  ivec.GetFrame(ivec.NumFramesReady() - 1, &v);
  OnlineIvectorExtractorAdaptationState state(i.info);
  ivec.GetAdaptationState(&state);
  for (bool binary : {true, false}) {
    std::string bytes = WriteToString(state, binary);
    OnlineIvectorExtractorAdaptationState again(i.info);
    ReadFromString(bytes, &again);
    // Serialised bytes stand in for an equality test: a field lost or rounded on reading would
    // change the second writing.
    EXPECT_EQ(WriteToString(again, binary), bytes);
    if (!binary) {
      // Both searches must give the same position, meaning that the CMVN section directly follows
      // the opening tag with a single space between them.
      EXPECT_EQ(
          bytes.find("<OnlineIvectorExtractorAdaptationState> <CmvnState>"),
          0u + bytes.find("<OnlineIvectorExtractorAdaptationState>"));
      EXPECT_NE(bytes.find("<IvectorStats>"), std::string::npos);
      EXPECT_NE(bytes.find("</OnlineIvectorExtractorAdaptationState>"),
                std::string::npos);
    }
    // A damaged stream leaves the state as it was.
    OnlineIvectorExtractorAdaptationState kept(state);
    std::string before = WriteToString(kept, binary);
    // Half of the bytes parse correctly before the stream runs out. The state may therefore be
    // replaced only once reading has succeeded, or kept would end up half overwritten.
    EXPECT_ANY_THROW(ReadFromString(bytes.substr(0, bytes.size() / 2), &kept));
    EXPECT_EQ(WriteToString(kept, binary), before);
  }
  // The CMVN count is held to max_remembered_frames.
  state.LimitFrames(10, 0.1);
  // The frame count sits in row 0, in the last column after the per-dimension sums. The i-vector
  // statistics count scaled frames, so the limit of 10 frames at a scale of 0.1 leaves them with
  // 10 * 0.1 = 1.0.
  const Matrix<double> &spk = state.cmvn_state.speaker_cmvn_stats;
  EXPECT_NEAR(spk(0, spk.NumCols() - 1), 10, 1e-6);
  EXPECT_NEAR(state.ivector_stats.Count(), 1.0, 1e-6);
}

// --- The nnet2 feature pipeline -------------------------------------------

void ReadAll(OnlineFeatureInterface *f, int32 *next, Matrix<BaseFloat> *out) {
  int32 ready = f->NumFramesReady();
  // Grows the matrix only when more frames are ready, and kCopyData keeps the rows read on earlier
  // calls, which a plain resize would clear.
  if (ready > out->NumRows()) out->Resize(ready, f->Dim(), kCopyData);
  // The caller's counter lives on between calls, so each frame is read once, at the moment it
  // first becomes ready. The row is a view into the matrix, so GetFrame writes straight into the
  // result.
  for (; *next < ready; (*next)++) {
    SubVector<BaseFloat> row(*out, *next);
    f->GetFrame(*next, &row);
  }
}

// Feeds the wave in pieces and reads whatever is ready after each: 2500 samples with a chunk of
// 1000 go in as 1000, 1000 and 500. Ending the input can release frames that were waiting for more
// context, hence the second read. The chunk must be positive, or the loop would not advance.
Matrix<BaseFloat> RunPipeline(const OnlineNnet2FeaturePipelineInfo &info,
                              const Vector<BaseFloat> &wave, int32 chunk) {
  OnlineNnet2FeaturePipeline pipeline(info);
  Matrix<BaseFloat> out;
  int32 next = 0;
  for (int32 s = 0; s < wave.Dim(); s += chunk) {
    int32 len = std::min(chunk, wave.Dim() - s);
    pipeline.AcceptWaveform(16000, SubVector<BaseFloat>(wave, s, len));
    ReadAll(&pipeline, &next, &out);
  }
  pipeline.InputFinished();
  ReadAll(&pipeline, &next, &out);
  return out;
}

TEST(Nnet2FeaturePipeline, RecipeConfigurationOverTheGoldenWaves) {
  GoldenLayout layout;
  OnlineNnet2FeaturePipelineConfig config;
  OnlineEndpointConfig endpoint;
  // The file mixes pipeline and endpoint options, so both sets are registered for a single
  // reading. Reading it for the pipeline alone, as tried below, fails on the endpoint options as
  // unknown names.
  ReadConfigsFromFile("online2/conf/online_nnet3.conf", &config, &endpoint);
  EXPECT_EQ(config.mfcc_config, "online2/conf/mfcc.conf");
  EXPECT_EQ(endpoint.silence_phones, "1:2:3:4:5:6:7:8:9:10");
  EXPECT_THROW(ReadConfigFromFile("online2/conf/online_nnet3.conf", &config),
               KaldiFatalError);
  OnlineNnet2FeaturePipelineInfo info(config);
  // Dither adds random noise to the samples, so with it left on neither the stored features nor
  // two runs over the same wave could be compared.
  info.mfcc_opts.frame_opts.dither = 0.0;
  EXPECT_TRUE(info.use_ivectors);
  EXPECT_FALSE(info.use_cmvn);
  EXPECT_EQ(info.GetSamplingFrequency(), 16000);
  EXPECT_EQ(info.IvectorDim(), 32);
  Vector<BaseFloat> wave = ReadWave("spk01_0001");
  Matrix<BaseFloat> whole = RunPipeline(info, wave, wave.Dim());
  ASSERT_EQ(whole.NumCols(), 13 + 32);
  Archive mfcc = ReadMatrixArchive(DataPath("ivector/mfcc_recipe_conf.ark"));
  const Matrix<BaseFloat> &ref = mfcc.at("spk01_0001");
  ASSERT_EQ(whole.NumRows(), ref.NumRows());
  for (int32 t = 0; t < ref.NumRows(); t++)
    for (int32 d = 0; d < 13; d++)
      ASSERT_NEAR(whole(t, d), ref(t, d), 2e-3 + 2e-3 * std::fabs(ref(t, d)));
  // One sample at a time, exactly one frame shift (160 samples are 10 ms at 16 kHz), and a size
  // that is no multiple of the shift, so that frame boundaries fall inside chunks.
  for (int32 chunk : {1, 160, 1000}) {
    Matrix<BaseFloat> chunked = RunPipeline(info, wave, chunk);
    ASSERT_EQ(chunked.NumRows(), whole.NumRows()) << chunk;
    // Frames read as they become ready: the MFCC columns agree exactly; the
    // i-vector of a frame depends only on the frames up to it.
    for (int32 t = 0; t < whole.NumRows(); t++)
      for (int32 d = 0; d < whole.NumCols(); d++)
        ASSERT_NEAR(chunked(t, d), whole(t, d), 1e-4) << chunk << " " << t;
  }
  // Without audio: no frames.
  OnlineNnet2FeaturePipeline empty(info);
  Vector<BaseFloat> nothing;
  empty.AcceptWaveform(16000, nothing);
  empty.InputFinished();
  EXPECT_EQ(empty.NumFramesReady(), 0);
  // Audio after InputFinished is refused even though this pipeline never received a sample.
  EXPECT_THROW(empty.AcceptWaveform(16000, wave), KaldiFatalError);
  OnlineNnet2FeaturePipeline wrong_rate(info);
  EXPECT_THROW(wrong_rate.AcceptWaveform(8000, wave), KaldiFatalError);
  EXPECT_NE(wrong_rate.IvectorFeature(), nullptr);
  EXPECT_EQ(wrong_rate.InputFeature()->Dim(), 13);
}

TEST(Nnet2FeaturePipeline, InfoFromConfigurationErrors) {
  OnlineNnet2FeaturePipelineConfig config;
  config.feature_type = "mfcc2";
  try {
    OnlineNnet2FeaturePipelineInfo info(config);
    ADD_FAILURE();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find("Invalid feature type: mfcc2"),
              std::string::npos);
  }
  config.feature_type = "mfcc";
  OnlineNnet2FeaturePipelineInfo plain(config);
  OnlineNnet2FeaturePipeline pipeline(plain);
  // With no i-vector configuration the pipeline has no such stage: the pointer is null, the width
  // is that of the MFCC alone, and frame weights are refused even as an empty list because nothing
  // could take them.
  EXPECT_EQ(pipeline.IvectorFeature(), nullptr);
  EXPECT_EQ(pipeline.Dim(), 13);
  EXPECT_THROW(pipeline.UpdateFrameWeights({}), KaldiFatalError);
  // Online CMVN starts from global statistics, so naming its configuration without a statistics
  // file must fail when the info is built.
  config.cmvn_config = DataPath("online2/conf/online_cmvn.conf");
  EXPECT_THROW(OnlineNnet2FeaturePipelineInfo{config}, KaldiFatalError);
}

TEST(Nnet2FeaturePipeline, GlobalCmvnOfTheDefaultMfcc) {
  OnlineNnet2FeaturePipelineConfig config;
  config.cmvn_config = DataPath("online2/conf/online_cmvn.conf");
  config.global_cmvn_stats_rxfilename = DataPath("pitch/global_cmvn.stats");
  OnlineNnet2FeaturePipelineInfo info(config);
  info.mfcc_opts.frame_opts.dither = 0.0;
  EXPECT_TRUE(info.use_cmvn);
  Archive golden =
      ReadMatrixArchive(DataPath("pitch/mfcc_online_cmvn_global.txt"));
  for (const auto &kv : golden) {
    Matrix<BaseFloat> got = RunPipeline(info, ReadWave(kv.first), 1600);
    ASSERT_EQ(got.NumRows(), kv.second.NumRows());
    for (int32 t = 0; t < got.NumRows(); t++)
      for (int32 d = 0; d < got.NumCols(); d++)
        ASSERT_NEAR(got(t, d), kv.second(t, d),
                    2e-3 + 2e-3 * std::fabs(kv.second(t, d)))
            << kv.first << " " << t << " " << d;
  }
}

// With pitch: the wave given whole and read after InputFinished, the first
// 13 columns are compute-mfcc-feats' defaults and the last three
// compute-and-process-kaldi-pitch-feats' (no delta-pitch noise). Given in
// chunks of 0.1 s (and read after InputFinished) the MFCC columns stay and
// the pitch columns move a little: the pitch tracker's work depends on the
// chunks it is given, the toolkit's too.
TEST(Nnet2FeaturePipeline, PitchColumnsAreTheToolkitsProcessedPitch) {
  OnlineNnet2FeaturePipelineConfig config;
  config.add_pitch = true;
  OnlineNnet2FeaturePipelineInfo info(config);
  info.mfcc_opts.frame_opts.dither = 0.0;
  // The processed delta-pitch gets random noise by default. Zero makes it repeatable and matches
  // the reference, which was computed without noise.
  info.pitch_process_opts.delta_pitch_noise_stddev = 0.0;
  Archive mfcc = ReadMatrixArchive(DataPath("pitch/mfcc_default.ark"));
  Archive pitch = ReadMatrixArchive(
      DataPath("pitch/pitch_computed_and_processed_nonoise.txt"));
  ASSERT_EQ(pitch.size(), 6u);
  for (const auto &kv : pitch) {
    const Matrix<BaseFloat> &ref = kv.second, &ref_mfcc = mfcc.at(kv.first);
    ASSERT_EQ(ref.NumCols(), 3);
    Vector<BaseFloat> wave = ReadWave(kv.first);
    Matrix<BaseFloat> whole = RunPipeline(info, wave, wave.Dim());
    ASSERT_EQ(whole.NumCols(), 13 + 3);
    ASSERT_EQ(whole.NumRows(), ref.NumRows()) << kv.first;
    ASSERT_EQ(whole.NumRows(), ref_mfcc.NumRows()) << kv.first;
    for (int32 t = 0; t < ref.NumRows(); t++) {
      for (int32 d = 0; d < 13; d++)
        ASSERT_NEAR(whole(t, d), ref_mfcc(t, d),
                    1e-3 + 1e-4 * std::fabs(ref_mfcc(t, d)))
            << kv.first << " frame " << t << " column " << d;
      for (int32 d = 0; d < 3; d++)
        ASSERT_NEAR(whole(t, 13 + d), ref(t, d),
                    1e-3 + 1e-4 * std::fabs(ref(t, d)))
            << kv.first << " frame " << t << " pitch column " << d;
    }
    // RunPipeline is not used here because it reads frames between chunks, and pitch values read
    // early could still differ from the final ones. All audio goes in first and everything is read
    // once at the end.
    OnlineNnet2FeaturePipeline pipeline(info);
    for (int32 s = 0; s < wave.Dim(); s += 1600)
      pipeline.AcceptWaveform(
          16000, SubVector<BaseFloat>(wave, s, std::min(1600, wave.Dim() - s)));
    pipeline.InputFinished();
    Matrix<BaseFloat> chunked;
    int32 next = 0;
    ReadAll(&pipeline, &next, &chunked);
    ASSERT_EQ(chunked.NumRows(), whole.NumRows()) << kv.first;
    // Collects the worst pitch difference over the whole utterance and checks it once, while any
    // difference at all in an MFCC column fails at once.
    BaseFloat largest = 0.0;
    for (int32 t = 0; t < whole.NumRows(); t++) {
      for (int32 d = 0; d < 13; d++)
        ASSERT_EQ(chunked(t, d), whole(t, d)) << kv.first << " frame " << t;
      for (int32 d = 13; d < 16; d++)
        largest = std::max(largest, std::fabs(chunked(t, d) - whole(t, d)));
    }
    EXPECT_LT(largest, 0.02) << kv.first;
  }
}

// --- The online feature pipeline configuration ------------------------

TEST(FeaturePipelineConfig, CommandLineFormConverts) {
  OnlineFeaturePipelineCommandLineConfig cmd;
  // The two forms have different defaults for deltas, so the conversion has to copy the
  // command-line value rather than leave the other default standing, as the check after the
  // conversion confirms.
  EXPECT_FALSE(cmd.add_deltas);
  EXPECT_TRUE(OnlineFeaturePipelineConfig().add_deltas);
  EXPECT_THROW(OnlineFeaturePipelineConfig{cmd}, KaldiFatalError);
  cmd.global_cmvn_stats_rxfilename = DataPath("pitch/global_cmvn.stats");
  cmd.mfcc_config = DataPath("online2/conf/mfcc.conf");
  cmd.splice_feats = true;
  cmd.splice_config = DataPath("online2/conf/splice.conf");
  OnlineFeaturePipelineConfig config(cmd);
  EXPECT_FALSE(config.mfcc_opts.use_energy);
  EXPECT_EQ(config.splice_opts.left_context, 4);
  EXPECT_FALSE(config.add_deltas);
  EXPECT_FLOAT_EQ(config.FrameShiftInSeconds(), 0.01);
  config.mfcc_opts.frame_opts.dither = 0.0;
  OnlineFeaturePipeline pipeline(config);
  // Splicing joins 4 frames of left context, the frame itself and 4 of right context, so 13 * 9 =
  // 117 columns.
  EXPECT_EQ(pipeline.Dim(), 13 * 9);
  Vector<BaseFloat> wave = ReadWave("spk01_0001");
  pipeline.AcceptWaveform(16000, wave);
  pipeline.InputFinished();
  EXPECT_GT(pipeline.NumFramesReady(), 0);
  Vector<BaseFloat> frame(pipeline.Dim());
  pipeline.GetFrame(0, &frame);
  // New gives a pipeline of the same set-up without the audio: it has no frames although this one
  // has already processed a wave.
  std::unique_ptr<OnlineFeaturePipeline> fresh = pipeline.New();
  EXPECT_EQ(fresh->NumFramesReady(), 0);
  // Splicing is still on, and deltas cannot be combined with it. The flag is cleared again
  // afterwards so that the last refusal can come only from the unknown feature type.
  cmd.add_deltas = true;
  EXPECT_THROW(OnlineFeaturePipelineConfig{cmd}, KaldiFatalError);
  cmd.add_deltas = false;
  cmd.feature_type = "mel";
  EXPECT_THROW(OnlineFeaturePipelineConfig{cmd}, KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
