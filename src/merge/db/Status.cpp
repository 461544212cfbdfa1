#include "merge/db/Status.h"

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteDB.h"

namespace corvane {

Status Fail(int code, std::string what) {
  Status s;
  s.code = code == 0 ? MERGE_ERR_FAILED : code;
  s.what = std::move(what);
  return s;
}

Status SqlFail(int code, const CSQLiteDB& db, const std::string& doing) {
  return Fail(code, doing + ": " + db.LastErrorMessage());
}

}  // namespace corvane
