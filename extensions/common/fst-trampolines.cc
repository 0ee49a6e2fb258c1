// Names of the three FST interface levels in the errors of the trampolines.
#include "extensions/common/fst-trampolines.h"

namespace zemba {

const char kFstLevelName[] = "Fst<A>";
const char kExpandedFstLevelName[] = "ExpandedFst<A>";
const char kMutableFstLevelName[] = "MutableFst<A>";

}  // namespace zemba
