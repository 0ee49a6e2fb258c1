/*
 * Checks the ARPA language-model reader and the two forms built from it, the grammar FST of
 * ArpaLmCompiler and the packed ConstArpaLm, against stored bytes, a hand-written parser and each
 * other. IntegerArpa turns the word-based data file into ids, and ParseByHand and Oracle work out
 * back-off probabilities from that text without the ARPA parser. BuildFromText passes its models
 * through binary Write and Read, so queries run on a deserialised model, and Bytes turns a model
 * back into a string for exact comparison. The closing test walks the deterministic FST over a
 * constant model side by side with the compiled grammar. Refused input is expected to raise
 * KaldiFatalError.
 */
#include <fst/arcsort.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fstext/deterministic-fst.h"
#include "lm/arpa-file-parser.h"
#include "lm/arpa-lm-compiler.h"
#include "lm/const-arpa-lm.h"
#include "util/text-utils.h"

namespace kaldi {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/lm/";

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up as a
// failed comparison in the caller.
std::string FileBytes(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  // The parentheses around the first iterator keep the argument from being parsed as a function
  // declaration.
  return std::string((std::istreambuf_iterator<char>(is)),
                     std::istreambuf_iterator<char>());
}

// Each call reads a fresh table owned by the caller, so symbols that one test adds do not reach
// another.
std::unique_ptr<fst::SymbolTable> Words() {
  return std::unique_ptr<fst::SymbolTable>(
      fst::SymbolTable::ReadText(kData + "words.txt"));
}

// digits.arpa with its words replaced by their ids in words.txt.
std::string IntegerArpa() {
  std::unique_ptr<fst::SymbolTable> words = Words();
  std::istringstream is(FileBytes(kData + "digits.arpa"));
  std::ostringstream os;
  std::string line;
  // Header lines such as "ngram 1=13" hold no words and are copied unchanged; conversion starts at
  // the unigram section and stays on to the end of the text.
  bool in_ngrams = false;
  while (std::getline(is, line)) {
    if (line.rfind("\\1-grams:", 0) == 0) in_ngrams = true;
    if (!in_ngrams || line.empty() || line[0] == '\\') {
      os << line << "\n";
      continue;
    }
    std::vector<std::string> fields;
    // Empty fields are kept here so that the tab-separated positions stay fixed: logprob, words,
    // back-off. Splitting the words below drops empty pieces instead, so doubled spaces do no
    // harm.
    SplitStringToVector(line, "\t", false, &fields);
    std::vector<std::string> ws;
    SplitStringToVector(fields[1], " ", true, &ws);
    os << fields[0] << "\t";
    for (size_t i = 0; i < ws.size(); i++)
      os << (i ? " " : "") << words->Find(ws[i]);
    // The back-off column is optional, and its absence has to survive the conversion.
    if (fields.size() > 2) os << "\t" << fields[2];
    os << "\n";
  }
  return os.str();
}

// The n-grams of an integer ARPA text: words -> (logprob, backoff), ln.
typedef std::map<std::vector<int32>, std::pair<double, double>> NgramTable;

// Expects well-formed lines: one without a tab would leave no fields[1] to read. A repeated n-gram
// overwrites the earlier entry.
NgramTable ParseByHand(const std::string &arpa) {
  NgramTable table;
  std::istringstream is(arpa);
  std::string line;
  bool in_ngrams = false;
  while (std::getline(is, line)) {
    if (line.rfind("\\1-grams:", 0) == 0) in_ngrams = true;
    if (!in_ngrams || line.empty() || line[0] == '\\') continue;
    std::vector<std::string> fields;
    SplitStringToVector(line, "\t", false, &fields);
    std::vector<int32> ws;
    SplitStringToIntegers(fields[1], " ", true, &ws);
    // A missing back-off counts as log 1 = 0. The file stores base-10 logs, so both numbers are
    // multiplied by ln 10: -1 becomes about -2.3026.
    double backoff = fields.size() > 2 ? std::stod(fields[2]) : 0.0;
    table[ws] = {std::stod(fields[0]) * M_LN10, backoff * M_LN10};
  }
  return table;
}

// Textbook back-off by recursion: a listed n-gram gives its own value, otherwise the history's
// back-off is added and the oldest history word dropped. With the numbers of kOwnArpa, word 6
// after {3, 4} finds neither "3 4 6" nor "4 6", so it costs -0.35 - 0.25 - 1.3 = -1.9 in base 10,
// about -4.375 in ln.
double Oracle(const NgramTable &t, int32 word, std::vector<int32> hist) {
  std::vector<int32> ngram(hist);
  ngram.push_back(word);
  auto it = t.find(ngram);
  if (it != t.end()) return it->second.first;
  // With no history left to shorten, the word is not a unigram of the model and has probability
  // zero.
  if (hist.empty()) return -std::numeric_limits<double>::infinity();
  double backoff = 0.0;
  auto h = t.find(hist);
  // A history that the table does not list adds nothing, so its back-off stays 0.
  if (h != t.end()) backoff = h->second.second;
  // hist was passed by value, so shortening it leaves the caller's vector alone.
  hist.erase(hist.begin());
  return backoff + Oracle(t, word, hist);
}

// The sentence boundary ids used in the integer text; the other options keep their defaults, among
// them an unset unknown word, which the tests see as -1.
ArpaParseOptions IdOptions() {
  ArpaParseOptions opts;
  opts.bos_symbol = 15;
  opts.eos_symbol = 16;
  return opts;
}

// Builds with ConstArpaLmBuilder, writes in binary and reads back, so a fault in any of the three
// steps shows in the tests that use it. A max_offset of 0 keeps the builder's own limit; a small
// positive one pushes child pointers into the overflow table.
std::unique_ptr<ConstArpaLm> BuildFromText(const std::string &arpa,
                                           ArpaParseOptions opts,
                                           int32 max_offset = 0) {
  ConstArpaLmBuilder builder(opts);
  if (max_offset > 0) builder.SetMaxAddressOffset(max_offset);
  std::istringstream is(arpa);
  builder.Read(is);
  std::ostringstream os;
  builder.Write(os, true);
  std::unique_ptr<ConstArpaLm> lm(new ConstArpaLm);
  std::istringstream in(os.str());
  lm->Read(in, true);
  return lm;
}

// Two models count as equal in these tests when their binary forms are identical, which also
// covers fields that have no accessor.
std::string Bytes(const ConstArpaLm &lm) {
  std::ostringstream os;
  lm.Write(os, true);
  return os.str();
}

// The compiled grammar has to match a stored FST byte for byte, so the arc order and the write
// options matter as much as the weights.
TEST(ArpaLmCompiler, GivesArpa2fstsBytes) {
  std::unique_ptr<fst::SymbolTable> words = Words();
  ArpaParseOptions opts;
  opts.oov_handling = ArpaParseOptions::kSkipNGram;
  // AddSymbol returns the existing id when the word is already in the table, so this works whether
  // or not words.txt lists the boundary symbols.
  opts.bos_symbol = words->AddSymbol("<s>");
  opts.eos_symbol = words->AddSymbol("</s>");
  ArpaLmCompiler compiler(opts, words->Find("#0"), words.get());
  std::ifstream is(kData + "digits.arpa");
  compiler.Read(is);
  // Sorting changes both the arc order and the property bits stored in the FST header, so it has
  // to come before the write.
  fst::ArcSort(compiler.MutableFst(), fst::StdILabelCompare());
  fst::FstWriteOptions wopts("G");
  // Symbol tables would otherwise be embedded in the output and change its bytes.
  wopts.write_isymbols = wopts.write_osymbols = false;
  std::ostringstream os;
  compiler.Fst().Write(os, wopts);
  EXPECT_EQ(os.str(), FileBytes(kData + "G_arpa.fst"));
}

TEST(ArpaLmCompiler, KeepsBoundarySymbolsWithoutDisambiguator) {
  // sub_eps 0: <s> is an arc out of the start state, </s> arcs end in one
  // final state, and back-off arcs are epsilons.
  ArpaLmCompiler compiler(IdOptions(), 0, nullptr);
  std::istringstream is(IntegerArpa());
  compiler.Read(is);
  const fst::StdVectorFst &g = compiler.Fst();
  int start = g.Start();
  // The start state may be left only through <s>. This is an ASSERT because the iterator below
  // reads the first arc without checking that there is one.
  ASSERT_EQ(g.NumArcs(start), 1u);
  fst::ArcIterator<fst::StdVectorFst> aiter(g, start);
  EXPECT_EQ(aiter.Value().ilabel, 15);
  EXPECT_EQ(aiter.Value().weight.Value(), 0.0f);
  int finals = 0, eos_arcs = 0, backoffs = 0;
  for (int s = 0; s < g.NumStates(); s++) {
    // In the tropical semiring a non-final state has weight Zero, which is infinity; another value
    // marks a final state.
    if (g.Final(s) != fst::TropicalWeight::Zero()) finals++;
    for (fst::ArcIterator<fst::StdVectorFst> it(g, s); !it.Done(); it.Next()) {
      if (it.Value().ilabel == 16) eos_arcs++;
      if (it.Value().ilabel == 0) backoffs++;
    }
  }
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(eos_arcs, 3);  // </s>, NINE </s>, SIX </s>
  EXPECT_GT(backoffs, 0);
}

// One malformed ARPA text and a piece of the error message it must produce. Both pointers refer to
// string literals, so copies of the struct stay valid.
struct BadArpa {
  const char *text;
  const char *message;
};

class ArpaParserRefuses : public testing::TestWithParam<BadArpa> {};

TEST_P(ArpaParserRefuses, WithTheToolkitsText) {
  ArpaLmCompiler compiler(IdOptions(), 0, nullptr);
  std::istringstream is(GetParam().text);
  // The exception is caught by hand because its message matters too. FAIL covers a parser that
  // accepts the text, and the search is for a substring since the message may carry more context,
  // such as the line number.
  try {
    compiler.Read(is);
    FAIL() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find(GetParam().message),
              std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lm, ArpaParserRefuses,
    testing::Values(
        BadArpa{"no header\n", "\\data\\ section missing or empty."},
        BadArpa{"\\data\\\nngram 1=x\n", "cannot parse ngram count"},
        BadArpa{"\\data\\\nngram 0=2\n\\1-grams:\n", "is not positive"},
        BadArpa{"\\data\\\nngram -3=2\n\\1-grams:\n", "is not positive"},
        BadArpa{"\\data\\\nngram 2000000000=1\n\\1-grams:\n", "is too large"},
        BadArpa{"\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t15\n-1\t16\n\\end\\\n",
                "header said there would be 1 n-grams of order 1, but we "
                "saw more already."},
        BadArpa{"\\data\\\nngram 1=2\n\n\\1-grams:\n-1\t15\nx\t16\n\\end\\\n",
                "line 6 [x\t16]: invalid n-gram logprob 'x'"},
        BadArpa{"\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1\t15\t-y\n",
                "invalid backoff weight '-y'"},
        BadArpa{"\\data\\\nngram 1=1\n\n\\1-grams:\n-1\tA\n",
                "invalid symbol 'A'"},
        BadArpa{"\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t0\n",
                "epsilon symbol '0' is illegal in ARPA LM"},
        BadArpa{"\\data\\\nngram 1=1\n\n\\2-grams:\n",
                "invalid directive, expecting '\\1-grams:'"},
        BadArpa{"\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t15\n",
                "invalid or unexpected directive line, expecting \\end\\"},
        BadArpa{"\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t15 16\n\\end\\\n",
                "Invalid n-gram data line"}));

TEST(ArpaFileParser, OovModes) {
  // A table lacking "B": raise, skip, replace or add.
  const char *arpa =
      "\\data\\\nngram 1=4\nngram 2=1\n\n\\1-grams:\n-1\t<s>\n-1\t</s>\n"
      "-1\tA\n-1\tB\n\n\\2-grams:\n-0.5\tA B\n\n\\end\\\n";
  // Keeps the word ids of the n-grams that the parser passes on, in file order, so that dropped,
  // replaced and added words can be told apart.
  struct Recorder : public ArpaFileParser {
    Recorder(const ArpaParseOptions &o, fst::SymbolTable *s)
        : ArpaFileParser(o, s) {}
    void ConsumeNGram(const NGram &n) override { got.push_back(n.words); }
    std::vector<std::vector<int32>> got;
  };
  // Ids follow the order of insertion from 0, so A is 3, <unk> is 4 and the next new word gets 5.
  // A new table is made for each mode because kAddToSymbols changes the one it is given.
  auto table = [] {
    std::unique_ptr<fst::SymbolTable> t(new fst::SymbolTable);
    t->AddSymbol("<eps>");
    t->AddSymbol("<s>");
    t->AddSymbol("</s>");
    t->AddSymbol("A");
    t->AddSymbol("<unk>");
    return t;
  };
  // Shared by the four blocks, which alter it in turn; the first one relies on the default
  // handling, which raises an error.
  ArpaParseOptions opts;
  opts.bos_symbol = 1;
  opts.eos_symbol = 2;
  {
    auto t = table();
    Recorder r(opts, t.get());
    std::istringstream is(arpa);
    EXPECT_THROW(r.Read(is), KaldiFatalError);
  }
  {
    opts.oov_handling = ArpaParseOptions::kSkipNGram;
    auto t = table();
    Recorder r(opts, t.get());
    std::istringstream is(arpa);
    r.Read(is);
    // Both "B" and "A B" are dropped. Skipped lines do not upset the counts in the header, which
    // still announces four unigrams and one bigram.
    EXPECT_EQ(r.got, (std::vector<std::vector<int32>>{{1}, {2}, {3}}));
  }
  {
    opts.oov_handling = ArpaParseOptions::kReplaceWithUnk;
    opts.unk_symbol = 4;
    auto t = table();
    Recorder r(opts, t.get());
    std::istringstream is(arpa);
    r.Read(is);
    // B becomes 4 wherever it occurs, so its unigram arrives as {4} and the bigram as {3, 4}.
    EXPECT_EQ(r.got,
              (std::vector<std::vector<int32>>{{1}, {2}, {3}, {4}, {3, 4}}));
  }
  {
    opts.oov_handling = ArpaParseOptions::kAddToSymbols;
    auto t = table();
    Recorder r(opts, t.get());
    std::istringstream is(arpa);
    r.Read(is);
    EXPECT_EQ(r.got,
              (std::vector<std::vector<int32>>{{1}, {2}, {3}, {5}, {3, 5}}));
    // The caller's own table has grown, not a private copy inside the parser.
    EXPECT_EQ(t->Find("B"), 5);
  }
}

// Compares the model with Oracle for each word after histories of length zero, one and two, then
// probes history lookup and negative ids.
TEST(ConstArpaLm, ProbabilitiesAgreeWithTheFile) {
  std::string arpa = IntegerArpa();
  NgramTable table = ParseByHand(arpa);
  // The overflow table in use (every pointer beyond 1 word) and not.
  for (int32 max_offset : {0, 1}) {
    std::unique_ptr<ConstArpaLm> lm =
        BuildFromText(arpa, IdOptions(), max_offset);
    EXPECT_EQ(lm->NgramOrder(), 3);
    EXPECT_EQ(lm->BosSymbol(), 15);
    EXPECT_EQ(lm->UnkSymbol(), -1);
    std::vector<int32> vocab;
    for (const auto &e : table)
      if (e.first.size() == 1) vocab.push_back(e.first[0]);
    vocab.push_back(2);  // <UNK>: in the table, not in the model
    int checked = 0;
    for (int32 a : vocab)
      for (int32 b : vocab)
        for (int32 c : vocab) {
          // The histories cover each order up to the trigram. Many are not in the file, which is
          // what drives the back-off paths.
          for (auto hist : {std::vector<int32>{}, std::vector<int32>{b},
                            std::vector<int32>{a, b}}) {
            double want = Oracle(table, c, hist);
            float got = lm->GetNgramLogprob(c, hist);
            // Infinities are tested apart because the difference of two equal infinities is NaN,
            // which no tolerance accepts. Finite values use a relative tolerance once they exceed
            // 1 in size.
            if (std::isinf(want))
              EXPECT_TRUE(std::isinf(got) && got < 0);
            else
              EXPECT_NEAR(got, want, 1e-6 * std::max(1.0, std::fabs(want)))
                  << a << " " << b << " " << c;
            checked++;
          }
        }
    // Guards against a nearly empty table: 13 unigrams plus <UNK> give 14 * 14 * 14 * 3 = 8232
    // comparisons, whereas <UNK> alone would give 3.
    EXPECT_GT(checked, 1000);
    // A longer history is cut to the order.
    EXPECT_FLOAT_EQ(lm->GetNgramLogprob(11, {5, 8, 12}),
                    lm->GetNgramLogprob(11, {8, 12}));
    // The empty history is the unigram state, where back-off ends, so it has to exist.
    EXPECT_TRUE(lm->HistoryStateExists({}));
    EXPECT_TRUE(lm->HistoryStateExists({8, 12}));  // ONE TWO -> THREE
    EXPECT_FALSE(lm->HistoryStateExists({3, 6}));  // EIGHT NINE: no children
    EXPECT_FALSE(lm->HistoryStateExists({13}));    // ZERO: no bigrams
    // Negative ids are an error in the word as well as in the history, not an unknown word with
    // probability zero.
    EXPECT_THROW(lm->GetNgramLogprob(-1, {}), KaldiFatalError);
    EXPECT_THROW(lm->GetNgramLogprob(3, {-2}), KaldiFatalError);
    EXPECT_THROW(lm->HistoryStateExists({-2}), KaldiFatalError);
  }
  // The overflow form stores the same probabilities.
  std::unique_ptr<ConstArpaLm> plain = BuildFromText(arpa, IdOptions());
  std::unique_ptr<ConstArpaLm> overflow = BuildFromText(arpa, IdOptions(), 1);
  // The differing bytes show that the small limit took effect; without this check the comparison
  // of the ARPA texts could pass with two identical models.
  EXPECT_NE(Bytes(*plain), Bytes(*overflow));
  std::ostringstream a1, a2;
  plain->WriteArpa(a1);
  overflow->WriteArpa(a2);
  EXPECT_EQ(a1.str(), a2.str());
}

TEST(ConstArpaLm, UnknownWordsMapToUnk) {
  ArpaParseOptions opts = IdOptions();
  opts.unk_symbol = 2;
  std::string arpa = IntegerArpa();
  // Add <UNK> (2) as a unigram.
  arpa.replace(arpa.find("ngram 1=13"), 10, "ngram 1=14");
  // The new unigram goes in just before the blank line that ends its section, matching the count
  // raised to 14 above. If either pattern were absent, find would return npos and replace would
  // throw.
  arpa.replace(arpa.find("\n\n\\2-grams:"), 0, "\n-2.0\t2");
  std::unique_ptr<ConstArpaLm> lm = BuildFromText(arpa, opts);
  // The unigram added above is -2 in base 10, so an unknown word costs -2 * ln 10, about -4.605.
  EXPECT_FLOAT_EQ(lm->GetNgramLogprob(1, {}), -2.0 * M_LN10);
  EXPECT_FLOAT_EQ(lm->GetNgramLogprob(500, {}), -2.0 * M_LN10);
  // Mapping applies to the history too: 400 turns into 2 before the lookup, so both calls ask for
  // the same n-gram.
  EXPECT_FLOAT_EQ(lm->GetNgramLogprob(500, {400, 8}),
                  lm->GetNgramLogprob(2, {2, 8}));
  EXPECT_THROW(lm->GetNgramLogprob(-1, {}), KaldiFatalError);
}

TEST(ConstArpaLm, WriteReadAndArpaRoundTrips) {
  std::unique_ptr<ConstArpaLm> lm = BuildFromText(IntegerArpa(), IdOptions());
  std::string bytes = Bytes(*lm);
  ConstArpaLm again;
  std::istringstream is(bytes);
  again.Read(is, true);
  EXPECT_EQ(Bytes(again), bytes);
  std::ostringstream arpa;
  lm->WriteArpa(arpa);
  std::unique_ptr<ConstArpaLm> rebuilt = BuildFromText(arpa.str(), IdOptions());
  // Equal bytes mean that the ARPA text keeps enough digits to restore the same stored floats.
  EXPECT_EQ(Bytes(*rebuilt), bytes);
  // The older format (each value with its size byte) reads the same.
  std::ostringstream old;
  {
    // Takes the current form apart and writes its values again without the section tokens, each
    // through WriteBasicType.
    std::istringstream in(bytes);
    ExpectToken(in, true, "<ConstArpaLm>");
    ExpectToken(in, true, "<LmInfo>");
    for (int i = 0; i < 4; i++) {
      int32 v;
      ReadBasicType(in, true, &v);
      WriteBasicType(old, true, v);
    }
    ExpectToken(in, true, "</LmInfo>");
    ExpectToken(in, true, "<LmStates>");
    int64 n;
    ReadBasicType(in, true, &n);
    // The older form holds this count as an int32, while the current one holds an int64.
    WriteBasicType(old, true, static_cast<int32>(n));
    for (int64 i = 0; i < n; i++) {
      int32 v;
      // Block elements are stored raw. WriteBasicType puts a size byte in front, so each grows
      // from 4 bytes to 5, and each 8-byte address in the loop below grows to 9.
      in.read(reinterpret_cast<char *>(&v), 4);
      WriteBasicType(old, true, v);
    }
    ExpectToken(in, true, "</LmStates>");
    // Both sections have the same layout, an int32 count followed by raw 64-bit values, so one
    // loop serves them.
    for (const char *tok : {"<LmUnigram>", "<LmOverflow>"}) {
      ExpectToken(in, true, tok);
      int32 m;
      ReadBasicType(in, true, &m);
      WriteBasicType(old, true, m);
      for (int32 i = 0; i < m; i++) {
        int64 v;
        in.read(reinterpret_cast<char *>(&v), 8);
        WriteBasicType(old, true, v);
      }
      std::string close;
      ReadToken(in, true, &close);
    }
  }
  // No flag announces the older form; Read has to recognise it from the stream. Writing the result
  // again must give the current form.
  ConstArpaLm from_old;
  std::istringstream old_is(old.str());
  from_old.Read(old_is, true);
  EXPECT_EQ(Bytes(from_old), bytes);
}

TEST(ConstArpaLm, RefusesTextModeAndBadBuilds) {
  std::unique_ptr<ConstArpaLm> lm = BuildFromText(IntegerArpa(), IdOptions());
  std::ostringstream os;
  try {
    lm->Write(os, false);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_STREQ(e.KaldiMessage(),
                 "text-mode writing is not implemented for ConstArpaLm.");
  }
  ConstArpaLm empty;
  EXPECT_FALSE(empty.Initialized());
  std::istringstream is(Bytes(*lm));
  // The stream holds a valid binary model, so it is the text-mode flag that causes the refusal.
  // The object must still refuse queries afterwards.
  EXPECT_THROW(empty.Read(is, false), KaldiFatalError);
  EXPECT_THROW(empty.GetNgramLogprob(3, {}), KaldiFatalError);

  const std::string header =
      "\\data\\\nngram 1=3\nngram 2=2\n\n\\1-grams:\n"
      "-1\t15\n-1\t16\n-1\t3\n\n\\2-grams:\n";
  // Each pair holds a text and the expected message. In the second, 4 is no unigram, so "4 16" has
  // nothing to hang from; that has to be reported even though the header promises one more bigram
  // than the text has.
  for (auto bad : {std::make_pair(header + "-1\t3 16\n-1\t3 16\n\n\\end\\\n",
                                  "appears twice"),
                   std::make_pair(header + "-1\t4 16\n\n\\end\\\n",
                                  "does not have a parent model 2-gram.")}) {
    ConstArpaLmBuilder builder(IdOptions());
    std::istringstream in(bad.first);
    // The highest order's duplicates are not detected (as in the toolkit).
    if (std::string(bad.second) == "appears twice") {
      // Declaring an empty third order makes the bigrams an inner level, where a repeated n-gram
      // is noticed.
      std::string three =
          "\\data\\\nngram 1=3\nngram 2=2\nngram 3=0\n\n"
          "\\1-grams:\n-1\t15\n-1\t16\n-1\t3\n\n\\2-grams:\n"
          "-1\t3 16\n-1\t3 16\n\n\\3-grams:\n\n\\end\\\n";
      // Replaces the text of the stream before anything has been read from it.
      in.str(three);
    }
    try {
      builder.Read(in);
      FAIL() << bad.second;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find(bad.second),
                std::string::npos)
          << e.what();
    }
  }
}

// Overwrites chosen fields of a valid binary model and expects Read to reject each result, so that
// later lookups need not follow bad offsets.
TEST(ConstArpaLm, DamagedModelsAreRefused) {
  std::unique_ptr<ConstArpaLm> lm = BuildFromText(IntegerArpa(), IdOptions());
  const std::string bytes = Bytes(*lm);
  // Offsets of the parts: block size after "<LmStates> ", the block after.
  size_t states = bytes.find("<LmStates> ") + 11;
  // The int64 block size takes nine bytes, a size byte and the value, which is why the size is
  // patched at states + 1. For the unigrams, 5 skips the size byte and the int32 count, and the
  // entries that follow are 8 bytes each.
  size_t block = states + 9;
  size_t unigrams = bytes.find("<LmUnigram> ") + 12 + 5;
  // Only KaldiFatalError counts as a refusal. Any other exception, such as a failed allocation for
  // a huge block, escapes and fails the test.
  auto refused = [](const std::string &b) {
    ConstArpaLm m;
    std::istringstream is(b);
    try {
      m.Read(is, true);
    } catch (const KaldiFatalError &) {
      return true;
    }
    return false;
  };
  // Returns a patched copy, so the damages do not add up. memcpy is used because the position need
  // not be aligned.
  auto poke32 = [&](size_t at, int32 v) {
    std::string b = bytes;
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  auto poke64 = [&](size_t at, int64 v) {
    std::string b = bytes;
    std::memcpy(&b[at], &v, 8);
    return b;
  };
  // The untouched bytes must load, or the refusals below would prove nothing.
  EXPECT_FALSE(refused(bytes));
  EXPECT_TRUE(refused(bytes.substr(0, bytes.size() / 2)));
  // 2^40 elements of 4 bytes would be 4 TiB, so the size has to be rejected without allocating
  // that much.
  EXPECT_TRUE(refused(poke64(states + 1, int64(1) << 40)));  // huge block
  EXPECT_TRUE(refused(poke64(states + 1, -5)));
  EXPECT_TRUE(refused(poke32(block + 8, 1 << 28)));  // children past end
  EXPECT_TRUE(refused(poke32(block + 8, -1)));
  EXPECT_TRUE(refused(poke64(unigrams + 8 * 3, 1 << 20)));  // unigram outside
  EXPECT_TRUE(refused(poke64(unigrams + 8 * 3, 2)));  // not a record start
  // A child pointer (odd) aimed backwards or outside.
  int32 first_children;
  std::memcpy(&first_children, &bytes[block + 8], 4);
  // The bytes at block + 16 are the first child's pointer only if the first record has children.
  ASSERT_GT(first_children, 0);
  EXPECT_TRUE(refused(poke32(block + 16, -1)));  // overflow index 0
  // The low bit marks a pointer and the rest is the offset, here 100000, which lies past the end
  // of this small model.
  EXPECT_TRUE(refused(poke32(block + 16, 2 * 100000 + 1)));
}

// A model of our own in ids (<s> 1, </s> 2, words 3 to 7): back-offs at
// every order below the highest (on the n-grams that have extensions: the
// on-demand FST of a constant model moves on from a history without
// extensions to its suffix, where the compiled FST folds that history's
// back-off into the arc, so only the sentence costs would agree), and a word
// (8) in the text that the model lacks.
const char kOwnArpa[] =
    "\\data\\\nngram 1=7\nngram 2=7\nngram 3=3\n\n\\1-grams:\n"
    "-99\t1\t-0.5\n-1.2\t2\n-0.9\t3\t-0.3\n-1.1\t4\t-0.25\n"
    "-0.8\t5\t-0.4\n-1.3\t6\n-1.5\t7\t-0.1\n\n\\2-grams:\n"
    "-0.3\t1 3\t-0.2\n-0.6\t1 4\n-0.4\t3 4\t-0.35\n-0.7\t3 5\n"
    "-0.2\t4 5\n-0.5\t5 2\n-0.45\t7 3\t-0.05\n\n"
    "\\3-grams:\n-0.1\t1 3 4\n-0.25\t3 4 5\n-0.05\t7 3 5\n\n\\end\\\n";

// Walks the on-demand FST over the constant model and the back-off FST over the compiled grammar
// in step, comparing arc weights and final weights.
TEST(ConstArpaLmDeterministicFst, AgreesWithBackoffFstOfTheCompiledModel) {
  ArpaParseOptions opts;
  opts.bos_symbol = 1;
  opts.eos_symbol = 2;
  std::unique_ptr<ConstArpaLm> lm = BuildFromText(kOwnArpa, opts);
  // The grammar FST with epsilon back-off arcs, sorted for lookups.
  ArpaLmCompiler compiler(opts, 9, nullptr);
  // The compiler gets 9, an id outside the model, as back-off label. With 0 it would keep <s> and
  // </s> as arcs, and the start state and final weights would no longer correspond to those of the
  // other FST.
  std::istringstream is(kOwnArpa);
  compiler.Read(is);
  fst::StdVectorFst g(compiler.Fst());
  for (int s = 0; s < g.NumStates(); s++)
    for (fst::MutableArcIterator<fst::StdVectorFst> it(&g, s); !it.Done();
         it.Next()) {
      fst::StdArc a = it.Value();
      // Back-off arcs become true epsilons on both sides, the form that the back-off FST follows.
      if (a.ilabel == 9) {
        a.ilabel = a.olabel = 0;
        it.SetValue(a);
      }
    }
  // Sorting has to follow the relabelling, since an arc changed from 9 to 0 belongs at the front
  // of its state for the label lookup.
  fst::ArcSort(&g, fst::StdILabelCompare());
  ConstArpaLmDeterministicFst cfst(*lm);
  fst::BackoffDeterministicOnDemandFst<fst::StdArc> bfst(g);
  const std::vector<std::vector<int32>> text = {{3, 4, 5},
                                                {7, 3, 5, 6},
                                                {4, 4, 4, 4},
                                                {6, 7, 3, 4, 5, 3},
                                                {3, 8, 4, 5},
                                                {8},
                                                {},
                                                {5, 3, 4, 7, 3, 5},
                                                {7, 7, 7, 3, 4},
                                                {4, 5, 3, 8, 3}};
  int arcs = 0;
  for (const std::vector<int32> &sentence : text) {
    // State numbers of the two FSTs are unrelated, so each side keeps its own and only weights are
    // compared. For {3, 4, 5} the logs used are -0.3, -0.1 and -0.25, then -0.5 for the sentence
    // end: -1.15 in base 10, a cost of about 2.648.
    int cs = cfst.Start(), bs = bfst.Start();
    for (int32 w : sentence) {
      fst::StdArc ca, ba;
      bool c_found = cfst.GetArc(cs, w, &ca), b_found = bfst.GetArc(bs, w, &ba);
      ASSERT_EQ(c_found, b_found) << w;
      // Without an arc there is no next state to go on from, so the rest of the sentence is
      // skipped and the final weights are compared at the last state reached.
      if (!c_found) break;  // the word the model lacks
      EXPECT_EQ(ca.ilabel, w);
      EXPECT_EQ(ca.olabel, w);
      EXPECT_NEAR(ca.weight.Value(), ba.weight.Value(), 1e-5) << w;
      // Tests the cost of ending the sentence after each word, not just after the last.
      EXPECT_NEAR(cfst.Final(ca.nextstate).Value(),
                  bfst.Final(ba.nextstate).Value(), 1e-5);
      cs = ca.nextstate;
      bs = ba.nextstate;
      arcs++;
    }
    // Also covers the empty sentence and those cut short by word 8.
    EXPECT_NEAR(cfst.Final(cs).Value(), bfst.Final(bs).Value(), 1e-5);
  }
  // The ten sentences yield 32 arcs; fewer would mean that some walk stopped too early.
  EXPECT_GT(arcs, 30);
  // Histories the model keeps are states; others back off to them.
  fst::StdArc a;
  ASSERT_TRUE(cfst.GetArc(cfst.Start(), 3, &a));  // <s> 3: a history
  ASSERT_TRUE(cfst.GetArc(a.nextstate, 4, &a));   // 3 4
  int s34 = a.nextstate;
  ASSERT_TRUE(cfst.GetArc(cfst.Start(), 4, &a));  // <s> 4 -> 4
  // No listed bigram starts with 6, so the walk is back at the empty history. The next two words
  // then rebuild the history 3 4 without passing through <s>.
  ASSERT_TRUE(cfst.GetArc(a.nextstate, 6, &a));   // 4 6 -> 6 -> unigram 6: none
  ASSERT_TRUE(cfst.GetArc(a.nextstate, 3, &a));
  ASSERT_TRUE(cfst.GetArc(a.nextstate, 4, &a));
  EXPECT_EQ(a.nextstate, s34);  // the same state, reached another way
  // So small a model has far fewer histories than 1000, so this number belongs to no state, and
  // neither does -1.
  EXPECT_THROW(cfst.Final(1000), KaldiFatalError);
  EXPECT_THROW(cfst.GetArc(-1, 3, &a), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
