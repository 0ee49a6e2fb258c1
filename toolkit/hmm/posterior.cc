/*
 * Stores, combines and reweights per-frame lists of (id, weight) pairs, and builds such lists from
 * log-likelihoods. The holders wrap the stream routines for table access, turning exceptions into
 * a false return with a warning. Conversions from transition-ids to pdfs or phones share one
 * summing helper, while silence weighting looks up phones and so must run while the ids are still
 * transition-ids. Many routines build their result in a local object and swap it in at the end, so
 * an error leaves no half-built output and input and output may be the same object.
 */
#include "hmm/posterior.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <unordered_set>

#include "base/kaldi-math.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// Reads a binary int32 count, refusing a negative one.
int32 ReadPosteriorCount(std::istream &is, bool binary) {
  int32 n;
  ReadBasicType(is, binary, &n);
  if (n < 0) KALDI_ERR << "Reading posteriors: got negative size " << n;
  return n;
}

}  // namespace

void WritePosterior(std::ostream &os, bool binary, const Posterior &post) {
  if (binary) {
    // Binary data carries counts, which the reader uses to know how much follows. Text has none:
    // the frame {(3, 0.5)} becomes "[ 3 0.5 ] ", and an empty frame "[ ] ".
    WriteBasicType(os, binary, static_cast<int32>(post.size()));
    for (const auto &frame : post) {
      WriteBasicType(os, binary, static_cast<int32>(frame.size()));
      for (const auto &p : frame) {
        WriteBasicType(os, binary, p.first);
        WriteBasicType(os, binary, p.second);
      }
    }
  } else {
    for (const auto &frame : post) {
      os << "[ ";
      for (const auto &p : frame) os << p.first << ' ' << p.second << ' ';
      os << "] ";
    }
    os << '\n';
  }
  // Stream failure flags persist, so one test at the end covers the writes above.
  if (!os.good()) KALDI_ERR << "Output stream error writing Posterior.";
}

void ReadPosterior(std::istream &is, bool binary, Posterior *post) {
  // Clearing first and swapping only on success means that a failed read leaves *post empty, never
  // partly filled.
  post->clear();
  if (binary) {
    int32 num_frames = ReadPosteriorCount(is, true);
    if (num_frames > 10000000)
      KALDI_ERR << "Reading posterior: got negative or improbably large size"
                << num_frames;
    Posterior read;
    for (int32 t = 0; t < num_frames; t++) {
      int32 n = ReadPosteriorCount(is, true);
      // Pairs are appended as they are read, so memory grows with the data actually present and
      // not with the count claimed by the stream.
      std::vector<std::pair<int32, BaseFloat> > frame;
      for (int32 i = 0; i < n; i++) {
        std::pair<int32, BaseFloat> p;
        ReadBasicType(is, true, &p.first);
        ReadBasicType(is, true, &p.second);
        frame.push_back(p);
      }
      read.push_back(std::move(frame));
    }
    post->swap(read);
  } else {
    std::string line;
    // An empty line is a valid posterior with zero frames; getline fails only when it can extract
    // nothing, as at the end of the stream.
    std::getline(is, line);
    if (is.fail())
      KALDI_ERR << "holder of Posterior: error reading line "
                << (is.eof() ? "[eof]" : "");
    std::istringstream line_is(line);
    Posterior read;
    while (true) {
      // Skipping whitespace first makes the end of the line show up as eof here, after the
      // trailing space the writer leaves, and not as a failed token read.
      line_is >> std::ws;
      if (line_is.eof()) break;
      std::string str;
      line_is >> str;
      // The token is split on whitespace, so "[" must stand alone: "[3 0.5 ]" is rejected because
      // the token is "[3". The integer test only picks the message, since a bare number suggests
      // an alignment line.
      if (str != "[") {
        int32 str_int;
        KALDI_ERR << "Reading Posterior object: expecting [, got '" << str
                  << (ConvertStringToInteger(str, &str_int)
                          ? "': did you provide alignments instead of "
                            "posteriors?"
                          : "'.");
      }
      std::vector<std::pair<int32, BaseFloat> > frame;
      while (true) {
        line_is >> std::ws;
        // The closing bracket is peeked at, so it need not be set off by a space. If the line ends
        // without one, the number extraction below fails and raises, which also ends the loop.
        if (line_is.peek() == ']') {
          line_is.get();
          break;
        }
        int32 i;
        BaseFloat p;
        line_is >> i >> p;
        if (line_is.fail())
          KALDI_ERR << "Error reading Posterior object (could not get data "
                    << "after \"[\");";
        frame.push_back(std::make_pair(i, p));
      }
      read.push_back(std::move(frame));
    }
    post->swap(read);
  }
}

bool PosteriorHolder::Write(std::ostream &os, bool binary, const T &t) {
  InitKaldiOutputStream(os, binary);
  // WritePosterior reports stream errors by throwing; the table code expects a bool, so the
  // exception stops here.
  try {
    WritePosterior(os, binary, t);
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table of posteriors. " << e.what();
    return false;
  }
}

bool PosteriorHolder::Read(std::istream &is) {
  t_.clear();
  bool is_binary;
  if (!InitKaldiInputStream(is, &is_binary)) {
    KALDI_WARN << "Reading Table object, failed reading binary header";
    return false;
  }
  try {
    ReadPosterior(is, is_binary, &t_);
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught reading table of posteriors. " << e.what();
    // Ensures that Value() does not expose data from a failed read.
    t_.clear();
    return false;
  }
}

bool GaussPostHolder::Write(std::ostream &os, bool binary, const T &t) {
  InitKaldiOutputStream(os, binary);
  try {
    // Unlike the text form of a Posterior, this one writes the counts in text mode too, so the
    // reader follows the same path for both modes.
    WriteBasicType(os, binary, static_cast<int32>(t.size()));
    for (const auto &frame : t) {
      WriteBasicType(os, binary, static_cast<int32>(frame.size()));
      for (const auto &p : frame) {
        WriteBasicType(os, binary, p.first);
        p.second.Write(os, binary);
      }
    }
    if (!binary) os << '\n';
    // No exception is thrown for a bad stream here; the state is returned directly.
    return os.good();
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught writing table of posteriors. " << e.what();
    return false;
  }
}

bool GaussPostHolder::Read(std::istream &is) {
  t_.clear();
  bool is_binary;
  if (!InitKaldiInputStream(is, &is_binary)) {
    KALDI_WARN << "Reading Table object, failed reading binary header";
    return false;
  }
  try {
    GaussPost read;
    int32 num_frames = ReadPosteriorCount(is, is_binary);
    for (int32 t = 0; t < num_frames; t++) {
      int32 n = ReadPosteriorCount(is, is_binary);
      std::vector<std::pair<int32, Vector<BaseFloat> > > frame;
      for (int32 i = 0; i < n; i++) {
        // The entry is created in place and then filled, which avoids copying its vector into the
        // frame.
        frame.emplace_back();
        ReadBasicType(is, is_binary, &frame.back().first);
        frame.back().second.Read(is, is_binary);
      }
      read.push_back(std::move(frame));
    }
    t_.swap(read);
    return true;
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught reading table of posteriors. " << e.what();
    t_.clear();
    return false;
  }
}

void ScalePosterior(BaseFloat scale, Posterior *post) {
  // A scale of 1 would change nothing. A scale of 0 removes the entries below instead of leaving
  // pairs with zero weight.
  if (scale == 1.0) return;
  for (auto &frame : *post) {
    if (scale == 0.0) {
      frame.clear();
    } else {
      for (auto &p : frame) p.second *= scale;
    }
  }
}

BaseFloat TotalPosterior(const Posterior &post) {
  // Summing in double limits rounding error over long utterances; the total is narrowed to
  // BaseFloat on return.
  double sum = 0.0;
  for (const auto &frame : post)
    for (const auto &p : frame) sum += p.second;
  return sum;
}

bool PosteriorEntriesAreDisjoint(
    const std::vector<std::pair<int32, BaseFloat> > &post_elem1,
    const std::vector<std::pair<int32, BaseFloat> > &post_elem2) {
  // A hash set avoids comparing every pair of entries. An empty frame is disjoint from any other,
  // including another empty one.
  std::unordered_set<int32> ids;
  for (const auto &p : post_elem1) ids.insert(p.first);
  for (const auto &p : post_elem2)
    if (ids.count(p.first) != 0) return false;
  return true;
}

int32 MergePosteriors(const Posterior &post1, const Posterior &post2,
                      bool merge, bool drop_frames, Posterior *post) {
  if (post1.size() != post2.size())
    KALDI_ERR << "MergePosteriors(): the posteriors have " << post1.size()
              << " and " << post2.size() << " frames (must be equal).";
  // Built separately because post may be the same object as post1 or post2, both of which are
  // still read in the loop.
  Posterior out(post1.size());
  int32 num_disjoint = 0;
  for (size_t i = 0; i < out.size(); i++) {
    auto &frame = out[i];
    frame.reserve(post1[i].size() + post2[i].size());
    frame.insert(frame.end(), post1[i].begin(), post1[i].end());
    frame.insert(frame.end(), post2[i].begin(), post2[i].end());
    // With merge, {(1, 0.5)} and {(1, 0.25), (2, 0.5)} give {(1, 0.75), (2, 0.5)}; without it,
    // both entries for id 1 stay, ordered by id and then by weight.
    if (merge)
      MergePairVectorSumming(&frame);
    else
      std::sort(frame.begin(), frame.end());
    // Tested on the inputs, since the combined frame no longer shows where an entry came from.
    // Frames empty on both sides count as disjoint, and the count is the same whether or not
    // frames are dropped.
    if (PosteriorEntriesAreDisjoint(post1[i], post2[i])) {
      num_disjoint++;
      if (drop_frames) frame.clear();
    }
  }
  post->swap(out);
  return num_disjoint;
}

void AlignmentToPosterior(const std::vector<int32> &ali, Posterior *post) {
  post->clear();
  post->resize(ali.size());
  for (size_t i = 0; i < ali.size(); i++)
    (*post)[i].assign(1, std::make_pair(ali[i], static_cast<BaseFloat>(1.0)));
}

void SortPosteriorByPdfs(const TransitionModel &tmodel, Posterior *post) {
  // Ids are checked (and the pdfs looked up) once, before sorting.
  for (auto &frame : *post) {
    // Each key pairs a pdf with the entry's original position. Entries with pdfs 4, 2, 4 give
    // (4,0), (2,1), (4,2), and sorting by pdf alone takes them in the order 1, 0, 2.
    std::vector<std::pair<int32, size_t> > keys(frame.size());
    for (size_t j = 0; j < frame.size(); j++)
      keys[j] = std::make_pair(tmodel.TransitionIdToPdf(frame[j].first), j);
    std::stable_sort(
        keys.begin(), keys.end(),
        [](const std::pair<int32, size_t> &a,
           const std::pair<int32, size_t> &b) { return a.first < b.first; });
    std::vector<std::pair<int32, BaseFloat> > sorted(frame.size());
    for (size_t j = 0; j < keys.size(); j++) sorted[j] = frame[keys[j].second];
    frame.swap(sorted);
  }
}

namespace {

// Sums the weights of each frame by the id that map gives each entry.
template <class MapId>
void SumPosteriorBy(const Posterior &post_in, MapId map_id,
                    Posterior *post_out) {
  // A separate result lets post_in and post_out be the same object.
  Posterior out(post_in.size());
  for (size_t i = 0; i < post_in.size(); i++) {
    // The ordered map gives the increasing id order of the output, and a new id starts from a sum
    // of zero.
    std::map<int32, BaseFloat> sums;
    for (const auto &p : post_in[i]) sums[map_id(p.first)] += p.second;
    out[i].reserve(sums.size());
    for (const auto &s : sums)
      if (s.second != 0.0) out[i].push_back(s);
  }
  post_out->swap(out);
}

}  // namespace

void ConvertPosteriorToPdfs(const TransitionModel &tmodel,
                            const Posterior &post_in, Posterior *post_out) {
  SumPosteriorBy(
      post_in, [&tmodel](int32 tid) { return tmodel.TransitionIdToPdf(tid); },
      post_out);
}

void ConvertPosteriorToPhones(const TransitionModel &tmodel,
                              const Posterior &post_in, Posterior *post_out) {
  SumPosteriorBy(
      post_in, [&tmodel](int32 tid) { return tmodel.TransitionIdToPhone(tid); },
      post_out);
}

void WeightSilencePost(const TransitionModel &trans_model,
                       const ConstIntegerSet<int32> &silence_set,
                       BaseFloat silence_scale, Posterior *post) {
  for (auto &frame : *post) {
    std::vector<std::pair<int32, BaseFloat> > weighted;
    weighted.reserve(frame.size());
    for (const auto &p : frame) {
      int32 phone = trans_model.TransitionIdToPhone(p.first);
      if (silence_set.count(phone) != 0) {
        // A zero scale drops silence entries outright. With a scale of 0.5, a silence entry of 0.6
        // becomes 0.3, while a non-silence entry of 0.4 is copied unchanged.
        if (silence_scale != 0.0)
          weighted.push_back(std::make_pair(p.first, p.second * silence_scale));
      } else {
        weighted.push_back(p);
      }
    }
    frame.swap(weighted);
  }
}

void WeightSilencePostDistributed(const TransitionModel &trans_model,
                                  const ConstIntegerSet<int32> &silence_set,
                                  BaseFloat silence_scale, Posterior *post) {
  for (auto &frame : *post) {
    BaseFloat sil_weight = 0.0, nonsil_weight = 0.0;
    for (const auto &p : frame) {
      int32 phone = trans_model.TransitionIdToPhone(p.first);
      if (silence_set.count(phone) != 0)
        sil_weight += p.second;
      else
        nonsil_weight += p.second;
    }
    // Written as a negated test so that a NaN sum also fails. It is the two sums that are tested,
    // not the single entries.
    if (!(sil_weight >= 0.0 && nonsil_weight >= 0.0))
      KALDI_ERR << "WeightSilencePostDistributed(): negative weights are not "
                << "allowed.";
    // A frame with no weight is left as it is, which avoids dividing zero by zero.
    if (sil_weight + nonsil_weight == 0.0) continue;
    // With silence 0.6, non-silence 0.4 and a scale of 0.5, the factor is (0.3 + 0.4) / 1.0 = 0.7.
    // It applies to silence and non-silence alike, so the ratios within the frame are kept.
    BaseFloat frame_scale = (sil_weight * silence_scale + nonsil_weight) /
                            (sil_weight + nonsil_weight);
    std::vector<std::pair<int32, BaseFloat> > weighted;
    // The factor is zero when, for example, an all-silence frame meets a scale of 0; the frame
    // then ends up empty.
    if (frame_scale != 0.0) {
      weighted.reserve(frame.size());
      for (const auto &p : frame)
        weighted.push_back(std::make_pair(p.first, p.second * frame_scale));
    }
    frame.swap(weighted);
  }
}

BaseFloat VectorToPosteriorEntry(
    const VectorBase<BaseFloat> &log_likes, int32 num_gselect,
    BaseFloat min_post, std::vector<std::pair<int32, BaseFloat> > *post_entry) {
  if (num_gselect < 1)
    KALDI_ERR << "VectorToPosteriorEntry(): num_gselect must be at least 1, "
              << "got " << num_gselect;
  // The negated form also rejects NaN.
  if (!(min_post >= 0.0 && min_post < 1.0))
    KALDI_ERR << "VectorToPosteriorEntry(): min_post must be in [0, 1), got "
              << min_post;
  int32 num_gauss = log_likes.Dim();
  if (num_gauss == 0)
    KALDI_ERR << "VectorToPosteriorEntry(): empty log-likelihood vector.";
  // A NaN would break the ordering that the sort and partition below require.
  for (int32 g = 0; g < num_gauss; g++)
    if (KALDI_ISNAN(log_likes(g)))
      KALDI_ERR << "VectorToPosteriorEntry(): log-likelihood " << g
                << " is NaN.";
  if (num_gselect > num_gauss) num_gselect = num_gauss;
  // Likelihoods are taken relative to the largest, so the best entry becomes exp(0) = 1 and large
  // log values do not overflow; max_like is added back on return.
  BaseFloat max_like = log_likes.Max();
  std::vector<std::pair<int32, BaseFloat> > temp_post;
  // The posteriors above the cutoff are exponentials taken in double and
  // rounded, those of the fallback below float exponentials, and the total
  // log-likelihood is summed in double: the toolkit's rounding at each step
  // (estimates built on these posteriors depend on it bit for bit).
  if (min_post != 0.0) {
    // The total is at least the best likelihood, so an entry below min_post times the best cannot
    // reach min_post of the total and is skipped early. For min_post 0.01 the cutoff lies about
    // 4.6 below max_like. Zero is excluded above because its log is not finite.
    BaseFloat like_cutoff = max_like + Log(min_post);
    for (int32 g = 0; g < num_gauss; g++) {
      BaseFloat like = log_likes(g);
      if (like > like_cutoff)
        temp_post.push_back(std::make_pair(
            g, static_cast<BaseFloat>(
                   std::exp(static_cast<double>(like - max_like)))));
    }
  }
  // Reached when min_post is 0, and also when it is so close to 1 that the cutoff rounds to
  // max_like and the strict comparison rejects even the best entry.
  if (temp_post.empty()) {
    temp_post.resize(num_gauss);
    for (int32 g = 0; g < num_gauss; g++)
      temp_post[g] = std::make_pair(g, Exp(log_likes(g) - max_like));
  }
  CompareReverseSecond compare;
  // With many candidates, it is cheaper to partition the best num_gselect to the front and sort
  // just those; 100 candidates with num_gselect 10 take this path, 20 do not. What follows the
  // front part is unordered but is never copied out.
  if (static_cast<int32>(temp_post.size()) > num_gselect * 2) {
    std::nth_element(temp_post.begin(), temp_post.begin() + num_gselect,
                     temp_post.end(), compare);
    std::sort(temp_post.begin(), temp_post.begin() + num_gselect, compare);
  } else {
    std::sort(temp_post.begin(), temp_post.end(), compare);
  }
  size_t num_to_insert =
      std::min<size_t>(temp_post.size(), static_cast<size_t>(num_gselect));
  post_entry->assign(temp_post.begin(), temp_post.begin() + num_to_insert);
  BaseFloat tot_post = 0.0;
  for (const auto &p : *post_entry) tot_post += p.second;
  // The cutoff is fixed before pruning and not lowered as entries go. Relative likelihoods 1, 0.5
  // and 0.12 with min_post 0.1 total 1.62, so the cutoff is 0.162 and 0.12 is dropped. The
  // remaining total of 1.5 gives posteriors of about 0.667 and 0.333.
  BaseFloat cutoff = min_post * tot_post;
  // The entries are in decreasing order, so the smallest is at the back and the loop can stop at
  // the first one that passes. The size test keeps at least one entry.
  while (post_entry->size() > 1 && post_entry->back().second < cutoff) {
    tot_post -= post_entry->back().second;
    post_entry->pop_back();
  }
  BaseFloat inv_tot = 1.0 / tot_post;
  for (auto &p : *post_entry) p.second *= inv_tot;
  return max_like + std::log(static_cast<double>(tot_post));
}

template <typename Real>
void PosteriorToMatrix(const Posterior &post, const int32 post_dim,
                       Matrix<Real> *mat) {
  if (post_dim < 0)
    KALDI_ERR << "PosteriorToMatrix(): negative post_dim " << post_dim;
  // All ids are checked before the matrix is resized, so a bad id raises with *mat untouched.
  for (const auto &frame : post)
    for (const auto &p : frame)
      if (p.first < 0 || p.first >= post_dim)
        KALDI_ERR << "Out-of-bound Posterior element with index " << p.first
                  << ", higher than number of columns " << post_dim;
  mat->Resize(static_cast<MatrixIndexT>(post.size()), post_dim, kSetZero);
  for (size_t t = 0; t < post.size(); t++)
    for (const auto &p : post[t]) (*mat)(t, p.first) = p.second;
}

template <typename Real>
void PosteriorToPdfMatrix(const Posterior &post, const TransitionModel &model,
                          Matrix<Real> *mat) {
  int32 num_cols = model.NumPdfs();
  // Keeps the looked-up pdfs, so that the range check can finish before *mat is resized and the
  // lookup is not repeated when filling.
  std::vector<std::vector<int32> > cols(post.size());
  for (size_t t = 0; t < post.size(); t++) {
    for (const auto &p : post[t]) {
      int32 col = model.TransitionIdToPdf(p.first);
      if (col < 0 || col >= num_cols)
        KALDI_ERR << "Out-of-bound Posterior element with index " << col
                  << ", higher than number of columns " << num_cols;
      cols[t].push_back(col);
    }
  }
  mat->Resize(static_cast<MatrixIndexT>(post.size()), num_cols, kSetZero);
  for (size_t t = 0; t < post.size(); t++)
    for (size_t i = 0; i < post[t].size(); i++)
      (*mat)(t, cols[t][i]) += post[t][i].second;
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here, float and double.
template void PosteriorToMatrix<float>(const Posterior &post,
                                       const int32 post_dim,
                                       Matrix<float> *mat);
template void PosteriorToMatrix<double>(const Posterior &post,
                                        const int32 post_dim,
                                        Matrix<double> *mat);
template void PosteriorToPdfMatrix<float>(const Posterior &post,
                                          const TransitionModel &model,
                                          Matrix<float> *mat);
template void PosteriorToPdfMatrix<double>(const Posterior &post,
                                           const TransitionModel &model,
                                           Matrix<double> *mat);

void WeightSilencePostToPdfs(const TransitionModel &trans_model,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_scale, bool distributed,
                             Posterior *post, Posterior *pdf_post) {
  // Weighting has to come first: silence is decided by the phone of a transition-id, which can no
  // longer be looked up once the ids are pdfs.
  if (distributed)
    WeightSilencePostDistributed(trans_model, silence_set, silence_scale, post);
  else
    WeightSilencePost(trans_model, silence_set, silence_scale, post);
  ConvertPosteriorToPdfs(trans_model, *post, pdf_post);
}

}  // namespace kaldi
