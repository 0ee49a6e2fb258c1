/*
 * Stores, checks, serializes and randomly generates the yes-sets that tree building may try for
 * each event key. Sortedness is the shared invariant: it is verified when a set is stored, loaded
 * through Questions or looked up, because splitting runs a binary search on the chosen set. Both
 * Read methods parse into locals and replace the object's contents at the end, so a failed read
 * leaves the old ones.
 */
#include "tree/build-tree-questions.h"

#include <string>

#include "base/kaldi-math.h"
#include "tree/build-tree-utils.h"
#include "util/stl-utils.h"

namespace kaldi {

void QuestionsForKey::Check() const {
  for (size_t i = 0; i < initial_questions.size(); i++)
    if (!IsSorted(initial_questions[i]))
      KALDI_ERR << "QuestionsForKey: question " << i << " is not sorted";
}

void QuestionsForKey::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<QuestionsForKey>");
  int32 size = initial_questions.size();
  WriteBasicType(os, binary, size);
  for (const auto &q : initial_questions) WriteIntegerVector(os, binary, q);
  refine_opts.Write(os, binary);
  WriteToken(os, binary, "</QuestionsForKey>");
}

void QuestionsForKey::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<QuestionsForKey>");
  int32 size;
  ReadBasicType(is, binary, &size);
  if (size < 0)
    KALDI_ERR << "QuestionsForKey: negative question count " << size;
  // Grow one question at a time: a damaged count must not allocate.
  std::vector<std::vector<EventValueType> > questions;
  for (int32 i = 0; i < size; i++) {
    questions.emplace_back();
    ReadIntegerVector(is, binary, &questions.back());
  }
  RefineClustersOptions refine;
  refine.Read(is, binary);
  ExpectToken(is, binary, "</QuestionsForKey>");
  // Reached once the closing token has been seen, so a truncated stream cannot leave half the
  // questions in place.
  initial_questions.swap(questions);
  refine_opts = refine;
}

const QuestionsForKey &Questions::GetQuestionsOf(EventKeyType key) const {
  auto it = key_options_.find(key);
  if (it == key_options_.end())
    KALDI_ERR << "Questions: no options for key " << key;
  // This scans the key's questions on each lookup, so callers in tight loops should keep the
  // reference.
  it->second.Check();
  return it->second;
}

void Questions::SetQuestionsOf(EventKeyType key,
                               const QuestionsForKey &options_of_key) {
  options_of_key.Check();
  key_options_[key] = options_of_key;
}

void Questions::GetKeysWithQuestions(
    std::vector<EventKeyType> *keys_out) const {
  KALDI_ASSERT(keys_out != nullptr);
  keys_out->clear();
  for (const auto &kv : key_options_) keys_out->push_back(kv.first);
}

void Questions::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<Questions>");
  for (const auto &kv : key_options_) {
    WriteToken(os, binary, "<Key>");
    WriteBasicType(os, binary, kv.first);
    kv.second.Write(os, binary);
  }
  WriteToken(os, binary, "</Questions>");
}

void Questions::Read(std::istream &is, bool binary) {
  std::map<EventKeyType, QuestionsForKey> options;
  ExpectToken(is, binary, "<Questions>");
  while (true) {
    std::string token;
    ReadToken(is, binary, &token);
    // No key count is stored, so the closing token is what ends the loop.
    if (token == "</Questions>") break;
    if (token != "<Key>")
      KALDI_ERR << "Questions::Read, expecting <Key>, got " << token;
    EventKeyType key;
    ReadBasicType(is, binary, &key);
    QuestionsForKey q;
    q.Read(is, binary);
    q.Check();
    // If a key occurs twice in the stream, the later entry wins.
    options[key] = q;
  }
  key_options_.swap(options);
}

void Questions::InitRand(const BuildTreeStatsType &stats, int32 num_quest,
                         int32 num_iters_refine, AllKeysType all_keys_type) {
  if (num_quest < 0)
    KALDI_ERR << "Questions::InitRand: negative number of questions "
              << num_quest;
  std::vector<EventKeyType> all_keys;
  FindAllKeys(stats, all_keys_type, &all_keys);
  if (all_keys_type == kAllKeysUnion)
    KALDI_WARN << "Questions::InitRand(), using union of all keys.  This may "
               << "work depending on how you are building the tree but may "
               << "crash (depends if you have already ensured that stats "
               << "currently on the same leaf all share the same set of "
               << "keys.)";
  for (EventKeyType key : all_keys) {
    std::vector<EventValueType> values;
    bool all_present = PossibleValues(key, stats, &values);
    // Outside union mode the chosen keys occur in every event, so a missing one would mean an
    // inconsistent key search.
    if (all_keys_type != kAllKeysUnion) KALDI_ASSERT(all_present);
    KALDI_ASSERT(!values.empty());
    QuestionsForKey q;
    q.refine_opts.num_iters = num_iters_refine;
    // A single value cannot be divided, so such a key is stored with no questions but still counts
    // as a key with options.
    if (values.size() > 1) {
      q.initial_questions.resize(num_quest);
      for (auto &quest : q.initial_questions) {
        // Values are drawn with replacement: 10 values give 5 draws, and possibly fewer distinct
        // ones. Having at least two values guarantees at least one draw.
        for (size_t j = 0; j < values.size() / 2; j++)
          quest.push_back(values[RandInt(0, values.size() - 1)]);
        SortAndUniq(&quest);
        KALDI_ASSERT(!quest.empty());
      }
      // Equal questions collapse, so fewer than num_quest may remain. With two values there are at
      // most two distinct questions.
      SortAndUniq(&q.initial_questions);
    }
    SetQuestionsOf(key, q);
  }
}

}  // namespace kaldi
