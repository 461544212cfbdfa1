#include "merge/db/Status.h"

#include <sqlite3.h>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/db/LastFailure.h"

namespace corvane {

namespace {

// SQLite's message for rc on h, when it is h's last error; else the text of
// the code alone (a stale message would name another failure).
std::string SqliteMessage(int rc, sqlite3* h) {
  if (h && (sqlite3_extended_errcode(h) & 0xFF) == (rc & 0xFF)) return sqlite3_errmsg(h);
  return sqlite3_errstr(rc);
}

}  // namespace

Status Fail(int code, std::string what) {
  Status s;
  s.code = code == 0 ? MERGE_ERR_FAILED : code;
  s.what = std::move(what);
  return s;
}

Status SqlFail(int code, const CSQLiteDB& db, const std::string& doing) {
  const LastFailure& last = db.Failures();
  if (doing.empty() && last.code == code && code != 0) return last.AsStatus();
  std::string what = doing.empty() ? std::string("a statement") : doing;
  what += ": ";
  if (last.code == code && code != 0) what += last.message;
  else if (db.IsOpen()) what += SqliteMessage(code, db.Handle());
  else what += db.LastErrorMessage();
  if (!last.file.empty() && doing.find(last.file) == std::string::npos) what += " (" + last.file + ")";
  return Fail(code, what);
}

int LastFailure::Note(int rc, sqlite3* h, std::string doing, const char* detail) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  code = rc;
  operation = std::move(doing);
  message = detail ? std::string(detail) : SqliteMessage(rc, h);
  return rc;
}

Status LastFailure::AsStatus() const {
  if (code == 0) return Status();
  std::string what = operation;
  if (!file.empty()) what += " in " + file;
  return Fail(code, what + ": " + message);
}

std::string DoingSql(const char* what, const char* sql) {
  constexpr size_t kShown = 160;
  std::string text;
  bool blank = false;
  const char* p = sql ? sql : "";
  for (; *p && text.size() < kShown; ++p) {
    const bool isBlank = *p == ' ' || *p == '\n' || *p == '\t' || *p == '\r';
    if (isBlank && (blank || text.empty())) continue;
    blank = isBlank;
    text += isBlank ? ' ' : *p;
  }
  if (*p) {
    // Cut before a partial UTF-8 sequence.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
    text += "...";
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return std::string(what) + " \"" + text + "\"";
}

}  // namespace corvane
