// FinerMerge: the frame of every finer merge (chosen messages, chosen
// chats, one message the host builds), on a merger's engine and its table
// descriptions:
//
//   choose   the merger's choice: the host's rows by a column
//            (ChooseByColumn, then Select), or the rows a row the host
//            builds needs (Selected().Bring); the Selection closes them over
//            what the descriptions say they bring along;
//   copy     the plan's Copy steps copy the selected rows, table by table,
//            in the merger's order;
//   finish   Relink, the after-merge hooks, RaiseCounters.
//
// The merger states all of it as one plan (MergePlan.h) with its progress
// values, its own work (a row it builds) and its verdicts (RequireChosen,
// RequireFresh) where its interface puts them.
//
//   corvane::FinerMerge f(engine, progress);
//   return f.Run({
//       {Work([&] { return f.ChooseByColumn(kMessage, column, value); }), {10}},
//       {Work([&] { return f.RequireChosen("message"); }) + Work([&] { return f.Select(kMessage); }) +
//            Copy({kChat, kMessage}), {50, kStopPoint}},
//       {Relink({kChat, kMessage}) + Hooks() + RaiseCounters(), {100}},
//   });
//
// Not thread-safe; one merge at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "merge/engine/CopyEngine.h"
#include "merge/engine/MergePlan.h"
#include "merge/engine/Selection.h"

namespace corvane {

class FinerMerge {
 public:
  FinerMerge(CopyEngine& engine, PlanProgress progress);

  CopyEngine& Engine() { return engine_; }
  Selection& Selected() { return selection_; }

  // The host's choice: the source rows of table whose column equals value
  // (Selection.h's ChooseByColumn), and those of them the destination lacks.
  Status ChooseByColumn(int table, const std::string& column, const std::string& value);
  const std::vector<int64_t>& Chosen() const { return chosen_; }
  const std::vector<int64_t>& Fresh() const { return fresh_; }
  // The verdicts on the choice: MERGE_ERR_NOT_IN_SOURCE when nothing was
  // chosen; code when every chosen row is in the destination already.
  // what names the rows ("message").
  Status RequireChosen(const std::string& what) const;
  Status RequireFresh(int code, const std::string& what) const;
  // The chosen rows the destination lacks, selected with what they bring.
  Status Select(int table);

  // Runs plan, its Copy steps copying the selected rows.
  Status Run(const Plan& plan);

 private:
  CopyEngine& engine_;
  PlanProgress progress_;
  Selection selection_;
  std::vector<int64_t> chosen_, fresh_;
};

}  // namespace corvane
