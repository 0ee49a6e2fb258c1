/*
 * Turns an aligned utterance into Gaussian statistics keyed by phonetic context and pdf-class, the
 * raw material for decision-tree clustering. The options are first converted into an info record,
 * which loads the phone map and parses the context-independent phones. AccumulateTreeStats then
 * uses that record to map phones, build each phone's context window and add every frame to its
 * event. The size, option and split checks all come before the first frame is added.
 */
#include "hmm/tree-accu.h"

#include <algorithm>
#include <utility>

#include "hmm/hmm-utils.h"
#include "tree/context-dep.h"
#include "util/kaldi-io.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// Old phones are used as vector indices, so this cap limits the map to 1000001 entries whatever a
// line contains.
const int32 kMaxPhoneMapPhone = 1000000;

// An empty map means identity, and phone 0, the value for no phone, passes through unmapped. With
// a map of 5 entries, phone 4 is looked up and phone 5 throws.
int32 MapPhone(const std::vector<int32> &phone_map, int32 phone) {
  if (phone == 0 || phone_map.empty()) return phone;
  if (phone < 0 || static_cast<size_t>(phone) >= phone_map.size())
    KALDI_ERR << "Out-of-range phone " << phone << " bad --phone-map option?";
  return phone_map[phone];
}

}  // namespace

void AccumulateTreeStats(const TransitionModel &trans_model,
                         const AccumulateTreeStatsInfo &info,
                         const std::vector<int32> &alignment,
                         const Matrix<BaseFloat> &features,
                         std::map<EventType, GaussClusterable *> *stats) {
  KALDI_ASSERT(stats != nullptr);
  if (features.NumRows() != static_cast<int32>(alignment.size()))
    KALDI_ERR << "AccumulateTreeStats: the features have " << features.NumRows()
              << " rows but the alignment has " << alignment.size()
              << " frames";
  if (info.central_position < 0 || info.context_width <= info.central_position)
    KALDI_ERR << "AccumulateTreeStats: invalid central position "
              << info.central_position << " for context width "
              << info.context_width;
  if (!IsSortedAndUniq(info.ci_phones))
    KALDI_ERR << "AccumulateTreeStats: ci_phones must be sorted and unique";
  std::vector<std::vector<int32> > phones_ali;
  if (!SplitToPhones(trans_model, alignment, &phones_ali))
    KALDI_ERR << "AccumulateTreeStats: alignment appears to be bad, not "
              << "using it";
  int32 num_phones = phones_ali.size();
  // The (mapped) phone of each piece.
  std::vector<int32> phone_of(num_phones);
  // Mapping up front makes the window and the ci_phones test below both see mapped phones.
  for (int32 k = 0; k < num_phones; k++)
    phone_of[k] = MapPhone(info.phone_map,
                           trans_model.TransitionIdToPhone(phones_ali[k][0]));
  int32 width = info.context_width, center = info.central_position;
  int32 dim = features.NumCols();
  int32 cur_pos = 0;
  for (int32 c = 0; c < num_phones; c++) {
    int32 central_phone = phone_of[c];
    bool is_ctx_dep = !std::binary_search(info.ci_phones.begin(),
                                          info.ci_phones.end(), central_phone);
    EventType event;
    // With width 3 and center 1, the first phone (c = 0) gets k = -1, 0, 1, so position 0 holds
    // phone 0. A context-independent phone keeps just its center pair, which pools all its
    // contexts in one event.
    for (int32 j = 0; j < width; j++) {
      int32 k = c - center + j;
      int32 phone = (k >= 0 && k < num_phones) ? phone_of[k] : 0;
      if (is_ctx_dep || j == center)
        event.push_back(std::make_pair(static_cast<EventKeyType>(j),
                                       static_cast<EventValueType>(phone)));
    }
    for (int32 tid : phones_ali[c]) {
      EventType full(event);
      full.push_back(std::make_pair(
          kPdfClass, static_cast<EventValueType>(
                         trans_model.TransitionIdToPdfClass(tid))));
      // Events are compared as ordered lists of pairs, so the appended pdf-class must be sorted
      // into key order for lookups to match.
      std::sort(full.begin(), full.end());
      // Indexing inserts a null pointer for a new event; the reference lets the new object be
      // stored in that same entry.
      GaussClusterable *&g = (*stats)[full];
      if (g == nullptr) g = new GaussClusterable(dim, info.var_floor);
      g->AddStats(features.Row(cur_pos), 1.0);
      // Runs on across phones, since the pieces follow one another in frame order.
      cur_pos++;
    }
  }
  KALDI_ASSERT(cur_pos == static_cast<int32>(alignment.size()));
}

void ReadPhoneMap(std::string phone_map_rxfilename,
                  std::vector<int32> *phone_map) {
  KALDI_ASSERT(phone_map != nullptr);
  std::vector<int32> out;
  Input ki;
  if (!ki.OpenTextMode(phone_map_rxfilename))
    KALDI_ERR << "Error reading phone map from "
              << PrintableRxfilename(phone_map_rxfilename);
  std::istream &is = ki.Stream();
  std::string line;
  size_t i = 0;
  for (; std::getline(is, line); i++) {
    std::vector<int32> v;
    // Treating the carriage return as a separator and dropping empty fields accepts CRLF files and
    // repeated blanks.
    if (!SplitStringToIntegers(line, " \t\r", true, &v))
      KALDI_ERR << "Error reading phone map from "
                << PrintableRxfilename(phone_map_rxfilename);
    // Old phones index the map: bounded as the topology bounds phones.
    if (v.size() != 2 || v[0] <= 0 || v[1] <= 0 || v[0] > kMaxPhoneMapPhone ||
        (static_cast<size_t>(v[0]) < out.size() && out[v[0]] != -1))
      KALDI_ERR << "Error reading phone map from "
                << PrintableRxfilename(phone_map_rxfilename) << " (bad line "
                << i << ")";
    // A first line "5 2" grows the map to 6 entries, with -1 in 0 to 4. New phones are positive,
    // so -1 also serves to detect repeated old phones.
    if (static_cast<size_t>(v[0]) >= out.size()) out.resize(v[0] + 1, -1);
    out[v[0]] = v[1];
  }
  // The loop also stops on a read error, which must not pass for a complete map.
  if (!is.eof())
    KALDI_ERR << "Error reading phone map from "
              << PrintableRxfilename(phone_map_rxfilename);
  if (out.empty())
    KALDI_ERR << "Read empty phone map from "
              << PrintableRxfilename(phone_map_rxfilename);
  // Swapping last leaves the caller's vector untouched if any line is rejected.
  phone_map->swap(out);
}

AccumulateTreeStatsInfo::AccumulateTreeStatsInfo(
    const AccumulateTreeStatsOptions &opts)
    : var_floor(opts.var_floor),
      context_width(opts.context_width),
      central_position(opts.central_position) {
  if (central_position < 0 || context_width <= central_position)
    KALDI_ERR << "Invalid options: --central-position=" << central_position
              << ", --context-width=" << context_width;
  if (!opts.phone_map_rxfilename.empty())
    ReadPhoneMap(opts.phone_map_rxfilename, &phone_map);
  if (!opts.ci_phones_str.empty()) {
    if (!SplitStringToIntegers(opts.ci_phones_str, ":", false, &ci_phones))
      KALDI_ERR << "Invalid --ci-phones option: " << opts.ci_phones_str;
    // Sorting serves the later binary search and puts duplicates side by side: "3:1:3" becomes 1,
    // 3, 3 and is rejected.
    std::sort(ci_phones.begin(), ci_phones.end());
    if (!IsSortedAndUniq(ci_phones) || ci_phones.empty() || ci_phones[0] == 0)
      KALDI_ERR << "Invalid --ci-phones option: " << opts.ci_phones_str;
  }
}

}  // namespace kaldi
