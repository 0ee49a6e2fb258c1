// The token and basic-type readers, binary and text: the first two bytes
// choose the mode and a sequence of reads, the rest is the stream.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/io-funcs.h"
#include "fuzz/fuzz-common.h"

// Runs a chain of typed reads over one stream and discards the values. The first two bytes fix the
// form, the opening operation and the stride, and ReadOne carries out one operation at a time. The
// stream position carries over, so each read starts where the last one stopped. The chain ends at
// the first refusal or after 256 operations.
ZEMBA_FUZZ_DECLARE(token)

namespace zemba_fuzz {
namespace token {

// One read of kind `op`; false when the stream refused it.
bool ReadOne(std::istream &is, bool binary, int op) {
  using namespace kaldi;
  return Refusable([&] {
    switch (op) {
      case 0: {
        std::string t;
        ReadToken(is, binary, &t);
        break;
      }
      case 1: {
        int32 x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 2: {
        float x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 3: {
        double x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 4: {
        bool x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 5: {
        int64 x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 6: {
        uint16 x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 7: {
        int8 x;
        ReadBasicType(is, binary, &x);
        break;
      }
      case 8: {
        std::vector<int32> v;
        ReadIntegerVector(is, binary, &v);
        break;
      }
      case 9: {
        std::vector<std::pair<int32, int32> > v;
        ReadIntegerPairVector(is, binary, &v);
        break;
      }
      case 10:
        PeekToken(is, binary);
        break;
      case 11:
        Peek(is, binary);
        break;
      case 12:
        ExpectToken(is, binary, "<Dim>");
        break;
      case 13: {
        bool b;
        // The flag goes into b, so a header met here does not change the form of later reads. The
        // return value is dropped, so false does not end the chain.
        InitKaldiInputStream(is, &b);
        break;
      }
      case 14: {
        std::vector<int64> v;
        ReadIntegerVector(is, binary, &v);
        break;
      }
      // The caller masks op to 0..15, so this branch serves 15.
      default: {
        uint8 x;
        ReadBasicType(is, binary, &x);
        break;
      }
    }
  });
}

}  // namespace token
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(token) {
  zemba_fuzz::Setup();
  if (size < 2) return 0;
  bool binary = data[0] & 1;
  // With data[0] = 7 and data[1] = 14 the form is binary and the step is 3, so the operations run
  // 14, 1, 4, 7. A step of 0 repeats one operation; an odd step reaches all 16 before repeating.
  int first = data[1] & 15, step = (data[0] >> 1) & 15;
  std::istringstream is(zemba_fuzz::AsString(data + 2, size - 2));
  int op = first;
  // The cap matters because a peek can succeed without consuming input, and with step 0 it would
  // repeat forever.
  for (int n = 0; n < 256; n++) {
    if (!zemba_fuzz::token::ReadOne(is, binary, op)) break;
    op = (op + step) & 15;
  }
  return 0;
}
