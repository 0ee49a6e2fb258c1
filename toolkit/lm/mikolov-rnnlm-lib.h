// The recurrent neural-network language model of Mikolov's RNNLM toolkit,
// as far as rescoring needs it: a model file is restored (text or binary
// format, version 10) and the network scores one word after a history,
// carrying its hidden layer from call to call as a context vector.
//
// The network: an input layer of one unit per word plus a copy of the
// previous hidden layer, a sigmoid hidden layer, an optional sigmoid
// compression layer, and a class-factored softmax output (first a
// distribution over word classes, then over the words of the predicted
// word's class), with optional hashed direct (maximum-entropy) n-gram
// connections. Exponentials use the library's fast approximation, so that
// the numbers are the library's.
//
// Model file (text part): each value follows a label ending in ':' in this
// order: version, file type (0 text, 1 binary), training file, validation
// file, last validation log-probability, iterations, training position,
// training log-probability, anti_k, training words, input, hidden,
// compression and output layer sizes, direct connections (version > 5),
// direct order (version > 6), bptt, bptt block (version > 4), vocabulary
// size, class size, old classes, independent mode, starting and current
// learning rate, learning-rate divide; then "Vocabulary:" and per word
// "index count word class". The weights follow: in text after the labels
// "Hidden layer activation:", "Weights 0->1:", "Weights 1->2:" (and
// "Weights c->2:" with a compression layer) and "Direct connections:"; in
// binary, after one separator byte, as raw 32-bit floats in the same order.
//
// Unlike the library, every failure (a missing, unreadable, cut-short or
// damaged file, an unknown version or file type, sizes the file cannot
// hold, a failed allocation, a call before the network exists, a word
// index or a context of the wrong size) raises KaldiFatalError.
#ifndef KALDI_LM_MIKOLOV_RNNLM_LIB_H_
#define KALDI_LM_MIKOLOV_RNNLM_LIB_H_

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace rnnlm {

#define MAX_STRING 100
#define MAX_FILENAME_STRING 300

typedef double real;      // weights of the network
typedef double direct_t;  // weights of the direct connections

struct neuron {
  real ac;  // activation
  real er;  // error (training only)
};

struct synapse {
  real weight;
};

struct vocab_word {
  int cn;
  char word[MAX_STRING];
  real prob;
  int class_index;
};

const unsigned int PRIMES[] = {
    108641969, 116049371, 125925907, 133333309, 145678979, 175308587,
    197530793, 234567803, 251851741, 264197411, 330864029, 399999781,
    407407183, 459258997, 479012069, 545678687, 560493491, 607407037,
    629629243, 656789717, 716048933, 718518067, 725925469, 733332871,
    753085943, 755555077, 782715551, 790122953, 812345159, 814814293,
    893826581, 923456189, 940740127, 953085797, 985184539, 990122807};
const unsigned int PRIMES_SIZE = sizeof(PRIMES) / sizeof(PRIMES[0]);

const int MAX_NGRAM_ORDER = 20;

enum FileTypeEnum { TEXT, BINARY, COMPRESSED };  // COMPRESSED: never written

class CRnnLM {
 public:
  // The library's default network (hidden size 30, 100 classes, no
  // vocabulary); nothing is allocated until initNet or restoreNet.
  CRnnLM();
  ~CRnnLM();

  // A uniform number in [min, max] from the C library's generator.
  real random(real min, real max);

  void setRnnLMFile(const std::string &str);
  int getHiddenLayerSize() const { return layer1_size; }
  // Seeds the C library's generator.
  void setRandSeed(int newSeed);

  // The vocabulary hash of `word` (in [0, 10^8)).
  int getWordHash(const char *word);
  // Reads one word from `fin` into `word` (MAX_STRING bytes): at most
  // MAX_STRING - 1 characters are kept; a newline before any character
  // gives "</s>".
  void readWord(char *word, FILE *fin);
  // The index of `word` in the vocabulary (its first entry), or -1.
  int searchVocab(const char *word);

  // Copies the weights and activations into the backup arrays.
  void saveWeights();
  // Allocates the network for the current sizes and vocabulary with random
  // weights and assigns the word classes from the word counts.
  void initNet();
  // Reads up to and including the next `delim`; the end of the file raises.
  void goToDelimiter(int delim, FILE *fi);
  // Reads the whole network from the model file.
  void restoreNet();
  // Sets the hidden layer to 1, copies it to the input and clears the
  // history.
  void netReset();

  // Runs the network for `word` (or only the classes for -1) after
  // `last_word` (-1: none); both are vocabulary indices.
  void computeNet(int last_word, int word);
  void copyHiddenLayerToInput();

  // dest[from..to) += srcmatrix rows times srcvec[from2..to2) (type 0,
  // activations), or the transposed product on the errors (type 1, with the
  // gradient cutoff). The arrays are the caller's; no sizes are checked.
  void matrixXvector(struct neuron *dest, struct neuron *srcvec,
                     struct synapse *srcmatrix, int matrix_width, int from,
                     int to, int from2, int to2, int type);

  void restoreContextFromVector(const std::vector<float> &context_in);
  void saveContextToVector(std::vector<float> *context_out);

  // The natural-log probability of `current_word` after `history_words`
  // (oldest first), the hidden layer starting from `context_in`; the new
  // hidden layer goes to *context_out unless it is null. Words outside the
  // vocabulary are scored as the unknown-word symbol plus their penalty.
  float computeConditionalLogprob(std::string current_word,
                                  const std::vector<std::string> &history_words,
                                  const std::vector<float> &context_in,
                                  std::vector<float> *context_out);

  void setUnkSym(const std::string &unk);
  // Reads word -> probability pairs from the table `filename` (an
  // rspecifier); the log-probabilities become the words' penalties. An
  // empty name reads nothing.
  void setUnkPenalty(const std::string &filename);
  // The penalty of `word`, or the fixed -16.118.
  float getUnkPenalty(const std::string &word);
  bool isUnk(const std::string &word);

  int alpha_set, train_file_set;

 private:
  void CheckNetwork(const char *what) const;
  void CheckWord(int word, const char *what) const;
  // Refuses sizes that a model of `remaining` more bytes cannot hold.
  void CheckSizes(long long remaining) const;
  void ReadWeights(FILE *fi);

  std::string train_file;
  std::string valid_file;
  std::string test_file;
  std::string rnnlm_file;

  int rand_seed;
  int version;
  int filetype;

  int use_lmprob;
  real gradient_cutoff;
  real dynamic;
  real alpha;
  real starting_alpha;
  int alpha_divide;
  double logp, llogp;
  float min_improvement;
  int iter;
  int vocab_size;
  int train_words;
  int train_cur_pos;
  int counter;
  int anti_k;
  real beta;

  int class_size;
  std::vector<std::vector<int> > class_words;
  int old_classes;

  std::vector<vocab_word> vocab;
  // Word -> first vocabulary index; the library's hash table, whose
  // lookups give the same answers.
  std::unordered_map<std::string, int> vocab_index;

  int layer0_size;
  int layer1_size;
  int layerc_size;
  int layer2_size;

  long long direct_size;
  int direct_order;
  int history[MAX_NGRAM_ORDER];

  // Training settings: read and kept, unused here (the arrays of
  // back-propagation through time are not allocated).
  int bptt;
  int bptt_block;
  int independent;
  bool allocated;

  std::vector<neuron> neu0, neu1, neuc, neu2;
  std::vector<synapse> syn0, syn1, sync;
  std::vector<direct_t> syn_d;

  // The backups saveWeights fills (allocated by its first call).
  std::vector<neuron> neu0b, neu1b, neucb, neu2b;
  std::vector<synapse> syn0b, syn1b, syncb;

  std::unordered_map<std::string, float> unk_penalty;
  std::string unk_sym;
};

}  // namespace rnnlm

#endif  // KALDI_LM_MIKOLOV_RNNLM_LIB_H_
