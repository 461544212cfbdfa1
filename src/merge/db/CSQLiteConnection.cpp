#include "merge/db/CSQLiteConnection.h"

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Removes a private copy's folder (and all in it) when it goes out of scope.
struct RemovePrivateCopyAtEnd {
  std::string& folder;
  ~RemovePrivateCopyAtEnd() {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    folder.clear();
  }
};

}  // namespace

void CSQLiteDB::Connection::Close() {
  RemovePrivateCopyAtEnd remove{privateFolder};
  if (!db) return;
  // A plain close fails while statements are still alive; the side files
  // are then still in use, and the connection closes when they finish.
  bool closedNow = sqlite3_close(db) == SQLITE_OK;
  if (!closedNow) sqlite3_close_v2(db);
  db = nullptr;
  bulk = corvane::sqlite_scope::ScopeState::None;
  if (closedNow && !sideFiles.base.empty()) corvane::dbfiles::AfterReadOnlyClose(sideFiles);
  sideFiles = {};
}
