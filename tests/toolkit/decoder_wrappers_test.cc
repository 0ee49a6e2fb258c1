// The decode-utterance wrappers of the decoder area on the test recipe's
// log-likelihoods (monophone model and graph): what they write, the counters
// of the deferred class, and its refusals and failures.
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decodable-matrix.h"
#include "decoder/decoder-wrappers.h"
#include "decoder/lattice-faster-decoder.h"
#include "fstext/kaldi-fst-io.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// Has to be the same in the decodable and in the wrapper call: the decodable scales the
// log-likelihoods by it, and the wrapper is told which scale was applied.
const BaseFloat kAcousticScale = 0.083333;

// Read once and then shared as const by the tests, so a test that needs a different graph works on
// a copy. The log-likelihoods stay in archive order, while the expected words are looked up by
// utterance key.
struct Recipe {
  TransitionModel trans;
  fst::VectorFst<fst::StdArc> graph;
  std::vector<std::pair<std::string, Matrix<BaseFloat>>> loglikes;
  std::map<std::string, std::vector<int32>> words;

  Recipe() {
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    // Consumes the binary marker at the head of the stream and reports the mode, so it has to run
    // before the model is read.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("model");
    trans.Read(is, binary);
    // The generic reader hands over an owned FST of unspecified concrete type. Copying it into a
    // VectorFst gives the mutable type that tests can edit, and the pointer frees the one that was
    // read.
    std::unique_ptr<fst::Fst<fst::StdArc>> read(
        fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
    graph = fst::VectorFst<fst::StdArc>(*read);
    SequentialBaseFloatMatrixReader reader("ark:" +
                                           DataPath("gmm/mono_loglikes.ark"));
    for (; !reader.Done(); reader.Next())
      loglikes.emplace_back(reader.Key(), reader.Value());
    for (auto &kv : ReadIntArchive(DataPath("decoder/mono_words.txt")))
      words[kv.first] = kv.second;
  }
};

// The local static is built on the first call. If loading throws, it stays unset and the next
// caller tries again. The object is never deleted, so it can't be destroyed too early at exit.
const Recipe &GetRecipe() {
  static const Recipe *recipe = new Recipe();
  return *recipe;
}

// The comparison with the recipe's stored words depends on these beams: a narrower search may
// settle on another path.
LatticeFasterDecoderConfig Config() {
  LatticeFasterDecoderConfig config;
  config.beam = 13;
  config.max_active = 7000;
  config.lattice_beam = 6;
  return config;
}

// Four writers on files of a fresh folder, and what they hold once closed.
struct Tables {
  // A file name prefix, not a directory: the name "never" ends in decoder_wrappers_never_ali.ark
  // and so on. It must stay declared before the writers, because members are initialized in
  // declaration order and the writers' initializers read it.
  std::string dir;
  Int32VectorWriter ali, words;
  CompactLatticeWriter clat;
  LatticeWriter lat;

  explicit Tables(const std::string &name)
      : dir(::testing::TempDir() + "decoder_wrappers_" + name + "_"),
        ali("ark:" + dir + "ali.ark"),
        words("ark:" + dir + "words.ark"),
        clat("ark:" + dir + "clat.ark"),
        lat("ark:" + dir + "lat.ark") {}

  // Call this before Words() or NumLattices(), which open the files again by name and need the
  // output to be flushed.
  void Close() {
    ali.Close();
    words.Close();
    clat.Close();
    lat.Close();
  }

  // Keyed by utterance, so a key written twice would show up as one entry holding the later value.
  std::map<std::string, std::vector<int32>> Words() const {
    std::map<std::string, std::vector<int32>> out;
    SequentialInt32VectorReader reader("ark:" + dir + "words.ark");
    for (; !reader.Done(); reader.Next()) out[reader.Key()] = reader.Value();
    return out;
  }

  // Counts the compact lattices only; the archive of the plain lattice writer is not read back.
  int NumLattices() const {
    int n = 0;
    SequentialCompactLatticeReader reader("ark:" + dir + "clat.ark");
    for (; !reader.Done(); reader.Next()) n++;
    return n;
  }
};

// A job keeps pointers to these fields and may update them as late as its destructor, so the
// counters have to outlive it.
struct Counters {
  double like_sum = 0.0;
  int64 frame_sum = 0;
  int32 num_done = 0, num_err = 0, num_partial = 0;
};

// Builds a job without decoding anything. The decoder, decodable, tables and counters are passed
// as pointers and must live until the job is gone. No symbol table is given, and determinization
// is on, which is why the tests look at the compact lattices.
std::unique_ptr<DecodeUtteranceLatticeFasterClass> Deferred(
    LatticeFasterDecoder *decoder, DecodableInterface *decodable,
    const std::string &utt, bool allow_partial, Tables *t, Counters *c) {
  return std::make_unique<DecodeUtteranceLatticeFasterClass>(
      decoder, decodable, GetRecipe().trans, nullptr, utt, kAcousticScale, true,
      allow_partial, &t->ali, &t->words, &t->clat, &t->lat, &c->like_sum,
      &c->frame_sum, &c->num_done, &c->num_err, &c->num_partial);
}

TEST(DecodeUtteranceLatticeFasterClass, CountsAsTheFunctionDecodes) {
  const Recipe &r = GetRecipe();
  LatticeFasterDecoder decoder(r.graph, Config());
  // The function's likelihoods, for comparison.
  Tables reference("reference");
  double like_sum = 0.0;
  int64 frames = 0;
  for (const auto &utt : r.loglikes) {
    DecodableMatrixScaledMapped decodable(r.trans, utt.second, kAcousticScale);
    double like = 0.0;
    // A fatal assertion, since a failed utterance would make the sums below meaningless as a
    // reference.
    ASSERT_TRUE(DecodeUtteranceLatticeFaster(
        decoder, decodable, r.trans, nullptr, utt.first, kAcousticScale, true,
        true, &reference.ali, &reference.words, &reference.clat, &reference.lat,
        &like));
    like_sum += like;
    frames += utt.second.NumRows();
  }
  reference.Close();
  EXPECT_EQ(reference.Words(), r.words);

  Tables t("deferred");
  Counters c;
  // The jobs hold raw pointers to these objects. Owning each through a pointer keeps its address
  // fixed while the vector grows, and declaring this vector before the jobs means it is destroyed
  // after them.
  std::vector<std::unique_ptr<DecodableMatrixScaledMapped>> decodables;
  std::vector<std::unique_ptr<DecodeUtteranceLatticeFasterClass>> jobs;
  for (const auto &utt : r.loglikes) {
    decodables.push_back(std::make_unique<DecodableMatrixScaledMapped>(
        r.trans, utt.second, kAcousticScale));
    jobs.push_back(
        Deferred(&decoder, decodables.back().get(), utt.first, true, &t, &c));
    (*jobs.back())();
  }
  EXPECT_EQ(c.num_done, 0);  // nothing is counted before the output
  // Destroying the jobs makes them write their output and update the counters. It has to come
  // before the tables are closed, or the writes would fail.
  jobs.clear();
  t.Close();
  EXPECT_EQ(t.Words(), r.words);
  EXPECT_EQ(t.NumLattices(), 6);
  EXPECT_EQ(c.num_done, 6);
  EXPECT_EQ(c.num_err, 0);
  EXPECT_EQ(c.num_partial, 0);
  EXPECT_EQ(c.frame_sum, frames);
  EXPECT_NEAR(c.like_sum, like_sum, 1e-3);
}

// A job destroyed without having been called must leave both the tables and the counters
// untouched.
TEST(DecodeUtteranceLatticeFasterClass, NeverCalledWritesNothing) {
  const Recipe &r = GetRecipe();
  LatticeFasterDecoder decoder(r.graph, Config());
  DecodableMatrixScaledMapped decodable(r.trans, r.loglikes[0].second,
                                        kAcousticScale);
  Tables t("never");
  Counters c;
  { auto job = Deferred(&decoder, &decodable, "u", true, &t, &c); }
  t.Close();
  EXPECT_TRUE(t.Words().empty());
  EXPECT_EQ(c.num_done + c.num_err + c.num_partial, 0);
  // The decoder was borrowed, not deleted: it still decodes.
  EXPECT_TRUE(decoder.Decode(&decodable));
}

TEST(DecodeUtteranceLatticeFasterClass, SecondCallRaises) {
  const Recipe &r = GetRecipe();
  LatticeFasterDecoder decoder(r.graph, Config());
  DecodableMatrixScaledMapped decodable(r.trans, r.loglikes[0].second,
                                        kAcousticScale);
  Tables t("twice");
  Counters c;
  auto job = Deferred(&decoder, &decodable, "u", true, &t, &c);
  (*job)();
  EXPECT_THROW((*job)(), KaldiFatalError);
  // The refused second call doesn't spoil the first result: destroying the job still writes that
  // one utterance.
  job.reset();
  t.Close();
  EXPECT_EQ(t.Words().size(), 1u);
  EXPECT_EQ(c.num_done, 1);
}

TEST(DecodeUtteranceLatticeFasterClass, NoFinalStateFailsOrIsPartial) {
  const Recipe &r = GetRecipe();
  // Works on a copy because the recipe graph is shared. Tropical zero is infinite cost, so setting
  // it on each state leaves none final and no path can end properly.
  fst::VectorFst<fst::StdArc> no_finals(r.graph);
  for (int32 s = 0; s < no_finals.NumStates(); s++)
    no_finals.SetFinal(s, fst::TropicalWeight::Zero());
  LatticeFasterDecoder decoder(no_finals, Config());
  DecodableMatrixScaledMapped decodable(r.trans, r.loglikes[0].second,
                                        kAcousticScale);
  Tables t("partial");
  Counters c;
  // Each job is destroyed at the end of its pass, so its output is done before the decoder is used
  // again. "f" refuses partial output and counts as an error; "p" accepts it and counts as both
  // done and partial.
  for (bool allow_partial : {false, true}) {
    auto job = Deferred(&decoder, &decodable, allow_partial ? "p" : "f",
                        allow_partial, &t, &c);
    (*job)();
  }
  t.Close();
  EXPECT_EQ(c.num_err, 1);
  EXPECT_EQ(c.num_done, 1);
  EXPECT_EQ(c.num_partial, 1);
  auto words = t.Words();
  // Only "p" reaches the archive, so the failed utterance leaves no entry behind.
  EXPECT_EQ(words.size(), 1u);
  EXPECT_EQ(words.count("p"), 1u);
}

TEST(DecodeUtteranceLatticeFasterClass, FailedOutputRaisesOnceNeverFromDtor) {
  const Recipe &r = GetRecipe();
  LatticeFasterDecoder decoder(r.graph, Config());
  DecodableMatrixScaledMapped decodable(r.trans, r.loglikes[0].second,
                                        kAcousticScale);
  Tables t("closed");
  Counters c;
  auto job = Deferred(&decoder, &decodable, "u", true, &t, &c);
  (*job)();
  // Closing the tables while the job still holds its result is what makes the later output fail.
  t.Close();
  EXPECT_THROW(job->Finish(), KaldiFatalError);
  job->Finish();  // once only: nothing more
  EXPECT_NO_THROW(job.reset());
  // An utterance whose output failed is not counted as done.
  EXPECT_EQ(c.num_done, 0);
  // And a destructor that meets the failure itself stays silent.
  Tables t2("closed2");
  // Here Finish() is not called first, so the destructor is the one that attempts the output.
  auto job2 = Deferred(&decoder, &decodable, "v", true, &t2, &c);
  (*job2)();
  t2.Close();
  EXPECT_NO_THROW(job2.reset());
}

TEST(DecodeUtteranceLatticeFaster, UnknownWordRaisesBeforeWriting) {
  const Recipe &r = GetRecipe();
  LatticeFasterDecoder decoder(r.graph, Config());
  DecodableMatrixScaledMapped decodable(r.trans, r.loglikes[0].second,
                                        kAcousticScale);
  Tables t("symbols");
  // With no symbols in the table, looking up the first decoded word id must fail.
  fst::SymbolTable empty;
  // A marker value: finding it unchanged afterwards shows that the failed call did not store a
  // likelihood.
  double like = 7.0;
  EXPECT_THROW(DecodeUtteranceLatticeFaster(
                   decoder, decodable, r.trans, &empty, "u", kAcousticScale,
                   true, true, &t.ali, &t.words, &t.clat, &t.lat, &like),
               KaldiFatalError);
  EXPECT_EQ(like, 7.0);
  t.Close();
  EXPECT_TRUE(t.Words().empty());
  EXPECT_EQ(t.NumLattices(), 0);
}

}  // namespace
}  // namespace kaldi
