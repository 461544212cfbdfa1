#include "merge/engine/MergePlan.h"

#include <algorithm>

#include "corvane/MergeResult.h"
#include "merge/engine/CopyEngine.h"
#include "merge/engine/Selection.h"

namespace corvane {

namespace plan {

PlanActions Prepare(std::vector<int> tables) { return {{PlanAction::Kind::kPrepare, std::move(tables), {}}}; }
PlanActions Copy(int table) { return {{PlanAction::Kind::kCopy, {table}, {}}}; }
PlanActions Copy(std::vector<int> tables) { return {{PlanAction::Kind::kCopy, std::move(tables), {}}}; }
PlanActions Relink(std::vector<int> tables) { return {{PlanAction::Kind::kRelink, std::move(tables), {}}}; }
PlanActions Hooks(std::vector<int> lookingUp) { return {{PlanAction::Kind::kHooks, std::move(lookingUp), {}}}; }
PlanActions RaiseCounters() { return {{PlanAction::Kind::kRaiseCounters, {}, {}}}; }
PlanActions Nothing() { return {}; }
PlanActions Work(std::function<Status()> work, std::vector<int> lookingUp) {
  return {{PlanAction::Kind::kWork, std::move(lookingUp), std::move(work)}};
}

}  // namespace plan

PlanActions operator+(PlanActions a, const PlanActions& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Plan operator+(Plan a, const Plan& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

namespace {

// Adds the tables whose keys the engine reads when it resolves a reference
// to table (ResolveSourceRow): none once the table is copied whole; else the
// table's own, and through its key's parts those of its parents.
void KeysToResolve(const CopyEngine& e, int table, const std::vector<bool>* copied, std::vector<int>* needs) {
  if (table < 0 || (copied && (*copied)[table])) return;
  if (std::find(needs->begin(), needs->end(), table) != needs->end()) return;
  needs->push_back(table);
  for (const KeyPart& part : e.Table(table).key)
    if (!part.parent.empty()) KeysToResolve(e, e.TableIndex(part.parent), copied, needs);
}

// The tables whose keys an action reads, given the tables copied whole before it.
std::vector<int> KeysNeeded(const CopyEngine& e, const PlanAction& action, const std::vector<bool>& copied) {
  std::vector<int> needs;
  switch (action.kind) {
    case PlanAction::Kind::kCopy:
    case PlanAction::Kind::kRelink:
      for (int t : action.tables) {
        const TableDesc& desc = e.Table(t);
        // A copy looks each source row's key up in the table's own keys,
        // after the key parts and references of the row are resolved.
        if (action.kind == PlanAction::Kind::kCopy && std::find(needs.begin(), needs.end(), t) == needs.end())
          needs.push_back(t);
        for (const KeyPart& part : desc.key)
          if (!part.parent.empty()) KeysToResolve(e, e.TableIndex(part.parent), &copied, &needs);
        for (const Reference& ref : desc.references)
          if (!ref.parent.empty()) KeysToResolve(e, e.TableIndex(ref.parent), &copied, &needs);
      }
      break;
    case PlanAction::Kind::kHooks:
    case PlanAction::Kind::kWork:
      // Looked up by natural key: needed whether or not the table was copied.
      for (int t : action.tables) KeysToResolve(e, t, nullptr, &needs);
      break;
    case PlanAction::Kind::kPrepare:
    case PlanAction::Kind::kRaiseCounters:
      break;
  }
  return needs;
}

}  // namespace

std::vector<std::vector<int>> KeyIndexReleases(const CopyEngine& e, const Plan& plan) {
  const size_t tables = static_cast<size_t>(e.TableCount());
  std::vector<int> lastUse(tables, -1);
  std::vector<bool> copied(tables, false);
  for (size_t i = 0; i < plan.size(); ++i) {
    for (const PlanAction& action : plan[i].actions) {
      for (int t : KeysNeeded(e, action, copied)) lastUse[t] = static_cast<int>(i);
      if (action.kind == PlanAction::Kind::kPrepare)
        for (int t : action.tables) lastUse[t] = static_cast<int>(i);
      if (action.kind == PlanAction::Kind::kCopy)
        for (int t : action.tables) copied[t] = true;
    }
  }
  std::vector<std::vector<int>> releases(plan.size());
  for (size_t t = 0; t < tables; ++t)
    if (lastUse[t] >= 0) releases[lastUse[t]].push_back(static_cast<int>(t));
  return releases;
}

Status StoppedByHost() { return Fail(MERGE_ERR_ABORTED, "stopped by the host"); }

PlanRunner::PlanRunner(CopyEngine* engine, PlanProgress progress)
    : engine_(engine), progress_(std::move(progress)) {}

Status PlanRunner::RunAction(const PlanAction& action) {
  if (action.kind == PlanAction::Kind::kWork) return action.work();
  if (!engine_) return Fail(MERGE_ERR_FAILED, "a merge plan's engine step without an engine");
  switch (action.kind) {
    case PlanAction::Kind::kPrepare:
      for (int t : action.tables)
        if (Status s = engine_->PrepareTable(t); !s.ok()) return s;
      return {};
    case PlanAction::Kind::kCopy:
      for (int t : action.tables)
        if (Status s = selection_ ? selection_->Copy(t) : engine_->CopyRows(t); !s.ok()) return s;
      return {};
    case PlanAction::Kind::kRelink:
      for (int t : action.tables)
        if (Status s = engine_->Relink(t); !s.ok()) return s;
      return {};
    case PlanAction::Kind::kHooks: return engine_->RunAfterMergeHooks();
    case PlanAction::Kind::kRaiseCounters: return engine_->RaiseKeyCounters();
    case PlanAction::Kind::kWork: break;
  }
  return {};
}

Status PlanRunner::RunActions(const PlanActions& actions) {
  for (const PlanAction& action : actions)
    if (Status s = RunAction(action); !s.ok()) return s;
  return {};
}

Status PlanRunner::Run(const Plan& plan) {
  std::vector<std::vector<int>> releases;
  if (engine_ && !selection_) releases = KeyIndexReleases(*engine_, plan);
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlanStep& step = plan[i];
    if (Status s = RunActions(step.actions); !s.ok()) return s;
    if (!releases.empty())
      for (int t : releases[i]) engine_->ReleaseKeyIndex(t);
    bool skipRest = false;
    const size_t times = step.times ? step.times() : 1;
    for (size_t r = 0; r < times && !skipRest; ++r) {
      for (int then : step.then) {
        if (then == kStopPoint) {
          if (progress_.stopAsked()) return StoppedByHost();
        } else if (then == kStopSkipsRest) {
          if ((skipRest = progress_.stopAsked())) break;
        } else {
          progress_.report(then);
        }
      }
    }
  }
  return {};
}

}  // namespace corvane
