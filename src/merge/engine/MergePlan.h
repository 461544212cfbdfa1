// MergePlan: a merge as data. A merger states its merge as a list of steps,
// each some work on its CopyEngine (prepare tables, copy a table, relink,
// the after-merge hooks, raise the key counters, or work of its own) followed
// by its progress values and stop points in order; PlanRunner runs them.
//
// In a whole merge the runner also frees each table's natural keys (the
// engine's key index) as soon as no later step needs them, worked out from
// the table descriptions: a table's keys are needed by its own copy, and by
// every step that resolves a reference to it before it has been copied
// whole (a chat's last message, copied after the chat), and by the steps
// that say they look them up (Hooks, Work). Once a table is copied whole,
// a reference to it is found through its source rows, not its keys.
//
// A finer merge runs its plan on a Selection instead: each Copy step copies
// the selected rows of its table, and no keys are freed (a later step may
// look any of them up).
//
//   using namespace corvane::plan;
//   PlanRunner(&engine, progress).Run({
//       {Prepare({kChats, kMessages}), {10, kStopPoint}},
//       {Copy(kChats), {30, kStopPoint}},
//       {Copy(kMessages) + Relink({kMessages}), {60}},
//       {Hooks() + RaiseCounters(), {100}},
//   });
//
// Not thread-safe; the stop test may be asked from the merge's thread only
// (the flag it reads may be set from any).
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "merge/db/Status.h"

namespace corvane {

class CopyEngine;
class Selection;

// One piece of a step's work.
struct PlanAction {
  enum class Kind { kPrepare, kCopy, kRelink, kHooks, kRaiseCounters, kWork };
  Kind kind;
  // kPrepare, kCopy, kRelink: the tables, in order. kHooks, kWork: the
  // tables whose natural keys the work looks up (DestKeyOfSourceRow,
  // DestKeyOfNaturalKey), kept for it.
  std::vector<int> tables;
  std::function<Status()> work;  // kWork
};
using PlanActions = std::vector<PlanAction>;

// The actions, to be joined with + into one step.
namespace plan {
PlanActions Prepare(std::vector<int> tables);
PlanActions Copy(int table);
PlanActions Copy(std::vector<int> tables);
PlanActions Relink(std::vector<int> tables);
PlanActions Hooks(std::vector<int> lookingUp = {});
PlanActions RaiseCounters();
PlanActions Nothing();
PlanActions Work(std::function<Status()> work, std::vector<int> lookingUp = {});
}  // namespace plan
PlanActions operator+(PlanActions a, const PlanActions& b);

// In a step's "then" list: test the stop flag; a stop asked for ends the
// plan (MERGE_ERR_ABORTED).
constexpr int kStopPoint = -1;
// In a step's "then" list: test the stop flag; a stop asked for skips what
// is left of this step's list (its repeats too), and the next kStopPoint
// ends the plan.
constexpr int kStopSkipsRest = -2;

struct PlanStep {
  PlanStep(PlanActions actions, std::vector<int> then, std::function<size_t()> times = {})
      : actions(std::move(actions)), then(std::move(then)), times(std::move(times)) {}

  PlanActions actions;
  // Progress values to report, kStopPoint and kStopSkipsRest, in order.
  std::vector<int> then;
  // How many times then runs (once per chosen item, known only once the
  // rows are chosen); unset: once.
  std::function<size_t()> times;
};
using Plan = std::vector<PlanStep>;
// One plan after the other (a finer merge's steps, then its finish).
Plan operator+(Plan a, const Plan& b);

// After which step each table's key index may go: result[i] holds the
// tables to free once step i's actions are done. A table is freed after the
// last step that needs its keys or prepares it; a table no step names is
// never freed.
std::vector<std::vector<int>> KeyIndexReleases(const CopyEngine& engine, const Plan& plan);

// What a plan reports to and asks of its merger.
struct PlanProgress {
  std::function<void(int percent)> report;
  std::function<bool()> stopAsked;
};

// What a stop point seen with the flag set ends a plan with.
Status StoppedByHost();

class PlanRunner {
 public:
  // engine: null for a plan of Work and Nothing steps only.
  PlanRunner(CopyEngine* engine, PlanProgress progress);

  // Copy steps copy the rows selection holds (a finer merge); no keys are
  // freed. Set before Run.
  void CopySelected(Selection* selection) { selection_ = selection; }

  // Runs the steps in order: the first failure ends them with its status, a
  // stop point with the flag set with StoppedByHost().
  Status Run(const Plan& plan);
  // Runs actions alone, to the first failure: no progress, no stop test.
  Status RunActions(const PlanActions& actions);

 private:
  Status RunAction(const PlanAction& action);

  CopyEngine* engine_;
  PlanProgress progress_;
  Selection* selection_ = nullptr;
};

}  // namespace corvane
