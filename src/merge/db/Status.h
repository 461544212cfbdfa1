// Status: the outcome of one step of a merge that can fail.
//
// 0, or a SQLite result code (or a MERGE_ERR_* code) with a short account of
// what failed. Every step of the engine and of the mergers returns one; the
// interface's entry points hand status.code to the host. [[nodiscard]], so a
// step whose failure is ignored does not compile quietly.
//
//   Status s = engine.CopyRows(table);
//   if (!s.ok()) return s;
#pragma once

#include <string>

class CSQLiteDB;

namespace corvane {

struct [[nodiscard]] Status {
  int code = 0;
  std::string what;
  bool ok() const { return code == 0; }
};

// A failure: code 0 becomes MERGE_ERR_FAILED, so a failure is never success.
Status Fail(int code, std::string what);
// A failure of an operation on db, the one form every caller gives it in:
// "<doing>: <SQLite's message> (<file>)". The message is the one the
// database layer kept of db's last failure when that failure has this code
// (LastFailure.h), else SQLite's. The file is left out when doing names it.
// With doing empty, the layer's own account: "<operation> in <file>: <message>".
Status SqlFail(int code, const CSQLiteDB& db, const std::string& doing);

}  // namespace corvane
