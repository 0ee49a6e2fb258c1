/*
 * Turns a text ARPA model into a stream of numeric n-grams for a derived class, in one forward
 * pass over the input. Read checks the symbol ids, collects the header counts and then walks the
 * sections from order 1 upwards. The line in current_line_ links the stages: each loop stops with
 * the directive that ended it still there, and the next stage checks that directive before reading
 * on. The hooks run in the order ReadStarted, HeaderAvailable, ConsumeNGram per kept n-gram,
 * ReadComplete. An error raises at once, so n-grams already handed over are not taken back and
 * ReadComplete is not reached.
 */
#include "lm/arpa-file-parser.h"

#include <cmath>
#include <sstream>

#include "base/kaldi-error.h"
#include "base/kaldi-math.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// For a string of whitespace alone the search gives npos, and npos + 1 wraps to 0, so the whole
// string is erased.
void TrimTrailingWhitespace(std::string *str) {
  str->erase(str->find_last_not_of(" \n\r\t") + 1);
}

bool IsBlank(const std::string &line) {
  return line.find_first_not_of(" \t\n\r") == std::string::npos;
}

}  // namespace

ArpaFileParser::ArpaFileParser(const ArpaParseOptions &options,
                               fst::SymbolTable *symbols)
    : options_(options),
      symbols_(symbols),
      line_number_(0),
      warning_count_(0) {}

ArpaFileParser::~ArpaFileParser() {}

void ArpaFileParser::Read(std::istream &is) {
  // The default ids of -1 fail here, so callers must set both, even for a file of integer ids.
  if (options_.bos_symbol <= 0 || options_.eos_symbol <= 0 ||
      options_.bos_symbol == options_.eos_symbol)
    KALDI_ERR << "BOS and EOS symbols are required, must not be epsilons, and "
              << "differ from each other. Given:"
              << " BOS=" << options_.bos_symbol
              << " EOS=" << options_.eos_symbol;
  if (symbols_ != nullptr &&
      options_.oov_handling == ArpaParseOptions::kReplaceWithUnk &&
      (options_.unk_symbol <= 0 || options_.unk_symbol == options_.bos_symbol ||
       options_.unk_symbol == options_.eos_symbol))
    KALDI_ERR << "When symbol table is given and OOV mode is kReplaceWithUnk, "
              << "UNK symbol is required, must not be epsilon, and "
              << "differ from both BOS and EOS symbols. Given:"
              << " UNK=" << options_.unk_symbol
              << " BOS=" << options_.bos_symbol
              << " EOS=" << options_.eos_symbol;
  // Find on an id returns an empty string when the table lacks it.
  if (symbols_ != nullptr && symbols_->Find(options_.bos_symbol).empty())
    KALDI_ERR << "BOS symbol must exist in symbol table";
  if (symbols_ != nullptr && symbols_->Find(options_.eos_symbol).empty())
    KALDI_ERR << "EOS symbol must exist in symbol table";
  if (symbols_ != nullptr && options_.unk_symbol > 0 &&
      symbols_->Find(options_.unk_symbol).empty())
    KALDI_ERR << "UNK symbol must exist in symbol table";

  // An earlier Read may have raised halfway. The counts above all must go, since the header loop
  // only ever grows that table.
  ngram_counts_.clear();
  line_number_ = 0;
  warning_count_ = 0;
  current_line_.clear();

  ReadStarted();

  // The header: lines are skipped up to "\data\" alone on a line, then each
  // line up to the next directive should read "ngram K=COUNT". A last line
  // without its newline counts as missing, as in the toolkit.
  bool keyword_found = false;
  // The number is raised before the line is fetched, so messages count from 1 and name the line in
  // hand.
  while (++line_number_, std::getline(is, current_line_) && !is.eof()) {
    if (IsBlank(current_line_)) continue;
    TrimTrailingWhitespace(&current_line_);
    if (!keyword_found) {
      if (current_line_ == "\\data\\") {
        KALDI_LOG << "Reading \\data\\ section.";
        keyword_found = true;
      }
      continue;
    }
    // The directive stays in current_line_, where the section loop expects to find the 1-gram
    // heading.
    if (current_line_[0] == '\\') break;

    // Spacing out the sign lets "ngram 2=50" and "ngram 2 = 50" both split into the four columns
    // ngram, 2, =, 50.
    std::size_t equal_pos = current_line_.find("=");
    if (equal_pos != std::string::npos)
      current_line_.replace(equal_pos, 1, " = ");
    std::vector<std::string> col;
    SplitStringToVector(current_line_, " \t", true, &col);
    if (col.size() == 4 && col[0] == "ngram" && col[2] == "=") {
      int32 order, ngram_count = 0;
      if (!ConvertStringToInteger(col[1], &order) ||
          !ConvertStringToInteger(col[3], &ngram_count))
        KALDI_ERR << LineReference() << ": cannot parse ngram count";
      if (order <= 0)
        KALDI_ERR << LineReference() << ": n-gram order " << order
                  << " is not positive";
      // Must come before the resize below, which takes its size from this number.
      if (order > kMaxNgramOrder)
        KALDI_ERR << LineReference() << ": n-gram order " << order
                  << " is too large (at most " << kMaxNgramOrder
                  << " is supported)";
      // Orders may come in any sequence: "ngram 3=7" first makes the table 0, 0, 7, and a later
      // "ngram 1=5" fills index 0. An order never mentioned keeps the count 0.
      if (ngram_counts_.size() <= static_cast<size_t>(order))
        ngram_counts_.resize(order);
      ngram_counts_[order - 1] = ngram_count;
    } else {
      KALDI_WARN << LineReference()
                 << ": uninterpretable line in \\data\\ section";
    }
  }

  if (ngram_counts_.empty())
    KALDI_ERR << LineReference() << ": \\data\\ section missing or empty.";

  HeaderAvailable();

  NGram ngram;
  ngram.words.reserve(ngram_counts_.size());
  const int32 max_order = static_cast<int32>(ngram_counts_.size());

  for (int32 cur_order = 1; cur_order <= max_order; ++cur_order) {
    // A zero count still needs its section heading, and an n-gram found under it exceeds the count
    // and raises.
    if (ngram_counts_[cur_order - 1] == 0)
      KALDI_WARN << "Zero ngram count in ngram order " << cur_order
                 << "(look for 'ngram " << cur_order << "=0' in the \\data\\ "
                 << " section). There is possibly a problem with the file.";

    std::ostringstream keyword;
    keyword << "\\" << cur_order << "-grams:";
    if (current_line_ != keyword.str())
      KALDI_ERR << LineReference() << ": invalid directive, expecting '"
                << keyword.str() << "'";
    KALDI_LOG << "Reading " << current_line_ << " section.";

    int32 ngram_count = 0;
    while (++line_number_, std::getline(is, current_line_) && !is.eof()) {
      if (IsBlank(current_line_)) continue;
      if (current_line_[0] == '\\') {
        TrimTrailingWhitespace(&current_line_);
        std::ostringstream next_keyword;
        next_keyword << "\\" << cur_order + 1 << "-grams:";
        if (current_line_ != next_keyword.str() && current_line_ != "\\end\\") {
          if (ShouldWarn()) {
            KALDI_WARN << "ignoring possible directive '" << current_line_
                       << "' expecting '" << next_keyword.str() << "'";
            if (warning_count_ > 0 &&
                warning_count_ > static_cast<uint32>(options_.max_warnings))
              KALDI_WARN << "Of " << warning_count_ << " parse warnings, "
                         << options_.max_warnings << " were reported. "
                         << "Run program with --max-arpa-warnings=-1 "
                         << "to see all warnings";
          }
        } else {
          break;
        }
      }

      std::vector<std::string> col;
      SplitStringToVector(current_line_, " \t", true, &col);
      const size_t order = static_cast<size_t>(cur_order);
      // A line holds the logprob, the words and, below the highest order, an optional backoff. In
      // a trigram model a bigram line has 3 or 4 columns, a trigram line exactly 4.
      if (col.size() < 1 + order || col.size() > 2 + order ||
          (cur_order == max_order && col.size() != 1 + order))
        KALDI_ERR << LineReference() << ": Invalid n-gram data line";
      // Counted before the words are looked up, so n-grams skipped for unknown words still count
      // towards the header's figure.
      ++ngram_count;

      if (!ConvertStringToReal(col[0], &ngram.logprob))
        KALDI_ERR << LineReference() << ": invalid n-gram logprob '" << col[0]
                  << "'";
      // The record is reused from line to line, so without this a missing backoff would inherit
      // the previous one.
      ngram.backoff = 0.0;
      if (col.size() > order + 1 &&
          !ConvertStringToReal(col[order + 1], &ngram.backoff))
        KALDI_ERR << LineReference() << ": invalid backoff weight '"
                  << col[order + 1] << "'";
      // ARPA files hold base-10 logarithms.
      ngram.logprob *= M_LN10;
      // For example, a backoff of -0.30103 becomes about -0.6931, and an absent one stays 0.
      ngram.backoff *= M_LN10;

      ngram.words.resize(cur_order);
      bool skip_ngram = false;
      // Stops at the first unknown word in skip mode, so an n-gram gives at most one such warning.
      for (int32 index = 0; !skip_ngram && index < cur_order; ++index) {
        const std::string &text = col[1 + index];
        int32 word;
        if (symbols_ != nullptr) {
          if (options_.oov_handling == ArpaParseOptions::kAddToSymbols) {
            word = symbols_->AddSymbol(text);
          } else {
            word = symbols_->Find(text);
            if (word == fst::kNoSymbol) {
              switch (options_.oov_handling) {
                case ArpaParseOptions::kReplaceWithUnk:
                  word = options_.unk_symbol;
                  break;
                case ArpaParseOptions::kSkipNGram:
                  if (ShouldWarn())
                    KALDI_WARN << LineReference() << " skipped: word '" << text
                               << "' not in symbol table";
                  skip_ngram = true;
                  break;
                default:
                  KALDI_ERR << LineReference() << ": word '" << text
                            << "' not in symbol table";
              }
            }
          }
        } else if (!ConvertStringToInteger(text, &word) || word < 0) {
          KALDI_ERR << LineReference() << ": invalid symbol '" << text << "'";
        }
        // Catches zero from either source: an integer file's 0 or a word the table maps to 0. A
        // skipped word is still kNoSymbol (-1) here and passes, but its n-gram is not handed on.
        if (word == 0)
          KALDI_ERR << LineReference() << ": epsilon symbol '" << text
                    << "' is illegal in ARPA LM";
        ngram.words[index] = word;
      }
      if (!skip_ngram) ConsumeNGram(ngram);
    }
    // Only an excess raises; a section shorter than announced is accepted. The check follows the
    // section, so the surplus n-grams have already been consumed.
    if (ngram_count > ngram_counts_[cur_order - 1])
      KALDI_ERR << LineReference() << ": header said there would be "
                << ngram_counts_[cur_order - 1] << " n-grams of order "
                << cur_order << ", but we saw more already.";
  }

  // The last section's loop also stops at a heading one order too high, or at the end of the
  // input; this refuses both unless the line left over is \end\.
  if (current_line_ != "\\end\\")
    KALDI_ERR << LineReference()
              << ": invalid or unexpected directive line, expecting \\end\\";

  if (warning_count_ > 0 &&
      warning_count_ > static_cast<uint32>(options_.max_warnings))
    KALDI_WARN << "Of " << warning_count_ << " parse warnings, "
               << options_.max_warnings << " were reported. Run program with "
               << "--max-arpa-warnings=-1 to see all warnings";

  // Keeps a LineReference made in ReadComplete from quoting the closing directive.
  current_line_.clear();
  ReadComplete();
}

std::string ArpaFileParser::LineReference() const {
  std::ostringstream ss;
  ss << "line " << line_number_ << " [" << current_line_ << "]";
  return ss.str();
}

// Call once per warning, as calls that return false count too and feed the closing total. A limit
// of -1 converts to 4294967295, which admits every count; a limit of 0 admits none. The first test
// stops the counter at its maximum instead of letting it wrap to 0.
bool ArpaFileParser::ShouldWarn() {
  return warning_count_ != static_cast<uint32>(-1) &&
         ++warning_count_ <= static_cast<uint32>(options_.max_warnings);
}

}  // namespace kaldi
