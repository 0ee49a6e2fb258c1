/*
 * Restores a recurrent network from a text or binary model file and scores one word after a
 * history. restoreNet reads the header, checks its sizes against the file, loads the vocabulary,
 * lets initNet allocate the layers and derive the word classes, and then reads the weights over
 * the random start values. computeConditionalLogprob loads the caller's hidden layer, fills the
 * shared history array and runs computeNet, whose output is the probability of a class times that
 * of a word within it. The flag allocated is true only while a complete network is present, and
 * the scoring methods raise without it. Layer activations are members, so calls on one object must
 * not overlap.
 */
#include "lm/mikolov-rnnlm-lib.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "base/kaldi-error.h"
#include "util/table-types.h"

namespace rnnlm {

namespace {

// The library's fast exponential: the value's high 32 bits are computed
// from y directly (the low ones are zero), about 4% off at most. The
// callers clip y to [-50, 50].
inline double FastExp(double y) {
  // Adding 2^20 to the high word raises the exponent by one, which doubles the value; kA scales y
  // so that ln 2 adds just that. 1072693248 is 1023 * 2^20, the exponent bias. For y = 0 the
  // result is about 0.971 rather than 1.
  if (std::isnan(y)) return y;  // (weights read as "nan"; no integer cast)
  const double kA = 1048576 / M_LN2;
  const int kC = 60801;
  int high = static_cast<int>(kA * y + (1072693248 - kC));
  unsigned long long bits =
      static_cast<unsigned long long>(static_cast<unsigned int>(high)) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

// The bound keeps the integer in FastExp within 32 bits: at 50 it is about 1.15e9. A NaN fails
// both comparisons and passes through unchanged.
inline double Clip50(double v) {
  if (v > 50) return 50;
  if (v < -50) return -50;
  return v;
}

// Lets a unique_ptr own the model file, so that it is also closed when a damaged file raises in
// the middle of reading.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr) fclose(f);
  }
};

// Resizes v to n zeroed elements; a failed allocation raises.
template <class T>
void Allocate(std::vector<T> *v, long long n, const char *what) {
  // Both a refused allocation and a count beyond the vector's maximum size arrive as
  // std::exception, so either ends in the same error message.
  try {
    v->assign(static_cast<size_t>(n), T());
  } catch (const std::exception &) {
    KALDI_ERR << "CRnnLM: memory allocation failed for " << what << " (" << n
              << " elements)";
  }
}

}  // namespace

// The sizes set here are placeholders until a model is read; version is the one file version
// restoreNet accepts. With allocated false, scoring raises instead of indexing empty layers.
CRnnLM::CRnnLM() {
  version = 10;
  filetype = TEXT;
  use_lmprob = 0;
  gradient_cutoff = 15;
  dynamic = 0;
  alpha_set = 0;
  train_file_set = 0;
  alpha = 0.1;
  beta = 0.0000001;
  alpha_divide = 0;
  logp = 0;
  llogp = -100000000;
  iter = 0;
  min_improvement = 1.003;
  train_words = 0;
  train_cur_pos = 0;
  counter = 0;
  anti_k = 0;
  starting_alpha = 0;
  vocab_size = 0;
  layer0_size = 0;
  layer1_size = 30;
  layerc_size = 0;
  layer2_size = 0;
  direct_size = 0;
  direct_order = 0;
  bptt = 0;
  bptt_block = 10;
  independent = 0;
  allocated = false;
  rand_seed = 1;
  class_size = 100;
  old_classes = 0;
  for (int i = 0; i < MAX_NGRAM_ORDER; i++) history[i] = 0;
  srand(rand_seed);
}

CRnnLM::~CRnnLM() {}

// Uses the C library's global generator, so other callers of rand() or srand() in the process
// influence the sequence.
real CRnnLM::random(real min, real max) {
  return rand() / (real)RAND_MAX * (max - min) + min;
}

void CRnnLM::setRnnLMFile(const std::string &str) { rnnlm_file = str; }

void CRnnLM::setRandSeed(int newSeed) {
  rand_seed = newSeed;
  srand(rand_seed);
}

// Reads one token into word, which must have room for MAX_STRING characters. Leading blanks are
// skipped, and a newline met before any character yields the sentence end. A newline that ends a
// token is pushed back, so the next call sees it and reports the sentence end in turn. At end of
// file the result may be an empty string.
void CRnnLM::readWord(char *word, FILE *fin) {
  int a = 0;
  while (true) {
    int ch = fgetc(fin);
    if (ch == EOF) break;
    if (ch == 13) continue;
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (a > 0) {
        if (ch == '\n') ungetc(ch, fin);
        break;
      }
      if (ch == '\n') {
        strcpy(word, "</s>");
        return;
      }
      continue;
    }
    word[a] = ch;
    a++;
    // Holding the index at the last cell makes further characters overwrite that cell, which the
    // terminating zero finally takes.
    if (a >= MAX_STRING) a--;  // longer words keep their first 99 characters
  }
  word[a] = 0;
}

// The unsigned arithmetic wraps on long words, and the final modulo makes the result fit an int.
int CRnnLM::getWordHash(const char *word) {
  const unsigned int kHashSize = 100000000;
  unsigned int hash = 0;
  for (size_t a = 0; word[a] != 0; a++) hash = hash * 237 + word[a];
  return hash % kHashSize;
}

// The index returned is a position in vocab and also the word's cell in the input and output
// layers; -1 stands for a word outside the vocabulary, and computeNet accepts it as "no word".
int CRnnLM::searchVocab(const char *word) {
  auto it = vocab_index.find(word);
  return it == vocab_index.end() ? -1 : it->second;
}

void CRnnLM::CheckNetwork(const char *what) const {
  if (!allocated)
    KALDI_ERR << "CRnnLM::" << what
              << ": the network has not been restored or initialised";
}

// Admits -1 because computeNet treats it as absent; any other value outside the vocabulary would
// index beyond the layers and weights.
void CRnnLM::CheckWord(int word, const char *what) const {
  if (word < -1 || word >= vocab_size)
    KALDI_ERR << "CRnnLM::computeNet: " << what << " " << word
              << " is outside the vocabulary of " << vocab_size << " words";
}

// The copies cover the layers and the weight matrices but not the direct connections in syn_d.
// initNet clears them, so they do not outlive a change of network.
void CRnnLM::saveWeights() {
  CheckNetwork("saveWeights");
  neu0b = neu0;
  neu1b = neu1;
  neucb = neuc;
  neu2b = neu2;
  syn0b = syn0;
  syn1b = syn1;
  syncb = sync;
}

// Needs vocab, with its counts, and the layer and class sizes to be set beforehand. It replaces
// the class_index of each word, including one just read from a model file, so the order and counts
// of the vocabulary decide the classes.
void CRnnLM::initNet() {
  if (vocab_size < 0 || layer1_size < 0 || layerc_size < 0 || class_size < 1 ||
      direct_size < 0)
    KALDI_ERR << "CRnnLM::initNet: bad sizes (vocabulary " << vocab_size
              << ", hidden " << layer1_size << ", compression " << layerc_size
              << ", classes " << class_size << ", direct " << direct_size
              << ")";
  // Cleared first so that an allocation failure further down leaves the network marked unusable.
  allocated = false;
  // The input layer is one cell per word followed by the previous hidden layer; the output layer
  // is one cell per word followed by one per class. With 5 words, 3 hidden cells and 2 classes the
  // sizes are 8 and 7, and class 1 sits in output cell 6.
  layer0_size = vocab_size + layer1_size;
  layer2_size = vocab_size + class_size;
  // Widened before multiplying: 3,000,000 input cells times 1,000 hidden cells already exceeds a
  // 32-bit int.
  const long long l0 = layer0_size, l1 = layer1_size, lc = layerc_size,
                  l2 = layer2_size;

  Allocate(&neu0, l0, "the input layer");
  Allocate(&neu1, l1, "the hidden layer");
  Allocate(&neuc, lc, "the compression layer");
  Allocate(&neu2, l2, "the output layer");
  Allocate(&syn0, l0 * l1, "the input weights");
  // Without a compression layer syn1 leads straight from the hidden layer to the output. With one,
  // syn1 ends at the compression layer and sync goes on from there, so the meaning of syn1 depends
  // on layerc_size wherever it is used.
  if (layerc_size == 0) {
    Allocate(&syn1, l1 * l2, "the output weights");
    sync.clear();
  } else {
    Allocate(&syn1, l1 * lc, "the compression weights");
    Allocate(&sync, lc * l2, "the output weights");
  }
  // Direct connections start at zero and stay so until weights are read; the random draws below do
  // not touch them.
  Allocate(&syn_d, direct_size, "the direct connections");
  neu0b.clear();
  neu1b.clear();
  neucb.clear();
  neu2b.clear();
  syn0b.clear();
  syn1b.clear();
  syncb.clear();

  // Random weights, drawn in the library's order.
  for (long long b = 0; b < l1; b++)
    for (long long a = 0; a < l0; a++)
      syn0[a + b * l0].weight =
          random(-0.1, 0.1) + random(-0.1, 0.1) + random(-0.1, 0.1);
  // Each weight is the sum of three uniform draws and so lies between -0.3 and 0.3. Cell a + b *
  // width joins source a to destination b, the layout that matrixXvector and ReadWeights rely on.
  if (layerc_size > 0) {
    for (long long b = 0; b < lc; b++)
      for (long long a = 0; a < l1; a++)
        syn1[a + b * l1].weight =
            random(-0.1, 0.1) + random(-0.1, 0.1) + random(-0.1, 0.1);
    for (long long b = 0; b < l2; b++)
      for (long long a = 0; a < lc; a++)
        sync[a + b * lc].weight =
            random(-0.1, 0.1) + random(-0.1, 0.1) + random(-0.1, 0.1);
  } else {
    for (long long b = 0; b < l2; b++)
      for (long long a = 0; a < l1; a++)
        syn1[a + b * l1].weight =
            random(-0.1, 0.1) + random(-0.1, 0.1) + random(-0.1, 0.1);
  }

  // Word classes from the counts: consecutive words fill a class until
  // the cumulative share (of the counts, or of their square roots) passes
  // its bound.
  double df = 0, dd = 0;
  // From here a is the class being filled and b the total count of the vocabulary.
  int a = 0, b = 0;
  for (int i = 0; i < vocab_size; i++) b += vocab[i].cn;
  // The word that passes a bound still joins the current class and the next word opens a new one.
  // With 2 classes and counts 5, 3, 2 the shares run 0.5, 0.8, 1.0, so the first two words get
  // class 0 and the third class 1. The test on class_size - 1 sends the remaining words to the
  // last class.
  if (old_classes) {
    for (int i = 0; i < vocab_size; i++) {
      df += vocab[i].cn / static_cast<double>(b);
      if (df > 1) df = 1;
      if (df > (a + 1) / static_cast<double>(class_size)) {
        vocab[i].class_index = a;
        if (a < class_size - 1) a++;
      } else {
        vocab[i].class_index = a;
      }
    }
  } else {
    // Square roots flatten the counts, so frequent words fill a class less quickly. For counts 64,
    // 16, 16, 4 and 2 classes the normalised shares run 0.44, 0.67, 0.89, 1.0, putting two words
    // in class 0, where plain counts would put one.
    for (int i = 0; i < vocab_size; i++)
      dd += sqrt(vocab[i].cn / static_cast<double>(b));
    for (int i = 0; i < vocab_size; i++) {
      df += sqrt(vocab[i].cn / static_cast<double>(b)) / dd;
      if (df > 1) df = 1;
      if (df > (a + 1) / static_cast<double>(class_size)) {
        vocab[i].class_index = a;
        if (a < class_size - 1) a++;
      } else {
        vocab[i].class_index = a;
      }
    }
  }
  try {
    class_words.assign(class_size, std::vector<int>());
  } catch (const std::exception &) {
    KALDI_ERR << "CRnnLM: memory allocation failed for " << class_size
              << " classes";
  }
  // The reverse of class_index, which lets computeNet visit just the words of one class. With
  // fewer words than classes the last lists stay empty.
  for (int i = 0; i < vocab_size; i++)
    class_words[vocab[i].class_index].push_back(i);
  for (int i = 0; i < MAX_NGRAM_ORDER; i++) history[i] = 0;
  allocated = true;
}

// Consumes the delimiter itself, so the next read starts right behind it. Reaching the end of the
// file raises, which keeps the loop finite on a truncated model.
void CRnnLM::goToDelimiter(int delim, FILE *fi) {
  int ch = 0;
  while (ch != delim) {
    ch = fgetc(fi);
    if (ch == EOF) KALDI_ERR << "Unexpected end of file";
  }
}

// Runs before the vocabulary and the layers are allocated, so that a damaged header raises an
// error here instead of requesting huge amounts of memory.
void CRnnLM::CheckSizes(long long remaining) const {
  // Every size below is a count of values the file must hold (at least one
  // byte each), so none can be larger than what is left of it.
  const long long sizes[] = {vocab_size, layer1_size, layerc_size, class_size,
                             direct_size};
  const char *names[] = {"vocabulary size", "hidden layer size",
                         "compression layer size", "class size",
                         "direct connections"};
  for (int i = 0; i < 5; i++)
    if (sizes[i] < 0 || sizes[i] > remaining)
      KALDI_ERR << "CRnnLM: model file " << rnnlm_file << " has a bad "
                << names[i] << " (" << sizes[i] << ", with " << remaining
                << " bytes left in the file)";
  // The class shares divide by class_size, and each word needs a class to belong to.
  if (class_size < 1)
    KALDI_ERR << "CRnnLM: model file " << rnnlm_file << " has no word classes";
  // The hashes are taken modulo direct_size / 2, which would be zero for a size of 1.
  if (direct_size == 1)
    KALDI_ERR << "CRnnLM: model file " << rnnlm_file
              << " has one direct connection (0 or at least 2 are needed)";
  // computeNet keeps one hash per order in an array of MAX_NGRAM_ORDER entries and reads as many
  // history cells.
  if (direct_order < 0 || direct_order > MAX_NGRAM_ORDER)
    KALDI_ERR << "CRnnLM: model file " << rnnlm_file << " has direct order "
              << direct_order << " (at most " << MAX_NGRAM_ORDER << ")";
  // (In long double: the products of sizes this large overflow 64 bits.)
  const long double v = vocab_size, h = layer1_size, c = layerc_size,
                    l0 = v + h, l2 = v + class_size;
  // Hidden activations, input weights and direct weights, then the output weights with or without
  // compression. For 5 words, 3 hidden cells, 2 classes and neither compression nor direct weights
  // this is 3 + 3 * 8 + 7 * 3 = 48 values, at least 192 bytes in a binary file.
  long double values = h + h * l0 + direct_size;
  values += c == 0 ? l2 * h : h * c + l2 * c;
  const long double bytes_per_value = filetype == BINARY ? 4 : 1;
  if (values * bytes_per_value > remaining)
    KALDI_ERR << "CRnnLM: model file " << rnnlm_file << " is cut short: its "
              << static_cast<double>(values) << " weights cannot be in the "
              << remaining << " bytes left";
}

// Reads in the fixed order of hidden activations, input weights, compression weights if present,
// output weights and direct weights. The layers must already have their final sizes, since the
// loops are bounded by those alone.
void CRnnLM::ReadWeights(FILE *fi) {
  auto text_value = [&](real *out) {
    double d;
    if (fscanf(fi, "%lf", &d) != 1)
      KALDI_ERR << "CRnnLM: model file " << rnnlm_file
                << " is cut short or damaged in its weights";
    *out = d;
  };
  // Binary values are 4-byte floats taken in the byte order of the machine.
  auto binary_value = [&](real *out) {
    float fl;
    if (fread(&fl, 4, 1, fi) != 1)
      KALDI_ERR << "CRnnLM: model file " << rnnlm_file
                << " is cut short in its weights";
    *out = fl;
  };
  const bool text = filetype == TEXT;
  auto value = [&](real *out) { text ? text_value(out) : binary_value(out); };
  const long long l0 = layer0_size, l1 = layer1_size, lc = layerc_size,
                  l2 = layer2_size;
  // In a text file each block follows a heading that ends in a colon. A binary file has a single
  // byte to skip after the vocabulary, and its blocks then follow one another without headings.
  if (text)
    goToDelimiter(':', fi);
  else
    fgetc(fi);
  for (long long a = 0; a < l1; a++) value(&neu1[a].ac);
  if (text) goToDelimiter(':', fi);
  for (long long b = 0; b < l1; b++)
    for (long long a = 0; a < l0; a++) value(&syn0[a + b * l0].weight);
  if (text) goToDelimiter(':', fi);
  if (layerc_size == 0) {
    for (long long b = 0; b < l2; b++)
      for (long long a = 0; a < l1; a++) value(&syn1[a + b * l1].weight);
  } else {
    for (long long b = 0; b < lc; b++)
      for (long long a = 0; a < l1; a++) value(&syn1[a + b * l1].weight);
    if (text) goToDelimiter(':', fi);
    for (long long b = 0; b < l2; b++)
      for (long long a = 0; a < lc; a++) value(&sync[a + b * lc].weight);
  }
  if (text) goToDelimiter(':', fi);
  for (long long aa = 0; aa < direct_size; aa++) value(&syn_d[aa]);
}

// Reads the header fields strictly in file order, each found by skipping to the next colon; the
// labels themselves are not checked. An error at any point raises and leaves the network marked as
// not restored.
void CRnnLM::restoreNet() {
  std::unique_ptr<FILE, FileCloser> file(fopen(rnnlm_file.c_str(), "rb"));
  if (file == nullptr)
    KALDI_ERR << "ERROR: model file '" << rnnlm_file << "' not found!";
  FILE *fi = file.get();
  allocated = false;  // until the whole network has been read
  // The size of the file bounds the sizes it may declare.
  long long file_size = std::numeric_limits<long long>::max();
  struct stat st;
  // A pipe or other special file has no usable size, so for those the limit stays at the largest
  // value and the size checks hardly restrict anything.
  if (fstat(fileno(fi), &st) == 0 && S_ISREG(st.st_mode))
    file_size = st.st_size;

  auto fail = [&](const char *what) {
    KALDI_ERR << "CRnnLM: model file " << rnnlm_file
              << " is cut short or damaged (reading " << what << ")";
  };
  auto read_int = [&](int *out, const char *what) {
    goToDelimiter(':', fi);
    if (fscanf(fi, "%d", out) != 1) fail(what);
  };
  auto read_double = [&](double *out, const char *what) {
    goToDelimiter(':', fi);
    if (fscanf(fi, "%lf", out) != 1) fail(what);
  };
  // A whitespace-delimited token of any length, of which the first
  // MAX_FILENAME_STRING - 1 characters are kept.
  auto read_name = [&](std::string *out, const char *what) {
    goToDelimiter(':', fi);
    int ch;
    do {
      ch = fgetc(fi);
    } while (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' ||
             ch == '\v' || ch == '\f');
    if (ch == EOF) fail(what);
    std::string name;
    while (ch != EOF && !isspace(ch)) {
      // Characters beyond the limit are still consumed, which leaves the stream at the right place
      // for the next field.
      if (name.size() < MAX_FILENAME_STRING - 1) name.push_back(ch);
      ch = fgetc(fi);
    }
    if (ch != EOF) ungetc(ch, fi);
    if (out != nullptr) *out = name;
  };

  int ver;
  read_int(&ver, "the version");
  if (ver != version) KALDI_ERR << "Unknown version of file " << rnnlm_file;
  int type;
  read_int(&type, "the file type");
  if (type != TEXT && type != BINARY)
    KALDI_ERR << "CRnnLM: model file " << rnnlm_file << " has file type "
              << type << " (only text, 0, and binary, 1, are read)";
  filetype = type;
  // If a training file was already set, the name in the model is read past but not stored.
  read_name(train_file_set == 0 ? &train_file : nullptr, "the training file");
  read_name(&valid_file, "the validation file");
  read_double(&llogp, "the validation log-probability");
  read_int(&iter, "the iteration");
  read_int(&train_cur_pos, "the training position");
  read_double(&logp, "the training log-probability");
  read_int(&anti_k, "anti_k");
  read_int(&train_words, "the training words");
  // This size and the output layer size are read to keep the position; initNet computes both again
  // from the vocabulary, hidden and class sizes.
  read_int(&layer0_size, "the input layer size");
  read_int(&layer1_size, "the hidden layer size");
  read_int(&layerc_size, "the compression layer size");
  read_int(&layer2_size, "the output layer size");
  goToDelimiter(':', fi);
  if (fscanf(fi, "%lld", &direct_size) != 1) fail("the direct connections");
  read_int(&direct_order, "the direct order");
  read_int(&bptt, "bptt");
  read_int(&bptt_block, "the bptt block");
  read_int(&vocab_size, "the vocabulary size");
  read_int(&class_size, "the class size");
  read_int(&old_classes, "old classes");
  read_int(&independent, "the independent mode");
  double d;
  read_double(&d, "the starting learning rate");
  starting_alpha = d;
  read_double(&d, "the learning rate");
  // A learning rate that was set explicitly takes precedence over the one in the file.
  if (alpha_set == 0) alpha = d;
  read_int(&alpha_divide, "the learning-rate divide");

  // ftell returns -1 on a stream without positions; the whole file_size then serves as the bound.
  long long position = ftell(fi);
  long long remaining =
      position >= 0 ? std::max(0LL, file_size - position) : file_size;
  CheckSizes(remaining);
  try {
    vocab.assign(vocab_size, vocab_word());
  } catch (const std::exception &) {
    KALDI_ERR << "CRnnLM: memory allocation failed for the vocabulary";
  }
  vocab_index.clear();
  goToDelimiter(':', fi);
  for (int a = 0; a < vocab_size; a++) {
    int b;
    // Each entry is an index, a count, the word and its class. The index is dropped, as the
    // position in the file decides the word's number.
    if (fscanf(fi, "%d%d", &b, &vocab[a].cn) != 2) fail("the vocabulary");
    readWord(vocab[a].word, fi);
    if (fscanf(fi, "%d", &vocab[a].class_index) != 1) fail("the vocabulary");
    // emplace does not replace an existing key, so a word listed twice is found under its first
    // position.
    vocab_index.emplace(vocab[a].word, a);
  }
  // initNet sets allocated to true although the weights are still random, hence the flag is
  // cleared again until ReadWeights has succeeded.
  initNet();
  allocated = false;
  ReadWeights(fi);
  allocated = true;
}

// Returns the recurrent state to its start: a hidden layer of ones, copied to the input layer
// where computeNet looks for it, and a history of zeros. Zero is a valid word index here, unlike
// -1.
void CRnnLM::netReset() {
  CheckNetwork("netReset");
  for (int a = 0; a < layer1_size; a++) neu1[a].ac = 1.0;
  copyHiddenLayerToInput();
  for (int a = 0; a < MAX_NGRAM_ORDER; a++) history[a] = 0;
}

// Type 0 carries activations forward from source cells from2 to to2 into destinations from to to;
// other types carry errors backward and limit them to gradient_cutoff. Results are added to dest,
// so callers clear it first. The ranges let a caller compute part of a layer, such as the classes
// alone.
void CRnnLM::matrixXvector(struct neuron *dest, struct neuron *srcvec,
                           struct synapse *srcmatrix, int matrix_width,
                           int from, int to, int from2, int to2, int type) {
  const long long w = matrix_width;
  if (type == 0) {
    for (long long b = from; b < to; b++) {
      real val = 0;
      for (long long a = from2; a < to2; a++)
        val += srcvec[a].ac * srcmatrix[a + b * w].weight;
      dest[b].ac += val;
    }
  } else {
    for (long long a = from2; a < to2; a++) {
      real val = 0;
      for (long long b = from; b < to; b++)
        val += srcvec[b].er * srcmatrix[a + b * w].weight;
      dest[a].er += val;
    }
    if (gradient_cutoff > 0)
      for (long long a = from2; a < to2; a++) {
        if (dest[a].er > gradient_cutoff) dest[a].er = gradient_cutoff;
        if (dest[a].er < -gradient_cutoff) dest[a].er = -gradient_cutoff;
      }
  }
}

// Expects the previous hidden layer in the tail of neu0 and the n-gram history in history. It
// leaves the new hidden layer in neu1, class probabilities in the class cells of neu2 and, if word
// is given, probabilities within its class in the word cells. The cell of last_word stays at 1 for
// the caller to clear.
void CRnnLM::computeNet(int last_word, int word) {
  CheckNetwork("computeNet");
  CheckWord(last_word, "last word");
  CheckWord(word, "word");
  if (last_word != -1) neu0[last_word].ac = 1;

  // Input -> hidden: the previous hidden layer, then the last word's
  // column.
  for (int a = 0; a < layer1_size; a++) neu1[a].ac = 0;
  for (int a = 0; a < layerc_size; a++) neuc[a].ac = 0;
  // Covers just the previous hidden layer. The word part of the input has a single active cell, so
  // adding its column separately avoids a pass over the whole vocabulary.
  matrixXvector(neu1.data(), neu0.data(), syn0.data(), layer0_size, 0,
                layer1_size, layer0_size - layer1_size, layer0_size, 0);
  const long long l0 = layer0_size;
  if (last_word != -1)
    for (long long b = 0; b < layer1_size; b++)
      neu1[b].ac += neu0[last_word].ac * syn0[last_word + b * l0].weight;
  // A sigmoid with the fast exponential; a zero input gives about 0.507 rather than 0.5.
  for (int a = 0; a < layer1_size; a++)
    neu1[a].ac = 1 / (1 + FastExp(-Clip50(neu1[a].ac)));

  if (layerc_size > 0) {
    matrixXvector(neuc.data(), neu1.data(), syn1.data(), layer1_size, 0,
                  layerc_size, 0, layer1_size, 0);
    for (int a = 0; a < layerc_size; a++)
      neuc[a].ac = 1 / (1 + FastExp(-Clip50(neuc[a].ac)));
  }

  // Hidden -> classes.
  for (int b = vocab_size; b < layer2_size; b++) neu2[b].ac = 0;
  if (layerc_size > 0)
    matrixXvector(neu2.data(), neuc.data(), sync.data(), layerc_size,
                  vocab_size, layer2_size, 0, layerc_size, 0);
  else
    matrixXvector(neu2.data(), neu1.data(), syn1.data(), layer1_size,
                  vocab_size, layer2_size, 0, layer1_size, 0);

  // Direct connections to the classes: one hashed run of weights per
  // n-gram order of the history.
  if (direct_size > 0) {
    // Entry a hashes the newest a words, so entry 0 depends on no word. An unknown word in the
    // history ends the loop, leaving that order and the longer ones at 0, which the loop over the
    // classes takes as the end.
    unsigned long long hash[MAX_NGRAM_ORDER];
    for (int a = 0; a < direct_order; a++) hash[a] = 0;
    for (int a = 0; a < direct_order; a++) {
      if (a > 0 && history[a - 1] == -1) break;
      hash[a] = PRIMES[0] * PRIMES[1];
      for (int b = 1; b <= a; b++)
        hash[a] += PRIMES[(a * PRIMES[b] + b) % PRIMES_SIZE] *
                   static_cast<unsigned long long>(history[b - 1] + 1);
      // Classes start in the lower half of syn_d and words in the upper half: with 1000 weights
      // the class runs start at 0 to 499 and the word runs at 500 to 999.
      hash[a] = hash[a] % (direct_size / 2);
    }
    for (int a = vocab_size; a < layer2_size; a++) {
      for (int b = 0; b < direct_order; b++) {
        if (!hash[b]) break;
        // (The library runs on past the table with more classes than half
        // its size; the run wraps here.)
        neu2[a].ac += syn_d[hash[b] % direct_size];
        // Advances the run, so that successive classes use successive weights.
        hash[b]++;
      }
    }
  }

  // Softmax over the classes.
  double sum = 0;
  for (int a = vocab_size; a < layer2_size; a++) {
    real val = FastExp(Clip50(neu2[a].ac));
    sum += val;
    neu2[a].ac = val;
  }
  // sum is positive because there is at least one class and each clipped exponential is above
  // zero.
  for (int a = vocab_size; a < layer2_size; a++) neu2[a].ac /= sum;
  if (word == -1) return;

  // Hidden -> the words of the word's class.
  const std::vector<int> &members = class_words[vocab[word].class_index];
  for (int m : members) neu2[m].ac = 0;
  // The last layer before the output and its weights are chosen together; mixing them would break
  // the index a + m * h.
  const long long h = layerc_size > 0 ? layerc_size : layer1_size;
  const std::vector<neuron> &hidden = layerc_size > 0 ? neuc : neu1;
  const std::vector<synapse> &weights = layerc_size > 0 ? sync : syn1;
  for (int m : members) {
    real val = 0;
    for (long long a = 0; a < h; a++)
      val += hidden[a].ac * weights[a + m * h].weight;
    neu2[m].ac += val;
  }

  if (direct_size > 0) {
    unsigned long long hash[MAX_NGRAM_ORDER];
    for (int a = 0; a < direct_order; a++) hash[a] = 0;
    for (int a = 0; a < direct_order; a++) {
      if (a > 0 && history[a - 1] == -1) break;
      // The class enters the hash, so the same history generally selects different weights for
      // different classes.
      hash[a] = PRIMES[0] * PRIMES[1] *
                static_cast<unsigned long long>(vocab[word].class_index + 1);
      for (int b = 1; b <= a; b++)
        hash[a] += PRIMES[(a * PRIMES[b] + b) % PRIMES_SIZE] *
                   static_cast<unsigned long long>(history[b - 1] + 1);
      hash[a] = (hash[a] % (direct_size / 2)) + (direct_size) / 2;
    }
    for (int m : members) {
      for (int b = 0; b < direct_order; b++) {
        if (!hash[b]) break;
        neu2[m].ac += syn_d[hash[b]];
        hash[b]++;
        // A run that starts near the end of the table would step past it; the modulo keeps the
        // index below direct_size.
        hash[b] = hash[b] % direct_size;
      }
    }
  }

  // Softmax over the class's words.
  sum = 0;
  for (int m : members) {
    real val = FastExp(Clip50(neu2[m].ac));
    sum += val;
    neu2[m].ac = val;
  }
  for (int m : members) neu2[m].ac /= sum;
}

void CRnnLM::copyHiddenLayerToInput() {
  CheckNetwork("copyHiddenLayerToInput");
  for (int a = 0; a < layer1_size; a++)
    neu0[a + layer0_size - layer1_size].ac = neu1[a].ac;
}

// Sets neu1 alone. copyHiddenLayerToInput has to follow, because computeNet clears neu1 and reads
// the previous state from neu0.
void CRnnLM::restoreContextFromVector(const std::vector<float> &context_in) {
  CheckNetwork("restoreContextFromVector");
  if (context_in.size() != static_cast<size_t>(layer1_size))
    KALDI_ERR << "CRnnLM: a context of " << context_in.size()
              << " values for a hidden layer of " << layer1_size;
  for (int i = 0; i < layer1_size; ++i) neu1[i].ac = context_in[i];
}

// Called after computeNet, this yields the state to pass as context_in when the history has grown
// by one word.
void CRnnLM::saveContextToVector(std::vector<float> *context_out) {
  CheckNetwork("saveContextToVector");
  KALDI_ASSERT(context_out != nullptr);
  context_out->resize(layer1_size);
  for (int i = 0; i < layer1_size; ++i) (*context_out)[i] = neu1[i].ac;
}

// Advances the network by one step, with the newest history word as input. Older words act through
// context_in and the direct connections, so context_in must be the hidden layer reached before
// that newest word was fed in.
float CRnnLM::computeConditionalLogprob(
    std::string current_word, const std::vector<std::string> &history_words,
    const std::vector<float> &context_in, std::vector<float> *context_out) {
  CheckNetwork("computeConditionalLogprob");
  if (context_in.size() != static_cast<size_t>(layer1_size))
    KALDI_ERR << "CRnnLM: a context of " << context_in.size()
              << " values for a hidden layer of " << layer1_size;
  // Clears the history and resets the state left by the previous call; the two calls after it put
  // the caller's hidden layer in place.
  netReset();
  restoreContextFromVector(context_in);
  copyHiddenLayerToInput();

  // Words outside the vocabulary become the unknown-word symbol.
  std::vector<std::string> history_nounk(history_words);
  std::string current_nounk = current_word;
  // If the unknown-word symbol is itself missing from the vocabulary, the later lookup gives -1
  // and the fixed score is used.
  if (isUnk(current_nounk)) current_nounk = unk_sym;
  for (size_t i = 0; i < history_nounk.size(); ++i)
    if (isUnk(history_nounk[i])) history_nounk[i] = unk_sym;

  // The history of the n-gram features, newest first.
  for (int i = 0; i < MAX_NGRAM_ORDER; i++) history[i] = 0;
  // For history words with indices 5 and 8, history becomes 8, 5, 0 and so on; words older than
  // MAX_NGRAM_ORDER are left out.
  for (size_t i = 0; i < history_nounk.size() && i < MAX_NGRAM_ORDER; i++)
    history[i] =
        searchVocab(history_nounk[history_nounk.size() - 1 - i].c_str());

  // An empty history uses word 0 of the vocabulary as the last word.
  int word = 0, last_word = 0;
  float logprob = 0;
  // The penalty is looked up by the original spelling, since current_nounk no longer tells unknown
  // words apart. It is added to the network's score of the unknown-word symbol.
  if (current_nounk == unk_sym) logprob += getUnkPenalty(current_word);
  word = searchVocab(current_nounk.c_str());
  if (!history_nounk.empty())
    last_word = searchVocab(history_nounk.back().c_str());
  // With an empty vocabulary there is not even the word 0 to start from.
  if (last_word >= vocab_size) last_word = -1;
  computeNet(last_word, word);

  // A class probability of 0.25 and a word probability of 0.1 within the class give log(0.025),
  // about -3.69.
  if (word != -1)
    logprob +=
        log(neu2[vocab[word].class_index + vocab_size].ac * neu2[word].ac);
  else
    logprob += -16.118;
  if (context_out != nullptr) saveContextToVector(context_out);
  // Undoes the activation set by computeNet, so the word part of the input layer is zero again for
  // the next call.
  if (last_word != -1) neu0[last_word].ac = 0;
  return logprob;
}

bool CRnnLM::isUnk(const std::string &word) {
  return searchVocab(word.c_str()) == -1;
}

void CRnnLM::setUnkSym(const std::string &unk) { unk_sym = unk; }

float CRnnLM::getUnkPenalty(const std::string &word) {
  auto iter = unk_penalty.find(word);
  if (iter != unk_penalty.end()) return iter->second;
  return -16.118;  // the fixed penalty
}

// The table holds plain probabilities and their natural logs are stored: 0.001 becomes about
// -6.91. A later entry for the same word replaces the earlier one. With an empty name no table is
// read, and words without an entry get the fixed penalty.
void CRnnLM::setUnkPenalty(const std::string &filename) {
  if (filename.empty()) return;
  kaldi::SequentialBaseFloatReader unk_reader(filename);
  for (; !unk_reader.Done(); unk_reader.Next()) {
    std::string key = unk_reader.Key();
    float prob = unk_reader.Value();
    unk_reader.FreeCurrent();
    unk_penalty[key] = log(prob);
  }
}

}  // namespace rnnlm
