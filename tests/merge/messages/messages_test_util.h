// Helpers for the Messages merger tests: sms.db stores built from the real
// schemas kept in the repository (iOS 9.2.1, 10.2, 13) or from the shared
// fixtures' dumps (the other releases), and short row builders that fill
// only the columns a test is about.
#pragma once

#include <string>
#include <vector>

#include "messages_schema.h"
#include "support/test_support.h"

namespace msg_test {

using corvane_storegen::SmsSchema;

// A new empty store at dir/name in a schema kept in the repository, with its
// indexes and triggers.
inline std::string MakeStore(const corvane_test::TempDir& dir, const std::string& name,
                             SmsSchema schema) {
  const std::string path = dir.file(name);
  corvane_test::CreateDb(path, std::string(corvane_storegen::SmsSchemaTablesSql(schema)) +
                                   corvane_storegen::SmsSchemaIndexesSql(schema) +
                                   corvane_storegen::SmsSchemaTriggersSql(schema));
  return path;
}

// A new empty store from shared/fixtures/schemas/sms.db@<release>.sql ("iOS11.2",
// "iOS6.1.6"); empty when ../shared is absent (call CORVANE_REQUIRE_SHARED first).
inline std::string MakeFixtureStore(const corvane_test::TempDir& dir, const std::string& name,
                                    const std::string& release) {
  const std::string schema = corvane_test::ReadSchemaFixture("sms.db@" + release + ".sql");
  if (schema.empty()) return "";
  const std::string path = dir.file(name);
  corvane_test::CreateDb(path, schema);
  return path;
}

inline void AddHandle(const std::string& db, int64_t rowid, const std::string& id,
                      const std::string& service = "SMS") {
  corvane_test::InsertRows(db, "handle", {"ROWID", "id", "service", "country"},
                           {{rowid, id, service, std::string("us")}});
}

// A chat whose guid is "<service>;<-|+>;<identifier>" as the phone forms it.
inline void AddChat(const std::string& db, int64_t rowid, const std::string& identifier,
                    const std::string& service = "SMS", bool group = false,
                    corvane_test::Value roomName = nullptr) {
  corvane_test::InsertRows(
      db, "chat", {"ROWID", "guid", "style", "state", "chat_identifier", "service_name", "room_name"},
      {{rowid, service + (group ? ";+;" : ";-;") + identifier, int64_t{group ? 43 : 45},
        int64_t{3}, identifier, service, roomName}});
}

inline void AddMessage(const std::string& db, int64_t rowid, const std::string& guid,
                       int64_t handle, int64_t date, corvane_test::Value text = nullptr,
                       const std::string& service = "SMS") {
  corvane_test::InsertRows(db, "message",
                           {"ROWID", "guid", "text", "handle_id", "date", "service"},
                           {{rowid, guid, text, handle, date, service}});
}

// original_guid (NOT NULL where the table has it) is the guid.
inline void AddAttachment(const std::string& db, int64_t rowid, const std::string& guid,
                          const std::string& filename) {
  std::vector<std::string> columns = {"ROWID", "guid", "filename"};
  corvane_test::Row row = {rowid, guid, filename};
  for (const std::string& c : corvane_test::ColumnNames(db, "attachment"))
    if (c == "original_guid") columns.push_back(c), row.push_back(guid);
  corvane_test::InsertRows(db, "attachment", columns, {row});
}

}  // namespace msg_test
