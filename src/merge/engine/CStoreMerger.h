// CStoreMerger: the base of the mergers of one app's store (WhatsApp, iOS
// Messages, WeChat), between the interface's CMergeBase and each merger.
//
// It holds what every such merger has: the two paths the host sets, the stop
// flag, the runner of its merge plans (MergePlan.h: a merge is a list of
// steps, each followed by its progress values and stop points, so the order
// the interface fixes is data), the one exception wrapper of the entry
// points, and the frame that runs a merge in a MergeSession, in one
// transaction per destination file, committed only when it succeeded.
//
//   int CMergeX::MergeAllData(std::string destination, std::string source) {
//     return Guarded([&] {
//       return RunSession([&](MergeSession& session) -> Status {
//         ... stage, open, build a CopyEngine ...
//         return RunPlan(&e, {{plan::Copy(kChats), {10, kStopPoint}}, ...});
//       });
//     });
//   }
//
// Thread safety: one operation at a time; stopMerge from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "merge/engine/MergePlan.h"
#include "merge/engine/MergeSession.h"
#include "merge/db/Status.h"

class CStoreMerger : public CMergeBase {
 public:
  // The candidate lists a merger hands the host: natural key -> record.
  template <class Record>
  using CandidateMap = std::map<std::string, Record*>;

  void stopMerge() override;
  void SetDestDBFilePath(std::string path) override;
  void SetSourceDBFilePath(std::string path) override;

 protected:
  // Runs plan on engine (null for a plan of the merger's own work only),
  // reporting its progress and testing the stop flag; with selection, its
  // Copy steps copy the selected rows (a finer merge).
  corvane::Status RunPlan(corvane::CopyEngine* engine, const corvane::Plan& plan,
                          corvane::Selection* selection = nullptr);
  // What a stop point seen with the flag set ends a merge with.
  static corvane::Status Stopped();
  // The plans' view of this merger: its progress reports and its stop flag.
  corvane::PlanProgress Progress();
  // Reports percent, then whether a stop was asked for.
  bool ReportAndTestStop(int percent);
  // Runs op and returns its result; an exception (allocation, the host's
  // callback) ends it with MERGE_ERR_FAILED, after everything op held has
  // been released, and is noted (LastMergeError) unless a reason was already.
  int Guarded(const std::function<int()>& op) noexcept;
  // SQLITE_CANTOPEN (14), with the reason noted, when either path (one
  // file, whatever "^#^#" it holds) names something other than a regular file:
  // a FIFO would block SQLite's open forever. 0 otherwise. Every operation
  // asks this, after Enter, before it opens or locks anything.
  int RefuseUnopenablePaths(const std::string& destination, const std::string& source);
  // code, with why noted (LastMergeError): an operation refused on its
  // arguments, before it opens anything.
  int RefuseArguments(int code, const std::string& why);
  // "no destination path" or "no source path" for the first of the two that
  // is empty; empty when neither is.
  static std::string MissingPath(const std::string& destination, const std::string& source);
  // What every operation does on entry, before anything else: clears the
  // stop flag (a stop asked for after this is honoured) and what the last
  // operation came to (LastMergeError, LastRefusedRows, and the working
  // copy's LastWorkingCopyResult, LastWorkingCopyError, LastCoverResult: an
  // operation refused before it opens anything must not tell of an earlier
  // one's destination).
  void Enter();
  // Enter for MergeData on the host's working copy: the working copy's notes
  // stay, since they are of the CreateDestDBtempPath that made (or could not
  // make) the copy this merges.
  void EnterOnWorkingCopy();
  // Runs merge in a new session; when it succeeds the session's destinations
  // are committed (a failed commit is the result), else rolled back. Every
  // way out closes the connections; a failure's reason is kept
  // (LastMergeError), and the rows it refused are forgotten.
  int RunSession(const std::function<corvane::Status(corvane::MergeSession&)>& merge);
  // After a merge that failed: LastRefusedRows told of rows refused by
  // writes that were rolled back; they go, LastMergeError stays.
  void ForgetRefusedRows();

  std::string destDBFilePath;
  std::string sourceDBFilePath;
  std::atomic<bool> stopFlag{false};
};
