// Every input kept from fuzzing (tests/data/fuzz/<target>/) through the same
// parsing entry points as the fuzz target that found it. Each must be read
// or refused with KaldiFatalError; any other exception, crash or hang is a
// regression.
#define ZEMBA_FUZZ_REGRESSION
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/adapt_fuzzer.cc"
#include "fuzz/archive_fuzzer.cc"
#include "fuzz/fst_fuzzer.cc"
#include "fuzz/full_gmm_fuzzer.cc"
#include "fuzz/gmm_adaptation_state_fuzzer.cc"
#include "fuzz/gmm_fuzzer.cc"
#include "fuzz/grammar_fst_fuzzer.cc"
#include "fuzz/ilabel_info_fuzzer.cc"
#include "fuzz/ivector_fuzzer.cc"
#include "fuzz/lattice_fuzzer.cc"
#include "fuzz/lm_fuzzer.cc"
#include "fuzz/logistic_regression_fuzzer.cc"
#include "fuzz/matrix_binary_fuzzer.cc"
#include "fuzz/matrix_text_fuzzer.cc"
#include "fuzz/nnet2_disc_example_fuzzer.cc"
#include "fuzz/nnet2_example_fuzzer.cc"
#include "fuzz/nnet2_fuzzer.cc"
#include "fuzz/nnet2_model_fuzzer.cc"
#include "fuzz/nnet3_fuzzer.cc"
#include "fuzz/nnet_fuzzer.cc"
#include "fuzz/online2_fuzzer.cc"
#include "fuzz/plda_fuzzer.cc"
#include "fuzz/posterior_fuzzer.cc"
#include "fuzz/rnnlm_fuzzer.cc"
#include "fuzz/script_fuzzer.cc"
#include "fuzz/speex_fuzzer.cc"
#include "fuzz/token_fuzzer.cc"
#include "fuzz/topology_fuzzer.cc"
#include "fuzz/transform_fuzzer.cc"
#include "fuzz/transition_model_fuzzer.cc"
#include "fuzz/tree_build_fuzzer.cc"
#include "fuzz/tree_fuzzer.cc"
#include "fuzz/wave_fuzzer.cc"
#include "fuzz/word_align_fuzzer.cc"

namespace {

// Ties a directory of kept inputs to the function that parses them. The name also becomes the
// suffix of the test name, so it has to be unique in the list below.
struct Target {
  const char *name;
  int (*run)(const uint8_t *, size_t);
};

// Returns the full paths of the entries in dir. A directory that cannot be opened gives an empty
// list, not an error, so the caller has to check for that.
std::vector<std::string> KeptInputs(const std::string &dir) {
  std::vector<std::string> files;
  if (DIR *d = opendir(dir.c_str())) {
    // Skipping names that begin with a dot drops the "." and ".." entries as well as hidden files.
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting makes the inputs run in the same sequence on every machine.
  std::sort(files.begin(), files.end());
  return files;
}

// The fixture holds nothing itself; it only carries the Target parameter, so that each target is
// reported as a test of its own.
class FuzzRegression : public testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, KeptInputsAreReadOrRefused) {
  const Target &target = GetParam();
  std::vector<std::string> files =
      KeptInputs(std::string(ZEMBA_TEST_DATA) + "/fuzz/" + target.name);
  // Without this check a misspelt name or a missing directory would let the loop run zero times
  // and the test pass.
  ASSERT_FALSE(files.empty()) << "no kept inputs for " << target.name;
  for (const std::string &file : files) {
    // Binary mode and stream buffer iterators keep every byte, including zeros and whitespace that
    // formatted reading would skip.
    std::ifstream is(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(is)),
                      std::istreambuf_iterator<char>());
    // An exception that leaves run fails the test for this file, and the loop goes on to the next
    // one. A refusal with KaldiFatalError therefore has to be caught inside run. The return value
    // is not looked at. A crash ends the whole program, so the remaining inputs are then not
    // tried.
    EXPECT_NO_THROW(target.run(reinterpret_cast<const uint8_t *>(bytes.data()),
                               bytes.size()))
        << file;
  }
}

// A new target needs its fuzzer source included above, an entry here, and a directory of the same
// name with at least one input.
INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzRegression,
    testing::Values(
        Target{"adapt", zemba_fuzz::Run_adapt},
        Target{"archive", zemba_fuzz::Run_archive},
        Target{"fst", zemba_fuzz::Run_fst},
        Target{"full_gmm", zemba_fuzz::Run_full_gmm},
        Target{"gmm", zemba_fuzz::Run_gmm},
        Target{"gmm_adaptation_state", zemba_fuzz::Run_gmm_adaptation_state},
        Target{"grammar_fst", zemba_fuzz::Run_grammar_fst},
        Target{"ilabel_info", zemba_fuzz::Run_ilabel_info},
        Target{"ivector", zemba_fuzz::Run_ivector},
        Target{"lattice", zemba_fuzz::Run_lattice},
        Target{"lm", zemba_fuzz::Run_lm},
        Target{"logistic_regression", zemba_fuzz::Run_logistic_regression},
        Target{"matrix_binary", zemba_fuzz::Run_matrix_binary},
        Target{"matrix_text", zemba_fuzz::Run_matrix_text},
        Target{"nnet", zemba_fuzz::Run_nnet},
        Target{"nnet2", zemba_fuzz::Run_nnet2},
        Target{"nnet2_disc_example", zemba_fuzz::Run_nnet2_disc_example},
        Target{"nnet2_example", zemba_fuzz::Run_nnet2_example},
        Target{"nnet2_model", zemba_fuzz::Run_nnet2_model},
        Target{"nnet3", zemba_fuzz::Run_nnet3},
        Target{"online2", zemba_fuzz::Run_online2},
        Target{"plda", zemba_fuzz::Run_plda},
        Target{"posterior", zemba_fuzz::Run_posterior},
        Target{"rnnlm", zemba_fuzz::Run_rnnlm},
        Target{"script", zemba_fuzz::Run_script},
        Target{"speex", zemba_fuzz::Run_speex},
        Target{"token", zemba_fuzz::Run_token},
        Target{"topology", zemba_fuzz::Run_topology},
        Target{"transform", zemba_fuzz::Run_transform},
        Target{"transition_model", zemba_fuzz::Run_transition_model},
        Target{"tree", zemba_fuzz::Run_tree},
        Target{"tree_build", zemba_fuzz::Run_tree_build},
        Target{"wave", zemba_fuzz::Run_wave},
        Target{"word_align", zemba_fuzz::Run_word_align}),
    [](const testing::TestParamInfo<Target> &info) {
      // GoogleTest accepts only letters, digits and underscores in these suffixes, so target
      // names, and with them the directory names, have to keep to those.
      return std::string(info.param.name);
    });

}  // namespace
