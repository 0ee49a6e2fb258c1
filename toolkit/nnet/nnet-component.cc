/*
 * Turns text markers and dimensions into component objects and writes them back out. One marker
 * table serves both directions: reading looks up a type by marker, writing looks up a marker by
 * type, and a factory switch builds the object for that type. Init builds from a prototype line
 * and Read from a model stream; both then hand the rest of the input to the new object's own
 * virtual method. Both also hold a per-thread nesting guard, so networks inside components cannot
 * recurse without limit. Read additionally has the stream checked against the expected parameter
 * block before anything is constructed.
 */
#include "nnet/nnet-component.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "nnet/nnet-activation.h"
#include "nnet/nnet-affine-transform.h"
#include "nnet/nnet-average-pooling-component.h"
#include "nnet/nnet-blstm-projected.h"
#include "nnet/nnet-convolutional-component.h"
#include "nnet/nnet-frame-pooling-component.h"
#include "nnet/nnet-kl-hmm.h"
#include "nnet/nnet-linear-transform.h"
#include "nnet/nnet-lstm-projected.h"
#include "nnet/nnet-max-pooling-component.h"
#include "nnet/nnet-multibasis-component.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-parallel-component.h"
#include "nnet/nnet-parametric-relu.h"
#include "nnet/nnet-rbm.h"
#include "nnet/nnet-recurrent.h"
#include "nnet/nnet-sentence-averaging-component.h"
#include "nnet/nnet-utils.h"
#include "nnet/nnet-various.h"

namespace kaldi {
namespace nnet1 {

// Before C++17 a static constexpr member needs this definition once it is bound to a reference, as
// can happen when it is streamed into an error message.
const int32 Component::kMaxNestingDepth;

// Both lookups scan from the top, so row order matters where a type has two rows.
// "<LstmProjectedStreams>" reads as kLstmProjected, which is written back as "<LstmProjected>". A
// new type needs a row here as well as a case in NewComponentOfType.
const struct Component::key_value Component::kMarkerMap[] = {
    {Component::kAffineTransform, "<AffineTransform>"},
    {Component::kLinearTransform, "<LinearTransform>"},
    {Component::kConvolutionalComponent, "<ConvolutionalComponent>"},
    {Component::kLstmProjected, "<LstmProjected>"},
    {Component::kLstmProjected, "<LstmProjectedStreams>"},  // old name
    {Component::kBlstmProjected, "<BlstmProjected>"},
    {Component::kBlstmProjected, "<BlstmProjectedStreams>"},  // old name
    {Component::kRecurrentComponent, "<RecurrentComponent>"},
    {Component::kSoftmax, "<Softmax>"},
    {Component::kHiddenSoftmax, "<HiddenSoftmax>"},
    {Component::kBlockSoftmax, "<BlockSoftmax>"},
    {Component::kSigmoid, "<Sigmoid>"},
    {Component::kTanh, "<Tanh>"},
    {Component::kParametricRelu, "<ParametricRelu>"},
    {Component::kDropout, "<Dropout>"},
    {Component::kLengthNormComponent, "<LengthNormComponent>"},
    {Component::kRbm, "<Rbm>"},
    {Component::kSplice, "<Splice>"},
    {Component::kCopy, "<Copy>"},
    {Component::kAddShift, "<AddShift>"},
    {Component::kRescale, "<Rescale>"},
    {Component::kKlHmm, "<KlHmm>"},
    {Component::kAveragePoolingComponent, "<AveragePoolingComponent>"},
    {Component::kMaxPoolingComponent, "<MaxPoolingComponent>"},
    {Component::kSentenceAveragingComponent, "<SentenceAveragingComponent>"},
    {Component::kSimpleSentenceAveragingComponent,
     "<SimpleSentenceAveragingComponent>"},
    {Component::kFramePoolingComponent, "<FramePoolingComponent>"},
    {Component::kParallelComponent, "<ParallelComponent>"},
    {Component::kMultiBasisComponent, "<MultiBasisComponent>"},
};

namespace {

// Has to stand after the table: the class declares the array without a bound, so its size is known
// only once the initialiser has been seen.
const int32 kNumMarkers =
    sizeof(Component::kMarkerMap) / sizeof(Component::kMarkerMap[0]);

std::string Lowercase(const std::string &s) {
  std::string ans(s);
  // The cast matters where char is signed: a byte above 127 would reach std::tolower as a negative
  // value, which is undefined behaviour.
  for (size_t i = 0; i < ans.size(); i++)
    ans[i] = std::tolower(static_cast<unsigned char>(ans[i]));
  return ans;
}

// Counts the networks being read or initialised inside one another; a
// component nested deeper than Component::kMaxNestingDepth is refused.
thread_local int32 nesting_depth = 0;

// Ties the depth count to a scope, so it drops again on a normal return, an early return of NULL
// or an exception thrown while a component is being read.
class NestingGuard {
 public:
  NestingGuard() {
    // Tested before the increment because a constructor that throws never gets its destructor run;
    // counting first would leave the depth one too high for the thread. With a limit of 16, depths
    // 0 to 15 pass and the seventeenth nested guard fails.
    if (nesting_depth >= Component::kMaxNestingDepth)
      KALDI_ERR << "Components nested deeper than "
                << Component::kMaxNestingDepth << " levels";
    nesting_depth++;
  }
  ~NestingGuard() { nesting_depth--; }
};

// The parameter block (rows x cols) that the constructor of a type
// allocates and whose values the data of the type in a file holds; the
// other types allocate nothing proportional to their dimensions.
void ConstructionShape(Component::ComponentType t, int32 input_dim,
                       int32 output_dim, int64_t *rows, int64_t *cols) {
  *rows = 0;
  *cols = 0;
  // For example, an affine transform with input 440 and output 1024 gives 1024 x 440, that is
  // 450560 values. The 64-bit results can be multiplied without the overflow that two large int32
  // dimensions would cause.
  switch (t) {
    case Component::kAffineTransform:
    case Component::kLinearTransform:
    case Component::kKlHmm:
      *rows = output_dim;
      *cols = input_dim;
      break;
    // One value per input dimension, described as a single row.
    case Component::kAddShift:
    case Component::kRescale:
      *rows = 1;
      *cols = input_dim;
      break;
    // Two rows of output_dim values, so this shape depends on the output side and not on the
    // input.
    case Component::kParametricRelu:
      *rows = 2;
      *cols = output_dim;
      break;
    // Leaves 0 x 0, which Read takes as nothing to check.
    default:
      break;
  }
}

}  // namespace

const char *Component::TypeToMarker(ComponentType t) {
  for (int32 i = 0; i < kNumMarkers; i++)
    if (kMarkerMap[i].key == t) return kMarkerMap[i].value;
  KALDI_ERR << "Unknown type : " << t;
  // Not reached, since KALDI_ERR throws; it only gives the function a return on each path.
  return NULL;
}

// Lowercases both sides, so "<affinetransform>" finds kAffineTransform. An unknown marker raises
// an error; kUnknown is not handed back to callers.
Component::ComponentType Component::MarkerToType(const std::string &s) {
  std::string s_lowercase = Lowercase(s);
  for (int32 i = 0; i < kNumMarkers; i++)
    if (s_lowercase == Lowercase(kMarkerMap[i].value)) return kMarkerMap[i].key;
  KALDI_ERR << "Unknown 'Component' marker : '" << s << "'\n"
            << "(isn't the model 'too old' or incompatible?)";
  return kUnknown;
}

// The caller owns the returned object. It has its dimensions but not yet its options or stored
// parameters, which InitData or ReadData supplies afterwards.
Component *Component::NewComponentOfType(ComponentType comp_type,
                                         int32 input_dim, int32 output_dim) {
  // Zero passes this test; only negative values are refused, before a constructor could use them
  // as a size.
  if (input_dim < 0 || output_dim < 0)
    KALDI_ERR << "Negative dimension of component " << TypeToMarker(comp_type)
              << ": input " << input_dim << ", output " << output_dim;
  switch (comp_type) {
    case Component::kAffineTransform:
      return new AffineTransform(input_dim, output_dim);
    case Component::kLinearTransform:
      return new LinearTransform(input_dim, output_dim);
    case Component::kConvolutionalComponent:
      return new ConvolutionalComponent(input_dim, output_dim);
    case Component::kLstmProjected:
      return new LstmProjected(input_dim, output_dim);
    case Component::kBlstmProjected:
      return new BlstmProjected(input_dim, output_dim);
    case Component::kRecurrentComponent:
      return new RecurrentComponent(input_dim, output_dim);
    case Component::kSoftmax:
      return new Softmax(input_dim, output_dim);
    case Component::kHiddenSoftmax:
      return new HiddenSoftmax(input_dim, output_dim);
    case Component::kBlockSoftmax:
      return new BlockSoftmax(input_dim, output_dim);
    case Component::kSigmoid:
      return new Sigmoid(input_dim, output_dim);
    case Component::kTanh:
      return new Tanh(input_dim, output_dim);
    case Component::kParametricRelu:
      return new ParametricRelu(input_dim, output_dim);
    case Component::kDropout:
      return new Dropout(input_dim, output_dim);
    case Component::kLengthNormComponent:
      return new LengthNormComponent(input_dim, output_dim);
    case Component::kRbm:
      return new Rbm(input_dim, output_dim);
    case Component::kSplice:
      return new Splice(input_dim, output_dim);
    case Component::kCopy:
      return new CopyComponent(input_dim, output_dim);
    case Component::kAddShift:
      return new AddShift(input_dim, output_dim);
    case Component::kRescale:
      return new Rescale(input_dim, output_dim);
    case Component::kKlHmm:
      return new KlHmm(input_dim, output_dim);
    case Component::kSentenceAveragingComponent:
      return new SentenceAveragingComponent(input_dim, output_dim);
    case Component::kSimpleSentenceAveragingComponent:
      return new SimpleSentenceAveragingComponent(input_dim, output_dim);
    case Component::kAveragePoolingComponent:
      return new AveragePoolingComponent(input_dim, output_dim);
    case Component::kMaxPoolingComponent:
      return new MaxPoolingComponent(input_dim, output_dim);
    case Component::kFramePoolingComponent:
      return new FramePoolingComponent(input_dim, output_dim);
    case Component::kParallelComponent:
      return new ParallelComponent(input_dim, output_dim);
    case Component::kMultiBasisComponent:
      return new MultiBasisComponent(input_dim, output_dim);
    case Component::kUnknown:
    default:
      KALDI_ERR << "Missing type: " << TypeToMarker(comp_type);
  }
  return NULL;
}

// Parses in text mode with the input dimension first, the opposite of the order in a model stream.
// The fixed fields are consumed here, so InitData sees only the options that follow them.
Component *Component::Init(const std::string &conf_line) {
  NestingGuard guard;
  std::istringstream is(conf_line);
  std::string component_type_string;
  int32 input_dim, output_dim;
  ReadToken(is, false, &component_type_string);
  ComponentType component_type = MarkerToType(component_type_string);
  ExpectToken(is, false, "<InputDim>");
  ReadBasicType(is, false, &input_dim);
  ExpectToken(is, false, "<OutputDim>");
  ReadBasicType(is, false, &output_dim);
  // Held by a smart pointer so that the component is freed if InitData throws; release() then
  // passes ownership to the caller.
  std::unique_ptr<Component> ans(
      NewComponentOfType(component_type, input_dim, output_dim));
  ans->InitData(is);
  return ans.release();
}

Component *Component::Read(std::istream &is, bool binary) {
  NestingGuard guard;
  int32 dim_out, dim_in;
  std::string token;

  // In text mode Peek skips whitespace first, so trailing newlines after the last component still
  // count as the end of the stream.
  int first_char = Peek(is, binary);
  if (first_char == EOF) return NULL;

  ReadToken(is, binary, &token);
  // Because the next token is read at once, an empty network "<Nnet> </Nnet>" returns NULL from
  // the first call. Callers can therefore loop until NULL, which means the end and not an error.
  if (token == "<Nnet>") ReadToken(is, binary, &token);
  if (token == "</Nnet>") return NULL;

  // Output comes before input: "<AffineTransform> 1024 440" has 440 inputs and 1024 outputs.
  // Swapping these reads would transpose the dimensions of existing models.
  ReadBasicType(is, binary, &dim_out);
  ReadBasicType(is, binary, &dim_in);
  ComponentType type = MarkerToType(token);
  if (dim_in < 0 || dim_out < 0)
    KALDI_ERR << "Negative dimension of component " << token << ": output "
              << dim_out << ", input " << dim_in;
  // What the constructor allocates must be describable by the rest of the
  // stream: its data follows (a float at least per byte of text).
  int64_t rows, cols;
  ConstructionShape(type, dim_in, dim_out, &rows, &cols);
  // Must run before construction, while the stream stands just after the dimensions, because the
  // constructor allocates this block from numbers that the file supplies. An empty block needs no
  // check.
  if (rows > 0 && cols > 0) CheckComponentDims(is, binary, rows, cols, token);

  std::unique_ptr<Component> ans(NewComponentOfType(type, dim_in, dim_out));
  ans->ReadData(is, binary);

  // The end marker is optional. Peeking for "<!" leaves the next component's marker or "</Nnet>"
  // for the following call, and testing for '<' first avoids looking for a token at the end of the
  // stream.
  if ('<' == Peek(is, binary) && '!' == PeekToken(is, binary))
    ExpectToken(is, binary, "<!EndOfComponent>");

  return ans.release();
}

// Mirrors the order in which Read consumes the fields, so any change here needs the same change
// there. The marker comes from the virtual GetType, which therefore must name the type whose
// ReadData understands what WriteData emits.
void Component::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, Component::TypeToMarker(GetType()));
  WriteBasicType(os, binary, OutputDim());
  WriteBasicType(os, binary, InputDim());
  if (!binary) os << "\n";
  this->WriteData(os, binary);
  WriteToken(os, binary, "<!EndOfComponent>");
  if (!binary) os << "\n";
}

}  // namespace nnet1
}  // namespace kaldi
