// Archive parsing: the bytes as an archive ("key object" entries, binary or
// text) read through sequential and random-access tables of the common
// holder types. The archive is a scratch file; its name never comes from
// the input.
#include <string>

#include "fuzz/fuzz-common.h"
#include "lat/kaldi-lattice.h"
#include "util/kaldi-table.h"
#include "util/table-types.h"

ZEMBA_FUZZ_DECLARE(archive)

namespace zemba_fuzz {
namespace archive {

template <class Reader>
void ReadAll(const std::string &rspecifier) {
  Refusable([&] {
    Reader reader(rspecifier);
    for (int n = 0; !reader.Done() && n < 1000; reader.Next(), n++) {
      reader.Key();
      reader.Value();
    }
  });
}

}  // namespace archive
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(archive) {
  using namespace kaldi;
  using namespace zemba_fuzz::archive;
  zemba_fuzz::Setup();
  std::string path =
      zemba_fuzz::WriteScratch("archive", zemba_fuzz::AsString(data, size));
  std::string ark = "ark:" + path;
  ReadAll<SequentialBaseFloatMatrixReader>(ark);
  ReadAll<SequentialGeneralMatrixReader>(ark);
  ReadAll<SequentialBaseFloatVectorReader>(ark);
  ReadAll<SequentialInt32VectorReader>(ark);
  ReadAll<SequentialInt32PairVectorReader>(ark);
  ReadAll<SequentialTokenVectorReader>(ark);
  ReadAll<SequentialCompactLatticeReader>(ark);
  zemba_fuzz::Refusable([&] {
    RandomAccessBaseFloatMatrixReader reader(ark);
    reader.HasKey("utt1");
    if (reader.HasKey("a")) reader.Value("a");
  });
  return 0;
}
