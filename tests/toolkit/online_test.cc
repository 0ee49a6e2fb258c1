// The older online decoder: the vector audio source, the feature-input
// chain against the offline computations over the same frames, the GMM
// decodable, and OnlineFasterDecoder against the toolkit's decoding of the
// test recipe (words and alignments joined from its partial tracebacks),
// with the frames it asks for and the refused options.
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/faster-decoder.h"
#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"
#include "feat/wave-reader.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "online/online-audio-source.h"
#include "online/online-decodable.h"
#include "online/online-faster-decoder.h"
#include "online/online-feat-input.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// Given to the offline and the online decodable alike, since their scores and the stored words and
// alignments can only agree under one scale.
const BaseFloat kAcousticScale = 0.083333;

// Gives the text of the KaldiFatalError that f raises, or "(no error)" when it returns, so that an
// exact comparison also catches a call that was accepted.
std::string FatalMessage(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  return "(no error)";
}

// The model, graph, features and expected results that the decoding tests share. The features stay
// in archive order, so tests can pick an utterance by index, while the words and alignments are
// looked up by the utterance key.
struct Recipe {
  TransitionModel trans;
  AmDiagGmm am;
  std::unique_ptr<fst::Fst<fst::StdArc> > graph;
  std::vector<std::pair<std::string, Matrix<BaseFloat> > > feats;
  std::map<std::string, std::vector<int32> > words, ali;
  std::vector<int32> silence;
  Recipe() {
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    // This consumes the binary marker at the head of the stream and sets the mode for both reads.
    // The transition model and the GMMs follow each other in the same stream, so the order of the
    // two Read calls is fixed.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("model");
    trans.Read(is, binary);
    am.Read(is, binary);
    graph.reset(fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
    SequentialBaseFloatMatrixReader reader(
        "ark:" + DataPath("gmm/mono_input_feats.ark"));
    for (; !reader.Done(); reader.Next())
      feats.emplace_back(reader.Key(), reader.Value());
    for (auto &kv : ReadIntArchive(DataPath("online/faster_words.txt")))
      words[kv.first] = kv.second;
    for (auto &kv : ReadIntArchive(DataPath("online/faster_ali.txt")))
      ali[kv.first] = kv.second;
    std::istringstream csl(Slurp(DataPath("online/silence.csl")));
    // The phone ids are separated by colons, so a text of 1:2:3 would give 1, 2 and 3. A newline
    // after the last number does no harm, because std::stoi stops at the first character that is
    // not part of the number.
    std::string id;
    while (std::getline(csl, id, ':')) silence.push_back(std::stoi(id));
  }
};

// Loads the recipe on the first call and shares it from then on. The object is never deleted, so
// references to it stay valid until the process ends; tests must treat it as read-only.
const Recipe &GetRecipe() {
  static const Recipe *recipe = new Recipe();
  return *recipe;
}

Vector<BaseFloat> Wave(const std::string &name) {
  std::istringstream is(Slurp(DataPath("wav/" + name)));
  WaveData wave;
  wave.Read(is);
  // Takes the first channel only, copied because the WaveData is local.
  return Vector<BaseFloat>(wave.Data().Row(0));
}

// Serves the rows of a matrix in requests of up to the rows asked for,
// as a leaf of the chain.
class MatrixInput : public OnlineFeatInputItf {
 public:
  // A negative dim means the matrix's own width. An explicit one lets a matrix without rows, which
  // has no columns either, still report a feature dimension.
  explicit MatrixInput(const Matrix<BaseFloat> &m, int32 dim = -1)
      : m_(m), dim_(dim < 0 ? m.NumCols() : dim), pos_(0) {}
  // The last rows come together with a return of false, so a caller must use the output before
  // acting on the result. With 100 rows asked for 27 at a time, the calls give 27, 27, 27 and 19
  // rows, and the fourth returns false. Calls after that, or on an empty matrix, give an empty
  // output.
  bool Compute(Matrix<BaseFloat> *output) override {
    int32 n = std::min(output->NumRows(), m_.NumRows() - pos_);
    if (n <= 0) {
      output->Resize(0, 0);
      return false;
    }
    *output = m_.RowRange(pos_, n);
    pos_ += n;
    return pos_ < m_.NumRows();
  }
  int32 Dim() const override { return dim_; }

 private:
  Matrix<BaseFloat> m_;
  int32 dim_;
  int32 pos_;
};

// Every frame an input gives, asked for `chunk` rows at a time.
Matrix<BaseFloat> Drain(OnlineFeatInputItf *input, int32 chunk) {
  std::vector<Vector<BaseFloat> > rows;
  // The cap turns an input that never reports its end into a failed comparison instead of a hang.
  for (int32 calls = 0; calls < 100000; calls++) {
    // Made anew for each call, because Compute may shrink the matrix and its row count is the size
    // of the request.
    Matrix<BaseFloat> m(chunk, input->Dim());
    bool more = input->Compute(&m);
    // Rows are copied out before the return value is looked at, since the final rows may arrive
    // with false.
    for (int32 r = 0; r < m.NumRows(); r++) rows.emplace_back(m.Row(r));
    if (!more) break;
  }
  Matrix<BaseFloat> out(rows.size(), input->Dim());
  for (size_t r = 0; r < rows.size(); r++) out.Row(r).CopyFromVec(rows[r]);
  return out;
}

TEST(OnlineVectorSource, ReadsInOrderThenReportsTheEnd) {
  Vector<BaseFloat> v(10);
  for (int32 i = 0; i < 10; i++) v(i) = i;
  OnlineVectorSource src(v);
  v.SetZero();  // the source holds its own copy
  std::vector<std::vector<BaseFloat> > expected = {
      {0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}};
  Vector<BaseFloat> data(4);
  for (const auto &e : expected) {
    // A short read still counts as success: ten samples asked for four at a time come as 4, 4 and
    // 2, with the vector resized to 2, and only the read after that returns false.
    ASSERT_TRUE(src.Read(&data));
    ASSERT_EQ(data.Dim(), static_cast<int32>(e.size()));
    for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(data(i), e[i]);
  }
  // The last read shrank the vector to two elements, so it is restored to a full request before
  // reading past the end.
  data.Resize(4);
  data.Set(-1);
  EXPECT_FALSE(src.Read(&data));
  EXPECT_EQ(data.Dim(), 4);
  EXPECT_EQ(data(0), -1);  // unchanged
  OnlineVectorSource empty{Vector<BaseFloat>()};
  EXPECT_FALSE(empty.Read(&data));
  Vector<BaseFloat> none;
  // A request for no samples is an error, distinct from the false that marks the end.
  EXPECT_THROW(src.Read(&none), KaldiFatalError);
}

// Owns a wave source and the MFCC stage over it. The feature input works through raw pointers to
// the other two, so it is declared last and destroyed first.
struct Chain {
  MfccOptions opts;
  std::unique_ptr<Mfcc> mfcc;
  std::unique_ptr<OnlineVectorSource> src;
  std::unique_ptr<OnlineFeInput<Mfcc> > fe;
  explicit Chain(const Vector<BaseFloat> &wave) {
    opts.use_energy = false;
    // Dither adds random noise to the samples; with it on, two runs over the same wave would not
    // give equal features.
    opts.frame_opts.dither = 0.0;
    mfcc = std::make_unique<Mfcc>(opts);
    src = std::make_unique<OnlineVectorSource>(wave);
    // The window of 400 samples and the shift of 160 are the 25 ms and 10 ms defaults of the MFCC
    // options at 16 kHz, and have to change together with them.
    fe =
        std::make_unique<OnlineFeInput<Mfcc> >(src.get(), mfcc.get(), 400, 160);
  }
};

TEST(OnlineFeInput, GivesTheOfflineFramesOfTheWave) {
  Vector<BaseFloat> wave = Wave("spk01_0001.wav");
  Matrix<BaseFloat> offline;
  // Only the MFCC computer of this chain is used; its source is never read. The warp factor of 1.0
  // below means no vocal tract length warping.
  Chain reference(wave);
  reference.mfcc->Compute(wave, 1.0, &offline);
  for (int32 chunk : {1, 27, 1000}) {
    Chain c(wave);
    Matrix<BaseFloat> got = Drain(c.fe.get(), chunk);
    // The frames of the wave, none from the request the ended source left
    // unfilled.
    ASSERT_EQ(got.NumRows(), offline.NumRows()) << chunk;
    EXPECT_TRUE(got.ApproxEqual(offline, 1e-5)) << chunk;
  }
}

TEST(OnlineCacheInput, PassesFramesAndKeepsThemAll) {
  const Matrix<BaseFloat> &feats = GetRecipe().feats[0].second;
  for (int32 chunk : {1, 27, 1000}) {
    MatrixInput leaf(feats);
    OnlineCacheInput cache(&leaf);
    // The draining is done before the cache is asked for its contents, so the cached matrix has to
    // hold the frames of every request joined, not just those of the last one.
    Matrix<BaseFloat> got = Drain(&cache, chunk), cached;
    EXPECT_TRUE(got.ApproxEqual(feats, 0.0));
    cache.GetCachedData(&cached);
    EXPECT_TRUE(cached.ApproxEqual(feats, 0.0));
    // After this the cache must report no frames, although it had just returned them all.
    cache.Deallocate();
    cache.GetCachedData(&cached);
    EXPECT_EQ(cached.NumRows(), 0);
  }
}

TEST(OnlineDeltaInput, EqualsAddDeltasEdgesIncluded) {
  const Matrix<BaseFloat> base(GetRecipe().feats[1].second.ColRange(0, 13));
  // Deltas of a given order reach order * window frames to each side, up to 9 here, so with chunks
  // of 1 or 5 the input has to hold frames back until their right context has arrived. Order 0
  // must pass the features through unchanged.
  for (int32 order : {0, 1, 2, 3})
    for (int32 window : {1, 2, 3}) {
      DeltaFeaturesOptions opts;
      opts.order = order;
      opts.window = window;
      Matrix<BaseFloat> offline;
      ComputeDeltas(opts, base, &offline);
      for (int32 chunk : {1, 5, 27, 1000}) {
        MatrixInput leaf(base);
        OnlineDeltaInput delta(opts, &leaf);
        // The static features and one block of 13 per order: order 2 gives 39.
        ASSERT_EQ(delta.Dim(), 13 * (order + 1));
        Matrix<BaseFloat> got = Drain(&delta, chunk);
        ASSERT_EQ(got.NumRows(), base.NumRows());
        EXPECT_TRUE(got.ApproxEqual(offline, 1e-6))
            << order << " " << window << " " << chunk;
      }
    }
}

TEST(OnlineLdaInput, EqualsSplicingThenTheTransform) {
  const Matrix<BaseFloat> base(GetRecipe().feats[2].second.ColRange(0, 13));
  int32 t = base.NumRows();
  for (int32 left : {0, 2, 4})
    for (int32 right : {0, 1, 4})
      for (bool affine : {false, true}) {
        // With left 2 and right 1 the window is 4 frames and the spliced vector has 52 values, so
        // the transform has 52 columns, or 53 when an offset column is added.
        int32 window = left + 1 + right, in = 13 * window;
        Matrix<BaseFloat> transform(7, in + (affine ? 1 : 0));
        transform.SetRandn();
        // The spliced frames (edges repeated) times the transform.
        Matrix<BaseFloat> expected(t, 7);
        for (int32 i = 0; i < t; i++)
          for (int32 r = 0; r < 7; r++) {
            // The extra last column of an affine transform is a constant offset, the same as
            // splicing a 1 onto the input.
            double sum = affine ? transform(r, in) : 0.0;
            for (int32 p = 0; p < window; p++) {
              // Clamping repeats the edge frames: for frame 0 with left 2, positions 0, 1 and 2
              // all read frame 0. Position p fills columns p * 13 onward, the earliest frame
              // first.
              int32 src = std::min(std::max(i - left + p, 0), t - 1);
              for (int32 d = 0; d < 13; d++)
                sum += transform(r, p * 13 + d) * base(src, d);
            }
            expected(i, r) = sum;
          }
        for (int32 chunk : {1, 27, 1000}) {
          MatrixInput leaf(base);
          OnlineLdaInput lda(&leaf, transform, left, right);
          Matrix<BaseFloat> got = Drain(&lda, chunk);
          ASSERT_EQ(got.NumRows(), t);
          EXPECT_TRUE(got.ApproxEqual(expected, 1e-5))
              << left << " " << right << " " << affine << " " << chunk;
        }
      }
  MatrixInput leaf(base);
  Matrix<BaseFloat> bad(7, 14);
  // A left context of 1 makes a spliced vector of 26 values, so only 26 or 27 columns would fit;
  // 14 would suit an affine transform without context.
  EXPECT_EQ(FatalMessage([&] { OnlineLdaInput lda(&leaf, bad, 1, 0); }),
            "Invalid parameters supplied to OnlineLdaInput");
}

TEST(OnlineCmnInput, SubtractsTheMeanOfItsWindow) {
  const Matrix<BaseFloat> base(GetRecipe().feats[3].second.ColRange(0, 13));
  int32 t = base.NumRows();
  struct Case {
    int32 cmn_window, min_window;
  };
  // The cases cover a minimum far below the window, one equal to it, and a minimum of one frame,
  // where frame 0 is its own mean and comes out as zero.
  for (const Case &c : {Case{600, 100}, Case{100, 10}, Case{50, 50},
                        Case{10, 1}, Case{1000, 1000}}) {
    Matrix<BaseFloat> expected(t, 13);
    for (int32 i = 0; i < t; i++) {
      // The frames the mean covers: the min_window first ones (all, when
      // fewer) at the start, then the ones before i within the window.
      int32 begin, end;
      // With a window of 100 and a minimum of 10, frames 0 to 9 all use the mean of frames 0 to 9,
      // while frame 150 uses frames 50 to 149 and not itself. The range is never empty, because
      // both sizes are at least 1.
      if (i < c.min_window) {
        begin = 0;
        end = std::min(c.min_window, t);
      } else {
        begin = std::max(0, i - c.cmn_window);
        end = i;
      }
      for (int32 d = 0; d < 13; d++) {
        double sum = 0;
        for (int32 j = begin; j < end; j++) sum += base(j, d);
        expected(i, d) = base(i, d) - sum / (end - begin);
      }
    }
    for (int32 chunk : {1, 27, 1000}) {
      MatrixInput leaf(base);
      OnlineCmnInput cmn(&leaf, c.cmn_window, c.min_window);
      Matrix<BaseFloat> got = Drain(&cmn, chunk);
      ASSERT_EQ(got.NumRows(), t);
      EXPECT_TRUE(got.ApproxEqual(expected, 1e-4))
          << c.cmn_window << " " << c.min_window << " " << chunk;
    }
  }
  MatrixInput leaf(base);
  // A minimum of 0 would leave frame 0 without any frame to average, and a minimum above the
  // window contradicts it.
  EXPECT_THROW(OnlineCmnInput(&leaf, 10, 0), KaldiFatalError);
  EXPECT_THROW(OnlineCmnInput(&leaf, 10, 11), KaldiFatalError);
}

TEST(OnlineFeatureMatrix, ServesFramesBatchByBatch) {
  const Matrix<BaseFloat> &feats = GetRecipe().feats[0].second;
  MatrixInput leaf(feats);
  OnlineFeatureMatrixOptions opts;
  EXPECT_EQ(opts.batch_size, 27);
  EXPECT_EQ(opts.num_tries, 5);
  OnlineFeatureMatrix m(opts, &leaf);
  EXPECT_EQ(m.Dim(), feats.NumCols());
  // A frame may only be fetched once IsValidFrame has accepted it, even the very first one.
  EXPECT_EQ(FatalMessage([&] { m.GetFrame(0); }),
            "Attempt get frame without check its validity.");
  // Frames are visited in increasing order, each checked and then fetched, which is the order the
  // batches are loaded in.
  for (int32 f = 0; f < feats.NumRows(); f++) {
    ASSERT_TRUE(m.IsValidFrame(f));
    Vector<BaseFloat> row(m.GetFrame(f));
    ASSERT_TRUE(row.ApproxEqual(Vector<BaseFloat>(feats.Row(f)), 0.0));
  }
  EXPECT_FALSE(m.IsValidFrame(feats.NumRows()));
  // Frames of earlier batches have expired.
  EXPECT_THROW(m.IsValidFrame(0), KaldiFatalError);
  // Asking for an expired frame raises, whereas asking beyond the end just answers false.
  EXPECT_THROW(m.GetFrame(0), KaldiFatalError);
}

TEST(OnlineDecodableDiagGmmScaled, ScoresAsTheOfflineDecodable) {
  const Recipe &r = GetRecipe();
  const Matrix<BaseFloat> &feats = r.feats[0].second;
  MatrixInput leaf(feats);
  OnlineFeatureMatrix m(OnlineFeatureMatrixOptions(), &leaf);
  OnlineDecodableDiagGmmScaled online(r.am, r.trans, kAcousticScale, &m);
  DecodableAmDiagGmmScaled offline(r.am, r.trans, feats, kAcousticScale);
  EXPECT_EQ(online.NumIndices(), r.trans.NumTransitionIds());
  for (int32 f = 0; f < feats.NumRows(); f++) {
    // Asked before the frame is scored, so finding out whether another frame follows must not make
    // the current one unavailable. This matters at frame 26, the last of the first batch of 27.
    EXPECT_EQ(online.IsLastFrame(f), f == feats.NumRows() - 1);
    // Transition ids count from 1, so the first and the last valid ones are both tried.
    for (int32 tid : {1, 5, r.trans.NumTransitionIds()})
      ASSERT_FLOAT_EQ(online.LogLikelihood(f, tid),
                      offline.LogLikelihood(f, tid));
  }
  // The explicit dimension of 39 is needed because the empty matrix has no width of its own.
  MatrixInput nothing(Matrix<BaseFloat>(), 39);
  OnlineFeatureMatrix empty(OnlineFeatureMatrixOptions(), &nothing);
  EXPECT_EQ(FatalMessage([&] {
              OnlineDecodableDiagGmmScaled d(r.am, r.trans, 1.0, &empty);
            }),
            "Attempt to initialize decodable object with empty input: please "
            "check this before the initializer!");
}

// Options under which the stored words and alignments are expected. A max_beam_update of 0 keeps
// the beam from adapting to the decoding speed, so the result does not depend on the machine. The
// batch size may only change how often Decode returns, not what is decoded.
OnlineFasterDecoderOpts GoldenOpts(int32 batch) {
  OnlineFasterDecoderOpts opts;
  opts.beam = 13;
  opts.max_active = 7000;
  opts.max_beam_update = 0;
  opts.batch_size = batch;
  return opts;
}

// The labels of all tracebacks in order, and one state for each call of Decode.
struct Joined {
  std::vector<int32> words, ali;
  std::vector<OnlineFasterDecoder::DecodeState> states;
};

// Decodes to the end, joining the partial tracebacks after each batch and
// the final traceback at each end of utterance.
Joined DecodeJoined(OnlineFasterDecoder *decoder,
                    DecodableInterface *decodable) {
  Joined j;
  for (int32 calls = 0; calls < 100000; calls++) {
    OnlineFasterDecoder::DecodeState s = decoder->Decode(decodable);
    j.states.push_back(s);
    fst::VectorFst<LatticeArc> piece;
    if (s == OnlineFasterDecoder::kEndBatch) {
      // No new stretch of the path is settled yet; its labels come with a later piece. The skipped
      // end test below could not have applied to a kEndBatch.
      if (!decoder->PartialTraceback(&piece)) continue;
    } else {
      // Gives what the partial tracebacks have not yet returned. After a kEndUtt the loop goes on
      // with the same decodable, so the parts of a recording split at silences are joined as well.
      decoder->FinishTraceBack(&piece);
    }
    std::vector<int32> ali, words;
    // The input labels of the piece are transition ids, which form the alignment, and the output
    // labels are words.
    EXPECT_TRUE(fst::GetLinearSymbolSequence(
        piece, &ali, &words, static_cast<LatticeWeight *>(nullptr)));
    j.words.insert(j.words.end(), words.begin(), words.end());
    j.ali.insert(j.ali.end(), ali.begin(), ali.end());
    if (s == OnlineFasterDecoder::kEndFeats) break;
  }
  return j;
}

TEST(OnlineFasterDecoder, GivesTheToolkitsWordsAndAlignments) {
  const Recipe &r = GetRecipe();
  for (int32 batch : {1, 27, 1000})
    for (bool init_first : {false, true}) {
      OnlineFasterDecoder decoder(*r.graph, GoldenOpts(batch), {}, r.trans);
      EXPECT_EQ(decoder.frame(), 0);
      // Starting the search explicitly is optional; without it the first Decode has to do so.
      if (init_first) decoder.InitDecoding();
      // One decoder over every utterance: each kEndFeats starts the next.
      for (const auto &kv : r.feats) {
        DecodableAmDiagGmmScaled decodable(r.am, r.trans, kv.second,
                                           kAcousticScale);
        Joined j = DecodeJoined(&decoder, &decodable);
        EXPECT_EQ(j.words, r.words.at(kv.first)) << kv.first << " " << batch;
        EXPECT_EQ(j.ali, r.ali.at(kv.first)) << kv.first << " " << batch;
        int32 frames = kv.second.NumRows();
        // The frame count divided by the batch size, rounded up: 100 frames in batches of 27 take
        // (100 + 26) / 27 = 4 calls.
        ASSERT_EQ(j.states.size(),
                  static_cast<size_t>((frames + batch - 1) / batch));
        for (size_t i = 0; i + 1 < j.states.size(); i++)
          EXPECT_EQ(j.states[i], OnlineFasterDecoder::kEndBatch);
        EXPECT_EQ(j.states.back(), OnlineFasterDecoder::kEndFeats);
        // The counter keeps its final value after kEndFeats and starts over with the next
        // utterance, so it never includes earlier ones.
        EXPECT_EQ(decoder.frame(), frames);
      }
    }
}

TEST(OnlineFasterDecoder, OverTheOnlineDecodableToo) {
  const Recipe &r = GetRecipe();
  for (int32 batch : {1, 27, 1000}) {
    OnlineFasterDecoder decoder(*r.graph, GoldenOpts(batch), {}, r.trans);
    for (const auto &kv : r.feats) {
      // The source and everything on top of it are rebuilt for each utterance, because a
      // MatrixInput can be read only once; the decoder alone carries over.
      MatrixInput leaf(kv.second);
      OnlineFeatureMatrixOptions mopts;
      mopts.batch_size = batch;
      OnlineFeatureMatrix m(mopts, &leaf);
      OnlineDecodableDiagGmmScaled decodable(r.am, r.trans, kAcousticScale, &m);
      Joined j = DecodeJoined(&decoder, &decodable);
      EXPECT_EQ(j.words, r.words.at(kv.first)) << kv.first << " " << batch;
      EXPECT_EQ(j.ali, r.ali.at(kv.first)) << kv.first << " " << batch;
    }
  }
}

TEST(OnlineFasterDecoder, SilenceEndsAnUtteranceAndTheWordsStay) {
  const Recipe &r = GetRecipe();
  OnlineFasterDecoderOpts opts = GoldenOpts(27);
  opts.inter_utt_sil = 50;
  OnlineFasterDecoder decoder(*r.graph, opts, r.silence, r.trans);
  for (const auto &kv : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, kv.second,
                                       kAcousticScale);
    // Runs on past any kEndUtt to the end of the features, so the words must come out complete
    // wherever the recording was split.
    Joined j = DecodeJoined(&decoder, &decodable);
    EXPECT_EQ(j.words, r.words.at(kv.first)) << kv.first;
    bool utt_end = false;
    for (auto s : j.states) utt_end |= s == OnlineFasterDecoder::kEndUtt;
    // Only this utterance is required to contain a long enough silence; the others may or may not
    // be split.
    if (kv.first == "spk01_0001") EXPECT_TRUE(utt_end);
  }
}

// Records the frames a decoder asks for.
class RecordingDecodable : public DecodableInterface {
 public:
  // The wrapped decodable is not owned and must outlive this object.
  RecordingDecodable(DecodableInterface *inner) : inner_(inner) {}
  BaseFloat LogLikelihood(int32 frame, int32 index) override {
    // A frame is noted once for every arc scored on it, so the list holds long runs of the same
    // number.
    frames.push_back(frame);
    return inner_->LogLikelihood(frame, index);
  }
  bool IsLastFrame(int32 frame) const override {
    return inner_->IsLastFrame(frame);
  }
  int32 NumFramesReady() const override { return inner_->NumFramesReady(); }
  int32 NumIndices() const override { return inner_->NumIndices(); }
  std::vector<int32> frames;

 private:
  DecodableInterface *inner_;
};

TEST(OnlineFasterDecoder, EachStepDecodesItsFrame) {
  const Recipe &r = GetRecipe();
  const Matrix<BaseFloat> &feats = r.feats[0].second;
  OnlineFasterDecoder decoder(*r.graph, GoldenOpts(27), {}, r.trans);
  // The second pass reuses the decoder to show that its frame numbers begin again at 0.
  for (int32 utt = 0; utt < 2; utt++) {
    DecodableAmDiagGmmScaled inner(r.am, r.trans, feats, kAcousticScale);
    RecordingDecodable rec(&inner);
    int32 expected_frame = 0;
    OnlineFasterDecoder::DecodeState s;
    do {
      rec.frames.clear();
      s = decoder.Decode(&rec);
      // Each batch asks for its own frames, in order, from frame 0 on.
      ASSERT_FALSE(rec.frames.empty());
      // With batches of 27 the first call asks for frames 0 to 26 and leaves frame() at 27, where
      // the second call has to begin. A shift by one frame would show at either end of the list.
      EXPECT_EQ(rec.frames.front(), expected_frame) << utt;
      EXPECT_EQ(rec.frames.back(), decoder.frame() - 1) << utt;
      expected_frame = decoder.frame();
    } while (s != OnlineFasterDecoder::kEndFeats);
    EXPECT_EQ(expected_frame, feats.NumRows());
  }
}

TEST(OnlineFasterDecoder, TracebacksSurviveTheBasesSearch) {
  const Recipe &r = GetRecipe();
  const Matrix<BaseFloat> &feats = r.feats[1].second;
  DecodableAmDiagGmmScaled decodable(r.am, r.trans, feats, kAcousticScale);
  fst::VectorFst<LatticeArc> lat;
  {
    // Before anything is decoded: an empty traceback, no partial one.
    OnlineFasterDecoder decoder(*r.graph, GoldenOpts(27), {}, r.trans);
    EXPECT_FALSE(decoder.PartialTraceback(&lat));
    decoder.FinishTraceBack(&lat);
    EXPECT_EQ(lat.NumStates(), 0);
    EXPECT_TRUE(decoder.EndOfUtterance());
  }
  // The three ways of running the base class's search underneath a decoder that has already
  // produced a partial traceback.
  for (int32 how = 0; how < 3; how++) {
    OnlineFasterDecoder decoder(*r.graph, GoldenOpts(27), {}, r.trans);
    decoder.Decode(&decodable);
    decoder.Decode(&decodable);
    decoder.PartialTraceback(&lat);
    // The base's search frees the tokens the immortal ones pointed to.
    if (how == 0) decoder.InitDecoding();
    // The qualified name is needed because the derived class's own Decode hides the base's
    // version.
    if (how == 1) decoder.FasterDecoder::Decode(&decodable);
    if (how == 2) decoder.AdvanceDecoding(&decodable, 10);
    // The result is ignored: with or without a new piece, the call must not follow tokens that are
    // gone.
    decoder.PartialTraceback(&lat);
    decoder.FinishTraceBack(&lat);
    EXPECT_GT(lat.NumStates(), 0) << how;
    decoder.EndOfUtterance();
    // And decoding goes on to the end.
    Joined j = DecodeJoined(&decoder, &decodable);
    EXPECT_EQ(j.states.back(), OnlineFasterDecoder::kEndFeats) << how;
    // Only InitDecoding is followed by a complete decoding from frame 0. In the other cases the
    // frames already searched were traced into lat and not into j, so just the final state is
    // checked.
    if (how == 0) EXPECT_EQ(j.words, r.words.at(r.feats[1].first));
  }
}

TEST(OnlineFasterDecoder, EmptyTracebackIsTheOneStateLattice) {
  const Recipe &r = GetRecipe();
  OnlineFasterDecoderOpts opts = GoldenOpts(5);
  opts.inter_utt_sil = 0;
  OnlineFasterDecoder decoder(*r.graph, opts, r.silence, r.trans);
  DecodableAmDiagGmmScaled decodable(r.am, r.trans, r.feats[0].second,
                                     kAcousticScale);
  // Silence of zero frames ends every batch's utterance.
  EXPECT_EQ(decoder.Decode(&decodable), OnlineFasterDecoder::kEndUtt);
  // Asked directly, the decoder must agree with the state that Decode has just returned.
  EXPECT_TRUE(decoder.EndOfUtterance());
  fst::VectorFst<LatticeArc> lat;
  decoder.FinishTraceBack(&lat);
  EXPECT_GT(lat.NumStates(), 0);
}

TEST(OnlineFasterDecoder, OptionsThatStallOrDivideAreRefused) {
  const Recipe &r = GetRecipe();
  OnlineFasterDecoderOpts d;
  EXPECT_EQ(d.beam, 16.0);
  EXPECT_EQ(d.batch_size, 27);
  EXPECT_EQ(d.inter_utt_sil, 50);
  EXPECT_EQ(d.max_utt_len_, 1500);
  EXPECT_EQ(d.update_interval, 3);
  EXPECT_FLOAT_EQ(d.rt_min, 0.7);
  EXPECT_FLOAT_EQ(d.max_beam_update, 0.05);
  // The conditional below yields a reference to one of three options and the value is assigned to
  // it, leaving the others at their defaults. A refusal can therefore only come from the chosen
  // one.
  for (int32 which = 0; which < 3; which++)
    for (int32 value : {0, -1}) {
      OnlineFasterDecoderOpts o;
      (which == 0   ? o.batch_size
       : which == 1 ? o.update_interval
                    : o.max_utt_len_) = value;
      EXPECT_THROW(OnlineFasterDecoder(*r.graph, o, {}, r.trans),
                   KaldiFatalError)
          << which << " " << value;
    }
}

TEST(OnlineChain, TheWaveDecoderChainRunsToTheEnd) {
  const Recipe &r = GetRecipe();
  Vector<BaseFloat> wave = Wave("spk01_0001.wav");
  std::vector<int32> first_words;
  for (int32 batch : {1, 27, 1000}) {
    // The stages are declared from the source up, each holding a pointer to the one before, so
    // they are destroyed in the reverse order and none outlives its input.
    Chain c(wave);
    OnlineCmnInput cmn(c.fe.get(), 600, 100);
    // The default second-order deltas turn the 13 cepstra into 39 features.
    DeltaFeaturesOptions dopts;
    OnlineDeltaInput delta(dopts, &cmn);
    OnlineFeatureMatrixOptions mopts;
    mopts.batch_size = batch;
    OnlineFeatureMatrix m(mopts, &delta);
    OnlineDecodableDiagGmmScaled decodable(r.am, r.trans, kAcousticScale, &m);
    OnlineFasterDecoder decoder(*r.graph, GoldenOpts(batch), r.silence,
                                r.trans);
    Joined j = DecodeJoined(&decoder, &decodable);
    EXPECT_EQ(j.states.back(), OnlineFasterDecoder::kEndFeats);
    // One frame for the first 400 samples and one for each further full shift of 160: 16000
    // samples would give 97 + 1 = 98. A frame lost or added by any stage shows here.
    EXPECT_EQ(decoder.frame(), (wave.Dim() - 400) / 160 + 1);  // every frame
    EXPECT_FALSE(j.words.empty());
    // The run with batches of 1 sets the reference, so its own comparison is trivially true, and
    // the larger batches have to match it.
    if (batch == 1) first_words = j.words;
    EXPECT_EQ(j.words, first_words) << batch;
  }
}

}  // namespace
}  // namespace kaldi
