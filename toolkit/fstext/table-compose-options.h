// Options of the table matcher and of table composition.
#ifndef KALDI_FSTEXT_TABLE_COMPOSE_OPTIONS_H_
#define KALDI_FSTEXT_TABLE_COMPOSE_OPTIONS_H_

#include <fst/compose.h>
#include <fst/matcher.h>

namespace fst {

struct TableMatcherOptions {
  float table_ratio;   // build a state's table if it is at least this full
  int min_table_size;  // and has at least this many arcs
  TableMatcherOptions() : table_ratio(0.25), min_table_size(4) {}
};

struct TableComposeOptions : public TableMatcherOptions {
  bool connect;                // connect the output
  ComposeFilter filter_type;   // the composition filter
  MatchType table_match_type;  // which FST the table matcher works on
  explicit TableComposeOptions(const TableMatcherOptions &mo, bool c = true,
                               ComposeFilter ft = SEQUENCE_FILTER,
                               MatchType tms = MATCH_OUTPUT)
      : TableMatcherOptions(mo),
        connect(c),
        filter_type(ft),
        table_match_type(tms) {}
  TableComposeOptions()
      : connect(true),
        filter_type(SEQUENCE_FILTER),
        table_match_type(MATCH_OUTPUT) {}
};

}  // namespace fst

#endif  // KALDI_FSTEXT_TABLE_COMPOSE_OPTIONS_H_
