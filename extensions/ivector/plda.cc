// PldaConfig, Plda with its scoring procedures, PldaStats,
// PldaEstimationConfig, PldaEstimator, PldaUnsupervisedAdaptorConfig and
// PldaUnsupervisedAdaptor. The scoring procedures release the interpreter
// lock for their loops; lists and arrays are checked for agreeing lengths
// (ValueError) before any scoring.
#include "ivector/plda.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/numpy.h"
#include "extensions/common/options.h"
#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"
#include "extensions/ivector/ivector.h"
#include "ivector/plda-scoring.h"

namespace py = pybind11;
using kaldi::Matrix;
using kaldi::Plda;
using kaldi::Vector;
using kaldi::VectorBase;

namespace {

using DoubleArray = py::array_t<double>;
using CountArray = py::array_t<int32_t>;
using DoubleList = std::vector<const Vector<double> *>;

// With simple_length_norm, a transformed vector of dimension 4 and length 1 gets the factor
// sqrt(4) / 1 = 2.
const char *kTransformDoc =
    "Moves an i-vector into the model's space (within-class covariance "
    "unit, between-class covariance diagonal), writing it into "
    "transformed_ivector, and returns the factor that gives it the length "
    "the model expects for an average of num_enroll_examples i-vectors "
    "(or the square root of the dimension with simple_length_norm); the "
    "factor is applied only when normalize_length is set.";
const char *kRatioDoc =
    "Returns the log-likelihood ratio log(p(test | same speaker) / p(test "
    "| another speaker)) of a transformed test i-vector given the "
    "transformed mean of num_enroll_utts enrolment i-vectors.";

// Raises ValueError unless `have` >= `need`.
void CheckAtLeast(const char *what, const char *name, size_t have,
                  const char *per, size_t need) {
  // Having more than needed passes; only a shortage raises. With 2 counts for 3 i-vectors the list
  // form of transform_ivectors reports "transform_ivectors: num_examples has 2 entries for 3
  // i-vectors".
  if (have < need)
    throw py::value_error(std::string(what) + ": " + name + " has " +
                          std::to_string(have) + " entries for " +
                          std::to_string(need) + " " + per);
}

// The list as the toolkit procedures take it; TypeError for a None entry.
kaldi::PldaIvectorList AsList(const char *what, const DoubleList &list) {
  // Copies pointers, not vectors: the data stays with its owners, so the result must not outlive
  // the arguments of the call.
  kaldi::PldaIvectorList out(list.begin(), list.end());
  // pybind11 loads a None item as a null pointer. Finding it here, with its index, keeps null out
  // of the scoring procedures.
  for (size_t i = 0; i < out.size(); i++)
    if (out[i] == nullptr)
      throw py::type_error(std::string(what) + ": item " + std::to_string(i) +
                           " of the list of i-vectors is None");
  return out;
}

// Row `r` of a two-dimensional array, its first `cols` entries, into `out`.
// Touches no Python object.
void CopyArrayRow(const py::array &a, py::ssize_t r, kaldi::MatrixIndexT cols,
                  VectorBase<double> *out) {
  // Strides are in bytes, hence the char pointer. In a contiguous array of doubles with 4 columns
  // they are 32 and 8, so row 2, column 1 lies at 2 * 32 + 1 * 8 = 72 bytes.
  const char *base =
      reinterpret_cast<const char *>(a.data()) + r * a.strides(0);
  const py::ssize_t s = a.strides(1);
  double *dst = out->Data();
  // Going by stride handles slices and reversed views, where s may be 16 or -8, and memcpy copes
  // with data not aligned for double. The caller must have made sure that cols is at most shape(1)
  // and that out has at least cols elements.
  for (kaldi::MatrixIndexT j = 0; j < cols; j++)
    std::memcpy(dst + j, base + j * s, sizeof(double));
}

// The first `rows` rows of a two-dimensional array, `cols` entries each.
void CopyArrayRows(const py::array &a, py::ssize_t rows,
                   kaldi::MatrixIndexT cols, Matrix<double> *out) {
  // The loop below writes each entry, so the new storage needs no clearing.
  out->Resize(static_cast<kaldi::MatrixIndexT>(rows), cols, kaldi::kUndefined);
  for (py::ssize_t r = 0; r < rows; r++) {
    kaldi::SubVector<double> row(out->Row(static_cast<kaldi::MatrixIndexT>(r)));
    CopyArrayRow(a, r, cols, &row);
  }
}

// Copies a one-dimensional array by its byte stride, so a view such as a[::2] works too. The
// elements must be int32, which the CountArray parameters ensure by converting on entry. Both
// callers run this with the interpreter lock released. An empty array gives an empty vector.
std::vector<int32> CountsFromArray(const py::array &a) {
  zemba::CheckNumpyDims(a, 1);
  std::vector<int32> counts(a.shape(0));
  const char *base = reinterpret_cast<const char *>(a.data());
  for (py::ssize_t i = 0; i < a.shape(0); i++)
    std::memcpy(&counts[i], base + i * a.strides(0), sizeof(int32));
  return counts;
}

// Presents the rows of m as a list of vector pointers without copying numbers. The list points
// into *rows and those views point into m, so both must stay alive and unresized while the list is
// used.
kaldi::PldaIvectorList RowsOf(const Matrix<double> &m,
                              std::vector<kaldi::SubVector<double>> *rows) {
  rows->clear();
  rows->reserve(m.NumRows());
  kaldi::PldaIvectorList list;
  for (kaldi::MatrixIndexT r = 0; r < m.NumRows(); r++)
    rows->emplace_back(m.Row(r));
  // Pointers are taken once rows has its final size; an address taken while a vector still grows
  // can go stale with a reallocation.
  for (auto &row : *rows) list.push_back(&row);
  return list;
}

// The ratio of two arrays, with the lock released.
double RatioFromArrays(const Plda &plda, const DoubleArray &enroll, int32 n,
                       const DoubleArray &test) {
  // The caller's arguments hold the arrays, so their buffers outlive the released section; e and t
  // are private copies that the scoring works on.
  py::gil_scoped_release release;
  Vector<double> e, t;
  zemba::CopyArrayToVector<double>(enroll, &e);
  zemba::CopyArrayToVector<double>(test, &t);
  return plda.LogLikelihoodRatio(e, n, t);
}

// The element function of log_likelihood_ratio (vectorize passes its
// arguments by non-const reference).
double RatioElement(Plda &plda, DoubleArray enroll, int32 n, DoubleArray test) {
  // vectorize broadcasts over the plain number n alone and passes the model and both arrays
  // through whole: with num_enroll_utts [1, 2, 5] it calls this three times and gives three
  // ratios. Each call copies both arrays afresh.
  return RatioFromArrays(plda, enroll, n, test);
}

// Turns the toolkit's out parameter into a pair, which Python receives as a tuple (index, score).
// Both callers run this without the interpreter lock; the tuple is built after they return, with
// the lock held again.
std::pair<int32, float> Classify(const Plda &plda,
                                 const VectorBase<double> &utterance,
                                 const kaldi::PldaIvectorList &speakers,
                                 const std::vector<int32> &counts) {
  float best = 0.0f;
  int32 index = kaldi::PldaClassify(plda, utterance, speakers, counts, &best);
  return std::make_pair(index, best);
}

// Several methods have one overload for toolkit vectors and one for numpy arrays. pybind11 tries
// the overloads in order without conversions, then again with them. A list of toolkit vectors thus
// finds its own overload of transform_ivectors although the array one is registered first, and an
// array of another element type is converted to double only in the second round. While a lambda
// has the lock released it may work on C++ data only; pybind11 converts its result after it has
// returned.
void DefinePlda(py::module &m) {
  zemba::BoundClass<Plda>(m, "Plda")
      .def(py::init<>())
      .def(py::init<const Plda &>(), py::arg("other").none(false))
      .def(
          "transform_ivector",
          [](const Plda &self, const Vector<double> &ivector,
             int32 num_examples) {
            py::gil_scoped_release release;
            std::vector<Vector<double>> out;
            // The batch procedure serves for one vector here: one-element lists of inputs and
            // counts go in, and the single result is out[0].
            kaldi::PldaTransformIvectors(self, {&ivector}, {num_examples},
                                         &out);
            // out[0] is an element, not a local variable, so without std::move the vector would be
            // copied.
            return std::move(out[0]);
          },
          py::arg("ivector").none(false), py::arg("num_examples"))
      .def(
          "transform_ivector",
          [](const Plda &self, const DoubleArray &ivector, int32 num_examples) {
            py::gil_scoped_release release;
            Vector<double> v;
            zemba::CopyArrayToVector<double>(ivector, &v);
            std::vector<Vector<double>> out;
            kaldi::PldaTransformIvectors(self, {&v}, {num_examples}, &out);
            return std::move(out[0]);
          },
          py::arg("ivector"), py::arg("num_examples"))
      .def(
          "classify_utterance",
          [](const Plda &self, const Vector<double> &utterance_ivector,
             const DoubleList &speaker_ivectors,
             const std::vector<int32> &speaker_counts) {
            // The counts set how many i-vectors are needed: 3 counts need at least 3 of them. This
            // check and the search for None come before the lock is released.
            CheckAtLeast("classify_utterance", "speaker_ivectors",
                         speaker_ivectors.size(), "speaker counts",
                         speaker_counts.size());
            kaldi::PldaIvectorList list =
                AsList("classify_utterance", speaker_ivectors);
            py::gil_scoped_release release;
            return Classify(self, utterance_ivector, list, speaker_counts);
          },
          py::arg("utterance_ivector").none(false), py::arg("speaker_ivectors"),
          py::arg("speaker_counts"))
      .def(
          "classify_utterance",
          [](const Plda &self, const DoubleArray &utterance_ivector,
             const DoubleArray &speaker_ivectors,
             const CountArray &speaker_counts) {
            // The checks below may throw while the lock is released: py::value_error is an
            // ordinary C++ exception, and unwinding past release takes the lock back before
            // pybind11 turns it into ValueError.
            py::gil_scoped_release release;
            Vector<double> u;
            zemba::CopyArrayToVector<double>(utterance_ivector, &u);
            std::vector<int32> counts = CountsFromArray(speaker_counts);
            zemba::CheckNumpyDims(speaker_ivectors, 2);
            CheckAtLeast("classify_utterance", "speaker_ivectors",
                         speaker_ivectors.shape(0), "speaker counts",
                         counts.size());
            // Each speaker row needs at least as many entries as the utterance has. With an
            // utterance of 200 entries, a speaker array of shape (10, 256) and 8 counts, the first
            // 8 rows and their first 200 columns are used.
            CheckAtLeast("classify_utterance", "each row of speaker_ivectors",
                         speaker_ivectors.shape(1),
                         "entries of utterance_ivector", u.Dim());
            Matrix<double> speakers;
            CopyArrayRows(speaker_ivectors,
                          static_cast<py::ssize_t>(counts.size()), u.Dim(),
                          &speakers);
            // Declared here rather than inside RowsOf, because list points into it until Classify
            // is done.
            std::vector<kaldi::SubVector<double>> rows;
            kaldi::PldaIvectorList list = RowsOf(speakers, &rows);
            return Classify(self, u, list, counts);
          },
          py::arg("utterance_ivector"), py::arg("speaker_ivectors"),
          py::arg("speaker_counts"))
      .def(
          "generate_affinity_matrix",
          [](const Plda &self, const DoubleList &ivectors) {
            kaldi::PldaIvectorList list =
                AsList("generate_affinity_matrix", ivectors);
            py::gil_scoped_release release;
            Matrix<float> affinity;
            kaldi::PldaAffinityMatrix(self, list, &affinity);
            return affinity;
          },
          py::arg("ivectors"))
      .def(
          "transform_ivectors",
          [](const Plda &self, const DoubleArray &ivectors,
             const CountArray &num_examples) {
            // Declared outside the block so that it outlives the released section; its vectors
            // become Python objects after the return, with the lock held.
            std::vector<Vector<double>> out;
            {
              py::gil_scoped_release release;
              zemba::CheckNumpyDims(ivectors, 2);
              std::vector<int32> counts = CountsFromArray(num_examples);
              CheckAtLeast("transform_ivectors", "ivectors", ivectors.shape(0),
                           "counts", counts.size());
              Matrix<double> rows_copy;
              // The number of counts sets how many rows are copied, and all columns are taken;
              // NarrowExtent brings numpy's extent to the toolkit's index type. Rows past the last
              // count are ignored.
              CopyArrayRows(ivectors, static_cast<py::ssize_t>(counts.size()),
                            zemba::NarrowExtent(ivectors.shape(1)), &rows_copy);
              std::vector<kaldi::SubVector<double>> rows;
              kaldi::PldaIvectorList list = RowsOf(rows_copy, &rows);
              kaldi::PldaTransformIvectors(self, list, counts, &out);
            }
            return out;
          },
          py::arg("ivectors"), py::arg("num_examples"))
      .def(
          "transform_ivectors",
          [](const Plda &self, const DoubleList &ivectors,
             const std::vector<int32> &num_examples) {
            // Here the i-vectors set the number and the counts may be in excess; in the array
            // overload above the counts set it and the rows may be in excess.
            CheckAtLeast("transform_ivectors", "num_examples",
                         num_examples.size(), "i-vectors", ivectors.size());
            kaldi::PldaIvectorList list =
                AsList("transform_ivectors", ivectors);
            std::vector<Vector<double>> out;
            {
              py::gil_scoped_release release;
              kaldi::PldaTransformIvectors(self, list, num_examples, &out);
            }
            return out;
          },
          py::arg("ivectors"), py::arg("num_examples"))
      .def(
          "score",
          [](const Plda &self, const VectorBase<double> &utterance_ivector,
             const DoubleList &transformed_enrolled_ivectors,
             const std::vector<int32> &num_enroll_utts) {
            // num_enroll_utts may be longer than the list but not shorter, so that each enrolled
            // i-vector has its count.
            CheckAtLeast("score", "num_enroll_utts", num_enroll_utts.size(),
                         "enrolled i-vectors",
                         transformed_enrolled_ivectors.size());
            kaldi::PldaIvectorList list =
                AsList("score", transformed_enrolled_ivectors);
            std::vector<float> scores;
            {
              py::gil_scoped_release release;
              kaldi::PldaScoreEnrolled(self, utterance_ivector, list,
                                       num_enroll_utts, &scores);
            }
            return scores;
          },
          py::arg("utterance_ivector").none(false),
          py::arg("transformed_enrolled_ivectors"), py::arg("num_enroll_utts"))
      .def(
          "score",
          [](const Plda &self, const VectorBase<float> &utterance_ivector,
             const std::vector<const Vector<float> *>
                 &transformed_enrolled_ivectors) {
            size_t n = transformed_enrolled_ivectors.size();
            for (size_t i = 0; i < n; i++)
              if (transformed_enrolled_ivectors[i] == nullptr)
                throw py::type_error("score: item " + std::to_string(i) +
                                     " of the list of i-vectors is None");
            std::vector<float> scores;
            {
              py::gil_scoped_release release;
              Vector<double> u(utterance_ivector);
              kaldi::PldaIvectorList list;
              std::vector<Vector<double>> copies;
              // Without this reserve, a later emplace_back could reallocate copies, the widened
              // double vectors, and leave the pointers already in list dangling.
              copies.reserve(n);
              for (const Vector<float> *e : transformed_enrolled_ivectors) {
                copies.emplace_back(*e);
                list.push_back(&copies.back());
              }
              // This overload takes no counts: each enrolled vector is scored as coming from one
              // utterance, so 3 vectors go with the counts 1, 1, 1.
              kaldi::PldaScoreEnrolled(self, u, list, std::vector<int32>(n, 1),
                                       &scores);
            }
            return scores;
          },
          py::arg("utterance_ivector").none(false),
          py::arg("transformed_enrolled_ivectors"))
      .def(
          "log_likelihood_distance",
          [](const Plda &self, const DoubleArray &utterance_one_ivector,
             const DoubleArray &utterance_two_ivector) {
            py::gil_scoped_release release;
            Vector<double> a, b;
            zemba::CopyArrayToVector<double>(utterance_one_ivector, &a);
            zemba::CopyArrayToVector<double>(utterance_two_ivector, &b);
            // Given back in double precision, whereas the vectorized form below stores its
            // distances as float32.
            return static_cast<double>(kaldi::PldaDistance(self, a, b));
          },
          py::arg("utterance_one_ivector"), py::arg("utterance_two_ivector"))
      .def(
          "log_likelihood_distance_vectorized",
          [](const Plda &self, const DoubleArray &utterance_one_ivector,
             const DoubleArray &utterance_two_ivector) {
            // Rows are paired, not crossed or broadcast: two arrays of shape (5, 200) give 5
            // distances, entry r from row r of each. Shapes that differ in either extent are
            // refused.
            zemba::CheckNumpyDims(utterance_one_ivector, 2);
            zemba::CheckNumpyDims(utterance_two_ivector, 2);
            if (utterance_one_ivector.shape(0) !=
                    utterance_two_ivector.shape(0) ||
                utterance_one_ivector.shape(1) !=
                    utterance_two_ivector.shape(1))
              throw py::value_error(
                  "log_likelihood_distance_vectorized: the arrays have "
                  "shapes (" +
                  std::to_string(utterance_one_ivector.shape(0)) + ", " +
                  std::to_string(utterance_one_ivector.shape(1)) + ") and (" +
                  std::to_string(utterance_two_ivector.shape(0)) + ", " +
                  std::to_string(utterance_two_ivector.shape(1)) + ")");
            py::ssize_t rows = utterance_one_ivector.shape(0);
            kaldi::MatrixIndexT cols =
                zemba::NarrowExtent(utterance_one_ivector.shape(1));
            // Creating the array needs the interpreter, so it happens before the release, and the
            // loop then writes through the raw pointer only. Zero rows give an empty result.
            py::array_t<float> y(rows);
            float *out = y.mutable_data();
            {
              py::gil_scoped_release release;
              // Allocated once and overwritten for each row, with exactly the cols elements that
              // CopyArrayRow fills.
              Vector<double> a(cols), b(cols);
              for (py::ssize_t r = 0; r < rows; r++) {
                CopyArrayRow(utterance_one_ivector, r, cols, &a);
                CopyArrayRow(utterance_two_ivector, r, cols, &b);
                out[r] = kaldi::PldaDistance(self, a, b);
              }
            }
            return y;
          },
          py::arg("utterance_one_ivector"), py::arg("utterance_two_ivector"))
      .def(py::pickle(&zemba::BinaryState<Plda>, &zemba::FromBinaryState<Plda>))
      .def(
          "TransformIvector",
          [](const Plda &self, const kaldi::PldaConfig &config,
             const VectorBase<double> &ivector, int32 num_enroll_examples,
             VectorBase<double> *transformed_ivector) {
            // transformed_ivector is a VectorBase, which cannot be resized, so it has to arrive
            // with Dim() elements. In each of the two overloads the input and the output have the
            // same precision.
            return self.TransformIvector(config, ivector, num_enroll_examples,
                                         transformed_ivector);
          },
          kTransformDoc, py::arg("config").none(false),
          py::arg("ivector").none(false), py::arg("num_enroll_examples"),
          py::arg("transformed_ivector").none(false))
      .def(
          "TransformIvector",
          [](const Plda &self, const kaldi::PldaConfig &config,
             const VectorBase<float> &ivector, int32 num_enroll_examples,
             VectorBase<float> *transformed_ivector) {
            return static_cast<double>(self.TransformIvector(
                config, ivector, num_enroll_examples, transformed_ivector));
          },
          kTransformDoc, py::arg("config").none(false),
          py::arg("ivector").none(false), py::arg("num_enroll_examples"),
          py::arg("transformed_ivector").none(false))
      .def("LogLikelihoodRatio", &Plda::LogLikelihoodRatio, kRatioDoc,
           py::arg("transformed_enroll_ivector").none(false),
           py::arg("num_enroll_utts"),
           py::arg("transformed_test_ivector").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def(
          "LogLikelihoodRatio",
          [](const Plda &self, const VectorBase<float> &enroll, int32 n,
             const VectorBase<float> &test) {
            py::gil_scoped_release release;
            // The scoring works on double vectors, so the float ones are widened into copies
            // first.
            Vector<double> e(enroll), t(test);
            return self.LogLikelihoodRatio(e, n, t);
          },
          kRatioDoc, py::arg("transformed_enroll_ivector").none(false),
          py::arg("num_enroll_utts"),
          py::arg("transformed_test_ivector").none(false))
      .def("LogLikelihoodRatio", &RatioFromArrays, kRatioDoc,
           py::arg("transformed_enroll_ivector"), py::arg("num_enroll_utts"),
           py::arg("transformed_test_ivector"))
      .def("log_likelihood_ratio", py::vectorize(&RatioElement),
           "Numpy vectorized function for log-likelihood ratio.",
           py::arg("transformed_enroll_ivector"), py::arg("num_enroll_utts"),
           py::arg("transformed_test_ivector"))
      .def("SmoothWithinClassCovariance", &Plda::SmoothWithinClassCovariance,
           "Adds smoothing_factor (for example 0.1) times the between-class "
           "covariance to the within-class covariance, for models trained "
           "on too few utterances per speaker.",
           py::arg("smoothing_factor"))
      .def("ApplyTransform", &Plda::ApplyTransform,
           "Projects the model by in_transform (at most Dim() rows, Dim() "
           "columns), as when i-vectors are reduced in dimension by a PCA "
           "transform for diarization.",
           py::arg("in_transform").none(false))
      .def("Dim", &Plda::Dim)
      .def("Read", &Plda::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &Plda::Write, py::arg("os").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>());
}

}  // namespace

void pybind_ivector_plda(py::module &m) {
  using Config = kaldi::PldaConfig;
  // PldaConfig goes before Plda, whose TransformIvector takes it, and Plda before the estimator
  // and the adaptor, which take a Plda to write to: pybind11 shows Python type names in signatures
  // only for types registered by then.
  zemba::OptionsBinder<Config>(m, "PldaConfig")
      .init()
      .field("normalize_length", &Config::normalize_length)
      .field("simple_length_norm", &Config::simple_length_norm)
      .pickle();

  DefinePlda(m);

  using Stats = kaldi::PldaStats;
  // The usual sequence is AddSamples once per speaker, then Sort, then the construction of a
  // PldaEstimator, which expects sorted statistics. IsSorted tells whether the sorting is still
  // due.
  zemba::BoundClass<Stats>(m, "PldaStats")
      .def(py::init<>())
      .def("AddSamples", &Stats::AddSamples,
           "Adds the rows of group as the samples of one class (a speaker), "
           "each with weight weight (normally 1.0).",
           py::arg("weight"), py::arg("group").none(false))
      .def("Dim", &Stats::Dim)
      .def("Init", &Stats::Init, py::arg("dim"))
      .def("Sort", &Stats::Sort)
      .def("IsSorted", &Stats::IsSorted);

  using EstConfig = kaldi::PldaEstimationConfig;
  zemba::OptionsBinder<EstConfig>(m, "PldaEstimationConfig")
      .init()
      .field("num_em_iters", &EstConfig::num_em_iters)
      .pickle();

  using Estimator = kaldi::PldaEstimator;
  // The estimator refers to the statistics instead of owning them, so keep_alive<1, 2> makes the
  // new estimator (1) hold the stats object (2). Estimate writes into a Plda supplied by the
  // caller, and estimate wraps it to return a new one.
  zemba::BoundClass<Estimator>(m, "PldaEstimator")
      .def(py::init<const Stats &>(), py::arg("stats").none(false),
           py::keep_alive<1, 2>())
      .def("Estimate", &Estimator::Estimate, py::arg("config").none(false),
           py::arg("output").none(false))
      .def(
          "estimate",
          [](Estimator &self, const EstConfig &config) {
            // Starts out empty, for Estimate to fill. The unique_ptr frees the model if Estimate
            // throws and otherwise hands its ownership to Python.
            auto plda = std::make_unique<Plda>();
            self.Estimate(config, plda.get());
            return plda;
          },
          py::arg("config").none(false));

  using AdaptConfig = kaldi::PldaUnsupervisedAdaptorConfig;
  zemba::OptionsBinder<AdaptConfig>(m, "PldaUnsupervisedAdaptorConfig")
      .init()
      .field("mean_diff_scale", &AdaptConfig::mean_diff_scale)
      .field("within_covar_scale", &AdaptConfig::within_covar_scale)
      .field("between_covar_scale", &AdaptConfig::between_covar_scale)
      .pickle();

  using Adaptor = kaldi::PldaUnsupervisedAdaptor;
  const char *kAddStatsDoc =
      "Add stats to this class.  Normally the weight will be 1.0.";
  // The adaptor gathers i-vectors one call at a time, and UpdatePlda then changes the given Plda
  // in place, so the AddStats calls have to come first. AddStats is overloaded in C++, so
  // overload_cast names the signature to bind, one for double and one for float vectors.
  zemba::BoundClass<Adaptor>(m, "PldaUnsupervisedAdaptor")
      .def(py::init<>())
      .def(
          "AddStats",
          py::overload_cast<double, const Vector<double> &>(&Adaptor::AddStats),
          kAddStatsDoc, py::arg("weight"), py::arg("ivector").none(false))
      .def("AddStats",
           py::overload_cast<double, const Vector<float> &>(&Adaptor::AddStats),
           kAddStatsDoc, py::arg("weight"), py::arg("ivector").none(false))
      .def("UpdatePlda", &Adaptor::UpdatePlda, kAddStatsDoc,
           py::arg("config").none(false), py::arg("plda").none(false));
}
