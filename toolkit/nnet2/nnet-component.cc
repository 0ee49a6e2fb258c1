/*
 * Implements the layers of an nnet2 network: building one from a config line or a stream, running
 * it forward, passing derivatives back and writing it out. NewFromString and ReadNew choose the
 * class by its type name and then call its InitFromString or Read. In training, Propagate fills
 * the output matrix, one row per frame, and Backprop turns the output derivative into the input
 * derivative; a to_update component collects statistics in some nonlinear layers and takes a
 * parameter step in the updatable ones. ChunkInfo describes how rows form chunks, which the
 * splicing layers depend on. The final part reshapes trained networks.
 */
#include "nnet2/nnet-component.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <numeric>
#include <sstream>

#include "cudamatrix/cu-math.h"
#include "gmm/model-common.h"
#include "matrix/matrix-functions.h"
#include "nnet2/nnet-precondition.h"
#include "util/kaldi-io.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet2 {

// ---------------------------------------------------------------------------
// ChunkInfo

ChunkInfo::ChunkInfo(int32 feat_dim, int32 num_chunks, int32 first_offset,
                     int32 last_offset)
    : feat_dim_(feat_dim),
      num_chunks_(num_chunks),
      first_offset_(first_offset),
      last_offset_(last_offset) {
  // offsets_ stays empty here, which marks a chunk without gaps: GetIndex and GetOffset then
  // subtract or add first_offset_ instead of searching a list.
  Check();
}

// The offsets must be sorted and free of repeats, because GetIndex finds them by binary search and
// the two ends are taken as the smallest and the largest. A list without gaps is dropped in favour
// of its ends: 3, 4, 5 spans 5 - 3 + 1 = 3 positions with 3 entries and is cleared, while 0, 2, 4
// spans 5 and is kept.
ChunkInfo::ChunkInfo(int32 feat_dim, int32 num_chunks,
                     const std::vector<int32> &offsets)
    : feat_dim_(feat_dim), num_chunks_(num_chunks) {
  if (offsets.empty()) KALDI_ERR << "ChunkInfo: the list of offsets is empty.";
  first_offset_ = offsets.front();
  last_offset_ = offsets.back();
  offsets_ = offsets;
  if (static_cast<int64>(last_offset_) - first_offset_ + 1 ==
      static_cast<int64>(offsets_.size()))
    offsets_.clear();
  Check();
}

// Rows of the whole matrix, the rows of a chunk times the number of chunks, computed in 64 bits so
// that a product beyond int32 is caught and not wrapped. A layout from offset 2 to 6 with 4 chunks
// has 5 * 4 = 20 rows. A last offset well before the first gives a negative count, which raises
// the error as well.
int32 ChunkInfo::NumRows() const {
  int64 per_chunk = offsets_.empty()
                        ? static_cast<int64>(last_offset_) - first_offset_ + 1
                        : static_cast<int64>(offsets_.size());
  int64 rows = per_chunk * num_chunks_;
  if (rows < 0 || rows > std::numeric_limits<int32>::max())
    KALDI_ERR << "ChunkInfo: " << num_chunks_ << " chunks of " << per_chunk
              << " rows do not describe a matrix.";
  return static_cast<int32>(rows);
}

// Rows of a single chunk. The number of chunks is tested first, as the division below would
// otherwise be by zero for a layout without chunks.
int32 ChunkInfo::ChunkSize() const {
  if (num_chunks_ <= 0)
    KALDI_ERR << "ChunkInfo: chunk size asked of a layout of " << num_chunks_
              << " chunks.";
  return NumRows() / num_chunks_;
}

// Turns a frame offset into a row within the chunk, the inverse of GetOffset. With offsets 0, 2,
// 4, offset 4 is row 2, while offset 3 fails the assertion because that frame is not stored. The
// splicing layers depend on this to catch an input chunk with too little context.
int32 ChunkInfo::GetIndex(int32 offset) const {
  if (offsets_.empty()) {
    KALDI_ASSERT(offset <= last_offset_ && offset >= first_offset_);
    return offset - first_offset_;
  }
  std::vector<int32>::const_iterator iter =
      std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  KALDI_ASSERT(iter != offsets_.end() && *iter == offset);
  return static_cast<int32>(iter - offsets_.begin());
}

// The offset of a row within the chunk. index is widened before the addition, so the range
// assertion sees the true sum and not a wrapped one; a negative index fails there too, since the
// sum then falls below first_offset_.
int32 ChunkInfo::GetOffset(int32 index) const {
  if (offsets_.empty()) {
    int64 offset = static_cast<int64>(index) + first_offset_;
    KALDI_ASSERT(offset <= last_offset_ && offset >= first_offset_);
    return static_cast<int32>(offset);
  }
  KALDI_ASSERT(index >= 0 && index < static_cast<int32>(offsets_.size()));
  return offsets_[index];
}

// Validates a layout. With an explicit list, first_offset_ and last_offset_ must repeat its ends;
// without one, the range must start at 0 or later and must not run backwards. Calling NumRows at
// the end also raises its error for a layout too large for int32.
void ChunkInfo::Check() const {
  KALDI_ASSERT(feat_dim_ > 0 && num_chunks_ > 0);
  if (!offsets_.empty()) {
    KALDI_ASSERT(first_offset_ == offsets_.front() &&
                 last_offset_ == offsets_.back());
  } else {
    KALDI_ASSERT(first_offset_ >= 0 && last_offset_ >= first_offset_);
  }
  KALDI_ASSERT(NumRows() % num_chunks_ == 0);
}

// Compares both dimensions of a matrix with the layout, so that row arithmetic based on the chunk
// size stays inside the matrix.
void ChunkInfo::CheckSize(const CuMatrixBase<BaseFloat> &mat) const {
  KALDI_ASSERT(mat.NumRows() == NumRows() && mat.NumCols() == NumCols());
}

// ---------------------------------------------------------------------------
// Component

void Component::Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                          const CuMatrixBase<BaseFloat> &in,
                          CuMatrix<BaseFloat> *out) const {
  KALDI_ASSERT(out != NULL);
  // The output is resized just when its shape differs, so a caller that reuses one matrix for
  // equal minibatches avoids an allocation. Its old contents then remain, which is why the
  // Propagate called below has to overwrite them and not add to them.
  if (out->NumRows() != out_info.NumRows() ||
      out->NumCols() != out_info.NumCols())
    out->Resize(out_info.NumRows(), out_info.NumCols());
  Propagate(in_info, out_info, in, static_cast<CuMatrixBase<BaseFloat> *>(out));
}

// Reads the type token, makes a component of that class and lets its Read take the rest. The
// opening token is used up here, which is why the Read methods accept a stream that starts either
// with it or with the field after it. The unique_ptr frees the half-read component if Read raises
// an error; on success the caller owns the result.
Component *Component::ReadNew(std::istream &is, bool binary) {
  std::string token;
  ReadToken(is, binary, &token);  // "<TypeName>"
  std::string type;
  // The angle brackets are stripped to get the class name, so "<TanhComponent>" becomes
  // "TanhComponent". A token without them leaves type empty and ends in the error for an unknown
  // type.
  if (token.size() >= 2 && token.front() == '<' && token.back() == '>')
    type = token.substr(1, token.size() - 2);
  std::unique_ptr<Component> ans;
  if (!type.empty()) ans.reset(NewComponentOfType(type));
  if (ans == nullptr) KALDI_ERR << "Unknown component type " << token;
  ans->Read(is, binary);
  return ans.release();
}

// The table from type names to classes, used both for config lines and for the bracketed names in
// model files; a new component has to be entered here before either can make one. The caller owns
// the result. An unknown name gives NULL, which both callers turn into an error with their own
// text.
Component *Component::NewComponentOfType(const std::string &type) {
  if (type == "SigmoidComponent") return new SigmoidComponent();
  if (type == "TanhComponent") return new TanhComponent();
  if (type == "SoftmaxComponent") return new SoftmaxComponent();
  if (type == "AffineComponent") return new AffineComponent();
  if (type == "AffineComponentPreconditionedOnline")
    return new AffineComponentPreconditionedOnline();
  if (type == "SpliceComponent") return new SpliceComponent();
  if (type == "PowerComponent") return new PowerComponent();
  if (type == "LogSoftmaxComponent") return new LogSoftmaxComponent();
  if (type == "RectifiedLinearComponent") return new RectifiedLinearComponent();
  if (type == "NormalizeComponent") return new NormalizeComponent();
  if (type == "SoftHingeComponent") return new SoftHingeComponent();
  if (type == "PnormComponent") return new PnormComponent();
  if (type == "MaxoutComponent") return new MaxoutComponent();
  if (type == "ScaleComponent") return new ScaleComponent();
  if (type == "SumGroupComponent") return new SumGroupComponent();
  if (type == "PermuteComponent") return new PermuteComponent();
  if (type == "DctComponent") return new DctComponent();
  if (type == "FixedLinearComponent") return new FixedLinearComponent();
  if (type == "FixedAffineComponent") return new FixedAffineComponent();
  if (type == "FixedScaleComponent") return new FixedScaleComponent();
  if (type == "FixedBiasComponent") return new FixedBiasComponent();
  if (type == "DropoutComponent") return new DropoutComponent();
  if (type == "AdditiveNoiseComponent") return new AdditiveNoiseComponent();
  if (type == "MaxpoolingComponent") return new MaxpoolingComponent();
  if (type == "AffineComponentPreconditioned")
    return new AffineComponentPreconditioned();
  if (type == "BlockAffineComponent") return new BlockAffineComponent();
  if (type == "BlockAffineComponentPreconditioned")
    return new BlockAffineComponentPreconditioned();
  if (type == "SpliceMaxComponent") return new SpliceMaxComponent();
  if (type == "Convolutional1dComponent") return new Convolutional1dComponent();
  return NULL;
}

// Splits a config line after its first word: "SigmoidComponent dim=512" gives the type
// "SigmoidComponent" and the arguments "dim=512". InitFromString raises an error on arguments it
// cannot use, and the unique_ptr then frees the component; otherwise the caller owns it.
Component *Component::NewFromString(const std::string &initializer_line) {
  std::istringstream istr(initializer_line);
  std::string type;
  istr >> type >> std::ws;
  std::string rest_of_line;
  std::getline(istr, rest_of_line);
  std::unique_ptr<Component> ans(NewComponentOfType(type));
  if (ans == nullptr)
    KALDI_ERR << "Bad initializer line (no such type of Component): "
              << initializer_line;
  ans->InitFromString(rest_of_line);
  return ans.release();
}

// The description shared by the layers; several of them put this text first and add their own
// settings after it.
std::string Component::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim()
     << ", output-dim=" << OutputDim();
  return os.str();
}

std::string UpdatableComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", learning-rate=" << LearningRate();
  return os.str();
}

namespace {

// Reads a token that must be token2, or token1 followed by token2 (Read is
// called both after ReadNew took the opening token and without it).
void ExpectOneOrTwoTokens(std::istream &is, bool binary,
                          const std::string &token1,
                          const std::string &token2) {
  std::string temp;
  ReadToken(is, binary, &temp);
  // After ReadNew the stream stands at token2 already. When Read is called directly it stands at
  // token1, and token2 must follow; in both cases the stream is left at the value that belongs to
  // token2.
  if (temp == token1) {
    ExpectToken(is, binary, token2);
  } else if (temp != token2) {
    KALDI_ERR << "Expecting token " << token1 << " or " << token2 << " but got "
              << temp;
  }
}

// The name comes from Type(), so a class that inherits a Read or Write built on these tokens still
// uses its own name in the stream.
std::string OpeningToken(const Component &c) { return "<" + c.Type() + ">"; }
std::string ClosingToken(const Component &c) { return "</" + c.Type() + ">"; }

// The fields of *string but the i'th, joined by single blanks.
void RemoveField(const std::vector<std::string> &fields, size_t i,
                 std::string *string) {
  // The string is rebuilt from the split fields and not edited in place. It thereby becomes
  // exactly empty once the last option has been taken out, and the InitFromString methods use that
  // emptiness to tell that no unknown option is left.
  string->clear();
  for (size_t j = 0; j < fields.size(); j++) {
    if (j == i) continue;
    if (!string->empty()) *string += " ";
    *string += fields[j];
  }
}

// Index of the field starting "name=", or -1.
int64 FindField(const std::string &name, const std::string &string,
                std::vector<std::string> *fields) {
  // Blanks and tabs separate the fields, and empty fields are dropped. The name is compared
  // together with its equals sign from the start of the field, so a search for "dim" does not hit
  // "input-dim=40". The first match counts; a repeated option stays in the string and shows up
  // later as left over.
  SplitStringToVector(string, " \t", true, fields);
  std::string prefix = name + "=";
  for (size_t i = 0; i < fields->size(); i++)
    if ((*fields)[i].compare(0, prefix.size(), prefix) == 0)
      return static_cast<int64>(i);
  return -1;
}

// Checks the chunk layouts agree with the matrices of a propagation.
void CheckPropagateArgs(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> *out) {
  // The two layouts must describe the same number of chunks, because row i of a chunk in the
  // output belongs to the chunk of the same number in the input.
  KALDI_ASSERT(out != NULL);
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  KALDI_ASSERT(in_info.NumChunks() == out_info.NumChunks());
}

// Preconditions shared by layers whose input and output have the same width. value is whichever of
// the two matrices the layer computes its slope from. in_deriv may have any size on entry, since
// the callers resize it after this check.
void CheckDerivArgs(const CuMatrixBase<BaseFloat> &value,
                    const CuMatrixBase<BaseFloat> &out_deriv,
                    CuMatrix<BaseFloat> *in_deriv, int32 dim) {
  KALDI_ASSERT(in_deriv != NULL);
  KALDI_ASSERT(out_deriv.NumCols() == dim && value.NumCols() == dim &&
               value.NumRows() == out_deriv.NumRows());
}

}  // namespace

// The ParseFromString overloads take one option out of the string: on a hit they store the value,
// remove the field and return true; if the option is absent they leave both string and param
// alone, so a default set by the caller survives. "dim=40 power=2" asked for "dim" gives 40 and
// leaves "power=2". Here a value that is not an integer is an error, not a false.
bool ParseFromString(const std::string &name, std::string *string,
                     int32 *param) {
  std::vector<std::string> fields;
  int64 i = FindField(name, *string, &fields);
  if (i < 0) return false;
  if (!ConvertStringToInteger(fields[i].substr(name.size() + 1), param))
    KALDI_ERR << "Bad option " << fields[i];
  RemoveField(fields, i, string);
  return true;
}

// The first letter alone decides: "true", "T" and "t" give true, "False" and "f" give false. An
// empty value or a digit such as 1 raises the error.
bool ParseFromString(const std::string &name, std::string *string,
                     bool *param) {
  std::vector<std::string> fields;
  int64 i = FindField(name, *string, &fields);
  if (i < 0) return false;
  std::string value = fields[i].substr(name.size() + 1);
  if (!value.empty() && (value[0] == 'f' || value[0] == 'F'))
    *param = false;
  else if (!value.empty() && (value[0] == 't' || value[0] == 'T'))
    *param = true;
  else
    KALDI_ERR << "Bad option " << fields[i];
  RemoveField(fields, i, string);
  return true;
}

// An unreadable number raises an error, so a false return can be taken to mean that the option was
// not given.
bool ParseFromString(const std::string &name, std::string *string,
                     BaseFloat *param) {
  std::vector<std::string> fields;
  int64 i = FindField(name, *string, &fields);
  if (i < 0) return false;
  if (!ConvertStringToReal(fields[i].substr(name.size() + 1), param))
    KALDI_ERR << "Bad option " << fields[i];
  RemoveField(fields, i, string);
  return true;
}

bool ParseFromString(const std::string &name, std::string *string,
                     std::string *param) {
  std::vector<std::string> fields;
  int64 i = FindField(name, *string, &fields);
  if (i < 0) return false;
  *param = fields[i].substr(name.size() + 1);
  RemoveField(fields, i, string);
  return true;
}

// Integers separated by colons, such as "context=-2:0:2". The false argument keeps empty parts
// instead of skipping them, so "1::2" is rejected and not read as two numbers.
bool ParseFromString(const std::string &name, std::string *string,
                     std::vector<int32> *param) {
  std::vector<std::string> fields;
  int64 i = FindField(name, *string, &fields);
  if (i < 0) return false;
  if (!SplitStringToIntegers(fields[i].substr(name.size() + 1), ":", false,
                             param))
    KALDI_ERR << "Bad option " << fields[i];
  RemoveField(fields, i, string);
  return true;
}

// ---------------------------------------------------------------------------
// NonlinearComponent

NonlinearComponent::NonlinearComponent(const NonlinearComponent &other)
    : dim_(other.dim_),
      value_sum_(other.value_sum_),
      deriv_sum_(other.deriv_sum_),
      count_(other.count_) {}

// Changing the dimension discards the statistics, because sums of the old size could not be
// combined with outputs of the new one. AffineComponent::Widen goes through here when it enlarges
// the layers that follow.
void NonlinearComponent::SetDim(int32 dim) {
  KALDI_ASSERT(dim > 0);
  dim_ = dim;
  value_sum_.Resize(dim);
  deriv_sum_.Resize(dim);
  count_ = 0.0;
}

// The component whose statistics Backprop is to fill, or NULL when none are wanted. Another type
// is an error, since the statistics would otherwise be lost without notice.
NonlinearComponent *NonlinearComponent::StatsTarget(Component *to_update) {
  if (to_update == NULL) return NULL;
  NonlinearComponent *ans = dynamic_cast<NonlinearComponent *>(to_update);
  if (ans == NULL)
    KALDI_ERR << "Backprop: the component to update is a " << to_update->Type()
              << ", not a nonlinear component.";
  return ans;
}

// Adds the column sums of one minibatch to the running sums. Two rows (0.2, 0.8) and (0.4, 0.6)
// add (0.6, 1.4) to value_sum_ and 2 to count_, so value_sum_ over count_ is the average output of
// each unit. deriv is NULL for layers that keep no slope statistics.
void NonlinearComponent::UpdateStats(const CuMatrixBase<BaseFloat> &out_value,
                                     const CuMatrixBase<BaseFloat> *deriv) {
  KALDI_ASSERT(out_value.NumCols() == InputDim());
  KALDI_ASSERT(deriv == NULL || (deriv->NumCols() == InputDim() &&
                                 deriv->NumRows() == out_value.NumRows()));
  // The sums may have no size yet, for example after reading a model stored with empty ones. The
  // test is repeated under the lock because another thread may have resized them in between, and
  // resizing again would wipe what that thread has added.
  if (value_sum_.Dim() != InputDim() ||
      (deriv != NULL && deriv_sum_.Dim() != InputDim())) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_sum_.Dim() != InputDim()) {
      value_sum_.Resize(InputDim());
      count_ = 0.0;
    }
    // When the slope sums start later than the value sums, the values and the count are cleared
    // too, so that both sums and count_ cover the same frames.
    if (deriv != NULL && deriv_sum_.Dim() != InputDim()) {
      deriv_sum_.Resize(InputDim());
      count_ = 0.0;
      value_sum_.SetZero();
    }
  }
  count_ += out_value.NumRows();
  CuVector<BaseFloat> temp(InputDim());
  temp.AddRowSumMat(1.0, out_value, 0.0);
  value_sum_.AddVec(1.0, temp);
  if (deriv != NULL) {
    temp.AddRowSumMat(1.0, *deriv, 0.0);
    deriv_sum_.AddVec(1.0, temp);
  }
}

// The count is scaled along with the sums. The averages stay as they were, while the weight of
// these statistics in a later Add changes.
void NonlinearComponent::Scale(BaseFloat scale) {
  value_sum_.Scale(scale);
  deriv_sum_.Scale(scale);
  count_ *= scale;
}

// Adds alpha times the other's statistics. An empty sum stands for zero: this side takes over the
// other's size if it has none, and an empty sum on the other side is skipped. Two nonzero sizes
// that differ fail the assertion.
void NonlinearComponent::Add(BaseFloat alpha, const NonlinearComponent &other) {
  if (other.value_sum_.Dim() != 0 && value_sum_.Dim() != 0)
    KALDI_ASSERT(other.value_sum_.Dim() == value_sum_.Dim());
  if (other.deriv_sum_.Dim() != 0 && deriv_sum_.Dim() != 0)
    KALDI_ASSERT(other.deriv_sum_.Dim() == deriv_sum_.Dim());
  if (value_sum_.Dim() == 0 && other.value_sum_.Dim() != 0)
    value_sum_.Resize(other.value_sum_.Dim());
  if (deriv_sum_.Dim() == 0 && other.deriv_sum_.Dim() != 0)
    deriv_sum_.Resize(other.deriv_sum_.Dim());
  if (other.value_sum_.Dim() != 0) value_sum_.AddVec(alpha, other.value_sum_);
  if (other.deriv_sum_.Dim() != 0) deriv_sum_.AddVec(alpha, other.deriv_sum_);
  count_ += alpha * other.count_;
}

// Serves the nonlinear layers that share this format, as the outer tokens are built from Type().
// Sums of dimension 0 are accepted as absent statistics and sized later by UpdateStats; any other
// size must equal dim_, because the entries belong to the units one by one.
void NonlinearComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, OpeningToken(*this), "<Dim>");
  ReadBasicType(is, binary, &dim_);
  ExpectToken(is, binary, "<ValueSum>");
  value_sum_.Read(is, binary);
  ExpectToken(is, binary, "<DerivSum>");
  deriv_sum_.Read(is, binary);
  ExpectToken(is, binary, "<Count>");
  ReadBasicType(is, binary, &count_);
  ExpectToken(is, binary, ClosingToken(*this));
  if (dim_ < 0 || (value_sum_.Dim() != 0 && value_sum_.Dim() != dim_) ||
      (deriv_sum_.Dim() != 0 && deriv_sum_.Dim() != dim_))
    KALDI_ERR << "Reading " << Type() << ": dimension " << dim_
              << " with statistics of dimensions " << value_sum_.Dim()
              << " and " << deriv_sum_.Dim();
}

// Fields and tokens must keep the order that Read expects; a change on one side needs the same
// change on the other, or stored models no longer load.
void NonlinearComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, OpeningToken(*this));
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<ValueSum>");
  value_sum_.Write(os, binary);
  WriteToken(os, binary, "<DerivSum>");
  deriv_sum_.Write(os, binary);
  WriteToken(os, binary, "<Count>");
  WriteBasicType(os, binary, count_);
  WriteToken(os, binary, ClosingToken(*this));
}

// The dimension is the one option these layers take. Whatever remains in args after it has been
// removed makes the line invalid, and the error quotes the line as it was given, which is why a
// copy is kept.
void NonlinearComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0;
  bool ok = ParseFromString("dim", &args, &dim);
  if (!ok || !args.empty() || dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(dim);
}

// ---------------------------------------------------------------------------
// Sigmoid, tanh, softmax

void SigmoidComponent::Propagate(const ChunkInfo &in_info,
                                 const ChunkInfo &out_info,
                                 const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->Sigmoid(in);
}

// The slope of the sigmoid follows from the output, so the input matrix is left unnamed and
// unused.
void SigmoidComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                const CuMatrixBase<BaseFloat> &,
                                const CuMatrixBase<BaseFloat> &out_value,
                                const CuMatrixBase<BaseFloat> &out_deriv,
                                Component *to_update,
                                CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(out_value, out_deriv, in_deriv, dim_);
  NonlinearComponent *stats = StatsTarget(to_update);
  // y' = y (1 - y)
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  // An output of 0.8 passes through 1, then 1 - 0.8 = 0.2, then 0.2 * 0.8 = 0.16.
  in_deriv->Set(1.0);
  in_deriv->AddMat(-1.0, out_value);
  in_deriv->MulElements(out_value);
  // The statistics are of the bare slope, so they have to be taken before the next line multiplies
  // the derivative of the objective into the same matrix.
  if (stats != NULL) stats->UpdateStats(out_value, in_deriv);
  in_deriv->MulElements(out_deriv);
}

void TanhComponent::Propagate(const ChunkInfo &in_info,
                              const ChunkInfo &out_info,
                              const CuMatrixBase<BaseFloat> &in,
                              CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->Tanh(in);
}

// Like the sigmoid, this works from the output alone, and the statistics see the slope before
// out_deriv is multiplied in.
void TanhComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                             const CuMatrixBase<BaseFloat> &,
                             const CuMatrixBase<BaseFloat> &out_value,
                             const CuMatrixBase<BaseFloat> &out_deriv,
                             Component *to_update,
                             CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(out_value, out_deriv, in_deriv, dim_);
  NonlinearComponent *stats = StatsTarget(to_update);
  // y' = 1 - y^2
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  // An output of 0.5 passes through 0.5, 0.25, -0.25 and 0.75.
  in_deriv->CopyFromMat(out_value);
  in_deriv->ApplyPow(2.0);
  in_deriv->Scale(-1.0);
  in_deriv->Add(1.0);
  if (stats != NULL) stats->UpdateStats(out_value, in_deriv);
  in_deriv->MulElements(out_deriv);
}

void SoftmaxComponent::Propagate(const ChunkInfo &in_info,
                                 const ChunkInfo &out_info,
                                 const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  // Normalises across the columns of a row, so the frames of a minibatch stay independent of one
  // another.
  out->SoftMaxPerRow(in);
  // Keeps the later logarithm of tiny outputs finite.
  out->ApplyFloor(1.0e-20);
}

// Unlike in the elementwise layers, an input here affects the whole row of outputs, so the result
// is no product by elements. For p = (0.5, 0.5) and e = (1, 0), p . e is 0.5 and the result is
// (0.25, -0.25). A row of the result sums to zero, because raising all inputs by the same amount
// leaves the softmax unchanged.
void SoftmaxComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                const CuMatrixBase<BaseFloat> &,
                                const CuMatrixBase<BaseFloat> &out_value,
                                const CuMatrixBase<BaseFloat> &out_deriv,
                                Component *to_update,
                                CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(out_value, out_deriv, in_deriv, dim_);
  NonlinearComponent *stats = StatsTarget(to_update);
  // d_i = p_i (e_i - p . e)
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  in_deriv->DiffSoftmaxPerRow(out_value, out_deriv);
  // Only the output sums are kept: mixing up uses them.
  if (stats != NULL) stats->UpdateStats(out_value);
}

// ---------------------------------------------------------------------------
// AffineComponent

AffineComponent::AffineComponent(const AffineComponent &other)
    : UpdatableComponent(other),
      linear_params_(other.linear_params_),
      bias_params_(other.bias_params_),
      is_gradient_(other.is_gradient_) {}

// The weights have one row per output and one column per input, so the number of rows must match
// the number of biases.
AffineComponent::AffineComponent(const CuMatrixBase<BaseFloat> &linear_params,
                                 const CuVectorBase<BaseFloat> &bias_params,
                                 BaseFloat learning_rate)
    : UpdatableComponent(learning_rate),
      linear_params_(linear_params),
      bias_params_(bias_params),
      is_gradient_(false) {
  KALDI_ASSERT(linear_params.NumRows() == bias_params.Dim() &&
               bias_params.Dim() != 0);
}

// Scales weights and biases alike; scaling both by s multiplies the output of the layer by s.
void AffineComponent::Scale(BaseFloat scale) {
  linear_params_.Scale(scale);
  bias_params_.Scale(scale);
}

// Gives the parameters new shapes and zeroes them, so the old values are lost; callers that want
// to keep them have to copy them first.
void AffineComponent::Resize(int32 input_dim, int32 output_dim) {
  KALDI_ASSERT(input_dim > 0 && output_dim > 0);
  bias_params_.Resize(output_dim);
  linear_params_.Resize(output_dim, input_dim);
}

namespace {
// Casts the other operand and demands equal dimensions, so that Add and DotProduct can go element
// by element. self supplies the dimensions to compare and the type named in the errors, what the
// operation. A class derived from AffineComponent passes the cast, so a plain layer can be
// combined with a preconditioned one of the same size.
const AffineComponent &AffinePartner(const UpdatableComponent &other,
                                     const AffineComponent &self,
                                     const char *what) {
  const AffineComponent *ans = dynamic_cast<const AffineComponent *>(&other);
  if (ans == NULL)
    KALDI_ERR << what << " of " << self.Type() << " with a " << other.Type();
  if (ans->InputDim() != self.InputDim() ||
      ans->OutputDim() != self.OutputDim())
    KALDI_ERR << what << " of " << self.Type() << " " << self.OutputDim() << "x"
              << self.InputDim() << " with one of " << ans->OutputDim() << "x"
              << ans->InputDim();
  return *ans;
}
}  // namespace

// Adds alpha times the other's parameters; with a gradient accumulator as the other operand this
// is a gradient step of size alpha.
void AffineComponent::Add(BaseFloat alpha, const UpdatableComponent &other_in) {
  const AffineComponent &other = AffinePartner(other_in, *this, "Add");
  linear_params_.AddMat(alpha, other.linear_params_);
  bias_params_.AddVec(alpha, other.bias_params_);
}

// With treat_as_gradient the component becomes an accumulator. The flag makes Backprop use
// UpdateSimple, and the learning rate of 1 makes that add the plain gradient to the zeroed
// parameters, without scaling.
void AffineComponent::SetZero(bool treat_as_gradient) {
  if (treat_as_gradient) SetLearningRate(1.0);
  linear_params_.SetZero();
  bias_params_.SetZero();
  if (treat_as_gradient) is_gradient_ = true;
}

// The new parameters may have another shape than the old ones, as long as they agree with each
// other; SoftmaxComponent::MixUp uses this to give the layer more outputs.
void AffineComponent::SetParams(const VectorBase<BaseFloat> &bias,
                                const MatrixBase<BaseFloat> &linear) {
  KALDI_ASSERT(bias.Dim() == linear.NumRows());
  bias_params_ = bias;
  linear_params_ = linear;
}

// Adds independent Gaussian noise of deviation stddev to the parameters. The temporaries are
// copied from the parameters for their shape; SetRandn overwrites the values.
void AffineComponent::PerturbParams(BaseFloat stddev) {
  CuMatrix<BaseFloat> temp_linear(linear_params_);
  temp_linear.SetRandn();
  linear_params_.AddMat(stddev, temp_linear);
  CuVector<BaseFloat> temp_bias(bias_params_);
  temp_bias.SetRandn();
  bias_params_.AddVec(stddev, temp_bias);
}

// The reported deviations are root mean squares about zero. The trace of W W^T is the sum of the
// squared entries, so the entries 3 and 4 give sqrt(25 / 2), about 3.5. The entry count is
// multiplied in floating point, which keeps it from overflowing int32 in a large layer.
std::string AffineComponent::Info() const {
  BaseFloat size = static_cast<BaseFloat>(linear_params_.NumRows()) *
                   static_cast<BaseFloat>(linear_params_.NumCols());
  BaseFloat linear_stddev = std::sqrt(
                TraceMatMat(linear_params_, linear_params_, kTrans) / size),
            bias_stddev = std::sqrt(VecVec(bias_params_, bias_params_) /
                                    bias_params_.Dim());
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", linear-params-stddev=" << linear_stddev
     << ", bias-params-stddev=" << bias_stddev
     << ", learning-rate=" << LearningRate();
  return os.str();
}

// A separate copy that the caller owns. Members are assigned one by one, so a member added to the
// class has to be added here as well or the copy loses it.
Component *AffineComponent::Copy() const {
  AffineComponent *ans = new AffineComponent();
  ans->learning_rate_ = learning_rate_;
  ans->linear_params_ = linear_params_;
  ans->bias_params_ = bias_params_;
  ans->is_gradient_ = is_gradient_;
  return ans;
}

// Treats the two components as long parameter vectors. The trace of A B^T is the sum of the
// products of matching entries, so rows (1, 2) and (3, 4) contribute 3 + 8 = 11; the biases are
// added in the same way.
BaseFloat AffineComponent::DotProduct(
    const UpdatableComponent &other_in) const {
  const AffineComponent &other = AffinePartner(other_in, *this, "DotProduct");
  return TraceMatMat(linear_params_, other.linear_params_, kTrans) +
         VecVec(bias_params_, other.bias_params_);
}

// Draws unit Gaussian parameters and scales them to the wanted deviations.
// UpdatableComponent::Init is written out in full because the Init overloads of this class hide
// it.
void AffineComponent::Init(BaseFloat learning_rate, int32 input_dim,
                           int32 output_dim, BaseFloat param_stddev,
                           BaseFloat bias_stddev) {
  KALDI_ASSERT(output_dim > 0 && input_dim > 0 && param_stddev >= 0.0);
  UpdatableComponent::Init(learning_rate);
  linear_params_.Resize(output_dim, input_dim);
  bias_params_.Resize(output_dim);
  linear_params_.SetRandn();
  linear_params_.Scale(param_stddev);
  bias_params_.SetRandn();
  bias_params_.Scale(bias_stddev);
}

namespace {
// [linear bias] from a matrix file into the two parts.
void ReadAffineMatrix(const std::string &filename, CuMatrix<BaseFloat> *linear,
                      CuVector<BaseFloat> *bias) {
  // The file holds one row per output with the bias in the last column, so a 100 x 41 matrix gives
  // 40 inputs and 100 outputs. Two columns are the fewest that leave one for the weights.
  CuMatrix<BaseFloat> mat;
  ReadKaldiObject(filename, &mat);
  if (mat.NumCols() < 2 || mat.NumRows() < 1)
    KALDI_ERR << "The affine parameters in " << filename << " have "
              << mat.NumRows() << " rows and " << mat.NumCols()
              << " columns; at least 1 and 2 are needed.";
  int32 input_dim = mat.NumCols() - 1, output_dim = mat.NumRows();
  linear->Resize(output_dim, input_dim);
  bias->Resize(output_dim);
  linear->CopyFromMat(mat.Range(0, output_dim, 0, input_dim));
  bias->CopyColFromMat(mat, input_dim);
}
}  // namespace

void AffineComponent::Init(BaseFloat learning_rate,
                           std::string matrix_filename) {
  UpdatableComponent::Init(learning_rate);
  ReadAffineMatrix(matrix_filename, &linear_params_, &bias_params_);
}

// Two ways of setting up the layer. With matrix= both dimensions and values come from the file,
// and input-dim and output-dim serve as cross-checks; without it both dimensions are required and
// the parameters are random. Options in use vanish from args, so a param-stddev given next to
// matrix= stays behind and is reported as not understood.
void AffineComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  bool ok = true;
  BaseFloat learning_rate = learning_rate_;
  std::string matrix_filename;
  int32 input_dim = -1, output_dim = -1;
  ParseFromString("learning-rate", &args, &learning_rate);
  if (ParseFromString("matrix", &args, &matrix_filename)) {
    Init(learning_rate, matrix_filename);
    if (ParseFromString("input-dim", &args, &input_dim) &&
        input_dim != InputDim())
      KALDI_ERR << "input-dim mismatch vs. matrix.";
    if (ParseFromString("output-dim", &args, &output_dim) &&
        output_dim != OutputDim())
      KALDI_ERR << "output-dim mismatch vs. matrix.";
  } else {
    ok = ok && ParseFromString("input-dim", &args, &input_dim);
    ok = ok && ParseFromString("output-dim", &args, &output_dim);
    if (!ok || input_dim <= 0 || output_dim <= 0)
      KALDI_ERR << "Bad initializer " << orig_args;
    // The default deviation keeps the linear part of an output near unit variance for independent
    // inputs of unit variance: with 400 inputs it is 1 / sqrt(400) = 0.05, and 400 * 0.05^2 = 1.
    BaseFloat param_stddev = 1.0 / std::sqrt(input_dim), bias_stddev = 1.0;
    ParseFromString("param-stddev", &args, &param_stddev);
    ParseFromString("bias-stddev", &args, &bias_stddev);
    // Tested before Init so that a misspelt option is reported before the parameters are drawn.
    // The same test after the if covers the branch that reads a file.
    if (!args.empty())
      KALDI_ERR << "Could not process these elements in initializer: " << args;
    Init(learning_rate, input_dim, output_dim, param_stddev, bias_stddev);
  }
  if (!args.empty())
    KALDI_ERR << "Could not process these elements in initializer: " << args;
}

void AffineComponent::Propagate(const ChunkInfo &in_info,
                                const ChunkInfo &out_info,
                                const CuMatrixBase<BaseFloat> &in,
                                CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  // The bias is written into the rows first and the linear part added on top of it, as the final
  // 1.0 says. Because the first step overwrites, the old contents of out do not matter.
  out->CopyRowsFromVec(bias_params_);
  out->AddMatMat(1.0, in, kNoTrans, linear_params_, kTrans, 1.0);
}

// A plain gradient step. The bias takes the column sums of out_deriv, the weights the sum over
// frames of the outer product of derivative and input, both times the learning rate. The sign is
// plus, so the step raises the objective whose derivatives are passed in.
void AffineComponent::UpdateSimple(const CuMatrixBase<BaseFloat> &in_value,
                                   const CuMatrixBase<BaseFloat> &out_deriv) {
  bias_params_.AddRowSumMat(learning_rate_, out_deriv, 1.0);
  linear_params_.AddMatMat(learning_rate_, out_deriv, kTrans, in_value,
                           kNoTrans, 1.0);
}

void AffineComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                               const CuMatrixBase<BaseFloat> &in_value,
                               const CuMatrixBase<BaseFloat> &,
                               const CuMatrixBase<BaseFloat> &out_deriv,
                               Component *to_update_in,
                               CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(out_deriv.NumCols() == OutputDim());
  AffineComponent *to_update = NULL;
  // NULL asks for the input derivative alone. Otherwise the target may be this component or
  // another of the same size, such as a gradient accumulator, and in_value is needed as well, so
  // its shape is checked here and not for plain propagation of derivatives.
  if (to_update_in != NULL) {
    to_update = dynamic_cast<AffineComponent *>(to_update_in);
    if (to_update == NULL)
      KALDI_ERR << "Backprop of " << Type() << ": the component to update is "
                << "a " << to_update_in->Type();
    KALDI_ASSERT(to_update->InputDim() == InputDim() &&
                 to_update->OutputDim() == OutputDim());
    KALDI_ASSERT(in_value.NumRows() == out_deriv.NumRows() &&
                 in_value.NumCols() == InputDim());
  }
  // No input derivative is asked for below the first updatable layer.
  if (in_deriv != NULL) {
    // In row form the input derivative is the output derivative times W, untransposed. The last
    // argument 0.0 discards what in_deriv held.
    in_deriv->Resize(out_deriv.NumRows(), InputDim());
    in_deriv->AddMatMat(1.0, out_deriv, kNoTrans, linear_params_, kNoTrans,
                        0.0);
  }
  // The update comes second so that the derivative above uses the
  // parameters as they were when to_update is this.
  if (to_update != NULL) {
    // An accumulator must receive the raw gradient. It therefore goes round Update, which in the
    // preconditioned components transforms the gradient and may limit its size.
    if (to_update->is_gradient_)
      to_update->UpdateSimple(in_value, out_deriv);
    else
      to_update->Update(in_value, out_deriv);
  }
}

// The two parameter fields that the affine types have in common; their own settings follow in the
// stream. A mismatch between weight rows and biases is refused here, since later matrix operations
// take both to have one entry per output.
void AffineComponent::ReadParams(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<LinearParams>");
  linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  if (linear_params_.NumRows() != bias_params_.Dim())
    KALDI_ERR << "Reading " << Type() << ": " << linear_params_.NumRows()
              << " rows of linear parameters with " << bias_params_.Dim()
              << " biases";
}

void AffineComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, OpeningToken(*this), "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  ReadParams(is, binary);
  std::string tok;
  ReadToken(is, binary, &tok);
  if (tok == "<AvgInput>") {  // statistics of older models, dropped
    CuVector<BaseFloat> avg_input;
    avg_input.Read(is, binary);
    BaseFloat avg_input_count;
    ExpectToken(is, binary, "<AvgInputCount>");
    ReadBasicType(is, binary, &avg_input_count);
    ReadToken(is, binary, &tok);
  }
  // The gradient flag is optional in the stream. Without it, the token just read must already be
  // the closing one, and the parameters count as a model and not as a gradient.
  if (tok == "<IsGradient>") {
    ReadBasicType(is, binary, &is_gradient_);
    ExpectToken(is, binary, ClosingToken(*this));
  } else {
    is_gradient_ = false;
    if (tok != ClosingToken(*this))
      KALDI_ERR << "Expected token " << ClosingToken(*this) << ", got " << tok;
  }
}

void AffineComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, OpeningToken(*this));
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<IsGradient>");
  WriteBasicType(os, binary, is_gradient_);
  WriteToken(os, binary, ClosingToken(*this));
}

// Weights and biases together: 40 inputs and 100 outputs give 41 * 100 = 4100, the vector length
// that Vectorize and UnVectorize insist on.
int32 AffineComponent::GetParameterDim() const {
  return (InputDim() + 1) * OutputDim();
}

// The rows of the weights one after another, then the biases from position n on. UnVectorize reads
// the same order, so a vector made here and altered elsewhere can be put back.
void AffineComponent::Vectorize(VectorBase<BaseFloat> *params) const {
  KALDI_ASSERT(params != NULL && params->Dim() == GetParameterDim());
  int32 n = InputDim() * OutputDim();
  params->Range(0, n).CopyRowsFromMat(linear_params_);
  params->Range(n, OutputDim()).CopyFromVec(bias_params_);
}

void AffineComponent::UnVectorize(const VectorBase<BaseFloat> &params) {
  KALDI_ASSERT(params.Dim() == GetParameterDim());
  int32 n = InputDim() * OutputDim();
  linear_params_.CopyRowsFromVec(params.Range(0, n));
  bias_params_.CopyFromVec(params.Range(n, OutputDim()));
}

// ---------------------------------------------------------------------------
// AffineComponentPreconditionedOnline

AffineComponentPreconditionedOnline::AffineComponentPreconditionedOnline(
    const AffineComponent &orig, int32 rank_in, int32 rank_out,
    int32 update_period, BaseFloat num_samples_history, BaseFloat alpha)
    : max_change_per_sample_(0.1) {
  linear_params_ = orig.linear_params_;
  bias_params_ = orig.bias_params_;
  learning_rate_ = orig.learning_rate_;
  is_gradient_ = orig.is_gradient_;
  rank_in_ = rank_in;
  rank_out_ = rank_out;
  update_period_ = update_period;
  num_samples_history_ = num_samples_history;
  alpha_ = alpha;
  // The preconditioner settings exist twice, as members of this class and inside the two
  // preconditioners. This call copies them across and is needed after a change of the members.
  SetPreconditionerConfigs();
}

// The rank of a preconditioner has to stay below the dimension it works on, so the ranks are cut
// where needed: a rank_in_ of 30 with 20 inputs becomes 19. A dimension of 1 is refused because it
// would leave rank 0.
void AffineComponentPreconditionedOnline::Resize(int32 input_dim,
                                                 int32 output_dim) {
  KALDI_ASSERT(input_dim > 1 && output_dim > 1);
  if (rank_in_ >= input_dim) rank_in_ = input_dim - 1;
  if (rank_out_ >= output_dim) rank_out_ = output_dim - 1;
  bias_params_.Resize(output_dim);
  linear_params_.Resize(output_dim, input_dim);
  // The preconditioners have adapted to data of the old dimensions. Assigning a fresh one drops
  // that state and the settings with it, which is why the configuration is set again afterwards.
  OnlinePreconditioner fresh;
  preconditioner_in_ = fresh;
  preconditioner_out_ = fresh;
  SetPreconditionerConfigs();
}

void AffineComponentPreconditionedOnline::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, OpeningToken(*this), "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  ReadParams(is, binary);
  std::string tok;
  ReadToken(is, binary, &tok);
  if (tok == "<Rank>") {  // one rank for both sides, in older models
    ReadBasicType(is, binary, &rank_in_);
    rank_out_ = rank_in_;
  } else {
    if (tok != "<RankIn>") KALDI_ERR << "Expected token <RankIn>, got " << tok;
    ReadBasicType(is, binary, &rank_in_);
    ExpectToken(is, binary, "<RankOut>");
    ReadBasicType(is, binary, &rank_out_);
  }
  ReadToken(is, binary, &tok);
  // The update period may be absent. It is then 1, and the token already read has to be
  // <NumSamplesHistory>; in both cases the stream ends up at the value of that field.
  if (tok == "<UpdatePeriod>") {
    ReadBasicType(is, binary, &update_period_);
    ExpectToken(is, binary, "<NumSamplesHistory>");
  } else {
    update_period_ = 1;
    if (tok != "<NumSamplesHistory>")
      KALDI_ERR << "Expected token <NumSamplesHistory>, got " << tok;
  }
  ReadBasicType(is, binary, &num_samples_history_);
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &alpha_);
  ExpectToken(is, binary, "<MaxChangePerSample>");
  ReadBasicType(is, binary, &max_change_per_sample_);
  ExpectToken(is, binary, ClosingToken(*this));
  // The tests on real numbers are written as the negation of what must hold, so a NaN, which fails
  // such comparisons, is rejected along with values out of range.
  if (rank_in_ < 0 || rank_out_ < 0 || update_period_ < 1 ||
      !(num_samples_history_ > 0.0 && num_samples_history_ <= 1.0e+06) ||
      !(alpha_ >= 0.0) || !(max_change_per_sample_ >= 0.0))
    KALDI_ERR << "Reading " << Type() << ": bad preconditioner settings "
              << "rank-in=" << rank_in_ << " rank-out=" << rank_out_
              << " update-period=" << update_period_
              << " num-samples-history=" << num_samples_history_
              << " alpha=" << alpha_
              << " max-change-per-sample=" << max_change_per_sample_;
  SetPreconditionerConfigs();
}

// Works as AffineComponent::InitFromString, except that the preconditioner options are taken out
// before the two branches, since both need them. Options not given keep the defaults set in the
// declarations.
void AffineComponentPreconditionedOnline::InitFromString(std::string args) {
  std::string orig_args(args);
  bool ok = true;
  std::string matrix_filename;
  BaseFloat learning_rate = learning_rate_;
  BaseFloat num_samples_history = 2000.0, alpha = 4.0,
            max_change_per_sample = 0.1;
  int32 input_dim = -1, output_dim = -1, rank_in = 30, rank_out = 80,
        update_period = 1;
  ParseFromString("learning-rate", &args, &learning_rate);
  ParseFromString("num-samples-history", &args, &num_samples_history);
  ParseFromString("alpha", &args, &alpha);
  ParseFromString("max-change-per-sample", &args, &max_change_per_sample);
  ParseFromString("rank-in", &args, &rank_in);
  ParseFromString("rank-out", &args, &rank_out);
  ParseFromString("update-period", &args, &update_period);
  if (ParseFromString("matrix", &args, &matrix_filename)) {
    Init(learning_rate, rank_in, rank_out, update_period, num_samples_history,
         alpha, max_change_per_sample, matrix_filename);
    if (ParseFromString("input-dim", &args, &input_dim) &&
        input_dim != InputDim())
      KALDI_ERR << "input-dim mismatch vs. matrix.";
    if (ParseFromString("output-dim", &args, &output_dim) &&
        output_dim != OutputDim())
      KALDI_ERR << "output-dim mismatch vs. matrix.";
  } else {
    ok = ok && ParseFromString("input-dim", &args, &input_dim);
    ok = ok && ParseFromString("output-dim", &args, &output_dim);
    if (!ok || input_dim <= 0 || output_dim <= 0)
      KALDI_ERR << "Bad initializer " << orig_args;
    BaseFloat param_stddev = 1.0 / std::sqrt(input_dim), bias_stddev = 1.0;
    ParseFromString("param-stddev", &args, &param_stddev);
    ParseFromString("bias-stddev", &args, &bias_stddev);
    if (!args.empty())
      KALDI_ERR << "Could not process these elements in initializer: " << args;
    Init(learning_rate, input_dim, output_dim, param_stddev, bias_stddev,
         rank_in, rank_out, update_period, num_samples_history, alpha,
         max_change_per_sample);
  }
  if (!args.empty())
    KALDI_ERR << "Could not process these elements in initializer: " << args;
}

// The input side works on the layer's inputs and the output side on the derivatives. They may
// differ in rank, but share history length, alpha and update period.
void AffineComponentPreconditionedOnline::SetPreconditionerConfigs() {
  preconditioner_in_.SetRank(rank_in_);
  preconditioner_in_.SetNumSamplesHistory(num_samples_history_);
  preconditioner_in_.SetAlpha(alpha_);
  preconditioner_in_.SetUpdatePeriod(update_period_);
  preconditioner_out_.SetRank(rank_out_);
  preconditioner_out_.SetNumSamplesHistory(num_samples_history_);
  preconditioner_out_.SetAlpha(alpha_);
  preconditioner_out_.SetUpdatePeriod(update_period_);
}

void AffineComponentPreconditionedOnline::Init(
    BaseFloat learning_rate, int32 rank_in, int32 rank_out, int32 update_period,
    BaseFloat num_samples_history, BaseFloat alpha,
    BaseFloat max_change_per_sample, std::string matrix_filename) {
  // 0 is allowed and switches the limit on the parameter change off in Update.
  KALDI_ASSERT(max_change_per_sample >= 0.0);
  UpdatableComponent::Init(learning_rate);
  rank_in_ = rank_in;
  rank_out_ = rank_out;
  update_period_ = update_period;
  num_samples_history_ = num_samples_history;
  alpha_ = alpha;
  SetPreconditionerConfigs();
  max_change_per_sample_ = max_change_per_sample;
  ReadAffineMatrix(matrix_filename, &linear_params_, &bias_params_);
}

// Draws the parameters as the plain affine layer does, then records the preconditioner settings.
// SetPreconditionerConfigs has to come after the members are assigned, because it reads them.
void AffineComponentPreconditionedOnline::Init(
    BaseFloat learning_rate, int32 input_dim, int32 output_dim,
    BaseFloat param_stddev, BaseFloat bias_stddev, int32 rank_in,
    int32 rank_out, int32 update_period, BaseFloat num_samples_history,
    BaseFloat alpha, BaseFloat max_change_per_sample) {
  KALDI_ASSERT(output_dim > 0 && input_dim > 0 && param_stddev >= 0.0 &&
               bias_stddev >= 0.0 && max_change_per_sample >= 0.0);
  UpdatableComponent::Init(learning_rate);
  linear_params_.Resize(output_dim, input_dim);
  bias_params_.Resize(output_dim);
  linear_params_.SetRandn();
  linear_params_.Scale(param_stddev);
  bias_params_.SetRandn();
  bias_params_.Scale(bias_stddev);
  rank_in_ = rank_in;
  rank_out_ = rank_out;
  update_period_ = update_period;
  num_samples_history_ = num_samples_history;
  alpha_ = alpha;
  SetPreconditionerConfigs();
  max_change_per_sample_ = max_change_per_sample;
}

// The ranks and the other settings are stored, but not what the preconditioners have learnt, so a
// component read back starts adapting anew. The two ranks are written as separate fields, one of
// the two forms that Read accepts.
void AffineComponentPreconditionedOnline::Write(std::ostream &os,
                                                bool binary) const {
  WriteToken(os, binary, OpeningToken(*this));
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<RankIn>");
  WriteBasicType(os, binary, rank_in_);
  WriteToken(os, binary, "<RankOut>");
  WriteBasicType(os, binary, rank_out_);
  WriteToken(os, binary, "<UpdatePeriod>");
  WriteBasicType(os, binary, update_period_);
  WriteToken(os, binary, "<NumSamplesHistory>");
  WriteBasicType(os, binary, num_samples_history_);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, alpha_);
  WriteToken(os, binary, "<MaxChangePerSample>");
  WriteBasicType(os, binary, max_change_per_sample_);
  WriteToken(os, binary, ClosingToken(*this));
}

std::string AffineComponentPreconditionedOnline::Info() const {
  std::ostringstream os;
  os << AffineComponent::Info() << ", rank-in=" << rank_in_
     << ", rank-out=" << rank_out_
     << ", num_samples_history=" << num_samples_history_
     << ", update_period=" << update_period_ << ", alpha=" << alpha_
     << ", max-change-per-sample=" << max_change_per_sample_;
  return os.str();
}

// The preconditioners are assigned along with the parameters, so the copy goes on from the same
// adapted state and not from a fresh one.
Component *AffineComponentPreconditionedOnline::Copy() const {
  AffineComponentPreconditionedOnline *ans =
      new AffineComponentPreconditionedOnline();
  ans->learning_rate_ = learning_rate_;
  ans->rank_in_ = rank_in_;
  ans->rank_out_ = rank_out_;
  ans->update_period_ = update_period_;
  ans->num_samples_history_ = num_samples_history_;
  ans->alpha_ = alpha_;
  ans->linear_params_ = linear_params_;
  ans->bias_params_ = bias_params_;
  ans->preconditioner_in_ = preconditioner_in_;
  ans->preconditioner_out_ = preconditioner_out_;
  ans->max_change_per_sample_ = max_change_per_sample_;
  ans->is_gradient_ = is_gradient_;
  ans->SetPreconditionerConfigs();
  return ans;
}

// Gives the factor, at most 1, that limits the parameter change of a minibatch. The two vectors
// are taken as squared row norms of the preconditioned inputs and derivatives, so the root of
// their product is the norm of one frame's contribution, and the sum over frames bounds the norm
// of the whole change. out_products serves as work space and is overwritten.
BaseFloat AffineComponentPreconditionedOnline::GetScalingFactor(
    const CuVectorBase<BaseFloat> &in_products, BaseFloat learning_rate_scale,
    CuVectorBase<BaseFloat> *out_products) {
  int32 minibatch_size = in_products.Dim();
  out_products->MulElements(in_products);
  out_products->ApplyPow(0.5);
  BaseFloat prod_sum = out_products->Sum();
  // With 128 frames and a limit of 0.1 per sample the allowance is 12.8; a computed total of 25.6
  // then returns 0.5, while a total of 10 returns 1.
  BaseFloat tot_change_norm = learning_rate_scale * learning_rate_ * prod_sum,
            max_change_norm = max_change_per_sample_ * minibatch_size;
  // x - x is NaN, and so not equal to 0, for an infinite x as well as for a NaN. Both stop here
  // before they can reach the parameters.
  if (tot_change_norm - tot_change_norm != 0.0)
    KALDI_ERR << "NaN in backprop of " << Type();
  KALDI_ASSERT(tot_change_norm >= 0.0);
  if (tot_change_norm <= max_change_norm) return 1.0;
  return max_change_norm / tot_change_norm;
}

void AffineComponentPreconditionedOnline::Update(
    const CuMatrixBase<BaseFloat> &in_value,
    const CuMatrixBase<BaseFloat> &out_deriv) {
  int32 rows = in_value.NumRows(), cols = in_value.NumCols();
  // The input with a column of ones, so that the bias shares its
  // preconditioning.
  CuMatrix<BaseFloat> in_value_temp(rows, cols + 1, kUndefined);
  in_value_temp.Range(0, rows, 0, cols).CopyFromMat(in_value);
  in_value_temp.Range(0, rows, cols, 1).Set(1.0);
  // A copy, because preconditioning changes the matrix in place and out_deriv belongs to the
  // caller.
  CuMatrix<BaseFloat> out_deriv_temp(out_deriv);
  CuMatrix<BaseFloat> row_products(2, rows);
  // The two vectors are views of the rows of row_products, one for each side.
  CuSubVector<BaseFloat> in_row_products(row_products, 0),
      out_row_products(row_products, 1);
  BaseFloat in_scale, out_scale;
  // Each call changes its matrix in place and hands back a scale that has not been applied to it.
  // The product of the two scales goes into the learning rate below, which saves rescaling both
  // matrices.
  preconditioner_in_.PreconditionDirections(&in_value_temp, &in_row_products,
                                            &in_scale);
  preconditioner_out_.PreconditionDirections(&out_deriv_temp, &out_row_products,
                                             &out_scale);
  BaseFloat scale = in_scale * out_scale;
  BaseFloat minibatch_scale = 1.0;
  // GetScalingFactor is given the pending scale so that it judges the change as it will be
  // applied, with scale and learning rate included.
  if (max_change_per_sample_ > 0.0)
    minibatch_scale =
        GetScalingFactor(in_row_products, scale, &out_row_products);
  CuSubMatrix<BaseFloat> in_value_precon_part(in_value_temp, 0, rows, 0, cols);
  CuVector<BaseFloat> precon_ones(rows);
  // This column held ones before preconditioning. It now holds the value by which each frame's
  // derivative enters the bias, so the bias step uses it in place of a plain sum over frames.
  precon_ones.CopyColFromMat(in_value_temp, cols);
  BaseFloat local_lrate = scale * minibatch_scale * learning_rate_;
  bias_params_.AddMatVec(local_lrate, out_deriv_temp, kTrans, precon_ones, 1.0);
  linear_params_.AddMatMat(local_lrate, out_deriv_temp, kTrans,
                           in_value_precon_part, kNoTrans, 1.0);
}

// ---------------------------------------------------------------------------
// SpliceComponent

std::string SpliceComponent::Info() const {
  std::ostringstream os;
  os << Component::Info() << ", context=";
  for (int32 c : context_) os << c << " ";
  if (const_component_dim_ != 0)
    os << ", const_component_dim=" << const_component_dim_;
  return os.str();
}

namespace {
// The offsets must be strictly increasing and reach from 0 or below to 0 or above. -2, 0, 2 and a
// lone 0 are accepted, and so is -1, 1, since 0 itself need not be listed; 1, 2 is not.
void CheckSpliceSettings(int32 input_dim, const std::vector<int32> &context,
                         int32 const_component_dim) {
  if (context.empty() || input_dim <= 0 || context.front() > 0 ||
      context.back() < 0 || !IsSortedAndUniq(context) ||
      const_component_dim < 0 || const_component_dim >= input_dim)
    KALDI_ERR << "SpliceComponent: input dimension " << input_dim << ", "
              << context.size() << " context offsets and constant "
              << "dimension " << const_component_dim
              << " (the offsets must be sorted, without repeats, and span 0; "
              << "the constant part must be smaller than the input).";
  // Worked out in 64 bits: an input of 43 with 3 constant columns and 5 offsets gives 40 * 5 + 3 =
  // 203. OutputDim repeats the formula in int32, and this test keeps its result within range.
  int64 out_dim =
      static_cast<int64>(input_dim - const_component_dim) * context.size() +
      const_component_dim;
  if (out_dim > std::numeric_limits<int32>::max())
    KALDI_ERR << "SpliceComponent: output dimension " << out_dim
              << " too large.";
}
}  // namespace

void SpliceComponent::Init(int32 input_dim, std::vector<int32> context,
                           int32 const_component_dim) {
  CheckSpliceSettings(input_dim, context, const_component_dim);
  input_dim_ = input_dim;
  const_component_dim_ = const_component_dim;
  context_ = context;
}

// The offsets come as a list, such as context=-2:0:2, or as left-context and right-context, where
// 2 and 1 stand for -2, -1, 0, 1. Giving both forms is an error.
void SpliceComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 input_dim = 0, left_context = 0, right_context = 0;
  std::vector<int32> context;
  bool in_dim_ok = ParseFromString("input-dim", &args, &input_dim);
  bool context_ok = ParseFromString("context", &args, &context);
  bool left_right_context_ok =
      ParseFromString("left-context", &args, &left_context) &&
      ParseFromString("right-context", &args, &right_context);
  int32 const_component_dim = 0;
  ParseFromString("const-component-dim", &args, &const_component_dim);
  if (!(in_dim_ok && (context_ok || left_right_context_ok)) || !args.empty() ||
      input_dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  if (left_right_context_ok) {
    // The sum is taken in 64 bits and capped, so that an absurd value raises an error before the
    // loop below fills a list of that length.
    if (context_ok || left_context < 0 || right_context < 0 ||
        static_cast<int64>(left_context) + right_context > 100000)
      KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
                << orig_args << "\"";
    for (int32 i = -left_context; i <= right_context; i++) context.push_back(i);
  }
  Init(input_dim, context, const_component_dim);
}

// The varying columns are repeated once for each offset, the constant ones appear once.
int32 SpliceComponent::OutputDim() const {
  return (input_dim_ - const_component_dim_) *
             static_cast<int32>(context_.size()) +
         const_component_dim_;
}

// For each context position, the input row that an output row copies. With input offsets 0 to 4,
// output offsets 1 to 3 and context -1, 0, 1, the first position reads rows 0, 1, 2 and the last
// rows 2, 3, 4; in the second chunk these are 5 higher. GetIndex fails if a frame is not in the
// input chunk, so the input layout has to cover the context of the output.
void SpliceComponent::GetIndexes(
    const ChunkInfo &in_info, const ChunkInfo &out_info,
    std::vector<std::vector<int32> > *indexes) const {
  int32 in_chunk_size = in_info.ChunkSize(),
        out_chunk_size = out_info.ChunkSize();
  int32 num_splice = context_.size(), num_chunks = in_info.NumChunks();
  indexes->assign(num_splice, std::vector<int32>(out_info.NumRows()));
  for (int32 c = 0; c < num_splice; c++) {
    std::vector<int32> &this_indexes = (*indexes)[c];
    for (int32 out_index = 0; out_index < out_chunk_size; out_index++) {
      int32 out_offset = out_info.GetOffset(out_index);
      this_indexes[out_index] = in_info.GetIndex(out_offset + context_[c]);
    }
    // Later chunks read the same offsets of their own rows.
    for (int32 chunk = 1; chunk < num_chunks; chunk++)
      for (int32 out_index = 0; out_index < out_chunk_size; out_index++)
        this_indexes[chunk * out_chunk_size + out_index] =
            this_indexes[out_index] + chunk * in_chunk_size;
  }
}

void SpliceComponent::Propagate(const ChunkInfo &in_info,
                                const ChunkInfo &out_info,
                                const CuMatrixBase<BaseFloat> &in,
                                CuMatrixBase<BaseFloat> *out) const {
  in_info.Check();
  out_info.Check();
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  std::vector<std::vector<int32> > indexes;
  GetIndexes(in_info, out_info, &indexes);
  int32 in_chunk_size = in_info.ChunkSize(),
        out_chunk_size = out_info.ChunkSize();
  int32 const_dim = const_component_dim_, dim = InputDim() - const_dim;
  // A context position fills its own band of columns: with 40 varying columns, position 2 writes
  // columns 80 to 119. The bands adjoin, so together with the constant part they overwrite the
  // whole output.
  for (size_t c = 0; c < indexes.size(); c++) {
    CuSubMatrix<BaseFloat> in_part(in, 0, in.NumRows(), 0, dim),
        out_part(*out, 0, out->NumRows(), c * dim, dim);
    CuArray<int32> cu_indexes(indexes[c]);
    out_part.CopyRows(in_part, cu_indexes);
  }
  if (const_dim != 0) {
    // The constant part is the same within a chunk; it comes from the
    // chunk's row of the output row's position.
    KALDI_ASSERT(out_chunk_size <= in_chunk_size);
    std::vector<int32> const_indexes(out->NumRows());
    for (int32 chunk = 0; chunk < in_info.NumChunks(); chunk++)
      for (int32 i = 0; i < out_chunk_size; i++)
        const_indexes[chunk * out_chunk_size + i] = chunk * in_chunk_size + i;
    // The constant columns are the last ones, in the input as well as in the output.
    CuSubMatrix<BaseFloat> in_part(in, 0, in.NumRows(), dim, const_dim),
        out_part(*out, 0, out->NumRows(), out->NumCols() - const_dim,
                 const_dim);
    CuArray<int32> cu_const_indexes(const_indexes);
    out_part.CopyRows(in_part, cu_const_indexes);
  }
}

void SpliceComponent::Backprop(const ChunkInfo &in_info,
                               const ChunkInfo &out_info,
                               const CuMatrixBase<BaseFloat> &,
                               const CuMatrixBase<BaseFloat> &,
                               const CuMatrixBase<BaseFloat> &out_deriv,
                               Component *,
                               CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  in_info.Check();
  out_info.Check();
  out_info.CheckSize(out_deriv);
  KALDI_ASSERT(in_info.NumChunks() == out_info.NumChunks());
  KALDI_ASSERT(out_deriv.NumCols() == OutputDim() &&
               in_info.NumCols() == InputDim());
  std::vector<std::vector<int32> > indexes;
  GetIndexes(in_info, out_info, &indexes);
  int32 in_chunk_size = in_info.ChunkSize(),
        out_chunk_size = out_info.ChunkSize();
  int32 const_dim = const_component_dim_, dim = InputDim() - const_dim;
  // Resizing also zeroes the matrix, which the additions below depend on: an input frame read by
  // several context positions sums their derivatives, and a frame that none of them read keeps 0.
  in_deriv->Resize(in_info.NumRows(), in_info.NumCols());
  // Each context position adds its columns of out_deriv into the rows it
  // was copied from.
  CuSubMatrix<BaseFloat> in_deriv_part(*in_deriv, 0, in_deriv->NumRows(), 0,
                                       dim);
  for (size_t c = 0; c < indexes.size(); c++) {
    CuSubMatrix<BaseFloat> out_deriv_part(out_deriv, 0, out_deriv.NumRows(),
                                          c * dim, dim);
    CuArray<int32> cu_indexes(indexes[c]);
    out_deriv_part.AddToRows(1.0, cu_indexes, &in_deriv_part);
  }
  if (const_dim != 0) {
    KALDI_ASSERT(out_chunk_size <= in_chunk_size);
    // The forward copy turned round: input row chunk * in_chunk_size + i takes output row chunk *
    // out_chunk_size + i. Rows beyond the output chunk were not copied and keep -1, for which
    // CopyRows writes zeros.
    std::vector<int32> const_indexes(in_deriv->NumRows(), -1);
    for (int32 chunk = 0; chunk < in_info.NumChunks(); chunk++)
      for (int32 i = 0; i < out_chunk_size; i++)
        const_indexes[chunk * in_chunk_size + i] = chunk * out_chunk_size + i;
    CuSubMatrix<BaseFloat> out_deriv_part(out_deriv, 0, out_deriv.NumRows(),
                                          out_deriv.NumCols() - const_dim,
                                          const_dim),
        in_const_part(*in_deriv, 0, in_deriv->NumRows(), dim, const_dim);
    CuArray<int32> cu_const_indexes(const_indexes);
    in_const_part.CopyRows(out_deriv_part, cu_const_indexes);
  }
}

Component *SpliceComponent::Copy() const {
  SpliceComponent *ans = new SpliceComponent();
  ans->input_dim_ = input_dim_;
  ans->context_ = context_;
  ans->const_component_dim_ = const_component_dim_;
  return ans;
}

void SpliceComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<SpliceComponent>", "<InputDim>");
  int32 input_dim = 0, const_component_dim = 0;
  std::vector<int32> context;
  ReadBasicType(is, binary, &input_dim);
  std::string token;
  ReadToken(is, binary, &token);
  // Two forms are accepted. A left and a right context expand to the run of offsets between them,
  // as in InitFromString; otherwise the list itself follows. Write stores the list form, which can
  // also express gaps.
  if (token == "<LeftContext>") {
    int32 left_context = 0, right_context = 0;
    ReadBasicType(is, binary, &left_context);
    ExpectToken(is, binary, "<RightContext>");
    ReadBasicType(is, binary, &right_context);
    if (left_context < 0 || right_context < 0 ||
        static_cast<int64>(left_context) + right_context > 100000)
      KALDI_ERR << "Reading SpliceComponent: contexts " << left_context
                << " and " << right_context;
    for (int32 i = -left_context; i <= right_context; i++) context.push_back(i);
  } else if (token == "<Context>") {
    ReadIntegerVector(is, binary, &context);
  } else {
    KALDI_ERR << "Unknown token" << token << ", the model might be corrupted";
  }
  ExpectToken(is, binary, "<ConstComponentDim>");
  ReadBasicType(is, binary, &const_component_dim);
  ExpectToken(is, binary, "</SpliceComponent>");
  // The values were read into locals and are checked before the members change, so a bad stream
  // leaves the component as it was.
  CheckSpliceSettings(input_dim, context, const_component_dim);
  input_dim_ = input_dim;
  context_ = context;
  const_component_dim_ = const_component_dim;
}

void SpliceComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<SpliceComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<Context>");
  WriteIntegerVector(os, binary, context_);
  WriteToken(os, binary, "<ConstComponentDim>");
  WriteBasicType(os, binary, const_component_dim_);
  WriteToken(os, binary, "</SpliceComponent>");
}

// ---------------------------------------------------------------------------
// Normalize, power, rectified linear, soft hinge, log-softmax

void NormalizeComponent::Propagate(const ChunkInfo &in_info,
                                   const ChunkInfo &out_info,
                                   const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  // Scales a row so that its root mean square is 1: (3, 4) has the value sqrt(12.5), about 3.54,
  // and becomes about (0.85, 1.13). The false leaves out the extra column for the log deviation,
  // so the output keeps dim_ columns.
  cu::NormalizePerRow(in, BaseFloat(1), false, out);
}

// Needs the input, because the scale of a row depends on its length, which can no longer be seen
// in the normalised output. The target of 1 and the false have to be the same as in Propagate.
void NormalizeComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                  const CuMatrixBase<BaseFloat> &in_value,
                                  const CuMatrixBase<BaseFloat> &,
                                  const CuMatrixBase<BaseFloat> &out_deriv,
                                  Component *,
                                  CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(in_value, out_deriv, in_deriv, dim_);
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  cu::DiffNormalizePerRow(in_value, out_deriv, BaseFloat(1), false, in_deriv);
}

// The condition is negated as a whole so that a NaN power is refused as well.
void PowerComponent::Init(int32 dim, BaseFloat power) {
  if (!(dim > 0 && power >= 0))
    KALDI_ERR << "PowerComponent: dimension " << dim << " and power " << power
              << " (a positive dimension and a power >= 0 are "
              << "needed).";
  dim_ = dim;
  power_ = power;
}

// dim and input-dim are two names for the same option, the second being tried when the first is
// absent. Without a power the layer squares its input.
void PowerComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0;
  BaseFloat power = 2.0;
  ParseFromString("power", &args, &power);
  bool ok = (ParseFromString("dim", &args, &dim) ||
             ParseFromString("input-dim", &args, &dim));
  if (!ok || !args.empty() || dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(dim, power);
}

void PowerComponent::Propagate(const ChunkInfo &in_info,
                               const ChunkInfo &out_info,
                               const CuMatrixBase<BaseFloat> &in,
                               CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->CopyFromMat(in);
  // Takes the absolute value before raising to the power, so a negative input gives a real result
  // for a fractional power too; -3 with power 2 gives 9.
  out->ApplyPowAbs(power_);
}

void PowerComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                              const CuMatrixBase<BaseFloat> &in_value,
                              const CuMatrixBase<BaseFloat> &,
                              const CuMatrixBase<BaseFloat> &out_deriv,
                              Component *,
                              CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(in_value, out_deriv, in_deriv, dim_);
  // d|x|^p/dx = p |x|^(p-1) sign(x)
  in_deriv->Resize(in_value.NumRows(), in_value.NumCols());
  in_deriv->CopyFromMat(in_value);
  // The second argument restores the sign of the input. For x = -3 and power 2 the entry is -3
  // here and -6 after the scaling, the slope of x^2 at that point.
  in_deriv->ApplyPowAbs(power_ - 1.0, true);
  in_deriv->Scale(power_);
  in_deriv->MulElements(out_deriv);
}

// Input and output dimension are the same number for this layer. Write stores it in both fields,
// and the second value read is the one kept.
void PowerComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<PowerComponent>", "<InputDim>");
  int32 dim = 0;
  BaseFloat power = 0;
  ReadBasicType(is, binary, &dim);
  ExpectToken(is, binary, "<OutputDim>");
  ReadBasicType(is, binary, &dim);
  ExpectToken(is, binary, "<Power>");
  ReadBasicType(is, binary, &power);
  ExpectToken(is, binary, "</PowerComponent>");
  if (dim < 0 || !(power >= 0))
    KALDI_ERR << "Reading PowerComponent: dimension " << dim << ", power "
              << power;
  dim_ = dim;
  power_ = power;
}

void PowerComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<PowerComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<Power>");
  WriteBasicType(os, binary, power_);
  WriteToken(os, binary, "</PowerComponent>");
}

std::string PowerComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim = " << dim_ << ", power = " << power_;
  return os.str();
}

void RectifiedLinearComponent::Propagate(const ChunkInfo &in_info,
                                         const ChunkInfo &out_info,
                                         const CuMatrixBase<BaseFloat> &in,
                                         CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->CopyFromMat(in);
  // Flooring at 0 sets negative inputs to 0 and passes the others on.
  out->ApplyFloor(0.0);
}

void RectifiedLinearComponent::Backprop(
    const ChunkInfo &, const ChunkInfo &, const CuMatrixBase<BaseFloat> &,
    const CuMatrixBase<BaseFloat> &out_value,
    const CuMatrixBase<BaseFloat> &out_deriv, Component *to_update,
    CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(out_value, out_deriv, in_deriv, dim_);
  NonlinearComponent *stats = StatsTarget(to_update);
  // kUndefined skips the zeroing, since the next line overwrites the whole matrix.
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols(), kUndefined);
  in_deriv->CopyFromMat(out_value);
  // The slope can be read off the output: an entry above 0 came from an equal input and gives 1,
  // an entry of 0 gives 0. The slope at an input of exactly 0 is thereby taken as 0.
  in_deriv->ApplyHeaviside();
  if (stats != NULL) stats->UpdateStats(out_value, in_deriv);
  in_deriv->MulElements(out_deriv);
}

void SoftHingeComponent::Propagate(const ChunkInfo &in_info,
                                   const ChunkInfo &out_info,
                                   const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->SoftHinge(in);
}

// The slope is computed from the input. The output serves the statistics alone, so its shape is
// checked just when they are wanted.
void SoftHingeComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                  const CuMatrixBase<BaseFloat> &in_value,
                                  const CuMatrixBase<BaseFloat> &out_value,
                                  const CuMatrixBase<BaseFloat> &out_deriv,
                                  Component *to_update,
                                  CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(in_value, out_deriv, in_deriv, dim_);
  NonlinearComponent *stats = StatsTarget(to_update);
  if (stats != NULL)
    KALDI_ASSERT(out_value.NumRows() == in_value.NumRows() &&
                 out_value.NumCols() == dim_);
  // The derivative of log(1 + e^x) is the sigmoid.
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols(), kUndefined);
  in_deriv->Sigmoid(in_value);
  if (stats != NULL) stats->UpdateStats(out_value, in_deriv);
  in_deriv->MulElements(out_deriv);
}

void LogSoftmaxComponent::Propagate(const ChunkInfo &in_info,
                                    const ChunkInfo &out_info,
                                    const CuMatrixBase<BaseFloat> &in,
                                    CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->LogSoftMaxPerRow(in);
  // The logarithm of the floor used in SoftmaxComponent, about -46, so the two layers bound their
  // outputs alike and no minus infinity is passed on.
  out->ApplyFloor(Log(1.0e-20));
}

// out_value holds log-probabilities here. For probabilities (0.25, 0.75) and e = (1, 1) the sum of
// e is 2 and the result is (1 - 0.5, 1 - 1.5) = (0.5, -0.5).
void LogSoftmaxComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                   const CuMatrixBase<BaseFloat> &,
                                   const CuMatrixBase<BaseFloat> &out_value,
                                   const CuMatrixBase<BaseFloat> &out_deriv,
                                   Component *to_update,
                                   CuMatrix<BaseFloat> *in_deriv) const {
  CheckDerivArgs(out_value, out_deriv, in_deriv, dim_);
  NonlinearComponent *stats = StatsTarget(to_update);
  // d_i = e_i - exp(y_i) sum_j e_j
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  in_deriv->DiffLogSoftmaxPerRow(out_value, out_deriv);
  // As in the softmax layer the sums of the outputs alone are kept, though here they are sums of
  // logarithms.
  if (stats != NULL) stats->UpdateStats(out_value);
}

// ---------------------------------------------------------------------------
// Scale, maxout, p-norm, max-pooling

void ScaleComponent::Propagate(const ChunkInfo &in_info,
                               const ChunkInfo &out_info,
                               const CuMatrixBase<BaseFloat> &in,
                               CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  out->CopyFromMat(in);
  out->Scale(scale_);
}

// The slope is the constant scale_, so neither the input nor the output value is used.
void ScaleComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                              const CuMatrixBase<BaseFloat> &,
                              const CuMatrixBase<BaseFloat> &,
                              const CuMatrixBase<BaseFloat> &out_deriv,
                              Component *,
                              CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == dim_);
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols(), kUndefined);
  in_deriv->CopyFromMat(out_deriv);
  in_deriv->Scale(scale_);
}

// A scale of 0 is refused, as the layer would then pass on neither values nor derivatives.
void ScaleComponent::Init(int32 dim, BaseFloat scale) {
  if (dim <= 0 || scale == 0.0)
    KALDI_ERR << "ScaleComponent: dimension " << dim << " and scale " << scale
              << " (a positive dimension and a nonzero scale are needed).";
  dim_ = dim;
  scale_ = scale;
}

// Both options are required; neither has a usable default, since Init refuses the zeros they start
// from.
void ScaleComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0;
  BaseFloat scale = 0.0;
  if (!ParseFromString("dim", &args, &dim))
    KALDI_ERR << "Dimension not specified for ScaleComponent in config file";
  if (!ParseFromString("scale", &args, &scale))
    KALDI_ERR << "Scale not specified for ScaleComponent in config file";
  if (!args.empty())
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(dim, scale);
}

void ScaleComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<ScaleComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<Scale>");
  WriteBasicType(os, binary, scale_);
  WriteToken(os, binary, "</ScaleComponent>");
}

void ScaleComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<ScaleComponent>", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  ExpectToken(is, binary, "<Scale>");
  ReadBasicType(is, binary, &scale_);
  ExpectToken(is, binary, "</ScaleComponent>");
  if (dim_ < 0) KALDI_ERR << "Reading ScaleComponent: dimension " << dim_;
}

std::string ScaleComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_ << ", scale=" << scale_;
  return os.str();
}

namespace {
// Checks a grouping of input_dim columns into output_dim groups.
void CheckGroups(const char *type, int32 input_dim, int32 output_dim) {
  // A group is a run of input_dim / output_dim neighbouring columns: 2000 inputs and 200 outputs
  // make groups of 10. The sign of output_dim is tested first, because the remainder needs a
  // nonzero divisor.
  if (output_dim <= 0 || input_dim <= 0 || input_dim % output_dim != 0)
    KALDI_ERR << type << ": input dimension " << input_dim
              << " and output dimension " << output_dim
              << " (the output dimension must be positive and divide the "
              << "input dimension).";
}
}  // namespace

// An input dimension of 0 asks for groups of the default size. The bound of 2^27 on the output
// keeps 10 * output_dim, at most 1342177280, within int32.
void MaxoutComponent::Init(int32 input_dim, int32 output_dim) {
  if (input_dim == 0 && output_dim > 0 && output_dim <= (1 << 27))
    input_dim = 10 * output_dim;  // groups of 10
  CheckGroups("MaxoutComponent", input_dim, output_dim);
  input_dim_ = input_dim;
  output_dim_ = output_dim;
}

// input-dim has to be given but may be 0, which Init turns into ten inputs per output.
void MaxoutComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 input_dim = 0, output_dim = 0;
  bool ok = ParseFromString("output-dim", &args, &output_dim) &&
            ParseFromString("input-dim", &args, &input_dim);
  if (!ok || !args.empty() || output_dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(input_dim, output_dim);
}

void MaxoutComponent::Propagate(const ChunkInfo &in_info,
                                const ChunkInfo &out_info,
                                const CuMatrixBase<BaseFloat> &in,
                                CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  // Repeated before use, so that a component whose dimensions were not set stops with a clear
  // error and not inside GroupMax.
  CheckGroups("MaxoutComponent", input_dim_, output_dim_);
  KALDI_ASSERT(in.NumCols() == input_dim_ && out->NumCols() == output_dim_);
  out->GroupMax(in);
}

void MaxoutComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                               const CuMatrixBase<BaseFloat> &in_value,
                               const CuMatrixBase<BaseFloat> &out_value,
                               const CuMatrixBase<BaseFloat> &out_deriv,
                               Component *,
                               CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  CheckGroups("MaxoutComponent", input_dim_, output_dim_);
  KALDI_ASSERT(in_value.NumCols() == input_dim_ &&
               out_value.NumCols() == output_dim_ &&
               out_deriv.NumCols() == output_dim_ &&
               out_value.NumRows() == in_value.NumRows() &&
               out_deriv.NumRows() == in_value.NumRows());
  in_deriv->Resize(in_value.NumRows(), in_value.NumCols(), kSetZero);
  // Marks with 1 the entries that equal the maximum of their group and leaves the others 0; the
  // next line multiplies each group by the derivative of its output. The comparison is exact, so
  // out_value must be what Propagate computed from this in_value.
  in_deriv->GroupMaxDeriv(in_value, out_value);
  in_deriv->MulRowsGroupMat(out_deriv);
}

void MaxoutComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<MaxoutComponent>", "<InputDim>");
  ReadBasicType(is, binary, &input_dim_);
  ExpectToken(is, binary, "<OutputDim>");
  ReadBasicType(is, binary, &output_dim_);
  ExpectToken(is, binary, "</MaxoutComponent>");
  CheckGroups("MaxoutComponent", input_dim_, output_dim_);
}

void MaxoutComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<MaxoutComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, output_dim_);
  WriteToken(os, binary, "</MaxoutComponent>");
}

std::string MaxoutComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim = " << input_dim_
     << ", output-dim = " << output_dim_;
  return os.str();
}

// An input dimension of 0 means groups of 10, as in MaxoutComponent. The test on p is negated so
// that a NaN is refused.
void PnormComponent::Init(int32 input_dim, int32 output_dim, BaseFloat p) {
  if (input_dim == 0 && output_dim > 0 && output_dim <= (1 << 27))
    input_dim = 10 * output_dim;  // groups of 10
  CheckGroups("PnormComponent", input_dim, output_dim);
  if (!(p >= 0)) KALDI_ERR << "PnormComponent: p = " << p << " (>= 0 needed)";
  input_dim_ = input_dim;
  output_dim_ = output_dim;
  p_ = p;
}

void PnormComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 input_dim = 0, output_dim = 0;
  BaseFloat p = 2;
  bool ok = ParseFromString("output-dim", &args, &output_dim) &&
            ParseFromString("input-dim", &args, &input_dim);
  ParseFromString("p", &args, &p);
  if (!ok || !args.empty() || output_dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(input_dim, output_dim, p);
}

void PnormComponent::Propagate(const ChunkInfo &in_info,
                               const ChunkInfo &out_info,
                               const CuMatrixBase<BaseFloat> &in,
                               CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  CheckGroups("PnormComponent", input_dim_, output_dim_);
  KALDI_ASSERT(in.NumCols() == input_dim_ && out->NumCols() == output_dim_);
  // An output is the p-norm of its group, (sum |x|^p)^(1/p); for p = 2 the group (3, 4) gives 5.
  out->GroupPnorm(in, p_);
}

void PnormComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                              const CuMatrixBase<BaseFloat> &in_value,
                              const CuMatrixBase<BaseFloat> &out_value,
                              const CuMatrixBase<BaseFloat> &out_deriv,
                              Component *,
                              CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  CheckGroups("PnormComponent", input_dim_, output_dim_);
  KALDI_ASSERT(in_value.NumCols() == input_dim_ &&
               out_value.NumCols() == output_dim_ &&
               out_deriv.NumCols() == output_dim_ &&
               out_value.NumRows() == in_value.NumRows() &&
               out_deriv.NumRows() == in_value.NumRows());
  in_deriv->Resize(in_value.NumRows(), in_value.NumCols(), kSetZero);
  // For p = 2 the slope is x / y, so the group (3, 4) with output 5 passes on 0.6 and 0.8 of the
  // output's derivative. The norms are taken from out_value instead of being computed again.
  in_deriv->DiffGroupPnorm(in_value, out_value, out_deriv, p_);
}

void PnormComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<PnormComponent>", "<InputDim>");
  ReadBasicType(is, binary, &input_dim_);
  ExpectToken(is, binary, "<OutputDim>");
  ReadBasicType(is, binary, &output_dim_);
  ExpectToken(is, binary, "<P>");
  ReadBasicType(is, binary, &p_);
  ExpectToken(is, binary, "</PnormComponent>");
  CheckGroups("PnormComponent", input_dim_, output_dim_);
}

void PnormComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<PnormComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, output_dim_);
  WriteToken(os, binary, "<P>");
  WriteBasicType(os, binary, p_);
  WriteToken(os, binary, "</PnormComponent>");
}

std::string PnormComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim = " << input_dim_
     << ", output-dim = " << output_dim_ << ", p = " << p_;
  return os.str();
}

namespace {
// The input columns form blocks of pool_stride, and pool_size neighbouring blocks make a pool. 12
// inputs with stride 2 and size 3 are 6 blocks in 2 pools, and the output has 12 / 3 = 4 columns,
// one block of 2 per pool. The positive sizes are tested first, so that && keeps the remainders
// from dividing by zero.
void CheckPooling(int32 input_dim, int32 output_dim, int32 pool_size,
                  int32 pool_stride) {
  bool ok = input_dim > 0 && pool_size > 0 && pool_stride > 0 &&
            input_dim % pool_stride == 0 &&
            (input_dim / pool_stride) % pool_size == 0 &&
            output_dim == input_dim / pool_size;
  if (!ok)
    KALDI_ERR << "MaxpoolingComponent: input dimension " << input_dim
              << ", output dimension " << output_dim << ", pool size "
              << pool_size << ", pool stride " << pool_stride
              << " (the stride must divide the input into a whole number of "
              << "pools of the given positive size, and the output must have "
              << "one stride per pool).";
}
}  // namespace

void MaxpoolingComponent::Init(int32 input_dim, int32 output_dim,
                               int32 pool_size, int32 pool_stride) {
  CheckPooling(input_dim, output_dim, pool_size, pool_stride);
  input_dim_ = input_dim;
  output_dim_ = output_dim;
  pool_size_ = pool_size;
  pool_stride_ = pool_stride;
}

// The four options are all required. Parsing stops at the first one missing, and the relation
// between the values is left to CheckPooling in Init.
void MaxpoolingComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 input_dim = 0, output_dim = 0, pool_size = -1, pool_stride = -1;
  bool ok = true;
  ok = ok && ParseFromString("input-dim", &args, &input_dim);
  ok = ok && ParseFromString("output-dim", &args, &output_dim);
  ok = ok && ParseFromString("pool-size", &args, &pool_size);
  ok = ok && ParseFromString("pool-stride", &args, &pool_stride);
  if (!ok || !args.empty() || output_dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(input_dim, output_dim, pool_size, pool_stride);
}

void MaxpoolingComponent::Propagate(const ChunkInfo &in_info,
                                    const ChunkInfo &out_info,
                                    const CuMatrixBase<BaseFloat> &in,
                                    CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  CheckPooling(input_dim_, output_dim_, pool_size_, pool_stride_);
  KALDI_ASSERT(in.NumCols() == input_dim_ && out->NumCols() == output_dim_);
  // q counts pools and p input blocks, so with pools of 3 blocks, pool 1 reads blocks 3, 4 and 5.
  // The maximum compares the same column position across the blocks of a pool, not the columns
  // within a block.
  int32 num_pools = input_dim_ / pool_stride_ / pool_size_;
  for (int32 q = 0; q < num_pools; q++) {
    CuSubMatrix<BaseFloat> pool(out->ColRange(q * pool_stride_, pool_stride_));
    // A starting value for the running maximum, which the first block replaces wherever its
    // entries are larger. It also overwrites whatever out held.
    pool.Set(-1e20);
    for (int32 r = 0; r < pool_size_; r++) {
      int32 p = r + q * pool_size_;
      pool.Max(in.ColRange(p * pool_stride_, pool_stride_));
    }
  }
}

void MaxpoolingComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                   const CuMatrixBase<BaseFloat> &in_value,
                                   const CuMatrixBase<BaseFloat> &out_value,
                                   const CuMatrixBase<BaseFloat> &out_deriv,
                                   Component *,
                                   CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  CheckPooling(input_dim_, output_dim_, pool_size_, pool_stride_);
  KALDI_ASSERT(in_value.NumCols() == input_dim_ &&
               out_value.NumCols() == output_dim_ &&
               out_deriv.NumCols() == output_dim_ &&
               out_value.NumRows() == in_value.NumRows() &&
               out_deriv.NumRows() == in_value.NumRows());
  int32 num_pools = input_dim_ / pool_stride_ / pool_size_;
  in_deriv->Resize(in_value.NumRows(), in_value.NumCols(), kSetZero);
  // Each input block gets the output derivative where it equals the
  // maximum; the pools do not overlap, so no block is counted twice.
  for (int32 q = 0; q < num_pools; q++) {
    for (int32 r = 0; r < pool_size_; r++) {
      int32 p = r + q * pool_size_;
      CuSubMatrix<BaseFloat> in_p(
          in_value.ColRange(p * pool_stride_, pool_stride_));
      CuSubMatrix<BaseFloat> out_q(
          out_value.ColRange(q * pool_stride_, pool_stride_));
      CuSubMatrix<BaseFloat> tgt(
          in_deriv->ColRange(p * pool_stride_, pool_stride_));
      // A copy, since the mask is multiplied into it and the other blocks of the pool still need
      // the untouched derivative.
      CuMatrix<BaseFloat> src(
          out_deriv.ColRange(q * pool_stride_, pool_stride_));
      CuMatrix<BaseFloat> mask;
      // The mask is 1 where the block equals the pooled output. Blocks that tie for the maximum
      // all match, and each then receives the full derivative.
      in_p.EqualElementMask(out_q, &mask);
      src.MulElements(mask);
      tgt.AddMat(1.0, src);
    }
  }
}

void MaxpoolingComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<MaxpoolingComponent>", "<InputDim>");
  ReadBasicType(is, binary, &input_dim_);
  ExpectToken(is, binary, "<OutputDim>");
  ReadBasicType(is, binary, &output_dim_);
  ExpectToken(is, binary, "<PoolSize>");
  ReadBasicType(is, binary, &pool_size_);
  ExpectToken(is, binary, "<PoolStride>");
  ReadBasicType(is, binary, &pool_stride_);
  ExpectToken(is, binary, "</MaxpoolingComponent>");
  CheckPooling(input_dim_, output_dim_, pool_size_, pool_stride_);
}

void MaxpoolingComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<MaxpoolingComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, output_dim_);
  WriteToken(os, binary, "<PoolSize>");
  WriteBasicType(os, binary, pool_size_);
  WriteToken(os, binary, "<PoolStride>");
  WriteBasicType(os, binary, pool_stride_);
  WriteToken(os, binary, "</MaxpoolingComponent>");
}

std::string MaxpoolingComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim = " << input_dim_
     << ", output-dim = " << output_dim_ << ", pool-size = " << pool_size_
     << ", pool-stride = " << pool_stride_;
  return os.str();
}

// ---------------------------------------------------------------------------
// Dropout and additive noise

std::string DropoutComponent::Info() const {
  std::ostringstream os;
  os << Component::Info() << ", dropout_proportion = " << dropout_proportion_
     << ", dropout_scale = " << dropout_scale_;
  return os.str();
}

// By default half of the values are multiplied by 0 and the others scaled up to make good for
// them.
void DropoutComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0;
  BaseFloat dropout_proportion = 0.5, dropout_scale = 0.0;
  bool ok = ParseFromString("dim", &args, &dim);
  ParseFromString("dropout-proportion", &args, &dropout_proportion);
  ParseFromString("dropout-scale", &args, &dropout_scale);
  if (!ok || !args.empty() || dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type DropoutComponent: \""
              << orig_args << "\"";
  Init(dim, dropout_proportion, dropout_scale);
}

void DropoutComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<DropoutComponent>", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  ExpectToken(is, binary, "<DropoutScale>");
  ReadBasicType(is, binary, &dropout_scale_);
  ExpectToken(is, binary, "<DropoutProportion>");
  ReadBasicType(is, binary, &dropout_proportion_);
  ExpectToken(is, binary, "</DropoutComponent>");
  if (dim_ < 0) KALDI_ERR << "Reading DropoutComponent: dimension " << dim_;
}

void DropoutComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<DropoutComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<DropoutScale>");
  WriteBasicType(os, binary, dropout_scale_);
  WriteToken(os, binary, "<DropoutProportion>");
  WriteBasicType(os, binary, dropout_proportion_);
  WriteToken(os, binary, "</DropoutComponent>");
}

void DropoutComponent::Init(int32 dim, BaseFloat dropout_proportion,
                            BaseFloat dropout_scale) {
  dim_ = dim;
  dropout_proportion_ = dropout_proportion;
  dropout_scale_ = dropout_scale;
}

void DropoutComponent::Propagate(const ChunkInfo &in_info,
                                 const ChunkInfo &out_info,
                                 const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  BaseFloat dp = dropout_proportion_;
  KALDI_ASSERT(dp < 1.0 && dp >= 0.0);
  KALDI_ASSERT(dropout_scale_ <= 1.0 && dropout_scale_ >= 0.0);
  // high_scale is chosen so that the expected factor is 1. With a proportion of 0.5 and a low
  // scale of 0.2 it is (1 - 0.1) / 0.5 = 1.8, and 0.5 * 0.2 + 0.5 * 1.8 = 1. A proportion of 1
  // would divide by zero, hence the strict bound asserted above.
  BaseFloat low_scale = dropout_scale_,
            high_scale = (1.0 - (dp * low_scale)) / (1.0 - dp),
            average = (low_scale * dp) + (high_scale * (1.0 - dp));
  KALDI_ASSERT(std::fabs(average - 1.0) < 0.01);
  // Uniform draws below dp become low_scale, the others high_scale.
  const_cast<CuRand<BaseFloat> &>(random_generator_).RandUniform(out);
  // With those numbers a draw of 0.3 passes through -0.2, 0, 0 and 0.2, and a draw of 0.7 through
  // 0.2, 1, 1.6 and 1.8. The conditions below skip steps that would change nothing. out holds the
  // factors until the last line multiplies the input in.
  out->Add(-dp);
  out->ApplyHeaviside();
  if ((high_scale - low_scale) != 1.0) out->Scale(high_scale - low_scale);
  if (low_scale != 0.0) out->Add(low_scale);
  out->MulElements(in);
}

// The random factors are not stored but recovered as output over input, so out_value must come
// from the Propagate call on this same in_value. Where the input is 0 the quotient is undefined,
// and the library routine passes out_deriv on as it is.
void DropoutComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                const CuMatrixBase<BaseFloat> &in_value,
                                const CuMatrixBase<BaseFloat> &out_value,
                                const CuMatrixBase<BaseFloat> &out_deriv,
                                Component *,
                                CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  KALDI_ASSERT(SameDim(in_value, out_value) && SameDim(in_value, out_deriv));
  KALDI_ASSERT(out_deriv.NumCols() == dim_);
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  in_deriv->SetMatMatDivMat(out_deriv, out_value, in_value);
}

// Copies the settings; the state of the random generator is not carried over.
Component *DropoutComponent::Copy() const {
  return new DropoutComponent(dim_, dropout_proportion_, dropout_scale_);
}

void AdditiveNoiseComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0;
  BaseFloat stddev = 1.0;
  bool ok = ParseFromString("dim", &args, &dim);
  ParseFromString("stddev", &args, &stddev);
  if (!ok || !args.empty() || dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type "
              << "AdditiveNoiseComponent: \"" << orig_args << "\"";
  Init(dim, stddev);
}

void AdditiveNoiseComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<AdditiveNoiseComponent>", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  ExpectToken(is, binary, "<Stddev>");
  ReadBasicType(is, binary, &stddev_);
  ExpectToken(is, binary, "</AdditiveNoiseComponent>");
  if (dim_ < 0)
    KALDI_ERR << "Reading AdditiveNoiseComponent: dimension " << dim_;
}

void AdditiveNoiseComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<AdditiveNoiseComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<Stddev>");
  WriteBasicType(os, binary, stddev_);
  WriteToken(os, binary, "</AdditiveNoiseComponent>");
}

void AdditiveNoiseComponent::Init(int32 dim, BaseFloat stddev) {
  dim_ = dim;
  stddev_ = stddev;
}

void AdditiveNoiseComponent::Propagate(const ChunkInfo &in_info,
                                       const ChunkInfo &out_info,
                                       const CuMatrixBase<BaseFloat> &in,
                                       CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  out->CopyFromMat(in);
  CuMatrix<BaseFloat> rand(in.NumRows(), in.NumCols());
  // Propagate is const while drawing numbers advances the generator, hence the cast.
  const_cast<CuRand<BaseFloat> &>(random_generator_).RandUniform(&rand);
  out->AddMat(stddev_, rand);
}

// The noise does not depend on the input, so the derivative passes through unchanged.
void AdditiveNoiseComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                      const CuMatrixBase<BaseFloat> &,
                                      const CuMatrixBase<BaseFloat> &,
                                      const CuMatrixBase<BaseFloat> &out_deriv,
                                      Component *,
                                      CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == dim_);
  *in_deriv = out_deriv;
}

// ---------------------------------------------------------------------------
// Sum-group, permute, DCT

void SumGroupComponent::Init(const std::vector<int32> &sizes) {
  if (sizes.empty()) KALDI_ERR << "SumGroupComponent: no group sizes.";
  // Two views of one grouping are built. Sizes 2 and 3 give the ranges (0, 2) and (2, 5), ends
  // excluded, which Propagate sums over, and the list 0, 0, 1, 1, 1, which names the group of each
  // input column for Backprop.
  std::vector<Int32Pair> ranges(sizes.size());
  std::vector<int32> reverse;
  int64 cur_index = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    // cur_index has 64 bits, so the sum in this test cannot wrap even for the largest int32 size
    // read from a stream.
    if (sizes[i] <= 0 || cur_index + sizes[i] > (1 << 22))
      KALDI_ERR << "SumGroupComponent: group size " << sizes[i]
                << " (positive sizes summing to at most 2^22 are needed).";
    ranges[i].first = cur_index;
    ranges[i].second = cur_index + sizes[i];
    cur_index += sizes[i];
    reverse.insert(reverse.end(), sizes[i], static_cast<int32>(i));
  }
  // The members are set after the last size has passed its test, so a bad list leaves the
  // component as it was.
  indexes_ = ranges;
  reverse_indexes_ = reverse;
  input_dim_ = cur_index;
  output_dim_ = sizes.size();
}

void SumGroupComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  std::vector<int32> sizes;
  bool ok = ParseFromString("sizes", &args, &sizes);
  if (!ok || !args.empty() || sizes.empty())
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(sizes);
}

Component *SumGroupComponent::Copy() const {
  SumGroupComponent *ans = new SumGroupComponent();
  ans->indexes_ = indexes_;
  ans->reverse_indexes_ = reverse_indexes_;
  ans->input_dim_ = input_dim_;
  ans->output_dim_ = output_dim_;
  return ans;
}

// The stream holds the group sizes alone, and Init rebuilds both index lists from them. In the
// closing position the opening token is accepted too.
void SumGroupComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<SumGroupComponent>", "<Sizes>");
  std::vector<int32> sizes;
  ReadIntegerVector(is, binary, &sizes);
  std::string token;
  ReadToken(is, binary, &token);
  if (!(token == "<SumGroupComponent>" || token == "</SumGroupComponent>"))
    KALDI_ERR << "Expected </SumGroupComponent>, got " << token;
  Init(sizes);
}

// Recovers the sizes from the ranges, (2, 5) giving 3, because they are not stored by themselves.
// Write and SoftmaxComponent::MixUp need them in this form.
void SumGroupComponent::GetSizes(std::vector<int32> *sizes) const {
  std::vector<Int32Pair> ranges;
  indexes_.CopyToVec(&ranges);
  sizes->resize(ranges.size());
  for (size_t i = 0; i < ranges.size(); i++)
    (*sizes)[i] = ranges[i].second - ranges[i].first;
}

void SumGroupComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<SumGroupComponent>");
  WriteToken(os, binary, "<Sizes>");
  std::vector<int32> sizes;
  GetSizes(&sizes);
  WriteIntegerVector(os, binary, sizes);
  WriteToken(os, binary, "</SumGroupComponent>");
}

void SumGroupComponent::Propagate(const ChunkInfo &in_info,
                                  const ChunkInfo &out_info,
                                  const CuMatrixBase<BaseFloat> &in,
                                  CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == input_dim_ && out->NumCols() == output_dim_);
  out->SumColumnRanges(in, indexes_);
}

// The slope of a sum with respect to a summand is 1, so an input column receives a copy of the
// derivative of its group. reverse_indexes_ names that group for each input column.
void SumGroupComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                 const CuMatrixBase<BaseFloat> &,
                                 const CuMatrixBase<BaseFloat> &,
                                 const CuMatrixBase<BaseFloat> &out_deriv,
                                 Component *,
                                 CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == output_dim_);
  in_deriv->Resize(out_deriv.NumRows(), InputDim());
  in_deriv->CopyCols(out_deriv, reverse_indexes_);
}

namespace {
// An error unless reorder holds each of 0 .. size-1 once.
void CheckPermutation(const std::vector<int32> &reorder) {
  if (reorder.empty()) KALDI_ERR << "PermuteComponent: empty permutation.";
  // Testing range and repeats is enough: as many distinct entries as there are places, none out of
  // range, have to fill the places completely.
  std::vector<bool> seen(reorder.size(), false);
  for (int32 i : reorder) {
    if (i < 0 || i >= static_cast<int32>(reorder.size()) || seen[i])
      KALDI_ERR << "PermuteComponent: Not a permutation (" << i << " among "
                << reorder.size() << " indexes).";
    seen[i] = true;
  }
}
}  // namespace

Component *PermuteComponent::Copy() const {
  PermuteComponent *ans = new PermuteComponent();
  ans->reorder_ = reorder_;
  return ans;
}

void PermuteComponent::Init(const std::vector<int32> &reorder) {
  CheckPermutation(reorder);
  reorder_ = reorder;
}

// Draws a random permutation, starting from the identity. RandInt includes both ends, so an
// element may also stay where it is, which the shuffle needs for all orders to be equally likely.
void PermuteComponent::Init(int32 dim) {
  if (dim <= 0) KALDI_ERR << "PermuteComponent: dimension " << dim;
  reorder_.resize(dim);
  for (int32 i = 0; i < dim; i++) reorder_[i] = i;
  // Fisher-Yates shuffle on the seedable generator.
  for (int32 i = dim - 1; i > 0; i--)
    std::swap(reorder_[i], reorder_[RandInt(0, i)]);
}

void PermuteComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0;
  bool ok = ParseFromString("dim", &args, &dim);
  if (!ok || !args.empty() || dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(dim);
}

void PermuteComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<PermuteComponent>", "<Reorder>");
  std::vector<int32> reorder;
  ReadIntegerVector(is, binary, &reorder);
  ExpectToken(is, binary, "</PermuteComponent>");
  CheckPermutation(reorder);
  reorder_ = reorder;
}

void PermuteComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<PermuteComponent>");
  WriteToken(os, binary, "<Reorder>");
  WriteIntegerVector(os, binary, reorder_);
  WriteToken(os, binary, "</PermuteComponent>");
}

void PermuteComponent::Propagate(const ChunkInfo &in_info,
                                 const ChunkInfo &out_info,
                                 const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  // reorder_ says where an input column goes, while CopyCols wants to know where an output column
  // comes from, so the list is inverted. Reorder 2, 0, 1 gives 1, 2, 0, and input column 0 ends up
  // as output column 2.
  std::vector<int32> reverse_reorder(reorder_.size());
  for (size_t i = 0; i < reorder_.size(); i++) reverse_reorder[reorder_[i]] = i;
  CuArray<int32> cu_reverse_reorder(reverse_reorder);
  out->CopyCols(in, cu_reverse_reorder);
}

// Input column i takes the derivative of output column reorder_[i]. That is already the form
// CopyCols wants, so no inversion is needed in this direction.
void PermuteComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                const CuMatrixBase<BaseFloat> &,
                                const CuMatrixBase<BaseFloat> &,
                                const CuMatrixBase<BaseFloat> &out_deriv,
                                Component *,
                                CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == OutputDim());
  in_deriv->Resize(out_deriv.NumRows(), out_deriv.NumCols());
  CuArray<int32> cu_reorder(reorder_);
  in_deriv->CopyCols(out_deriv, cu_reorder);
}

namespace {
// The input is cut into blocks of dct_dim columns, of which dct_keep_dim coefficients each are
// kept. The cap of 4096 on the block size bounds the transform matrix built from it.
void CheckDct(int32 dim, int32 dct_dim, int32 dct_keep_dim) {
  if (!(dim > 0 && dct_dim > 0 && dim % dct_dim == 0 && dct_keep_dim > 0 &&
        dct_keep_dim <= dct_dim && dct_dim <= (1 << 12)))
    KALDI_ERR << "DctComponent: dimension " << dim << ", DCT dimension "
              << dct_dim << ", kept " << dct_keep_dim
              << " (the DCT dimension must divide the dimension, and at most "
              << "the DCT dimension, at least 1, be kept).";
}
}  // namespace

// A dct_keep_dim of 0 or less keeps the full set of coefficients. The matrix has one row per kept
// coefficient and one column per input of a block, and the other methods read both sizes off its
// shape.
void DctComponent::Init(int32 dim, int32 dct_dim, bool reorder,
                        int32 dct_keep_dim) {
  int32 keep = (dct_keep_dim > 0) ? dct_keep_dim : dct_dim;
  CheckDct(dim, dct_dim, keep);
  dim_ = dim;
  reorder_ = reorder;
  Matrix<BaseFloat> dct_mat(keep, dct_dim);
  ComputeDctMatrix(&dct_mat);
  dct_mat_ = dct_mat;
}

std::string DctComponent::Info() const {
  std::ostringstream os;
  os << Component::Info() << ", dct_dim=" << dct_mat_.NumCols();
  if (dct_mat_.NumCols() != dct_mat_.NumRows())
    os << ", dct_keep_dim=" << dct_mat_.NumRows();
  return os.str();
}

// The number of blocks times the coefficients kept: 120 inputs in blocks of 40 with 13 kept give 3
// * 13 = 39. A component that has no matrix yet reports 0 instead of dividing by its column count.
int32 DctComponent::OutputDim() const {
  if (dct_mat_.NumCols() == 0) return 0;
  return dct_mat_.NumRows() * (dim_ / dct_mat_.NumCols());
}

void DctComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0, dct_dim = 0, dct_keep_dim = 0;
  bool reorder = false;
  bool ok = ParseFromString("dim", &args, &dim);
  // The parse call stands to the left of && ok, so the option is looked up even when an earlier
  // one was missing.
  ok = ParseFromString("dct-dim", &args, &dct_dim) && ok;
  ok = ParseFromString("reorder", &args, &reorder) && ok;
  ParseFromString("dct-keep-dim", &args, &dct_keep_dim);
  if (!ok || !args.empty() || dim <= 0 || dct_dim <= 0 || dct_keep_dim < 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  Init(dim, dct_dim, reorder, dct_keep_dim);
}

// Regroups the columns of each row through temp. With dimension 6 and DCT size 3, all coefficients
// kept, columns 0 to 5 come out in the order 0, 2, 4, 1, 3, 5, so values two apart stand together
// in blocks of 3. With reverse the two block sizes change places, which restores the original
// order.
void DctComponent::Reorder(CuMatrixBase<BaseFloat> *mat, bool reverse) const {
  int32 dct_dim = dct_mat_.NumCols(), dct_keep_dim = dct_mat_.NumRows(),
        block_size_in = dim_ / dct_dim, block_size_out = dct_keep_dim;
  if (reverse) std::swap(block_size_in, block_size_out);
  // Column b * block_size_in + j goes to j * block_size_out + b.
  Vector<BaseFloat> temp(mat->NumCols());
  for (int32 i = 0; i < mat->NumRows(); i++) {
    CuSubVector<BaseFloat> row(*mat, i);
    for (int32 b = 0; b < block_size_out; b++)
      for (int32 j = 0; j < block_size_in; j++)
        temp(j * block_size_out + b) = row(b * block_size_in + j);
    row.CopyFromVec(temp);
  }
}

void DctComponent::Propagate(const ChunkInfo &in_info,
                             const ChunkInfo &out_info,
                             const CuMatrixBase<BaseFloat> &in,
                             CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  CheckDct(dim_, dct_mat_.NumCols(), dct_mat_.NumRows());
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  int32 dct_dim = dct_mat_.NumCols(), dct_keep_dim = dct_mat_.NumRows(),
        num_rows = in.NumRows(), num_chunks = dim_ / dct_dim;
  // in must not be changed, so the regrouping works on a copy, which is made just when reorder_
  // asks for it.
  CuMatrix<BaseFloat> in_tmp;
  if (reorder_) {
    in_tmp = in;
    Reorder(&in_tmp, false);
  }
  for (int32 chunk = 0; chunk < num_chunks; chunk++) {
    CuSubMatrix<BaseFloat> in_mat(reorder_ ? in_tmp : in, 0, num_rows,
                                  dct_dim * chunk, dct_dim),
        out_mat(*out, 0, num_rows, dct_keep_dim * chunk, dct_keep_dim);
    // Frames are rows, so the transform is applied from the right in transposed form. The 0.0
    // discards what the block of out held.
    out_mat.AddMatMat(1.0, in_mat, kNoTrans, dct_mat_, kTrans, 0.0);
  }
  if (reorder_) Reorder(out, true);
}

// Runs the steps of Propagate in the other direction: a block of the input derivative is the block
// of the output derivative times the untransposed DCT matrix, since the transform is linear.
void DctComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                            const CuMatrixBase<BaseFloat> &,
                            const CuMatrixBase<BaseFloat> &,
                            const CuMatrixBase<BaseFloat> &out_deriv,
                            Component *, CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  CheckDct(dim_, dct_mat_.NumCols(), dct_mat_.NumRows());
  KALDI_ASSERT(out_deriv.NumCols() == OutputDim());
  int32 dct_dim = dct_mat_.NumCols(), dct_keep_dim = dct_mat_.NumRows(),
        num_chunks = dim_ / dct_dim, num_rows = out_deriv.NumRows();
  in_deriv->Resize(num_rows, dim_);
  CuMatrix<BaseFloat> out_deriv_tmp;
  if (reorder_) {
    out_deriv_tmp = out_deriv;
    Reorder(&out_deriv_tmp, false);
  }
  for (int32 chunk = 0; chunk < num_chunks; chunk++) {
    CuSubMatrix<BaseFloat> in_deriv_mat(*in_deriv, 0, num_rows, dct_dim * chunk,
                                        dct_dim),
        out_deriv_mat(reorder_ ? out_deriv_tmp : out_deriv, 0, num_rows,
                      dct_keep_dim * chunk, dct_keep_dim);
    in_deriv_mat.AddMatMat(1.0, out_deriv_mat, kNoTrans, dct_mat_, kNoTrans,
                           0.0);
  }
  if (reorder_) Reorder(in_deriv, true);
}

Component *DctComponent::Copy() const {
  DctComponent *ans = new DctComponent();
  ans->dct_mat_ = dct_mat_;
  ans->dim_ = dim_;
  ans->reorder_ = reorder_;
  return ans;
}

// The matrix itself is not written, just its two sizes; Read hands them to Init, which computes it
// again.
void DctComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<DctComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<DctDim>");
  int32 dct_dim = dct_mat_.NumCols();
  WriteBasicType(os, binary, dct_dim);
  WriteToken(os, binary, "<Reorder>");
  WriteBasicType(os, binary, reorder_);
  WriteToken(os, binary, "<DctKeepDim>");
  int32 dct_keep_dim = dct_mat_.NumRows();
  WriteBasicType(os, binary, dct_keep_dim);
  WriteToken(os, binary, "</DctComponent>");
}

void DctComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<DctComponent>", "<Dim>");
  int32 dim = 0, dct_dim = 0;
  bool reorder = false;
  ReadBasicType(is, binary, &dim);
  ExpectToken(is, binary, "<DctDim>");
  ReadBasicType(is, binary, &dct_dim);
  ExpectToken(is, binary, "<Reorder>");
  ReadBasicType(is, binary, &reorder);
  // Used when the stream has no <DctKeepDim>: the full set of coefficients is then kept, and the
  // token read in its place has to be the closing one.
  int32 dct_keep_dim = dct_dim;
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<DctKeepDim>") {
    ReadBasicType(is, binary, &dct_keep_dim);
    ExpectToken(is, binary, "</DctComponent>");
  } else if (token != "</DctComponent>") {
    KALDI_ERR << "Expected token \"</DctComponent>\", got instead \"" << token
              << "\".";
  }
  CheckDct(dim, dct_dim, dct_keep_dim);
  Init(dim, dct_dim, reorder, dct_keep_dim);
}

// ---------------------------------------------------------------------------
// Fixed transforms

namespace {
// Input finds out from the start of the file whether it is binary and reports that in binary, so
// that Read uses the matching format.
void ReadMatrixFile(const std::string &filename, CuMatrix<BaseFloat> *mat) {
  bool binary;
  Input ki(filename, &binary);
  mat->Read(ki.Stream(), binary);
}
}  // namespace

void FixedLinearComponent::InitFromString(std::string args) {
  std::string orig_args = args;
  std::string filename;
  bool ok = ParseFromString("matrix", &args, &filename);
  if (!ok || !args.empty())
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  CuMatrix<BaseFloat> mat;
  ReadMatrixFile(filename, &mat);
  // An empty matrix would give a layer without inputs and outputs, so it is reported here together
  // with the file it came from.
  if (mat.NumRows() == 0)
    KALDI_ERR << "FixedLinearComponent: empty matrix in " << filename;
  Init(mat);
}

std::string FixedLinearComponent::Info() const {
  BaseFloat size = static_cast<BaseFloat>(mat_.NumRows()) *
                   static_cast<BaseFloat>(mat_.NumCols()),
            stddev = std::sqrt(TraceMatMat(mat_, mat_, kTrans) / size);
  std::ostringstream os;
  os << Component::Info() << ", params-stddev=" << stddev;
  return os.str();
}

void FixedLinearComponent::Propagate(const ChunkInfo &in_info,
                                     const ChunkInfo &out_info,
                                     const CuMatrixBase<BaseFloat> &in,
                                     CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  out->AddMatMat(1.0, in, kNoTrans, mat_, kTrans, 0.0);
}

// The matrix is constant, so the component to update is ignored and just the input derivative is
// computed.
void FixedLinearComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                    const CuMatrixBase<BaseFloat> &,
                                    const CuMatrixBase<BaseFloat> &,
                                    const CuMatrixBase<BaseFloat> &out_deriv,
                                    Component *,
                                    CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == OutputDim());
  in_deriv->Resize(out_deriv.NumRows(), mat_.NumCols());
  in_deriv->AddMatMat(1.0, out_deriv, kNoTrans, mat_, kNoTrans, 0.0);
}

Component *FixedLinearComponent::Copy() const {
  FixedLinearComponent *ans = new FixedLinearComponent();
  ans->Init(mat_);
  return ans;
}

void FixedLinearComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedLinearComponent>");
  WriteToken(os, binary, "<CuMatrix>");
  mat_.Write(os, binary);
  WriteToken(os, binary, "</FixedLinearComponent>");
}

void FixedLinearComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<FixedLinearComponent>", "<CuMatrix>");
  mat_.Read(is, binary);
  ExpectToken(is, binary, "</FixedLinearComponent>");
}

// The matrix has the layout [linear bias], with the bias in the last column: 41 columns mean 40
// inputs. This is the layout ReadAffineMatrix expects for the trainable layer too.
void FixedAffineComponent::Init(const CuMatrixBase<BaseFloat> &mat) {
  if (mat.NumCols() < 2 || mat.NumRows() < 1)
    KALDI_ERR << "FixedAffineComponent: a matrix [linear bias] of "
              << mat.NumRows() << " rows and " << mat.NumCols()
              << " columns; at least 1 and 2 are needed.";
  linear_params_ = mat.Range(0, mat.NumRows(), 0, mat.NumCols() - 1);
  bias_params_.Resize(mat.NumRows());
  bias_params_.CopyColFromMat(mat, mat.NumCols() - 1);
}

void FixedAffineComponent::InitFromString(std::string args) {
  std::string orig_args = args;
  std::string filename;
  bool ok = ParseFromString("matrix", &args, &filename);
  if (!ok || !args.empty())
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  CuMatrix<BaseFloat> mat;
  ReadMatrixFile(filename, &mat);
  Init(mat);
}

std::string FixedAffineComponent::Info() const {
  BaseFloat size = static_cast<BaseFloat>(linear_params_.NumRows()) *
                   static_cast<BaseFloat>(linear_params_.NumCols()),
            linear_stddev = std::sqrt(
                TraceMatMat(linear_params_, linear_params_, kTrans) / size),
            bias_stddev = std::sqrt(VecVec(bias_params_, bias_params_) /
                                    bias_params_.Dim());
  std::ostringstream os;
  os << Component::Info() << ", linear-params-stddev=" << linear_stddev
     << ", bias-params-stddev=" << bias_stddev;
  return os.str();
}

void FixedAffineComponent::Propagate(const ChunkInfo &in_info,
                                     const ChunkInfo &out_info,
                                     const CuMatrixBase<BaseFloat> &in,
                                     CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  // The 0.0 clears the old output, so this product has to come before the bias is added.
  out->AddMatMat(1.0, in, kNoTrans, linear_params_, kTrans, 0.0);
  out->AddVecToRows(1.0, bias_params_);
}

void FixedAffineComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                    const CuMatrixBase<BaseFloat> &,
                                    const CuMatrixBase<BaseFloat> &,
                                    const CuMatrixBase<BaseFloat> &out_deriv,
                                    Component *,
                                    CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == OutputDim());
  in_deriv->Resize(out_deriv.NumRows(), linear_params_.NumCols());
  in_deriv->AddMatMat(1.0, out_deriv, kNoTrans, linear_params_, kNoTrans, 0.0);
}

Component *FixedAffineComponent::Copy() const {
  FixedAffineComponent *ans = new FixedAffineComponent();
  ans->linear_params_ = linear_params_;
  ans->bias_params_ = bias_params_;
  return ans;
}

void FixedAffineComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedAffineComponent>");
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</FixedAffineComponent>");
}

void FixedAffineComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<FixedAffineComponent>", "<LinearParams>");
  linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  ExpectToken(is, binary, "</FixedAffineComponent>");
  // The two parts are stored separately, so their agreement, which Init gets from splitting one
  // matrix, has to be checked after reading.
  if (linear_params_.NumRows() != bias_params_.Dim())
    KALDI_ERR << "Reading FixedAffineComponent: " << linear_params_.NumRows()
              << " rows of linear parameters with " << bias_params_.Dim()
              << " biases";
}

void FixedScaleComponent::Init(const CuVectorBase<BaseFloat> &scales) {
  if (scales.Dim() == 0) KALDI_ERR << "FixedScaleComponent: no scales.";
  scales_ = scales;
}

void FixedScaleComponent::InitFromString(std::string args) {
  std::string orig_args = args;
  std::string filename;
  bool ok = ParseFromString("scales", &args, &filename);
  if (!ok || !args.empty())
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  CuVector<BaseFloat> vec;
  ReadKaldiObject(filename, &vec);
  Init(vec);
}

// The deviation is the root of the mean square minus the squared mean: scales 1 and 3 have mean 2
// and mean square 5, which gives 1.
std::string FixedScaleComponent::Info() const {
  BaseFloat size = static_cast<BaseFloat>(scales_.Dim()),
            mean = scales_.Sum() / size,
            stddev = std::sqrt(VecVec(scales_, scales_) / size - mean * mean);
  std::ostringstream os;
  os << Component::Info() << ", scales-mean=" << mean
     << ", scales-stddev=" << stddev;
  return os.str();
}

void FixedScaleComponent::Propagate(const ChunkInfo &in_info,
                                    const ChunkInfo &out_info,
                                    const CuMatrixBase<BaseFloat> &in,
                                    CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  out->CopyFromMat(in);
  out->MulColsVec(scales_);
}

// The layer multiplies by a diagonal matrix, which equals its transpose, so the derivative takes
// the same column factors as the values.
void FixedScaleComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                   const CuMatrixBase<BaseFloat> &,
                                   const CuMatrixBase<BaseFloat> &,
                                   const CuMatrixBase<BaseFloat> &out_deriv,
                                   Component *,
                                   CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == OutputDim());
  *in_deriv = out_deriv;
  in_deriv->MulColsVec(scales_);
}

Component *FixedScaleComponent::Copy() const {
  FixedScaleComponent *ans = new FixedScaleComponent();
  ans->scales_ = scales_;
  return ans;
}

void FixedScaleComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedScaleComponent>");
  WriteToken(os, binary, "<Scales>");
  scales_.Write(os, binary);
  WriteToken(os, binary, "</FixedScaleComponent>");
}

void FixedScaleComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<FixedScaleComponent>", "<Scales>");
  scales_.Read(is, binary);
  ExpectToken(is, binary, "</FixedScaleComponent>");
}

void FixedBiasComponent::Init(const CuVectorBase<BaseFloat> &bias) {
  if (bias.Dim() == 0) KALDI_ERR << "FixedBiasComponent: no bias.";
  bias_ = bias;
}

void FixedBiasComponent::InitFromString(std::string args) {
  std::string orig_args = args;
  std::string filename;
  bool ok = ParseFromString("bias", &args, &filename);
  if (!ok || !args.empty())
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  CuVector<BaseFloat> vec;
  ReadKaldiObject(filename, &vec);
  Init(vec);
}

std::string FixedBiasComponent::Info() const {
  BaseFloat size = static_cast<BaseFloat>(bias_.Dim()),
            mean = bias_.Sum() / size,
            stddev = std::sqrt(VecVec(bias_, bias_) / size) - mean * mean;
  std::ostringstream os;
  os << Component::Info() << ", bias-mean=" << mean
     << ", bias-stddev=" << stddev;
  return os.str();
}

void FixedBiasComponent::Propagate(const ChunkInfo &in_info,
                                   const ChunkInfo &out_info,
                                   const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  out->CopyFromMat(in);
  out->AddVecToRows(1.0, bias_, 1.0);
}

// Adding a constant has slope 1, so the derivative is handed on as it is.
void FixedBiasComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                  const CuMatrixBase<BaseFloat> &,
                                  const CuMatrixBase<BaseFloat> &,
                                  const CuMatrixBase<BaseFloat> &out_deriv,
                                  Component *,
                                  CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL && out_deriv.NumCols() == OutputDim());
  *in_deriv = out_deriv;
}

Component *FixedBiasComponent::Copy() const {
  FixedBiasComponent *ans = new FixedBiasComponent();
  ans->bias_ = bias_;
  return ans;
}

void FixedBiasComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedBiasComponent>");
  WriteToken(os, binary, "<Bias>");
  bias_.Write(os, binary);
  WriteToken(os, binary, "</FixedBiasComponent>");
}

void FixedBiasComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<FixedBiasComponent>", "<Bias>");
  bias_.Read(is, binary);
  ExpectToken(is, binary, "</FixedBiasComponent>");
}

// ---------------------------------------------------------------------------
// AffineComponentPreconditioned

void AffineComponentPreconditioned::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, OpeningToken(*this), "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  ReadParams(is, binary);
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &alpha_);
  std::string tok;
  ReadToken(is, binary, &tok);
  // The limit is optional in the stream. 0 stands for no limit, since Update calls
  // GetScalingFactor just for a positive value.
  if (tok == "<MaxChange>") {
    ReadBasicType(is, binary, &max_change_);
    ExpectToken(is, binary, ClosingToken(*this));
  } else {
    max_change_ = 0.0;
    if (tok != ClosingToken(*this))
      KALDI_ERR << "Expected token " << ClosingToken(*this) << ", got " << tok;
  }
  // Write stores no gradient flag for this type, so a component that has been read counts as a
  // model.
  is_gradient_ = false;
}

// The options follow AffineComponent::InitFromString, with alpha and max-change taken out before
// the branches because both use them. By default max-change is 0, which leaves the step unlimited.
void AffineComponentPreconditioned::InitFromString(std::string args) {
  std::string orig_args(args);
  std::string matrix_filename;
  BaseFloat learning_rate = learning_rate_;
  BaseFloat alpha = 0.1, max_change = 0.0;
  int32 input_dim = -1, output_dim = -1;
  ParseFromString("learning-rate", &args, &learning_rate);
  ParseFromString("alpha", &args, &alpha);
  ParseFromString("max-change", &args, &max_change);
  if (ParseFromString("matrix", &args, &matrix_filename)) {
    Init(learning_rate, alpha, max_change, matrix_filename);
    if (ParseFromString("input-dim", &args, &input_dim) &&
        input_dim != InputDim())
      KALDI_ERR << "input-dim mismatch vs. matrix.";
    if (ParseFromString("output-dim", &args, &output_dim) &&
        output_dim != OutputDim())
      KALDI_ERR << "output-dim mismatch vs. matrix.";
  } else {
    bool ok = true;
    ok = ok && ParseFromString("input-dim", &args, &input_dim);
    ok = ok && ParseFromString("output-dim", &args, &output_dim);
    if (!ok || input_dim <= 0 || output_dim <= 0)
      KALDI_ERR << "Bad initializer " << orig_args;
    BaseFloat param_stddev = 1.0 / std::sqrt(input_dim), bias_stddev = 1.0;
    ParseFromString("param-stddev", &args, &param_stddev);
    ParseFromString("bias-stddev", &args, &bias_stddev);
    if (!args.empty())
      KALDI_ERR << "Could not process these elements in initializer: " << args;
    Init(learning_rate, input_dim, output_dim, param_stddev, bias_stddev, alpha,
         max_change);
  }
  if (!args.empty())
    KALDI_ERR << "Could not process these elements in initializer: " << args;
}

// alpha is tested before a member changes, and in negated form so that a NaN is refused too.
void AffineComponentPreconditioned::Init(BaseFloat learning_rate,
                                         BaseFloat alpha, BaseFloat max_change,
                                         std::string matrix_filename) {
  if (!(alpha > 0.0))
    KALDI_ERR << "AffineComponentPreconditioned: alpha " << alpha
              << " (> 0 needed)";
  UpdatableComponent::Init(learning_rate);
  alpha_ = alpha;
  max_change_ = max_change;
  ReadAffineMatrix(matrix_filename, &linear_params_, &bias_params_);
}

void AffineComponentPreconditioned::Init(BaseFloat learning_rate,
                                         int32 input_dim, int32 output_dim,
                                         BaseFloat param_stddev,
                                         BaseFloat bias_stddev, BaseFloat alpha,
                                         BaseFloat max_change) {
  if (!(alpha > 0.0))
    KALDI_ERR << "AffineComponentPreconditioned: alpha " << alpha
              << " (> 0 needed)";
  // The base class draws the parameters and sets the learning rate; the two settings of this class
  // are added afterwards.
  AffineComponent::Init(learning_rate, input_dim, output_dim, param_stddev,
                        bias_stddev);
  alpha_ = alpha;
  max_change_ = max_change;
}

void AffineComponentPreconditioned::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, OpeningToken(*this));
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, alpha_);
  WriteToken(os, binary, "<MaxChange>");
  WriteBasicType(os, binary, max_change_);
  WriteToken(os, binary, ClosingToken(*this));
}

std::string AffineComponentPreconditioned::Info() const {
  std::ostringstream os;
  os << AffineComponent::Info() << ", alpha=" << alpha_
     << ", max-change=" << max_change_;
  return os.str();
}

Component *AffineComponentPreconditioned::Copy() const {
  AffineComponentPreconditioned *ans = new AffineComponentPreconditioned();
  ans->learning_rate_ = learning_rate_;
  ans->linear_params_ = linear_params_;
  ans->bias_params_ = bias_params_;
  ans->alpha_ = alpha_;
  ans->max_change_ = max_change_;
  ans->is_gradient_ = is_gradient_;
  return ans;
}

// Gives the factor that keeps the change of a whole minibatch within max_change_. The norm of an
// outer product is the product of the two vectors' norms, so their sum over frames, times the
// learning rate, bounds the norm of the weight change from above. With a limit of 0.5, a sum of 2
// returns 0.25.
BaseFloat AffineComponentPreconditioned::GetScalingFactor(
    const CuMatrix<BaseFloat> &in_value_precon,
    const CuMatrix<BaseFloat> &out_deriv_precon) {
  KALDI_ASSERT(in_value_precon.NumRows() == out_deriv_precon.NumRows());
  CuVector<BaseFloat> in_norm(in_value_precon.NumRows()),
      out_deriv_norm(in_value_precon.NumRows());
  // With the final 0.0 this stores the squared length of each row; the root follows two lines
  // below.
  in_norm.AddDiagMat2(1.0, in_value_precon, kNoTrans, 0.0);
  out_deriv_norm.AddDiagMat2(1.0, out_deriv_precon, kNoTrans, 0.0);
  in_norm.ApplyPow(0.5);
  out_deriv_norm.ApplyPow(0.5);
  BaseFloat sum = learning_rate_ * VecVec(in_norm, out_deriv_norm);
  // A NaN differs from itself, and infinity minus infinity is NaN, so this stops on both before
  // they are used as a step size.
  if (!(sum == sum && sum - sum == 0.0))
    KALDI_ERR << "NaN in backprop of " << Type();
  KALDI_ASSERT(sum >= 0.0);
  if (sum <= max_change_) return 1.0;
  return max_change_ / sum;
}

void AffineComponentPreconditioned::Update(
    const CuMatrixBase<BaseFloat> &in_value,
    const CuMatrixBase<BaseFloat> &out_deriv) {
  int32 rows = in_value.NumRows(), cols = in_value.NumCols();
  // An empty minibatch contributes nothing, and the preconditioning below would have no rows to
  // work from.
  if (rows == 0) return;
  CuMatrix<BaseFloat> in_value_temp(rows, cols + 1, kUndefined);
  in_value_temp.Range(0, rows, 0, cols).CopyFromMat(in_value);
  // The column of ones makes the bias one more weight of the layer, so it is preconditioned
  // together with the others.
  in_value_temp.Range(0, rows, cols, 1).Set(1.0);
  CuMatrix<BaseFloat> in_value_precon(rows, cols + 1, kUndefined),
      out_deriv_precon(out_deriv.NumRows(), out_deriv.NumCols(), kUndefined);
  // Each side is preconditioned from the rows of this minibatch alone; no state is carried from
  // one call to the next, unlike in the online variant. The inputs are matrices of their own, so
  // in_value and out_deriv stay as they were.
  PreconditionDirectionsAlphaRescaled(in_value_temp, alpha_, &in_value_precon);
  PreconditionDirectionsAlphaRescaled(out_deriv, alpha_, &out_deriv_precon);
  BaseFloat minibatch_scale = 1.0;
  if (max_change_ > 0.0)
    minibatch_scale = GetScalingFactor(in_value_precon, out_deriv_precon);
  CuSubMatrix<BaseFloat> in_value_precon_part(in_value_precon, 0, rows, 0,
                                              cols);
  CuVector<BaseFloat> precon_ones(rows);
  precon_ones.CopyColFromMat(in_value_precon, cols);
  BaseFloat local_lrate = minibatch_scale * learning_rate_;
  bias_params_.AddMatVec(local_lrate, out_deriv_precon, kTrans, precon_ones,
                         1.0);
  linear_params_.AddMatMat(local_lrate, out_deriv_precon, kTrans,
                           in_value_precon_part, kNoTrans, 1.0);
}

// ---------------------------------------------------------------------------
// BlockAffineComponent

void BlockAffineComponent::CheckBlocks() const {
  // The weights are the blocks stacked on top of each other. 100 inputs, 60 outputs and 5 blocks
  // make a 60 x 20 matrix in which block b owns rows 12 b to 12 b + 11. The block count is tested
  // first because the remainder needs a nonzero divisor.
  if (num_blocks_ <= 0 || linear_params_.NumRows() % num_blocks_ != 0 ||
      linear_params_.NumRows() != bias_params_.Dim())
    KALDI_ERR << Type() << ": " << num_blocks_ << " blocks of "
              << linear_params_.NumRows() << " x " << linear_params_.NumCols()
              << " linear parameters with " << bias_params_.Dim() << " biases";
}

// Casts the other operand and compares the stored shapes, which is enough for the elementwise work
// of Add and DotProduct. The parameters have to match in shape, while the number of blocks is not
// looked at here.
const BlockAffineComponent &BlockAffineComponent::Partner(
    const UpdatableComponent &other_in, const char *what) const {
  const BlockAffineComponent *other =
      dynamic_cast<const BlockAffineComponent *>(&other_in);
  if (other == NULL)
    KALDI_ERR << what << " of " << Type() << " with a " << other_in.Type();
  if (other->linear_params_.NumRows() != linear_params_.NumRows() ||
      other->linear_params_.NumCols() != linear_params_.NumCols() ||
      other->bias_params_.Dim() != bias_params_.Dim())
    KALDI_ERR << what << " of " << Type() << " with one of another shape";
  return *other;
}

// As a gradient the component gets a learning rate of 1, so that later updates add the gradient
// unscaled to the zeroed parameters.
void BlockAffineComponent::SetZero(bool treat_as_gradient) {
  if (treat_as_gradient) SetLearningRate(1.0);
  linear_params_.SetZero();
  bias_params_.SetZero();
}

void BlockAffineComponent::PerturbParams(BaseFloat stddev) {
  CuMatrix<BaseFloat> temp_linear(linear_params_);
  temp_linear.SetRandn();
  linear_params_.AddMat(stddev, temp_linear);
  CuVector<BaseFloat> temp_bias(bias_params_);
  temp_bias.SetRandn();
  bias_params_.AddVec(stddev, temp_bias);
}

// The stacked blocks are compared entry by entry, so the zero weights between blocks, which are
// not stored, need no separate term.
BaseFloat BlockAffineComponent::DotProduct(
    const UpdatableComponent &other_in) const {
  const BlockAffineComponent &other = Partner(other_in, "DotProduct");
  return TraceMatMat(linear_params_, other.linear_params_, kTrans) +
         VecVec(bias_params_, other.bias_params_);
}

Component *BlockAffineComponent::Copy() const {
  BlockAffineComponent *ans = new BlockAffineComponent();
  ans->learning_rate_ = learning_rate_;
  ans->linear_params_ = linear_params_;
  ans->bias_params_ = bias_params_;
  ans->num_blocks_ = num_blocks_;
  return ans;
}

void BlockAffineComponent::Scale(BaseFloat scale) {
  linear_params_.Scale(scale);
  bias_params_.Scale(scale);
}

void BlockAffineComponent::Add(BaseFloat alpha,
                               const UpdatableComponent &other_in) {
  const BlockAffineComponent &other = Partner(other_in, "Add");
  linear_params_.AddMat(alpha, other.linear_params_);
  bias_params_.AddVec(alpha, other.bias_params_);
}

void BlockAffineComponent::Propagate(const ChunkInfo &in_info,
                                     const ChunkInfo &out_info,
                                     const CuMatrixBase<BaseFloat> &in,
                                     CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  CheckBlocks();
  int32 input_block_dim = linear_params_.NumCols(),
        output_block_dim = linear_params_.NumRows() / num_blocks_,
        num_frames = in.NumRows();
  KALDI_ASSERT(in.NumCols() == input_block_dim * num_blocks_);
  KALDI_ASSERT(out->NumCols() == output_block_dim * num_blocks_);
  KALDI_ASSERT(in.NumRows() == out->NumRows());
  // The biases overwrite the output first, and the blocks then add their products, so nothing of
  // the old contents remains.
  out->CopyRowsFromVec(bias_params_);
  // An output block depends on the input block of the same number and on no other, so the layer
  // acts like num_blocks_ smaller affine layers side by side.
  for (int32 b = 0; b < num_blocks_; b++) {
    CuSubMatrix<BaseFloat> in_block(in, 0, num_frames, b * input_block_dim,
                                    input_block_dim),
        out_block(*out, 0, num_frames, b * output_block_dim, output_block_dim),
        param_block(linear_params_, b * output_block_dim, output_block_dim, 0,
                    input_block_dim);
    out_block.AddMatMat(1.0, in_block, kNoTrans, param_block, kTrans, 1.0);
  }
}

// The plain gradient step. The biases go with the outputs and are updated in one call, while the
// weights need one product per block.
void BlockAffineComponent::UpdateSimple(
    const CuMatrixBase<BaseFloat> &in_value,
    const CuMatrixBase<BaseFloat> &out_deriv) {
  int32 input_block_dim = linear_params_.NumCols(),
        output_block_dim = linear_params_.NumRows() / num_blocks_,
        num_frames = in_value.NumRows();
  bias_params_.AddRowSumMat(learning_rate_, out_deriv, 1.0);
  for (int32 b = 0; b < num_blocks_; b++) {
    CuSubMatrix<BaseFloat> in_value_block(in_value, 0, num_frames,
                                          b * input_block_dim, input_block_dim),
        out_deriv_block(out_deriv, 0, num_frames, b * output_block_dim,
                        output_block_dim),
        param_block(linear_params_, b * output_block_dim, output_block_dim, 0,
                    input_block_dim);
    param_block.AddMatMat(learning_rate_, out_deriv_block, kTrans,
                          in_value_block, kNoTrans, 1.0);
  }
}

void BlockAffineComponent::Backprop(const ChunkInfo &, const ChunkInfo &,
                                    const CuMatrixBase<BaseFloat> &in_value,
                                    const CuMatrixBase<BaseFloat> &,
                                    const CuMatrixBase<BaseFloat> &out_deriv,
                                    Component *to_update_in,
                                    CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  CheckBlocks();
  int32 num_frames = out_deriv.NumRows();
  int32 input_block_dim = linear_params_.NumCols(),
        output_block_dim = linear_params_.NumRows() / num_blocks_;
  KALDI_ASSERT(out_deriv.NumCols() == output_block_dim * num_blocks_);
  BlockAffineComponent *to_update = NULL;
  if (to_update_in != NULL) {
    to_update = dynamic_cast<BlockAffineComponent *>(to_update_in);
    if (to_update == NULL)
      KALDI_ERR << "Backprop of " << Type() << ": the component to update is "
                << "a " << to_update_in->Type();
    Partner(*to_update, "Backprop");
    // Partner compares the stored shapes, and a 60 x 20 matrix can hold 3 blocks as well as 5, so
    // the count has to be compared separately.
    KALDI_ASSERT(to_update->num_blocks_ == num_blocks_);
    KALDI_ASSERT(in_value.NumCols() == input_block_dim * num_blocks_ &&
                 in_value.NumRows() == num_frames);
  }
  in_deriv->Resize(num_frames, InputDim());
  for (int32 b = 0; b < num_blocks_; b++) {
    CuSubMatrix<BaseFloat> in_deriv_block(*in_deriv, 0, num_frames,
                                          b * input_block_dim, input_block_dim),
        out_deriv_block(out_deriv, 0, num_frames, b * output_block_dim,
                        output_block_dim),
        param_block(linear_params_, b * output_block_dim, output_block_dim, 0,
                    input_block_dim);
    in_deriv_block.AddMatMat(1.0, out_deriv_block, kNoTrans, param_block,
                             kNoTrans, 0.0);
  }
  // Comes last so that the derivative above is computed from the old parameters when the component
  // to update is this one.
  if (to_update != NULL) to_update->Update(in_value, out_deriv);
}

// The block count must divide both dimensions, as the blocks are of equal size. Biases are kept
// per output and do not depend on the number of blocks.
void BlockAffineComponent::Init(BaseFloat learning_rate, int32 input_dim,
                                int32 output_dim, BaseFloat param_stddev,
                                BaseFloat bias_stddev, int32 num_blocks) {
  if (!(output_dim > 0 && input_dim > 0 && param_stddev >= 0.0 &&
        num_blocks > 0 && input_dim % num_blocks == 0 &&
        output_dim % num_blocks == 0))
    KALDI_ERR << Type() << ": input dimension " << input_dim
              << ", output dimension " << output_dim << ", " << num_blocks
              << " blocks (the block count must divide both dimensions).";
  UpdatableComponent::Init(learning_rate);
  // The number of columns is the input width of one block, which is where the layer saves
  // parameters: 60 x 20 weights for 5 blocks instead of 60 x 100.
  linear_params_.Resize(output_dim, input_dim / num_blocks);
  bias_params_.Resize(output_dim);
  linear_params_.SetRandn();
  linear_params_.Scale(param_stddev);
  bias_params_.SetRandn();
  bias_params_.Scale(bias_stddev);
  num_blocks_ = num_blocks;
}

// num-blocks has to be given even for a single block. The output dimension is left to Init to
// check, together with its divisibility.
void BlockAffineComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  bool ok = true;
  BaseFloat learning_rate = learning_rate_;
  int32 input_dim = -1, output_dim = -1, num_blocks = 1;
  ParseFromString("learning-rate", &args, &learning_rate);
  ok = ok && ParseFromString("input-dim", &args, &input_dim);
  ok = ok && ParseFromString("output-dim", &args, &output_dim);
  ok = ok && ParseFromString("num-blocks", &args, &num_blocks);
  if (!ok || input_dim <= 0) KALDI_ERR << "Bad initializer " << orig_args;
  BaseFloat param_stddev = 1.0 / std::sqrt(input_dim), bias_stddev = 1.0;
  ParseFromString("param-stddev", &args, &param_stddev);
  ParseFromString("bias-stddev", &args, &bias_stddev);
  if (!args.empty())
    KALDI_ERR << "Could not process these elements in initializer: " << args;
  Init(learning_rate, input_dim, output_dim, param_stddev, bias_stddev,
       num_blocks);
}

// Shared with the preconditioned variant, whose own settings follow these fields. The check waits
// until the three values that have to agree have been read.
void BlockAffineComponent::ReadParams(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<NumBlocks>");
  ReadBasicType(is, binary, &num_blocks_);
  ExpectToken(is, binary, "<LinearParams>");
  linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  CheckBlocks();
}

void BlockAffineComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<BlockAffineComponent>", "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  ReadParams(is, binary);
  ExpectToken(is, binary, "</BlockAffineComponent>");
}

void BlockAffineComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<BlockAffineComponent>");
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  WriteToken(os, binary, "<NumBlocks>");
  WriteBasicType(os, binary, num_blocks_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</BlockAffineComponent>");
}

int32 BlockAffineComponent::GetParameterDim() const {
  // Vectorize writes the biases after the blocks.
  return linear_params_.NumRows() * linear_params_.NumCols() +
         bias_params_.Dim();
}

// Stores the stacked weight rows and then the biases, the order that UnVectorize expects.
void BlockAffineComponent::Vectorize(VectorBase<BaseFloat> *params) const {
  KALDI_ASSERT(params != NULL && params->Dim() == GetParameterDim());
  int32 l = linear_params_.NumRows() * linear_params_.NumCols(),
        b = bias_params_.Dim();
  params->Range(0, l).CopyRowsFromMat(linear_params_);
  params->Range(l, b).CopyFromVec(bias_params_);
}

void BlockAffineComponent::UnVectorize(const VectorBase<BaseFloat> &params) {
  KALDI_ASSERT(params.Dim() == GetParameterDim());
  int32 l = linear_params_.NumRows() * linear_params_.NumCols(),
        b = bias_params_.Dim();
  linear_params_.CopyRowsFromVec(params.Range(0, l));
  bias_params_.CopyFromVec(params.Range(l, b));
}

void BlockAffineComponentPreconditioned::Init(BaseFloat learning_rate,
                                              int32 input_dim, int32 output_dim,
                                              BaseFloat param_stddev,
                                              BaseFloat bias_stddev,
                                              int32 num_blocks,
                                              BaseFloat alpha) {
  if (!(alpha > 0.0))
    KALDI_ERR << Type() << ": alpha " << alpha << " (> 0 needed)";
  BlockAffineComponent::Init(learning_rate, input_dim, output_dim, param_stddev,
                             bias_stddev, num_blocks);
  is_gradient_ = false;
  alpha_ = alpha;
}

void BlockAffineComponentPreconditioned::InitFromString(std::string args) {
  std::string orig_args(args);
  bool ok = true;
  BaseFloat learning_rate = learning_rate_;
  BaseFloat alpha = 4.0;
  int32 input_dim = -1, output_dim = -1, num_blocks = 1;
  ParseFromString("learning-rate", &args, &learning_rate);
  ParseFromString("alpha", &args, &alpha);
  ok = ok && ParseFromString("input-dim", &args, &input_dim);
  ok = ok && ParseFromString("output-dim", &args, &output_dim);
  ok = ok && ParseFromString("num-blocks", &args, &num_blocks);
  if (!ok || input_dim <= 0) KALDI_ERR << "Bad initializer " << orig_args;
  BaseFloat param_stddev = 1.0 / std::sqrt(input_dim), bias_stddev = 1.0;
  ParseFromString("param-stddev", &args, &param_stddev);
  ParseFromString("bias-stddev", &args, &bias_stddev);
  if (!args.empty())
    KALDI_ERR << "Could not process these elements in initializer: " << args;
  Init(learning_rate, input_dim, output_dim, param_stddev, bias_stddev,
       num_blocks, alpha);
}

// Sets the flag that makes Update take the plain step, so that a gradient is collected without
// preconditioning. Zeroing the parameters and setting the learning rate are left to the base
// class.
void BlockAffineComponentPreconditioned::SetZero(bool treat_as_gradient) {
  if (treat_as_gradient) is_gradient_ = true;
  BlockAffineComponent::SetZero(treat_as_gradient);
}

void BlockAffineComponentPreconditioned::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<BlockAffineComponentPreconditioned>",
                       "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  ReadParams(is, binary);
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &alpha_);
  ExpectToken(is, binary, "<IsGradient>");
  ReadBasicType(is, binary, &is_gradient_);
  ExpectToken(is, binary, "</BlockAffineComponentPreconditioned>");
}

void BlockAffineComponentPreconditioned::Write(std::ostream &os,
                                               bool binary) const {
  WriteToken(os, binary, "<BlockAffineComponentPreconditioned>");
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  WriteToken(os, binary, "<NumBlocks>");
  WriteBasicType(os, binary, num_blocks_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, alpha_);
  WriteToken(os, binary, "<IsGradient>");
  WriteBasicType(os, binary, is_gradient_);
  WriteToken(os, binary, "</BlockAffineComponentPreconditioned>");
}

Component *BlockAffineComponentPreconditioned::Copy() const {
  BlockAffineComponentPreconditioned *ans =
      new BlockAffineComponentPreconditioned();
  ans->learning_rate_ = learning_rate_;
  ans->linear_params_ = linear_params_;
  ans->bias_params_ = bias_params_;
  ans->num_blocks_ = num_blocks_;
  ans->alpha_ = alpha_;
  ans->is_gradient_ = is_gradient_;
  return ans;
}

void BlockAffineComponentPreconditioned::Update(
    const CuMatrixBase<BaseFloat> &in_value,
    const CuMatrixBase<BaseFloat> &out_deriv) {
  // A component that accumulates a gradient must not transform it, so it goes to the plain step.
  if (is_gradient_) {
    UpdateSimple(in_value, out_deriv);
    return;
  }
  int32 input_block_dim = linear_params_.NumCols(),
        output_block_dim = linear_params_.NumRows() / num_blocks_,
        num_frames = in_value.NumRows();
  if (num_frames == 0) return;
  // Each block's input with a column of ones for its biases.
  CuMatrix<BaseFloat> in_value_temp(num_frames, input_block_dim + 1,
                                    kUndefined),
      in_value_precon(num_frames, input_block_dim + 1, kUndefined);
  // Filling the matrix once provides the last column of ones. The loop rewrites just the columns
  // before it, and the preconditioned result goes to a different matrix, so the ones hold for the
  // whole loop.
  in_value_temp.Set(1.0);
  CuSubMatrix<BaseFloat> in_value_temp_part(in_value_temp, 0, num_frames, 0,
                                            input_block_dim);
  CuSubMatrix<BaseFloat> in_value_precon_part(in_value_precon, 0, num_frames, 0,
                                              input_block_dim);
  CuVector<BaseFloat> precon_ones(num_frames);
  CuMatrix<BaseFloat> out_deriv_precon(num_frames, output_block_dim,
                                       kUndefined);
  // A block is preconditioned by itself, inputs as well as derivatives, and the work matrices, all
  // of one block's size, are used again for the next one.
  for (int32 b = 0; b < num_blocks_; b++) {
    CuSubMatrix<BaseFloat> in_value_block(in_value, 0, num_frames,
                                          b * input_block_dim, input_block_dim),
        out_deriv_block(out_deriv, 0, num_frames, b * output_block_dim,
                        output_block_dim),
        param_block(linear_params_, b * output_block_dim, output_block_dim, 0,
                    input_block_dim);
    in_value_temp_part.CopyFromMat(in_value_block);
    PreconditionDirectionsAlphaRescaled(in_value_temp, alpha_,
                                        &in_value_precon);
    PreconditionDirectionsAlphaRescaled(out_deriv_block, alpha_,
                                        &out_deriv_precon);
    param_block.AddMatMat(learning_rate_, out_deriv_precon, kTrans,
                          in_value_precon_part, kNoTrans, 1.0);
    // Preconditioning has changed the column of ones. What it holds now is the weight with which
    // each frame's derivative enters the biases of this block.
    precon_ones.CopyColFromMat(in_value_precon, input_block_dim);
    bias_params_.Range(b * output_block_dim, output_block_dim)
        .AddMatVec(learning_rate_, out_deriv_precon, kTrans, precon_ones, 1.0);
  }
}

// ---------------------------------------------------------------------------
// SpliceMaxComponent

std::string SpliceMaxComponent::Info() const {
  std::ostringstream os;
  os << Component::Info() << ", context=";
  for (int32 c : context_) os << c << " ";
  return os.str();
}

namespace {
// The same conditions on the offsets as in SpliceComponent: strictly increasing, from 0 or below
// to 0 or above.
void CheckSpliceMax(int32 dim, const std::vector<int32> &context) {
  if (dim <= 0 || context.empty() || context.front() > 0 ||
      context.back() < 0 || !IsSortedAndUniq(context))
    KALDI_ERR << "SpliceMaxComponent: dimension " << dim << " with "
              << context.size() << " context offsets (a positive dimension "
              << "and sorted offsets without repeats spanning 0 are needed).";
}
}  // namespace

void SpliceMaxComponent::Init(int32 dim, std::vector<int32> context) {
  CheckSpliceMax(dim, context);
  dim_ = dim;
  context_ = context;
}

// The context is given as a list or as left-context and right-context, as in SpliceComponent, but
// the two forms must not be mixed. A left context of 1 and a right one of 2 give the offsets -1,
// 0, 1, 2.
void SpliceMaxComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  int32 dim = 0, left_context = 0, right_context = 0;
  std::vector<int32> context;
  bool dim_ok = ParseFromString("dim", &args, &dim);
  bool context_ok = ParseFromString("context", &args, &context);
  bool left_right_context_ok =
      ParseFromString("left-context", &args, &left_context) &&
      ParseFromString("right-context", &args, &right_context);
  if (!(dim_ok && (context_ok || left_right_context_ok)) || !args.empty() ||
      dim <= 0)
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << orig_args << "\"";
  if (left_right_context_ok) {
    if (context_ok || left_context < 0 || right_context < 0 ||
        static_cast<int64>(left_context) + right_context > 100000)
      KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
                << orig_args << "\"";
    for (int32 i = -left_context; i <= right_context; i++) context.push_back(i);
  }
  Init(dim, context);
}

void SpliceMaxComponent::Propagate(const ChunkInfo &in_info,
                                   const ChunkInfo &out_info,
                                   const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  in_info.Check();
  out_info.Check();
  CheckPropagateArgs(in_info, out_info, in, out);
  KALDI_ASSERT(in.NumCols() == dim_ && out->NumCols() == dim_);
  int32 in_chunk_size = in_info.ChunkSize(),
        out_chunk_size = out_info.ChunkSize();
  // The rows of a chunk that each context position reads, the same in
  // every chunk.
  std::vector<CuArray<int32> > inds(context_.size());
  for (size_t c = 0; c < context_.size(); c++) {
    std::vector<int32> rows(out_chunk_size);
    // GetIndex fails if the frame is not in the input chunk, so the input layout has to cover the
    // context around the output frames.
    for (int32 i = 0; i < out_chunk_size; i++)
      rows[i] = in_info.GetIndex(out_info.GetOffset(i) + context_[c]);
    inds[c] = CuArray<int32>(rows);
  }
  CuMatrix<BaseFloat> part(out_chunk_size, dim_);
  for (int32 chunk = 0; chunk < in_info.NumChunks(); chunk++) {
    CuSubMatrix<BaseFloat> in_chunk(in, chunk * in_chunk_size, in_chunk_size, 0,
                                    dim_),
        out_chunk(*out, chunk * out_chunk_size, out_chunk_size, 0, dim_);
    for (size_t c = 0; c < context_.size(); c++) {
      part.CopyRows(in_chunk, inds[c]);
      // The first context position starts the maximum by copying, so the old contents of out have
      // no influence on the result.
      if (c == 0)
        out_chunk.CopyFromMat(part);
      else
        out_chunk.Max(part);
    }
  }
}

void SpliceMaxComponent::Backprop(const ChunkInfo &in_info,
                                  const ChunkInfo &out_info,
                                  const CuMatrixBase<BaseFloat> &in_value,
                                  const CuMatrixBase<BaseFloat> &,
                                  const CuMatrixBase<BaseFloat> &out_deriv,
                                  Component *,
                                  CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  in_info.Check();
  out_info.Check();
  in_info.CheckSize(in_value);
  out_info.CheckSize(out_deriv);
  KALDI_ASSERT(in_info.NumChunks() == out_info.NumChunks());
  KALDI_ASSERT(out_deriv.NumCols() == dim_ && in_value.NumCols() == dim_);
  int32 out_chunk_size = out_info.ChunkSize(),
        in_chunk_size = in_info.ChunkSize();
  std::vector<std::vector<int32> > rows(context_.size(),
                                        std::vector<int32>(out_chunk_size));
  for (size_t c = 0; c < context_.size(); c++)
    for (int32 i = 0; i < out_chunk_size; i++)
      rows[c][i] = in_info.GetIndex(out_info.GetOffset(i) + context_[c]);
  // Each output derivative goes to the input frame (of its own chunk) that
  // gave the maximum; the first such frame on ties.
  Matrix<BaseFloat> value(in_value), deriv(out_deriv),
      result(in_info.NumRows(), dim_);
  // The loops run on host copies because they pick single elements. result starts at zero and is
  // added to, since one input frame can hold the maximum for several output frames.
  for (int32 chunk = 0; chunk < in_info.NumChunks(); chunk++) {
    int32 in_base = chunk * in_chunk_size, out_base = chunk * out_chunk_size;
    for (int32 r = 0; r < out_chunk_size; r++) {
      for (int32 j = 0; j < dim_; j++) {
        int32 best = -1;
        BaseFloat max_input = -std::numeric_limits<BaseFloat>::infinity();
        for (size_t c = 0; c < context_.size(); c++) {
          BaseFloat v = value(in_base + rows[c][r], j);
          // best < 0 accepts the first candidate whatever its value, so best names a valid row
          // even when the inputs are NaN or minus infinity. The strict comparison keeps the
          // earlier frame on a tie: of the values 2, 5, 5 the second is chosen.
          if (best < 0 || v > max_input) {
            max_input = v;
            best = rows[c][r];
          }
        }
        result(in_base + best, j) += deriv(out_base + r, j);
      }
    }
  }
  in_deriv->Resize(in_info.NumRows(), dim_, kUndefined);
  in_deriv->CopyFromMat(result);
}

Component *SpliceMaxComponent::Copy() const {
  SpliceMaxComponent *ans = new SpliceMaxComponent();
  ans->Init(dim_, context_);
  return ans;
}

void SpliceMaxComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<SpliceMaxComponent>", "<Dim>");
  int32 dim = 0;
  std::vector<int32> context;
  ReadBasicType(is, binary, &dim);
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<LeftContext>") {
    int32 left_context = 0, right_context = 0;
    ReadBasicType(is, binary, &left_context);
    ExpectToken(is, binary, "<RightContext>");
    ReadBasicType(is, binary, &right_context);
    if (left_context < 0 || right_context < 0 ||
        static_cast<int64>(left_context) + right_context > 100000)
      KALDI_ERR << "Reading SpliceMaxComponent: contexts " << left_context
                << " and " << right_context;
    for (int32 i = -left_context; i <= right_context; i++) context.push_back(i);
  } else if (token == "<Context>") {
    ReadIntegerVector(is, binary, &context);
  } else {
    KALDI_ERR << "Unknown token" << token << ", the model might be corrupted";
  }
  ExpectToken(is, binary, "</SpliceMaxComponent>");
  // Checked before the members are set, so a bad stream leaves the component unchanged.
  CheckSpliceMax(dim, context);
  dim_ = dim;
  context_ = context;
}

void SpliceMaxComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<SpliceMaxComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<Context>");
  WriteIntegerVector(os, binary, context_);
  WriteToken(os, binary, "</SpliceMaxComponent>");
}

// ---------------------------------------------------------------------------
// Convolutional1dComponent

Convolutional1dComponent::Convolutional1dComponent()
    : UpdatableComponent(),
      patch_dim_(0),
      patch_step_(0),
      patch_stride_(0),
      appended_conv_(false),
      is_gradient_(false) {}

Convolutional1dComponent::Convolutional1dComponent(
    const Convolutional1dComponent &other)
    : UpdatableComponent(other),
      patch_dim_(other.patch_dim_),
      patch_step_(other.patch_step_),
      patch_stride_(other.patch_stride_),
      filter_params_(other.filter_params_),
      bias_params_(other.bias_params_),
      appended_conv_(other.appended_conv_),
      is_gradient_(other.is_gradient_) {}

// The filters are given without the patch settings, which start at 0; until they are set,
// NumPatches, InputDim and OutputDim give 0.
Convolutional1dComponent::Convolutional1dComponent(
    const CuMatrixBase<BaseFloat> &filter_params,
    const CuVectorBase<BaseFloat> &bias_params, BaseFloat learning_rate)
    : UpdatableComponent(learning_rate),
      patch_dim_(0),
      patch_step_(0),
      patch_stride_(0),
      filter_params_(filter_params),
      bias_params_(bias_params),
      appended_conv_(false),
      is_gradient_(false) {
  KALDI_ASSERT(filter_params.NumRows() == bias_params.Dim() &&
               bias_params.Dim() != 0);
}

// The positions a patch can take along one frame: with stride 40, patch 8 and step 4 there are 1 +
// 32 / 4 = 9. An unset or impossible geometry gives 0, which also avoids dividing by a step of 0.
int32 Convolutional1dComponent::NumPatches() const {
  if (patch_step_ <= 0 || patch_dim_ <= 0 || patch_stride_ < patch_dim_)
    return 0;
  return 1 + (patch_stride_ - patch_dim_) / patch_step_;
}

// The input consists of num_splice frames of patch_stride_ values. A filter covers the same patch
// in each of them, so filters of 24 columns with patches of 8 mean 3 frames and 3 * 40 = 120
// inputs.
int32 Convolutional1dComponent::InputDim() const {
  if (patch_dim_ <= 0) return 0;
  int32 num_splice = filter_params_.NumCols() / patch_dim_;
  return patch_stride_ * num_splice;
}

// Each filter gives one output per patch position: 9 positions and 100 filters make 900. The
// filters of one position stand together in the output.
int32 Convolutional1dComponent::OutputDim() const {
  return NumPatches() * filter_params_.NumRows();
}

// Patch settings and filters can be set by different routes, so their agreement is tested before
// they are used. The step has to lead exactly to the end of a frame, and the filter width must be
// a whole number of patches. The input dimension is computed in 64 bits to show that InputDim fits
// into int32.
void Convolutional1dComponent::CheckGeometry() const {
  bool ok = patch_dim_ > 0 && patch_step_ > 0 && patch_stride_ >= patch_dim_ &&
            (patch_stride_ - patch_dim_) % patch_step_ == 0 &&
            filter_params_.NumCols() > 0 &&
            filter_params_.NumCols() % patch_dim_ == 0 &&
            filter_params_.NumRows() == bias_params_.Dim() &&
            static_cast<int64>(patch_stride_) *
                    (filter_params_.NumCols() / patch_dim_) <=
                std::numeric_limits<int32>::max();
  if (!ok)
    KALDI_ERR << "Convolutional1dComponent: patch dimension " << patch_dim_
              << ", step " << patch_step_ << ", stride " << patch_stride_
              << " with " << filter_params_.NumRows() << " filters of "
              << filter_params_.NumCols() << " and " << bias_params_.Dim()
              << " biases do not fit together.";
}

// For each column of the patch matrix, the input column to copy. With stride 4, patch 2, step 1
// and 2 frames, patch 1 takes columns 1 and 2 of the first frame and 5 and 6 for the second. With
// appended_conv_ the frames are interleaved, the values of one dimension standing side by side,
// and the same patch takes columns 2, 4, 3, 5.
void Convolutional1dComponent::GetColumnMap(
    std::vector<int32> *column_map) const {
  int32 num_splice = InputDim() / patch_stride_, num_patches = NumPatches();
  column_map->resize(filter_params_.NumCols() * num_patches);
  for (int32 patch = 0, index = 0; patch < num_patches; patch++) {
    int32 fstride = patch * patch_step_;
    for (int32 splice = 0; splice < num_splice; splice++) {
      int32 cstride = splice * patch_stride_;
      for (int32 d = 0; d < patch_dim_; d++, index++)
        (*column_map)[index] = appended_conv_
                                   ? (fstride + d) * num_splice + splice
                                   : fstride + cstride + d;
    }
  }
}

namespace {
// Checks the sizes asked for before filters exist. The patch count is computed in a second step,
// because it divides by the step and is meaningful just when the other conditions hold.
void CheckConvSettings(int32 input_dim, int32 output_dim, int32 patch_dim,
                       int32 patch_step, int32 patch_stride) {
  bool ok = input_dim > 0 && output_dim > 0 && patch_dim > 0 &&
            patch_step > 0 && patch_stride >= patch_dim &&
            input_dim % patch_stride == 0 &&
            (patch_stride - patch_dim) % patch_step == 0;
  if (ok) {
    int32 num_patches = 1 + (patch_stride - patch_dim) / patch_step;
    ok = output_dim % num_patches == 0;
  }
  if (!ok)
    KALDI_ERR << "Convolutional1dComponent: input dimension " << input_dim
              << ", output dimension " << output_dim << ", patch dimension "
              << patch_dim << ", step " << patch_step << ", stride "
              << patch_stride << " (the stride must divide the input, the "
              << "step the stride minus the patch, and the patch count the "
              << "output).";
}
}  // namespace

// Derives the filter shape from the sizes: 120 inputs, 900 outputs, patch 8, step 4 and stride 40
// give 3 frames, filters of 24 weights, 9 positions and 100 filters. The positions share the
// filters, so there are 100 * 25 parameters where a full affine layer would have 900 * 121.
void Convolutional1dComponent::Init(BaseFloat learning_rate, int32 input_dim,
                                    int32 output_dim, int32 patch_dim,
                                    int32 patch_step, int32 patch_stride,
                                    BaseFloat param_stddev,
                                    BaseFloat bias_stddev, bool appended_conv) {
  CheckConvSettings(input_dim, output_dim, patch_dim, patch_step, patch_stride);
  KALDI_ASSERT(param_stddev >= 0.0 && bias_stddev >= 0.0);
  UpdatableComponent::Init(learning_rate);
  patch_dim_ = patch_dim;
  patch_step_ = patch_step;
  patch_stride_ = patch_stride;
  appended_conv_ = appended_conv;
  int32 num_splice = input_dim / patch_stride;
  int32 filter_dim = num_splice * patch_dim;
  int32 num_patches = 1 + (patch_stride - patch_dim) / patch_step;
  int32 num_filters = output_dim / num_patches;
  filter_params_.Resize(num_filters, filter_dim);
  bias_params_.Resize(num_filters);
  filter_params_.SetRandn();
  filter_params_.Scale(param_stddev);
  bias_params_.SetRandn();
  bias_params_.Scale(bias_stddev);
}

// The file determines the number and width of the filters, so the geometry can be judged only
// after reading it, which is why the check comes last.
void Convolutional1dComponent::Init(BaseFloat learning_rate, int32 patch_dim,
                                    int32 patch_step, int32 patch_stride,
                                    std::string matrix_filename,
                                    bool appended_conv) {
  UpdatableComponent::Init(learning_rate);
  patch_dim_ = patch_dim;
  patch_step_ = patch_step;
  patch_stride_ = patch_stride;
  appended_conv_ = appended_conv;
  ReadAffineMatrix(matrix_filename, &filter_params_, &bias_params_);
  CheckGeometry();
}

// Keeps the patch settings and replaces the filters by zeroed ones whose shape fits the new
// dimensions.
void Convolutional1dComponent::Resize(int32 input_dim, int32 output_dim) {
  CheckConvSettings(input_dim, output_dim, patch_dim_, patch_step_,
                    patch_stride_);
  int32 num_splice = input_dim / patch_stride_;
  int32 filter_dim = num_splice * patch_dim_;
  int32 num_patches = 1 + (patch_stride_ - patch_dim_) / patch_step_;
  int32 num_filters = output_dim / num_patches;
  filter_params_.Resize(num_filters, filter_dim);
  bias_params_.Resize(num_filters);
}

std::string Convolutional1dComponent::Info() const {
  BaseFloat size = static_cast<BaseFloat>(filter_params_.NumRows()) *
                   static_cast<BaseFloat>(filter_params_.NumCols());
  BaseFloat filter_stddev = std::sqrt(
                TraceMatMat(filter_params_, filter_params_, kTrans) / size),
            bias_stddev = std::sqrt(VecVec(bias_params_, bias_params_) /
                                    bias_params_.Dim());
  // The divisions are guarded so that a component whose geometry has not been set can still be
  // described.
  int32 num_splice = patch_stride_ > 0 ? InputDim() / patch_stride_ : 0;
  int32 num_patches = NumPatches();
  int32 num_filters = num_patches > 0 ? OutputDim() / num_patches : 0;
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", num-splice=" << num_splice << ", num-patches=" << num_patches
     << ", num-filters=" << num_filters
     << ", filter-dim=" << num_splice * patch_dim_
     << ", filter-params-stddev=" << filter_stddev
     << ", bias-params-stddev=" << bias_stddev
     << ", appended-conv=" << appended_conv_
     << ", learning-rate=" << LearningRate();
  return os.str();
}

// The three patch options are required in both branches, because a matrix file does not contain
// them. The rest follows AffineComponent::InitFromString, including the default deviation taken
// from the input dimension.
void Convolutional1dComponent::InitFromString(std::string args) {
  std::string orig_args(args);
  bool ok = true, appended_conv = false;
  BaseFloat learning_rate = learning_rate_;
  std::string matrix_filename;
  int32 input_dim = -1, output_dim = -1;
  int32 patch_dim = -1, patch_step = -1, patch_stride = -1;
  ParseFromString("learning-rate", &args, &learning_rate);
  ParseFromString("appended-conv", &args, &appended_conv);
  ok = ok && ParseFromString("patch-dim", &args, &patch_dim);
  ok = ok && ParseFromString("patch-step", &args, &patch_step);
  ok = ok && ParseFromString("patch-stride", &args, &patch_stride);
  if (!ok) KALDI_ERR << "Bad initializer " << orig_args;
  if (ParseFromString("matrix", &args, &matrix_filename)) {
    Init(learning_rate, patch_dim, patch_step, patch_stride, matrix_filename,
         appended_conv);
    if (ParseFromString("input-dim", &args, &input_dim) &&
        input_dim != InputDim())
      KALDI_ERR << "input-dim mismatch vs. matrix.";
    if (ParseFromString("output-dim", &args, &output_dim) &&
        output_dim != OutputDim())
      KALDI_ERR << "output-dim mismatch vs. matrix.";
  } else {
    ok = ok && ParseFromString("input-dim", &args, &input_dim);
    ok = ok && ParseFromString("output-dim", &args, &output_dim);
    if (!ok || input_dim <= 0) KALDI_ERR << "Bad initializer " << orig_args;
    BaseFloat param_stddev = 1.0 / std::sqrt(input_dim), bias_stddev = 1.0;
    ParseFromString("param-stddev", &args, &param_stddev);
    ParseFromString("bias-stddev", &args, &bias_stddev);
    if (!args.empty())
      KALDI_ERR << "Could not process these elements in initializer: " << args;
    Init(learning_rate, input_dim, output_dim, patch_dim, patch_step,
         patch_stride, param_stddev, bias_stddev, appended_conv);
  }
  if (!args.empty())
    KALDI_ERR << "Could not process these elements in initializer: " << args;
}

void Convolutional1dComponent::Propagate(const ChunkInfo &in_info,
                                         const ChunkInfo &out_info,
                                         const CuMatrixBase<BaseFloat> &in,
                                         CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateArgs(in_info, out_info, in, out);
  CheckGeometry();
  KALDI_ASSERT(in.NumCols() == InputDim() && out->NumCols() == OutputDim());
  int32 num_patches = NumPatches(), num_filters = filter_params_.NumRows(),
        num_frames = in.NumRows(), filter_dim = filter_params_.NumCols();
  // Row t of patches: the patches of frame t, one after another.
  CuMatrix<BaseFloat> patches(num_frames, filter_dim * num_patches, kUndefined);
  std::vector<int32> column_map;
  GetColumnMap(&column_map);
  CuArray<int32> cu_cols(column_map);
  patches.CopyCols(in, cu_cols);
  // The same filters are applied at each position. Position p reads its filter_dim columns of
  // patches and writes its num_filters columns of the output.
  for (int32 p = 0; p < num_patches; p++) {
    CuSubMatrix<BaseFloat> tgt(out->ColRange(p * num_filters, num_filters));
    // The 0.0 replaces the old contents by the biases, on which the product below is then added.
    tgt.AddVecToRows(1.0, bias_params_, 0.0);
    tgt.AddMatMat(1.0, patches.ColRange(p * filter_dim, filter_dim), kNoTrans,
                  filter_params_, kTrans, 1.0);
  }
}

void Convolutional1dComponent::Scale(BaseFloat scale) {
  filter_params_.Scale(scale);
  bias_params_.Scale(scale);
}

namespace {
// Compares the parameter count besides the dimensions, since equal input and output sizes do not
// by themselves fix the shape of the filters.
const Convolutional1dComponent &ConvPartner(
    const UpdatableComponent &other_in, const Convolutional1dComponent &self,
    const char *what) {
  const Convolutional1dComponent *other =
      dynamic_cast<const Convolutional1dComponent *>(&other_in);
  if (other == NULL)
    KALDI_ERR << what << " of " << self.Type() << " with a " << other_in.Type();
  if (other->InputDim() != self.InputDim() ||
      other->OutputDim() != self.OutputDim() ||
      other->GetParameterDim() != self.GetParameterDim())
    KALDI_ERR << what << " of " << self.Type() << " with one of another "
              << "shape";
  return *other;
}
}  // namespace

void Convolutional1dComponent::Add(BaseFloat alpha,
                                   const UpdatableComponent &other_in) {
  const Convolutional1dComponent &other = ConvPartner(other_in, *this, "Add");
  filter_params_.AddMat(alpha, other.filter_params_);
  bias_params_.AddVec(alpha, other.bias_params_);
}

// Turns the list of copies round. The forward list 0, 1, 1, 2 over 3 inputs says that input 1 was
// copied to patch columns 1 and 2, so the result is {0}, {1, 2}, {3}. An input that no patch
// covers gets an empty list.
void Convolutional1dComponent::ReverseIndexes(
    const std::vector<int32> &forward_indexes, int32 input_dim,
    std::vector<std::vector<int32> > *backward_indexes) {
  backward_indexes->assign(input_dim, std::vector<int32>());
  for (size_t j = 0; j < forward_indexes.size(); j++) {
    int32 i = forward_indexes[j];
    KALDI_ASSERT(i >= 0 && i < input_dim);
    (*backward_indexes)[i].push_back(j);
  }
}

// Turns lists of unequal length into rounds with at most one source per input column: {0}, {1, 2},
// {3} become (0, 1, 3) and (-1, 2, -1). AddCols takes one source per column and skips -1, so as
// many rounds as the longest list has entries add up everything.
void Convolutional1dComponent::RearrangeIndexes(
    const std::vector<std::vector<int32> > &in,
    std::vector<std::vector<int32> > *out) {
  size_t D = in.size(), L = 0;
  for (size_t i = 0; i < D; i++) L = std::max(L, in[i].size());
  out->assign(L, std::vector<int32>(D, -1));
  for (size_t i = 0; i < D; i++)
    for (size_t j = 0; j < in[i].size(); j++) (*out)[j][i] = in[i][j];
}

void Convolutional1dComponent::Backprop(
    const ChunkInfo &, const ChunkInfo &,
    const CuMatrixBase<BaseFloat> &in_value, const CuMatrixBase<BaseFloat> &,
    const CuMatrixBase<BaseFloat> &out_deriv, Component *to_update_in,
    CuMatrix<BaseFloat> *in_deriv) const {
  KALDI_ASSERT(in_deriv != NULL);
  CheckGeometry();
  KALDI_ASSERT(out_deriv.NumCols() == OutputDim());
  Convolutional1dComponent *to_update = NULL;
  if (to_update_in != NULL) {
    to_update = dynamic_cast<Convolutional1dComponent *>(to_update_in);
    if (to_update == NULL)
      KALDI_ERR << "Backprop of " << Type() << ": the component to update is "
                << "a " << to_update_in->Type();
    ConvPartner(*to_update, *this, "Backprop");
    KALDI_ASSERT(in_value.NumRows() == out_deriv.NumRows() &&
                 in_value.NumCols() == InputDim());
  }
  int32 num_patches = NumPatches(), num_filters = filter_params_.NumRows(),
        num_frames = out_deriv.NumRows(), filter_dim = filter_params_.NumCols();
  in_deriv->Resize(num_frames, InputDim());
  CuMatrix<BaseFloat> patches_deriv(num_frames, filter_dim * num_patches,
                                    kSetZero);
  // The derivative with respect to the patch matrix, one position at a time, as for an affine
  // layer whose weights are the filters.
  for (int32 p = 0; p < num_patches; p++) {
    CuSubMatrix<BaseFloat> patch_deriv(
        patches_deriv.ColRange(p * filter_dim, filter_dim));
    patch_deriv.AddMatMat(1.0, out_deriv.ColRange(p * num_filters, num_filters),
                          kNoTrans, filter_params_, kNoTrans, 0.0);
  }
  // Each input column sums the patch columns copied from it.
  std::vector<int32> column_map;
  GetColumnMap(&column_map);
  std::vector<std::vector<int32> > reversed, rearranged;
  ReverseIndexes(column_map, InputDim(), &reversed);
  RearrangeIndexes(reversed, &rearranged);
  // Patches that overlap were copied from the same input columns, so their derivatives add up
  // there. This relies on in_deriv having been zeroed by Resize.
  for (size_t p = 0; p < rearranged.size(); p++) {
    CuArray<int32> cu_cols(rearranged[p]);
    in_deriv->AddCols(patches_deriv, cu_cols);
  }
  // Comes after the filters have been used for the derivative, so that updating this very
  // component does not alter it.
  if (to_update != NULL) to_update->Update(in_value, out_deriv);
}

void Convolutional1dComponent::SetZero(bool treat_as_gradient) {
  if (treat_as_gradient) SetLearningRate(1.0);
  filter_params_.SetZero();
  bias_params_.SetZero();
  if (treat_as_gradient) is_gradient_ = true;
}

void Convolutional1dComponent::Read(std::istream &is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, OpeningToken(*this), "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  ExpectToken(is, binary, "<PatchDim>");
  ReadBasicType(is, binary, &patch_dim_);
  ExpectToken(is, binary, "<PatchStep>");
  ReadBasicType(is, binary, &patch_step_);
  ExpectToken(is, binary, "<PatchStride>");
  ReadBasicType(is, binary, &patch_stride_);
  std::string tok;
  ReadToken(is, binary, &tok);
  // The column layout flag is optional in the stream. Without it the frames are taken to follow
  // one another and not to be interleaved.
  if (tok == "<AppendedConv>") {
    ReadBasicType(is, binary, &appended_conv_);
    ExpectToken(is, binary, "<FilterParams>");
  } else {
    appended_conv_ = false;
    if (tok != "<FilterParams>")
      KALDI_ERR << "Expected token <FilterParams>, got " << tok;
  }
  filter_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  ReadToken(is, binary, &tok);
  if (tok == "<IsGradient>") {
    ReadBasicType(is, binary, &is_gradient_);
    ExpectToken(is, binary, ClosingToken(*this));
  } else {
    is_gradient_ = false;
    if (tok != ClosingToken(*this))
      KALDI_ERR << "Expected token " << ClosingToken(*this) << ", got " << tok;
  }
  // Filters and patch settings come from separate fields, so their agreement is tested once the
  // whole component is read.
  CheckGeometry();
}

void Convolutional1dComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, OpeningToken(*this));
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  WriteToken(os, binary, "<PatchDim>");
  WriteBasicType(os, binary, patch_dim_);
  WriteToken(os, binary, "<PatchStep>");
  WriteBasicType(os, binary, patch_step_);
  WriteToken(os, binary, "<PatchStride>");
  WriteBasicType(os, binary, patch_stride_);
  WriteToken(os, binary, "<AppendedConv>");
  WriteBasicType(os, binary, appended_conv_);
  WriteToken(os, binary, "<FilterParams>");
  filter_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<IsGradient>");
  WriteBasicType(os, binary, is_gradient_);
  WriteToken(os, binary, ClosingToken(*this));
}

// Sums the products of matching filter weights and biases. A weight counts once, however many
// patch positions use it.
BaseFloat Convolutional1dComponent::DotProduct(
    const UpdatableComponent &other_in) const {
  const Convolutional1dComponent &other =
      ConvPartner(other_in, *this, "DotProduct");
  return TraceMatMat(filter_params_, other.filter_params_, kTrans) +
         VecVec(bias_params_, other.bias_params_);
}

// Goes through the copy constructor, which lists the members; a new member has to be added there.
Component *Convolutional1dComponent::Copy() const {
  return new Convolutional1dComponent(*this);
}

void Convolutional1dComponent::PerturbParams(BaseFloat stddev) {
  CuMatrix<BaseFloat> temp_filter(filter_params_);
  temp_filter.SetRandn();
  filter_params_.AddMat(stddev, temp_filter);
  CuVector<BaseFloat> temp_bias(bias_params_);
  temp_bias.SetRandn();
  bias_params_.AddVec(stddev, temp_bias);
}

void Convolutional1dComponent::SetParams(const VectorBase<BaseFloat> &bias,
                                         const MatrixBase<BaseFloat> &filter) {
  KALDI_ASSERT(bias.Dim() == filter.NumRows());
  bias_params_ = bias;
  filter_params_ = filter;
}

// The weights of each filter and one bias: 100 filters of 24 weights give 2500. The number of
// patches does not enter, because the positions share the filters.
int32 Convolutional1dComponent::GetParameterDim() const {
  return (filter_params_.NumCols() + 1) * filter_params_.NumRows();
}

void Convolutional1dComponent::Vectorize(VectorBase<BaseFloat> *params) const {
  KALDI_ASSERT(params != NULL && params->Dim() == GetParameterDim());
  int32 n = filter_params_.NumRows() * filter_params_.NumCols();
  params->Range(0, n).CopyRowsFromMat(filter_params_);
  params->Range(n, bias_params_.Dim()).CopyFromVec(bias_params_);
}

void Convolutional1dComponent::UnVectorize(
    const VectorBase<BaseFloat> &params) {
  KALDI_ASSERT(params.Dim() == GetParameterDim());
  int32 n = filter_params_.NumRows() * filter_params_.NumCols();
  filter_params_.CopyRowsFromVec(params.Range(0, n));
  bias_params_.CopyFromVec(params.Range(n, bias_params_.Dim()));
}

// Rebuilds the patch matrix from the input as Propagate does, computes the gradient for each patch
// position and adds the positions up, since the same filters served them all. The parameters
// change at the very end, by the learning rate times that sum.
void Convolutional1dComponent::Update(
    const CuMatrixBase<BaseFloat> &in_value,
    const CuMatrixBase<BaseFloat> &out_deriv) {
  CheckGeometry();
  KALDI_ASSERT(in_value.NumCols() == InputDim() &&
               out_deriv.NumCols() == OutputDim() &&
               in_value.NumRows() == out_deriv.NumRows());
  int32 num_patches = NumPatches(), num_filters = filter_params_.NumRows(),
        filter_dim = filter_params_.NumCols(), num_frames = in_value.NumRows();
  CuMatrix<BaseFloat> patches(num_frames, filter_dim * num_patches, kUndefined);
  std::vector<int32> column_map;
  GetColumnMap(&column_map);
  CuArray<int32> cu_cols(column_map);
  patches.CopyCols(in_value, cu_cols);
  // One filter gradient per patch position, then their sum.
  CuMatrix<BaseFloat> filters_grad(num_filters, filter_dim, kSetZero);
  CuVector<BaseFloat> bias_grad(num_filters, kSetZero);
  // The gradients of the positions are stacked, num_filters rows for each. The matrix starts at
  // zero, which the 1.0 at the end of the product below depends on.
  CuMatrix<BaseFloat> blocks(num_patches * num_filters, filter_dim);
  for (int32 p = 0; p < num_patches; p++) {
    CuSubMatrix<BaseFloat> block(blocks.RowRange(p * num_filters, num_filters));
    block.AddMatMat(1.0, out_deriv.ColRange(p * num_filters, num_filters),
                    kTrans, patches.ColRange(p * filter_dim, filter_dim),
                    kNoTrans, 1.0);
  }
  // Folds the stacked blocks onto one another, so that filters_grad receives their sum.
  filters_grad.AddMatBlocks(1.0, blocks);
  CuMatrix<BaseFloat> out_deriv_col_blocks_sum(num_frames, num_filters);
  // The biases are shared in the same way: adding up the column blocks of out_deriv gives one
  // derivative per frame and filter, and its column sums are the bias gradient.
  out_deriv_col_blocks_sum.AddMatBlocks(1.0, out_deriv);
  bias_grad.AddRowSumMat(1.0, out_deriv_col_blocks_sum, 1.0);
  filter_params_.AddMat(learning_rate_, filters_grad);
  bias_params_.AddVec(learning_rate_, bias_grad);
}

// ---------------------------------------------------------------------------
// Collapsing, rank limiting, widening and mixing up

Component *AffineComponent::CollapseWithNext(
    const AffineComponent &next) const {
  // Joins this layer and the affine one after it into a single layer with the same output, which
  // works because nothing nonlinear stands between them. The outputs of the one must be the inputs
  // of the other. Neither layer is changed, and the caller owns the result.
  if (next.InputDim() != OutputDim())
    KALDI_ERR << "CollapseWithNext: " << Type() << " of output dimension "
              << OutputDim() << " followed by one of input dimension "
              << next.InputDim();
  std::unique_ptr<AffineComponent> ans(dynamic_cast<AffineComponent *>(Copy()));
  KALDI_ASSERT(ans != nullptr);
  // W = W2 W1, b = W2 b1 + b2; the copy keeps this one's other settings.
  ans->linear_params_.Resize(next.OutputDim(), InputDim());
  ans->bias_params_ = next.bias_params_;
  ans->linear_params_.AddMatMat(1.0, next.linear_params_, kNoTrans,
                                linear_params_, kNoTrans, 0.0);
  // bias_params_ of the result holds b2 already; this adds b1 as seen through the second layer's
  // weights.
  ans->bias_params_.AddMatVec(1.0, next.linear_params_, kNoTrans, bias_params_,
                              1.0);
  return ans.release();
}

// The result starts as a copy of next and so is a FixedAffineComponent: the weights of this layer
// are no longer trained once they are merged into it. The formulas are those for two trainable
// layers.
Component *AffineComponent::CollapseWithNext(
    const FixedAffineComponent &next) const {
  if (next.InputDim() != OutputDim())
    KALDI_ERR << "CollapseWithNext: " << Type() << " of output dimension "
              << OutputDim() << " followed by one of input dimension "
              << next.InputDim();
  std::unique_ptr<FixedAffineComponent> ans(
      dynamic_cast<FixedAffineComponent *>(next.Copy()));
  KALDI_ASSERT(ans != nullptr);
  ans->linear_params_.Resize(next.OutputDim(), InputDim());
  ans->bias_params_ = next.bias_params_;
  ans->linear_params_.AddMatMat(1.0, next.linear_params_, kNoTrans,
                                linear_params_, kNoTrans, 0.0);
  ans->bias_params_.AddMatVec(1.0, next.linear_params_, kNoTrans, bias_params_,
                              1.0);
  return ans.release();
}

// Scaling output i turns w_i x + b_i into s_i w_i x + s_i b_i, so row i of the weights and bias i
// take the same factor. The shapes stay as they are, and the result is still trainable.
Component *AffineComponent::CollapseWithNext(
    const FixedScaleComponent &next) const {
  if (next.InputDim() != OutputDim())
    KALDI_ERR << "CollapseWithNext: " << Type() << " of output dimension "
              << OutputDim() << " followed by one of input dimension "
              << next.InputDim();
  std::unique_ptr<AffineComponent> ans(dynamic_cast<AffineComponent *>(Copy()));
  KALDI_ASSERT(ans != nullptr);
  ans->linear_params_.MulRowsVec(next.scales_);
  ans->bias_params_.MulElements(next.scales_);
  return ans.release();
}

// Here the fixed layer comes first, so this layer's weights stand on the left: W = W_this W_prev
// and b = W_this b_prev + b_this. The result is of the fixed type and owned by the caller.
Component *AffineComponent::CollapseWithPrevious(
    const FixedAffineComponent &prev) const {
  if (prev.OutputDim() != InputDim())
    KALDI_ERR << "CollapseWithPrevious: " << Type() << " of input dimension "
              << InputDim() << " after one of output dimension "
              << prev.OutputDim();
  std::unique_ptr<FixedAffineComponent> ans(
      dynamic_cast<FixedAffineComponent *>(prev.Copy()));
  KALDI_ASSERT(ans != nullptr);
  ans->linear_params_.Resize(OutputDim(), prev.InputDim());
  ans->bias_params_ = bias_params_;
  ans->linear_params_.AddMatMat(1.0, linear_params_, kNoTrans,
                                prev.linear_params_, kNoTrans, 0.0);
  ans->bias_params_.AddMatVec(1.0, linear_params_, kNoTrans, prev.bias_params_,
                              1.0);
  return ans.release();
}

namespace {
// *mat resized to rows x cols keeping its top-left part, the rest zero.
void ResizeKeeping(int32 rows, int32 cols, CuMatrix<BaseFloat> *mat) {
  // The new matrix starts as zeros, and the swap hands over its storage without copying back. An
  // empty common part, as with a matrix that had no size, is skipped.
  CuMatrix<BaseFloat> ans(rows, cols);
  int32 r = std::min(rows, mat->NumRows()), c = std::min(cols, mat->NumCols());
  if (r > 0 && c > 0) ans.Range(0, r, 0, c).CopyFromMat(mat->Range(0, r, 0, c));
  mat->Swap(&ans);
}
void ResizeKeeping(int32 dim, CuVector<BaseFloat> *vec) {
  CuVector<BaseFloat> ans(dim);
  int32 n = std::min(dim, vec->Dim());
  if (n > 0) ans.Range(0, n).CopyFromVec(vec->Range(0, n));
  vec->Swap(&ans);
}
}  // namespace

// Replaces the weights by a product of two matrices of rank d: *a maps the input to d values and
// *b maps these to the output. A 2000 x 500 matrix with d = 100 goes from 1000000 weights to 50000
// + 200000. This component stays unchanged, and the caller owns both results.
void AffineComponent::LimitRank(int32 d, AffineComponent **a,
                                AffineComponent **b) const {
  KALDI_ASSERT(a != NULL && b != NULL);
  int32 rows = linear_params_.NumRows(), cols = linear_params_.NumCols(),
        rc_min = std::min(rows, cols);
  if (d <= 0 || d > rc_min)
    KALDI_ERR << "LimitRank: rank " << d << " for linear parameters of " << rows
              << " x " << cols;
  // M = U diag(s) V^T, keeping the d largest singular values; a wide M is
  // decomposed through its transpose.
  Vector<BaseFloat> s(rc_min);
  Matrix<BaseFloat> U(rows, rc_min), Vt(rc_min, cols);
  if (rows >= cols) {
    Matrix<BaseFloat> M(linear_params_);
    M.DestructiveSvd(&s, &U, &Vt);
  } else {
    // The decomposition needs at least as many rows as columns. Since M^T = V diag(s) U^T, the two
    // factors come back with their roles exchanged and are transposed into place.
    Matrix<BaseFloat> Mt(linear_params_, kTrans), V(cols, rc_min),
        Ut(rc_min, rows);
    Mt.DestructiveSvd(&s, &V, &Ut);
    U.CopyFromMat(Ut, kTrans);
    Vt.CopyFromMat(V, kTrans);
  }
  // The decomposition does not promise an order of the singular values, and the cut below keeps
  // the first d, so they have to be sorted first.
  SortSvd(&s, &U, &Vt);
  BaseFloat old_svd_sum = s.Sum();
  U.Resize(rows, d, kCopyData);
  s.Resize(d, kCopyData);
  Vt.Resize(d, cols, kCopyData);
  KALDI_LOG << "Reduced rank from " << rc_min << " to " << d
            << ", SVD sum reduced from " << old_svd_sum << " to " << s.Sum();
  // The singular values are multiplied into the factor of the first layer, so U can be used as it
  // is for the second.
  Vt.MulRowsVec(s);
  std::unique_ptr<AffineComponent> first(
      dynamic_cast<AffineComponent *>(Copy())),
      second(dynamic_cast<AffineComponent *>(Copy()));
  // W x + b becomes U (S V^T x) + b, so the first layer needs no bias and the second one takes
  // over the original. Both start as copies of this component, which keeps its learning rate and
  // other settings.
  first->bias_params_.Resize(d, kSetZero);
  first->linear_params_ = Vt;
  second->bias_params_ = bias_params_;
  second->linear_params_ = U;
  *a = first.release();
  *b = second.release();
}

// Adds outputs to this layer and matching units to the layers after it. Existing weights stay,
// while new units get random incoming weights and zero outgoing ones in c3, so with nonlinearities
// that treat the units separately the network computes what it did before. The checks come before
// the first change, and a dimension that is not larger leaves everything alone with a warning.
void AffineComponent::Widen(int32 new_dim, BaseFloat param_stddev,
                            BaseFloat bias_stddev,
                            std::vector<NonlinearComponent *> c2,
                            AffineComponent *c3) {
  int32 old_dim = OutputDim(), extra_dim = new_dim - old_dim;
  if (c2.empty() || c3 == NULL)
    KALDI_ERR << "Widen: no nonlinearity or no following affine component.";
  for (NonlinearComponent *c : c2)
    if (c == NULL || c->InputDim() != old_dim)
      KALDI_ERR << "Widen: a nonlinearity of dimension "
                << (c == NULL ? -1 : c->InputDim()) << " after outputs of "
                << old_dim;
  if (c3->InputDim() != old_dim)
    KALDI_ERR << "Widen: the following affine component has input dimension "
              << c3->InputDim() << ", not " << old_dim;
  if (new_dim <= old_dim) {
    KALDI_WARN << "Not widening component because new dim " << new_dim
               << " <= old dim " << old_dim;
    return;
  }
  ResizeKeeping(new_dim, &bias_params_);
  bias_params_.Range(old_dim, extra_dim).SetRandn();
  bias_params_.Range(old_dim, extra_dim).Scale(bias_stddev);
  ResizeKeeping(new_dim, InputDim(), &linear_params_);
  linear_params_.Range(old_dim, extra_dim, 0, InputDim()).SetRandn();
  linear_params_.Range(old_dim, extra_dim, 0, InputDim()).Scale(param_stddev);
  // SetDim also clears the statistics of these layers, which were collected for the old number of
  // units.
  for (NonlinearComponent *c : c2) c->SetDim(new_dim);
  // The new inputs of c3 start with zero weights.
  ResizeKeeping(c3->OutputDim(), new_dim, &c3->linear_params_);
}

// Gives the softmax more outputs by splitting rows of the affine layer before it, while the
// sum-group after it adds the parts up again. The three components must agree in dimension on
// entry and are changed together at the end. The output sums gathered by Backprop serve as counts,
// so statistics are needed before this can be called.
void SoftmaxComponent::MixUp(int32 num_mixtures, BaseFloat power,
                             BaseFloat min_count, BaseFloat perturb_stddev,
                             AffineComponent *ac, SumGroupComponent *sc) {
  if (ac == NULL || sc == NULL)
    KALDI_ERR << "MixUp: no affine or no sum-group component.";
  if (ac->OutputDim() != dim_ || sc->InputDim() != dim_)
    KALDI_ERR << "MixUp: softmax of dimension " << dim_
              << " between an affine component of output dimension "
              << ac->OutputDim() << " and a sum-group of input dimension "
              << sc->InputDim();
  if (value_sum_.Dim() != dim_)
    KALDI_ERR << "Cannot do mixing up without counts.";
  std::vector<int32> old_sizes;
  sc->GetSizes(&old_sizes);
  Vector<BaseFloat> old_counts(value_sum_);
  Vector<BaseFloat> counts(old_sizes.size());
  int32 old_dim = 0;
  // The counts are added up per group, because outputs are shared out among groups. old_dim runs
  // on across the groups and ends as the total number of old outputs, which the assertion below
  // compares with the statistics.
  for (size_t i = 0; i < old_sizes.size(); i++) {
    BaseFloat this_tot_count = 0.0;
    for (int32 d = 0; d < old_sizes[i]; d++, old_dim++)
      this_tot_count += old_counts(old_dim);
    counts(i) = this_tot_count;
  }
  KALDI_ASSERT(old_dim == value_sum_.Dim());
  if (!(counts.Sum() > 0)) KALDI_ERR << "Cannot do mixing up without counts.";
  std::vector<int32> targets;
  // The share of a group grows with its count to the given power, so for a power of 0.25 a count
  // 16 times as large earns about twice as many outputs.
  GetSplitTargets(counts, num_mixtures, power, min_count, &targets);
  KALDI_ASSERT(targets.size() == old_sizes.size());
  std::vector<int32> new_sizes(old_sizes.size());
  int64 new_dim64 = 0;
  for (size_t i = 0; i < targets.size(); i++) {
    // A group keeps at least the outputs it has: targets 1 and 4 with old sizes 2 and 2 give 2 and
    // 4. The total can therefore exceed num_mixtures.
    new_sizes[i] = std::max(targets[i], old_sizes[i]);
    new_dim64 += new_sizes[i];
  }
  if (new_dim64 > (1 << 22))
    KALDI_ERR << "MixUp: " << new_dim64 << " outputs are too many.";
  int32 new_dim = static_cast<int32>(new_dim64),
        affine_input_dim = ac->InputDim();
  Vector<BaseFloat> old_bias_term(ac->bias_params_);
  Matrix<BaseFloat> old_linear_term(ac->linear_params_);
  Vector<BaseFloat> new_bias_term(new_dim);
  Matrix<BaseFloat> new_linear_term(new_dim, affine_input_dim);
  Vector<BaseFloat> new_counts(new_dim);
  int32 old_offset = 0, new_offset = 0;
  for (size_t i = 0; i < old_sizes.size(); i++) {
    int32 this_old_dim = old_sizes[i], this_new_dim = new_sizes[i];
    SubMatrix<BaseFloat> this_new_linear_term(
        new_linear_term, new_offset, this_new_dim, 0, affine_input_dim);
    SubVector<BaseFloat> this_new_bias_term(new_bias_term, new_offset,
                                            this_new_dim),
        this_new_counts(new_counts, new_offset, this_new_dim);
    // The old outputs of the group keep their order at the front of its new range; the places
    // behind them are filled by splitting.
    this_new_linear_term.Range(0, this_old_dim, 0, affine_input_dim)
        .CopyFromMat(old_linear_term.Range(old_offset, this_old_dim, 0,
                                           affine_input_dim));
    this_new_bias_term.Range(0, this_old_dim)
        .CopyFromVec(old_bias_term.Range(old_offset, this_old_dim));
    this_new_counts.Range(0, this_old_dim)
        .CopyFromVec(old_counts.Range(old_offset, this_old_dim));
    for (int32 cur = this_old_dim; cur < this_new_dim; cur++) {
      // Split the output with the largest count: both halves share it.
      BaseFloat *count_begin = this_new_counts.Data(),
                *count_max = std::max_element(count_begin, count_begin + cur);
      // Looks just at the outputs filled so far. A largest count of 0 means that this group was
      // not seen in the statistics, so there is nothing to decide the split by.
      if (!(*count_max > 0.0))
        KALDI_ERR << "Cannot do mixing up without counts.";
      *count_max *= 0.5;
      // A single output with count 800 that grows to three goes to 400, 400 and then to 200, 400,
      // 200, since max_element returns the first of equal counts. The total of the group stays
      // 800.
      count_begin[cur] = *count_max;
      int32 max_index = static_cast<int32>(count_max - count_begin);
      SubVector<BaseFloat> cur_vec(this_new_linear_term, max_index),
          new_vec(this_new_linear_term, cur);
      new_vec.CopyFromVec(cur_vec);
      Vector<BaseFloat> rand(affine_input_dim);
      rand.SetRandn();
      // The two rows are moved in opposite directions. Without this they would be equal, receive
      // equal gradients and stay equal in training.
      cur_vec.AddVec(perturb_stddev, rand);
      new_vec.AddVec(-perturb_stddev, rand);
      // Adding log 0.5, about -0.69, halves the exponential of an output. The two copies together
      // then contribute what the single one did, apart from the perturbation, so the sum over the
      // group hardly changes.
      this_new_bias_term(max_index) += Log(0.5);
      this_new_bias_term(cur) = this_new_bias_term(max_index);
    }
    old_offset += this_old_dim;
    new_offset += this_new_dim;
  }
  KALDI_ASSERT(old_offset == old_dim && new_offset == new_dim);
  // The changes to the components start here, after the new parameters and counts are complete.
  // Sizes, parameters, statistics and dim_ have to change together, as the next Propagate requires
  // equal dimensions.
  sc->Init(new_sizes);
  ac->SetParams(new_bias_term, new_linear_term);
  value_sum_.Resize(new_counts.Dim());
  value_sum_.CopyFromVec(new_counts);
  // The outputs of a softmax sum to 1 for a frame, so the sum of value_sum_ is the number of
  // frames the statistics stand for.
  count_ = value_sum_.Sum();
  dim_ = new_dim;
  KALDI_LOG << "Mixed up from dimension of " << old_dim << " to " << new_dim
            << " in the softmax layer.";
}

}  // namespace nnet2
}  // namespace kaldi
