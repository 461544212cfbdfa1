#include "merge/engine/FinerMerge.h"

#include "corvane/MergeResult.h"

namespace corvane {

FinerMerge::FinerMerge(CopyEngine& engine, PlanProgress progress)
    : engine_(engine), progress_(std::move(progress)), selection_(engine) {}

Status FinerMerge::ChooseByColumn(int table, const std::string& column, const std::string& value) {
  chosen_.clear();
  fresh_.clear();
  return corvane::ChooseByColumn(engine_, table, column, value, &chosen_, &fresh_);
}

Status FinerMerge::RequireChosen(const std::string& what) const {
  return chosen_.empty() ? Fail(MERGE_ERR_NOT_IN_SOURCE, "no such " + what + " in the source") : Status();
}

Status FinerMerge::RequireFresh(int code, const std::string& what) const {
  return !chosen_.empty() && fresh_.empty() ? Fail(code, "every chosen " + what + " is there") : Status();
}

Status FinerMerge::Select(int table) { return selection_.Choose(table, fresh_); }

Status FinerMerge::Run(const Plan& plan) {
  PlanRunner runner(&engine_, progress_);
  runner.CopySelected(&selection_);
  return runner.Run(plan);
}

}  // namespace corvane
