// Trees: context-dependency objects and bare event maps in both forms,
// their queries and binary round trips; clusterable statistics.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "tree/clusterable-classes.h"
#include "tree/context-dep.h"
#include "tree/event-map.h"

// Parses the bytes as a context-dependency object in the form its header gives, then as a bare
// event map and as three kinds of clusterable, these tried in both forms. Exercise runs under one
// outer Refusable, so a refusal in a step it does not wrap itself ends the rest of it. Objects the
// tree library allocates go straight into unique_ptr, since the caller owns them.
ZEMBA_FUZZ_DECLARE(tree)

namespace {

void Exercise(const kaldi::ContextDependency &ctx) {
  using namespace kaldi;
  zemba_fuzz::Refusable([&] { ctx.NumPdfs(); });
  int32 num_leaves;
  std::vector<int32> parents;
  GetTreeStructure(ctx.ToPdfMap(), &num_leaves, &parents);
  // Compute needs exactly ContextWidth phones, here all phone 1. Its return value is ignored, so
  // pdf may be left unset and must not be used.
  std::vector<int32> window(ctx.ContextWidth(), 1);
  for (int32 pdf_class = 0; pdf_class < 3; pdf_class++) {
    int32 pdf;
    ctx.Compute(window, pdf_class, &pdf);
  }
  zemba_fuzz::Refusable([&] {
    std::vector<std::vector<std::pair<int32, int32> > > info;
    // The second list is indexed by phone: entry 0 is a filler, and phones 1 to 3 get three pdf
    // classes each.
    ctx.GetPdfInfo({1, 2, 3}, {0, 3, 3, 3}, &info);
  });
  std::unique_ptr<ContextDependencyInterface> copy(ctx.Copy());
  std::ostringstream os;
  ctx.Write(os, true);
  ContextDependency again;
  std::istringstream is(os.str());
  again.Read(is, true);
  std::ostringstream os2;
  again.Write(os2, true);
  if (os.str() != os2.str()) __builtin_trap();
  std::ostringstream text;
  ctx.Write(text, false);
}

}  // namespace

ZEMBA_FUZZ_TARGET(tree) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  {
    std::istringstream is(bytes);
    bool binary;
    if (InitKaldiInputStream(is, &binary)) {
      ContextDependency ctx;
      if (zemba_fuzz::Refusable([&] { ctx.Read(is, binary); }))
        zemba_fuzz::Refusable([&] { Exercise(ctx); });
    }
  }
  for (bool binary : {false, true}) {
    std::istringstream is(bytes);
    std::unique_ptr<EventMap> map;
    // Read can return normally and still give a null map, so both outcomes are tested before map
    // is used.
    if (!zemba_fuzz::Refusable(
            [&] { map.reset(EventMap::Read(is, binary)); }) ||
        map == nullptr)
      continue;
    std::vector<EventAnswerType> answers;
    // An empty event leaves each split key undefined, so MultiMap follows every branch and gathers
    // the answers of all leaves.
    map->MultiMap(EventType(), &answers);
    std::unique_ptr<EventMap> pruned(map->Prune());
    zemba_fuzz::Refusable([&] {
      // Under keys 0 and 1, value 1 becomes 2.
      std::unique_ptr<EventMap> mapped(map->MapValues({0, 1}, {{1, 2}}));
    });
  }
  for (bool binary : {false, true}) {
    for (const char *type : {"gauss", "scalar", "vector"}) {
      std::istringstream is(bytes);
      std::unique_ptr<Clusterable> proto;
      // std::string makes this compare characters; == on two char pointers would compare
      // addresses.
      if (std::string(type) == "gauss")
        proto.reset(new GaussClusterable());
      else if (std::string(type) == "scalar")
        proto.reset(new ScalarClusterable());
      else
        proto.reset(new VectorClusterable());
      std::unique_ptr<Clusterable> c;
      if (!zemba_fuzz::Refusable([&] { c.reset(proto->ReadNew(is, binary)); }))
        continue;
      zemba_fuzz::Refusable([&] {
        c->Objf();
        std::unique_ptr<Clusterable> copy(c->Copy());
        // After Add the copy holds twice the statistics of c, so Distance is measured between c
        // and its double.
        copy->Add(*c);
        c->Distance(*copy);
      });
    }
  }
  return 0;
}
