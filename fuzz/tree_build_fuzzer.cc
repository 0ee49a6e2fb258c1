// Tree-building inputs: build-tree statistics (Gaussian and scalar, both
// forms) with the utilities that read them, refinement options, questions,
// roots files and phone maps.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "hmm/tree-accu.h"
#include "tree/build-tree-questions.h"
#include "tree/build-tree-utils.h"
#include "tree/build-tree.h"
#include "tree/clusterable-classes.h"

// Offers the same bytes to a series of independent parsers, each starting afresh, so a refusal by
// one does not stop the next. Statistics take their form from the stream header, while options and
// questions are tried as text and then as binary with no header step. Statistics that parse go to
// ExerciseStats, and a full question set must survive a write, read and write with equal bytes.
ZEMBA_FUZZ_DECLARE(tree_build)

namespace {

// Owns the Clusterable pointers inside s. The destructor frees them when the scope ends, including
// after a read refused partway. Do not copy it, since both copies would delete the same pointers.
struct Stats {
  kaldi::BuildTreeStatsType s;
  ~Stats() { kaldi::DeleteBuildTreeStats(&s); }
};

void ExerciseStats(const kaldi::BuildTreeStatsType &stats, bool binary) {
  using namespace kaldi;
  std::ostringstream os;
  WriteBuildTreeStats(os, binary, stats);
  std::vector<EventKeyType> keys;
  // Intersection yields the keys present in every statistic, so each event has a value for the key
  // it is split on below.
  zemba_fuzz::Refusable(
      [&] { FindAllKeys(stats, kAllKeysIntersection, &keys); });
  for (EventKeyType key : keys) {
    std::vector<EventValueType> values;
    PossibleValues(key, stats, &values);
    zemba_fuzz::Refusable([&] {
      // The split lists share their Clusterable pointers with stats, so they must not be freed
      // here.
      std::vector<BuildTreeStatsType> split;
      SplitStatsByKey(stats, key, &split);
    });
  }
  zemba_fuzz::Refusable([&] {
    std::unique_ptr<Clusterable> sum(SumStats(stats));
    SumNormalizer(stats);
    SumObjf(stats);
  });
}

}  // namespace

ZEMBA_FUZZ_TARGET(tree_build) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  // These empty objects serve as prototypes: the reader creates entries of the example's type, so
  // the bytes are parsed once as Gaussian and once as scalar statistics.
  GaussClusterable gauss;
  ScalarClusterable scalar;
  for (const Clusterable *example :
       {static_cast<const Clusterable *>(&gauss),
        static_cast<const Clusterable *>(&scalar)}) {
    std::istringstream is(bytes);
    bool binary;
    if (!InitKaldiInputStream(is, &binary)) continue;
    Stats stats;
    if (zemba_fuzz::Refusable(
            [&] { ReadBuildTreeStats(is, binary, *example, &stats.s); }))
      zemba_fuzz::Refusable([&] { ExerciseStats(stats.s, binary); });
  }
  for (bool binary : {false, true}) {
    {
      std::istringstream is(bytes);
      RefineClustersOptions opts;
      if (zemba_fuzz::Refusable([&] { opts.Read(is, binary); })) {
        std::ostringstream os;
        opts.Write(os, binary);
      }
    }
    {
      std::istringstream is(bytes);
      QuestionsForKey q;
      if (zemba_fuzz::Refusable([&] { q.Read(is, binary); })) {
        // Reading keeps the questions as stored; Check refuses unsorted ones.
        zemba_fuzz::Refusable([&] { q.Check(); });
        std::ostringstream os;
        q.Write(os, binary);
      }
    }
    {
      std::istringstream is(bytes);
      Questions q;
      if (zemba_fuzz::Refusable([&] { q.Read(is, binary); })) {
        std::ostringstream os;
        q.Write(os, binary);
        Questions again;
        std::istringstream is2(os.str());
        again.Read(is2, binary);
        std::ostringstream os2;
        again.Write(os2, binary);
        if (os.str() != os2.str()) __builtin_trap();
      }
    }
  }
  {
    std::istringstream is(bytes);
    std::vector<std::vector<int32> > sets;
    std::vector<bool> shared, split;
    zemba_fuzz::Refusable([&] { ReadRootsFile(is, &sets, &shared, &split); });
  }
  {
    // ReadPhoneMap takes a file name, so the bytes go through a scratch file. unlink stands
    // outside Refusable, so the file is removed after a refused read too.
    std::string path = zemba_fuzz::WriteScratch("phone-map", bytes);
    std::vector<int32> phone_map;
    zemba_fuzz::Refusable([&] { ReadPhoneMap(path, &phone_map); });
    unlink(path.c_str());
  }
  return 0;
}
