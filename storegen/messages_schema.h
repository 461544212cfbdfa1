// The iOS Messages store (sms.db) schemas kept in the repository, so that
// tests, samples and the benchmark build real stores without ../shared.
//
//   corvane_storegen::Db db;  // store_sqlite.h
//   db.Open(path, false) && db.Exec(SmsSchemaTablesSql(SmsSchema::kIos13)) &&
//       db.Exec(SmsSchemaIndexesSql(SmsSchema::kIos13)) &&
//       db.Exec(SmsSchemaTriggersSql(SmsSchema::kIos13));
//
// The iOS 13 triggers call SQL functions that only the phone defines
// (delete_attachment_path, before_delete_attachment_path); they fire on
// deletes only, so inserting into such a store needs none of them.
#pragma once

namespace corvane_storegen {

// By the iOS release whose store the schema was taken from: its message table
// has 51 (iOS 9.2.1), 60 (iOS 10.2) or 68 (iOS 13) columns, and only iOS 13
// stores dates in nanoseconds.
enum class SmsSchema { kIos9, kIos10, kIos13 };

// CREATE TABLE statements (without sqlite_sequence, which SQLite makes itself
// for the AUTOINCREMENT tables).
const char* SmsSchemaTablesSql(SmsSchema schema);
// CREATE INDEX statements, run after the tables; empty for releases whose
// dump holds none.
const char* SmsSchemaIndexesSql(SmsSchema schema);
// CREATE TRIGGER statements, run last; empty for releases whose dump holds none.
const char* SmsSchemaTriggersSql(SmsSchema schema);

}  // namespace corvane_storegen
