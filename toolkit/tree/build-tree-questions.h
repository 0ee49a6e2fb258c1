// Questions that decision-tree building may ask about the keys of events.
#ifndef KALDI_TREE_BUILD_TREE_QUESTIONS_H_
#define KALDI_TREE_BUILD_TREE_QUESTIONS_H_

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/clusterable-itf.h"
#include "tree/cluster-utils.h"
#include "tree/event-map.h"

namespace kaldi {

// Statistics for tree building: one clusterable (not owned by the vector;
// may be null) per event seen.
typedef std::vector<std::pair<EventType, Clusterable *> > BuildTreeStatsType;

// How FindAllKeys combines the key sets of the events.
enum AllKeysType {
  kAllKeysInsistIdentical,  // every event must have the same keys
  kAllKeysIntersection,     // keys present in every event
  kAllKeysUnion             // keys present in any event
};

// For one key: the initial questions (sorted sets of values that answer
// yes) and the options for refining the chosen question while splitting.
struct QuestionsForKey {
  std::vector<std::vector<EventValueType> > initial_questions;
  RefineClustersOptions refine_opts;

  explicit QuestionsForKey(int32 num_iters = 5) : refine_opts(num_iters, 2) {}

  // Throws unless every question is sorted.
  void Check() const;
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);
};

// The QuestionsForKey of every key that has questions.
class Questions {
 public:
  Questions() {}

  // Throws "Questions: no options for key K" for a key without questions.
  const QuestionsForKey &GetQuestionsOf(EventKeyType key) const;
  // Stores a copy under key, replacing an earlier one.
  void SetQuestionsOf(EventKeyType key, const QuestionsForKey &options_of_key);
  // The keys with questions, ascending.
  void GetKeysWithQuestions(std::vector<EventKeyType> *keys_out) const;
  bool HasQuestionsForKey(EventKeyType key) const {
    return key_options_.count(key) != 0;
  }

  // Random questions for every key of the statistics (as keys_type
  // combines them): num_quest sets of about half the values seen, drawn with
  // RandInt.  For testing.
  void InitRand(const BuildTreeStatsType &stats, int32 num_quest,
                int32 num_iters_refine, AllKeysType all_keys_type);

  void Write(std::ostream &os, bool binary) const;
  // Replaces the contents.
  void Read(std::istream &is, bool binary);

 private:
  std::map<EventKeyType, QuestionsForKey> key_options_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(Questions);
};

}  // namespace kaldi

#endif  // KALDI_TREE_BUILD_TREE_QUESTIONS_H_
