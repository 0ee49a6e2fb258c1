// PosteriorHolder, GaussPostHolder, WritePosterior, ReadPosterior, the six
// posterior tables and the posterior operations.
#include "hmm/posterior.h"

#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/storage-guard.h"
#include "extensions/common/table.h"
#include "extensions/common/unconstructed.h"
#include "extensions/hmm/hmm.h"
#include "extensions/hmm/posterior-convert.h"
#include "util/const-integer-set.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Posterior;
using kaldi::TransitionModel;
using zemba_hmm::Int32Sequence;
using zemba_hmm::PosteriorArg;
using zemba_hmm::PosteriorFrameArg;
using zemba_hmm::PosteriorToList;

// The holder of the sequential Gaussian-posterior reader: GaussPostHolder
// with the non-const Value() through which the reader hands out its
// current value.
class ZembaGaussPostHolder : public kaldi::GaussPostHolder {
 public:
  // Hides the base method of the same name; the qualified call inside is what keeps this one from
  // calling itself.
  kaldi::GaussPost &Value() {
    return const_cast<kaldi::GaussPost &>(kaldi::GaussPostHolder::Value());
  }
};

namespace {

using SilenceSet = kaldi::ConstIntegerSet<int32>;

// Each matrix binding runs this before the kaldi call, so an exception raised here comes before
// kaldi writes to the matrix. The frame count is narrowed to the matrix index type on the way.
template <typename Real>
void CheckMatrixResize(const kaldi::Matrix<Real> &mat, size_t rows,
                       int32 cols) {
  zemba::CheckResize(mat, static_cast<kaldi::MatrixIndexT>(rows), cols);
}

}  // namespace

// Posterior arguments arrive as wrapper structs that the casters have already filled from Python
// lists, and results leave as newly built lists. The bodies therefore work on C++ copies: a kaldi
// function that changes a posterior in place never changes the caller's list, and Python code must
// use the returned value. Where the interpreter lock is released, the release is confined to the
// kaldi work, because building lists needs the lock.
void pybind_hmm_posterior(py::module &m) {
  using kaldi::GaussPostHolder;
  using kaldi::PosteriorHolder;
  py::class_<PosteriorHolder> post_holder(m, "PosteriorHolder");
  zemba::RefuseUnconstructed(post_holder);
  post_holder.def(py::init<>())
      .def_static(
          "Write",
          [](std::ostream &os, bool binary, const PosteriorArg &t) {
            // The posterior was copied out of its Python lists before this body began, so reading
            // it needs no lock.
            py::gil_scoped_release release;
            return PosteriorHolder::Write(os, binary, t.value);
          },
          py::arg("os").none(false), py::arg("binary"), py::arg("t"))
      .def("Clear", &PosteriorHolder::Clear)
      .def("Read", &PosteriorHolder::Read, py::arg("is").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def_static("IsReadInBinary", &PosteriorHolder::IsReadInBinary)
      .def("Value",
           [](PosteriorHolder &self) {
             // Declared outside the inner block so that the pointer outlives the unlocked section;
             // the list is built from it only once the lock is held again.
             const Posterior *value;
             {
               py::gil_scoped_release release;
               value = &self.Value();
             }
             return PosteriorToList(*value);
           })
      .def("Swap", &PosteriorHolder::Swap, py::arg("other").none(false))
      .def("ExtractRange", &PosteriorHolder::ExtractRange,
           py::arg("other").none(false), py::arg("range"));

  m.def(
      "WritePosterior",
      [](std::ostream &os, bool binary, const PosteriorArg &post) {
        kaldi::WritePosterior(os, binary, post.value);
      },
      "stand-alone function for writing a Posterior.",
      py::arg("os").none(false), py::arg("binary"), py::arg("post"));
  m.def(
      "ReadPosterior",
      [](std::istream &is, bool binary) {
        // Filled locally and then converted, so the caller gets plain lists and not a holder.
        Posterior post;
        kaldi::ReadPosterior(is, binary, &post);
        return PosteriorToList(post);
      },
      "stand-alone function for reading a Posterior.",
      py::arg("is").none(false), py::arg("binary"));

  py::class_<GaussPostHolder> gpost_holder(m, "GaussPostHolder");
  zemba::RefuseUnconstructed(gpost_holder);
  // Unlike the posterior holder, Write is bound directly here, so its argument goes through the
  // general conversions of pybind11/stl.h instead of a wrapper struct.
  gpost_holder.def(py::init<>())
      .def_static("Write", &GaussPostHolder::Write, py::arg("os").none(false),
                  py::arg("binary"), py::arg("t"))
      .def("Clear", &GaussPostHolder::Clear)
      .def("Read", &GaussPostHolder::Read, py::arg("is").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def_static("IsReadInBinary", &GaussPostHolder::IsReadInBinary)
      .def("Value",
           [](GaussPostHolder &self) {
             const kaldi::GaussPost *value;
             {
               py::gil_scoped_release release;
               value = &self.Value();
             }
             // The lambda returns by value, so this copies the Gaussian posterior out of the
             // holder. What Python receives stays valid after a later Clear, Read or Swap.
             return *value;
           })
      .def("Swap", &GaussPostHolder::Swap, py::arg("other").none(false))
      .def("ExtractRange", &GaussPostHolder::ExtractRange,
           py::arg("other").none(false), py::arg("range"));

  // Each kind of posterior gets a writer, a sequential reader and a random-access reader, all
  // built on its holder type.
  pybind_table_writer<PosteriorHolder>(m, "PosteriorWriter", "");
  pybind_sequential_table_reader<PosteriorHolder>(
      m, "SequentialPosteriorReader", "");
  pybind_random_access_table_reader<PosteriorHolder>(
      m, "RandomAccessPosteriorReader", "");
  pybind_table_writer<GaussPostHolder>(m, "GaussPostWriter", "");
  // Only this table takes the derived holder, as the sequential reader needs the non-const Value()
  // that it adds.
  pybind_sequential_table_reader<ZembaGaussPostHolder>(
      m, "SequentialGaussPostReader", "");
  pybind_random_access_table_reader<GaussPostHolder>(
      m, "RandomAccessGaussPostReader", "");

  // The posterior is taken by value because kaldi scales it in place. With scale 0.5, [[(3, 1.0)]]
  // returns as [[(3, 0.5)]] and the argument keeps its 1.0.
  m.def(
      "ScalePosterior",
      [](BaseFloat scale, PosteriorArg post) {
        {
          py::gil_scoped_release release;
          kaldi::ScalePosterior(scale, &post.value);
        }
        return PosteriorToList(post.value);
      },
      "Scales the BaseFloat (weight) element in the posterior entries.",
      py::arg("scale"), py::arg("post"));
  // Sums over all frames: [[(1, 0.5)], [(2, 0.25)]] gives 0.75, and a posterior without entries
  // gives 0.
  m.def(
      "TotalPosterior",
      [](const PosteriorArg &post) {
        return kaldi::TotalPosterior(post.value);
      },
      "Returns the total of all the weights in \"post\".", py::arg("post"));
  // Takes single frames, not whole posteriors, and compares ids only: [(1, 0.5)] and [(2, 0.5)]
  // are disjoint although their weights agree.
  m.def(
      "PosteriorEntriesAreDisjoint",
      [](const PosteriorFrameArg &a, const PosteriorFrameArg &b) {
        return kaldi::PosteriorEntriesAreDisjoint(a.value, b.value);
      },
      "Returns true if the two lists of pairs have no common .first element.",
      py::arg("post_elem1"), py::arg("post_elem2"));
  m.def(
      "MergePosteriors",
      [](const PosteriorArg &post1, const PosteriorArg &post2, bool merge,
         bool drop_frames) {
        Posterior post;
        // Merging [[(1, 0.5)]] with [[(1, 0.25)]] gives [[(1, 0.75)]] when merge is true, and a
        // frame holding both entries when it is false. The count is 0 in both cases, since the
        // frame shares id 1.
        int32 num_disjoint = kaldi::MergePosteriors(post1.value, post2.value,
                                                    merge, drop_frames, &post);
        return py::make_tuple(num_disjoint, PosteriorToList(post));
      },
      "Merges two posteriors, frame by frame; they must have the same "
      "number of frames.  If 'merge' is true, an id present on a frame of "
      "both gets a single entry with the weights summed (otherwise the "
      "entries are just put together, sorted).  If 'drop_frames' is true, "
      "frames on which the two posteriors had no id in common are emptied.  "
      "Returns the number of frames on which they were disjoint, and the "
      "merged posterior.",
      py::arg("post1"), py::arg("post2"), py::arg("merge"),
      py::arg("drop_frames"));
  m.def(
      "VectorToPosteriorEntry",
      [](const kaldi::VectorBase<BaseFloat> &log_likes, int32 num_gselect,
         BaseFloat min_post) {
        // The ids in the entry are positions in log_likes. For likelihoods 3 and 1, given as their
        // logs, with num_gselect 2 and min_post 0, the entry is [(0, 0.75), (1, 0.25)] and the
        // returned value is log 4.
        std::vector<std::pair<int32, BaseFloat> > entry;
        BaseFloat ans = kaldi::VectorToPosteriorEntry(log_likes, num_gselect,
                                                      min_post, &entry);
        return py::make_tuple(ans, zemba_hmm::FrameToList(entry));
      },
      "Given a vector of log-likelihoods (typically of Gaussians in a GMM, "
      "but could be of pdf-ids), a number num_gselect > 0 and a minimum "
      "posterior 0 <= min_post < 1, returns the log of the summed "
      "likelihoods of the selected entries and the posterior entry: the "
      "softmax of the log-likelihoods, keeping at most num_gselect entries "
      "and dropping those whose posterior is below min_post (keeping at "
      "least one), renormalized, sorted from greatest to least posterior.",
      py::arg("log_likes").none(false), py::arg("num_gselect"),
      py::arg("min_post"));
  // Gives one frame per alignment element, each with a single pair: [4, 4, 7] becomes [[(4, 1.0)],
  // [(4, 1.0)], [(7, 1.0)]].
  m.def(
      "AlignmentToPosterior",
      [](const Int32Sequence &ali) {
        Posterior post;
        {
          py::gil_scoped_release release;
          kaldi::AlignmentToPosterior(ali.values, &post);
        }
        return PosteriorToList(post);
      },
      "Convert an alignment to a posterior (with a scale of 1.0 on each "
      "entry).",
      py::arg("ali"));
  // Only the order within each frame changes; ids stay transition-ids and weights stay as they
  // were. The model is needed to look up the pdf-id of each entry.
  m.def(
      "SortPosteriorByPdfs",
      [](const TransitionModel &tmodel, PosteriorArg post) {
        kaldi::SortPosteriorByPdfs(tmodel, &post.value);
        return PosteriorToList(post.value);
      },
      "Sorts posterior entries so that transition-ids with same pdf-id are "
      "next to each other.",
      py::arg("tmodel").none(false), py::arg("post"));
  const char *kToPdfsDoc =
      "Converts a posterior over transition-ids to be a posterior over "
      "pdf-ids.";
  // The input ids must be transition-ids of this same model. Entries of a frame that fall on one
  // pdf-id are added up: two transition-ids of pdf 0 with weights 0.25 and 0.5 become (0, 0.75).
  m.def(
      "convert_posterior_to_pdfs",
      [](const TransitionModel &tmodel, const PosteriorArg &post_in) {
        Posterior post_out;
        {
          py::gil_scoped_release release;
          kaldi::ConvertPosteriorToPdfs(tmodel, post_in.value, &post_out);
        }
        return PosteriorToList(post_out);
      },
      kToPdfsDoc, py::arg("tmodel").none(false), py::arg("post_in"));
  // Gives the same result as convert_posterior_to_pdfs, but holds the interpreter lock throughout,
  // so other Python threads wait for it.
  m.def(
      "ConvertPosteriorToPdfs",
      [](const TransitionModel &tmodel, const PosteriorArg &post_in) {
        Posterior post_out;
        kaldi::ConvertPosteriorToPdfs(tmodel, post_in.value, &post_out);
        return PosteriorToList(post_out);
      },
      kToPdfsDoc, py::arg("tmodel").none(false), py::arg("post_in"));
  // Works like the pdf conversion, with weights added up per phone. The result no longer tells
  // which state or pdf an entry came from, so any step that needs transition-ids must come first.
  m.def(
      "ConvertPosteriorToPhones",
      [](const TransitionModel &tmodel, const PosteriorArg &post_in) {
        Posterior post_out;
        kaldi::ConvertPosteriorToPhones(tmodel, post_in.value, &post_out);
        return PosteriorToList(post_out);
      },
      "Converts a posterior over transition-ids to be a posterior over "
      "phones.",
      py::arg("tmodel").none(false), py::arg("post_in"));
  const char *kWeightSilenceDoc =
      "Weights any silence phones in the posterior (i.e. any phones in the "
      "set 'silence_set') by scale 'silence_scale'.  The interface is "
      "somewhat unusual: it takes the posterior and returns the weighted "
      "one.";
  // The set holds phones while the entries hold transition-ids; the model links the two. Silence
  // entries are multiplied by the scale and the others are left alone. With a scale of 0 the
  // silence entries are removed instead of staying with zero weight, so a frame can end up empty,
  // but the number of frames does not change.
  m.def(
      "WeightSilencePost",
      [](const TransitionModel &trans_model, const SilenceSet &silence_set,
         BaseFloat silence_scale, PosteriorArg post) {
        kaldi::WeightSilencePost(trans_model, silence_set, silence_scale,
                                 &post.value);
        return PosteriorToList(post.value);
      },
      kWeightSilenceDoc, py::arg("trans_model").none(false),
      py::arg("silence_set").none(false), py::arg("silence_scale"),
      py::arg("post"));
  m.def(
      "weight_silence_post",
      [](const TransitionModel &trans_model, const SilenceSet &silence_set,
         BaseFloat silence_scale, PosteriorArg post, bool distributed) {
        {
          py::gil_scoped_release release;
          // The two ways differ on mixed frames. Take silence weight 0.75, other weight 0.25 and
          // scale 0.5. The plain way gives 0.375 and 0.25. The distributed way scales the whole
          // frame by (0.75 * 0.5 + 0.25) / 1.0 = 0.625, giving 0.46875 and 0.15625. Both totals
          // are 0.625.
          if (distributed)
            kaldi::WeightSilencePostDistributed(trans_model, silence_set,
                                                silence_scale, &post.value);
          else
            kaldi::WeightSilencePost(trans_model, silence_set, silence_scale,
                                     &post.value);
        }
        return PosteriorToList(post.value);
      },
      kWeightSilenceDoc, py::arg("trans_model").none(false),
      py::arg("silence_set").none(false), py::arg("silence_scale"),
      py::arg("post"), py::arg("distributed") = false);
  // Does in one call what AlignmentToPosterior, weight_silence_post and convert_posterior_to_pdfs
  // do in turn, without building Python lists between the steps and with the lock released once
  // for all three.
  m.def(
      "ali_to_pdf_post",
      [](const Int32Sequence &ali, const TransitionModel &trans_model,
         const SilenceSet &silence_set, BaseFloat silence_scale,
         bool distributed) {
        Posterior pdf_post;
        {
          py::gil_scoped_release release;
          // Lives only inside the unlocked block; pdf_post sits outside because it is still needed
          // for the list.
          Posterior post;
          kaldi::AlignmentToPosterior(ali.values, &post);
          if (distributed)
            kaldi::WeightSilencePostDistributed(trans_model, silence_set,
                                                silence_scale, &post);
          else
            kaldi::WeightSilencePost(trans_model, silence_set, silence_scale,
                                     &post);
          // This must come after the weighting, which finds the phone of an entry from its
          // transition-id; once the ids are pdf-ids that lookup would be wrong.
          kaldi::ConvertPosteriorToPdfs(trans_model, post, &pdf_post);
        }
        return PosteriorToList(pdf_post);
      },
      py::arg("ali"), py::arg("trans_model").none(false),
      py::arg("silence_set").none(false), py::arg("silence_scale"),
      py::arg("distributed") = false);
  // Same computation as weight_silence_post with distributed set to true, but run with the
  // interpreter lock held.
  m.def(
      "WeightSilencePostDistributed",
      [](const TransitionModel &trans_model, const SilenceSet &silence_set,
         BaseFloat silence_scale, PosteriorArg post) {
        kaldi::WeightSilencePostDistributed(trans_model, silence_set,
                                            silence_scale, &post.value);
        return PosteriorToList(post.value);
      },
      "This is similar to WeightSilencePost, except that on each frame it "
      "works out the amount by which the overall posterior would be "
      "reduced, and scales down everything on that frame by the same "
      "amount.  It has the effect that frames that are mostly silence get "
      "down-weighted.",
      py::arg("trans_model").none(false), py::arg("silence_set").none(false),
      py::arg("silence_scale"), py::arg("post"));
  const char *kToMatrixDoc =
      "This converts a Posterior to a Matrix.  The number of matrix-rows is "
      "the same as the 'post.size()', the number of matrix-columns is "
      "defined by 'post_dim'.  The elements which are not specified in "
      "'Posterior' are equal to zero.";
  // Fills the caller's matrix and returns None. [[(2, 0.5)], []] with post_dim 3 gives two rows, 0
  // 0 0.5 and 0 0 0. An id is used directly as a column index, so it must lie below post_dim. The
  // matrix argument refuses None because the body dereferences the pointer at once.
  m.def(
      "PosteriorToMatrix",
      [](const PosteriorArg &post, int32 post_dim, kaldi::Matrix<double> *mat) {
        CheckMatrixResize(*mat, post.value.size(), post_dim);
        kaldi::PosteriorToMatrix(post.value, post_dim, mat);
      },
      kToMatrixDoc, py::arg("post"), py::arg("post_dim"),
      py::arg("mat").none(false));
  // Single-precision overload under the same name; pybind11 chooses between the two by the type of
  // the matrix passed.
  m.def(
      "PosteriorToMatrix",
      [](const PosteriorArg &post, int32 post_dim, kaldi::Matrix<float> *mat) {
        CheckMatrixResize(*mat, post.value.size(), post_dim);
        kaldi::PosteriorToMatrix(post.value, post_dim, mat);
      },
      kToMatrixDoc, py::arg("post"), py::arg("post_dim"),
      py::arg("mat").none(false));
  const char *kToPdfMatrixDoc =
      "This converts a Posterior to a Matrix. The number of matrix-rows is "
      "the same as the 'post.size()', the number of matrix-columns is "
      "defined by 'NumPdfs' in the TransitionModel. The elements which are "
      "not specified in 'Posterior' are equal to zero.";
  // Differs from PosteriorToMatrix in that the ids are transition-ids, which the model maps to pdf
  // columns. A posterior already converted to pdf-ids belongs in PosteriorToMatrix instead, with
  // the number of pdfs as post_dim.
  m.def(
      "PosteriorToPdfMatrix",
      [](const PosteriorArg &post, const TransitionModel &model,
         kaldi::Matrix<double> *mat) {
        // The width comes from the model, so the size checked here is the one kaldi gives the
        // matrix.
        CheckMatrixResize(*mat, post.value.size(), model.NumPdfs());
        kaldi::PosteriorToPdfMatrix(post.value, model, mat);
      },
      kToPdfMatrixDoc, py::arg("post"), py::arg("model").none(false),
      py::arg("mat").none(false));
  // Single-precision counterpart of the overload above, with the same checks and the same mapping
  // of ids.
  m.def(
      "PosteriorToPdfMatrix",
      [](const PosteriorArg &post, const TransitionModel &model,
         kaldi::Matrix<float> *mat) {
        CheckMatrixResize(*mat, post.value.size(), model.NumPdfs());
        kaldi::PosteriorToPdfMatrix(post.value, model, mat);
      },
      kToPdfMatrixDoc, py::arg("post"), py::arg("model").none(false),
      py::arg("mat").none(false));
}
