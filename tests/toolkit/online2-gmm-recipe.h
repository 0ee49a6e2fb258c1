// The recipe's online GMM decoding set-up over a data folder laid out as
// tests/data: the basis-fMLLR basis rebuilt as the recipe builds it (it is
// too large to keep), the feature pipeline of conf/online_decoding.conf and
// steps/online/decode.sh's decoding options. Shared by the decoder's tests
// and its benchmark.
#ifndef ZEMBA_TESTS_TOOLKIT_ONLINE2_GMM_RECIPE_H_
#define ZEMBA_TESTS_TOOLKIT_ONLINE2_GMM_RECIPE_H_

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hmm-test-util.h"
#include "hmm/posterior.h"
#include "matrix-archive.h"
#include "online2/online-feature-pipeline.h"
#include "online2/online-gmm-decoding.h"
#include "transform/basis-fmllr-diag-gmm.h"
#include "util/const-integer-set.h"
#include "util/kaldi-io.h"
#include "util/text-utils.h"

namespace kaldi {
namespace online2_gmm_recipe {

const char kSilencePhones[] = "1:2:3:4:5:6:7:8:9:10";  // fst/silence.csl
const BaseFloat kAcousticScale = 0.083333;

// gmm-basis-fmllr-training's basis of the tri3 model, written to filename:
// per utterance, the fMLLR statistics of the speaker-independent features
// under the Gaussian posteriors of the speaker-adapted ones (from the
// alignment, silence weighted by 0.01), their gradient scatter summed over
// the utterances.
inline void WriteRebuiltBasis(const std::string &data,
                              const std::string &filename) {
  TransitionModel tmodel;
  AmDiagGmm am;
  {
    bool binary;
    Input ki(data + "/gmm/tri3_final.mdl", &binary);
    tmodel.Read(ki.Stream(), binary);
    am.Read(ki.Stream(), binary);
  }
  Archive feats = ReadMatrixArchive(data + "/transform/lda_input_feats.txt");
  Archive adapted = ReadMatrixArchive(data + "/transform/fmllr_feats.txt");
  std::map<std::string, std::vector<int32> > ali;
  for (auto &kv : testing_util::ReadIntArchive(data + "/online2/tri3_ali.txt"))
    ali[kv.first] = kv.second;
  std::vector<int32> phones;
  SplitStringToIntegers(kSilencePhones, ":", false, &phones);
  ConstIntegerSet<int32> silence(phones);
  BasisFmllrAccus accs(am.Dim());
  for (const auto &kv : feats) {
    const Matrix<BaseFloat> &x = kv.second, &y = adapted.at(kv.first);
    Posterior post, pdf_post;
    AlignmentToPosterior(ali.at(kv.first), &post);
    if (post.size() != static_cast<size_t>(x.NumRows()))
      throw std::runtime_error("alignment and features differ: " + kv.first);
    WeightSilencePost(tmodel, silence, 0.01, &post);
    ConvertPosteriorToPdfs(tmodel, post, &pdf_post);
    FmllrDiagGmmAccs stats(am.Dim());
    for (int32 t = 0; t < x.NumRows(); t++) {
      for (const auto &entry : pdf_post[t]) {
        const DiagGmm &gmm = am.GetPdf(entry.first);
        Vector<BaseFloat> gauss_post;
        gmm.ComponentPosteriors(y.Row(t), &gauss_post);
        gauss_post.Scale(entry.second);
        if (!gauss_post.IsZero())
          stats.AccumulateFromPosteriors(gmm, x.Row(t), gauss_post);
      }
    }
    accs.AccuGradientScatter(stats);
  }
  BasisFmllrEstimate basis(am.Dim());
  basis.EstimateFmllrBasis(am, accs);
  Output ko(filename, true);
  basis.Write(ko.Stream(), true);
}

// MFCC (dithered), online CMVN from the global statistics, splicing and the
// tri3 LDA matrix.
inline OnlineFeaturePipelineConfig FeatureConfig(const std::string &data) {
  OnlineFeaturePipelineCommandLineConfig cmd;
  cmd.mfcc_config = data + "/online2/conf/mfcc.conf";
  cmd.cmvn_config = data + "/online2/conf/online_cmvn.conf";
  cmd.splice_feats = true;
  cmd.splice_config = data + "/online2/conf/splice.conf";
  cmd.lda_rxfilename = data + "/transform/final.mat";
  cmd.global_cmvn_stats_rxfilename = data + "/pitch/global_cmvn.stats";
  return OnlineFeaturePipelineConfig(cmd);
}

// The decoding options, with the basis named if basis is not empty.
inline OnlineGmmDecodingConfig DecodingConfig(const std::string &data,
                                              const std::string &basis) {
  OnlineGmmDecodingConfig c;
  c.online_alimdl_rxfilename = data + "/online2/tri3_final.oalimdl";
  c.model_rxfilename = data + "/gmm/tri3_final.mdl";
  c.fmllr_basis_rxfilename = basis;
  c.silence_phones = kSilencePhones;
  c.faster_decoder_opts.max_active = 7000;
  c.faster_decoder_opts.beam = 13.0;
  c.faster_decoder_opts.lattice_beam = 6.0;
  c.acoustic_scale = kAcousticScale;
  return c;
}

// spk2utt, in its order.
inline std::vector<std::pair<std::string, std::vector<std::string> > >
ReadSpk2Utt(const std::string &data) {
  std::vector<std::pair<std::string, std::vector<std::string> > > out;
  std::istringstream is(testing_util::Slurp(data + "/transform/spk2utt"));
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::string spk, utt;
    if (!(ls >> spk)) continue;
    out.emplace_back(spk, std::vector<std::string>());
    while (ls >> utt) out.back().second.push_back(utt);
  }
  return out;
}

}  // namespace online2_gmm_recipe
}  // namespace kaldi

#endif  // ZEMBA_TESTS_TOOLKIT_ONLINE2_GMM_RECIPE_H_
