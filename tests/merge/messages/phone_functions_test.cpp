// The stand-ins for the phone's own SQL functions let statements that fire
// real sms.db triggers run, and do nothing themselves.
#include <gtest/gtest.h>

#include "merge/messages/PhoneFunctions.h"
#include "merge/messages/messages_test_util.h"

using namespace corvane_test;
using corvane::messages::RegisterPhoneFunctions;

TEST(PhoneFunctions, LetTriggersOfRealStoresRun) {
  TempDir dir;
  const std::string db = msg_test::MakeStore(dir, "sms.db", msg_test::SmsSchema::kIos13);
  // iOS 14 and later stores check a chat on every insert.
  ASSERT_TRUE(ExecSql(db, "CREATE TRIGGER verify_on_insert AFTER INSERT ON chat BEGIN SELECT verify_chat(NEW.guid); END"));
  msg_test::AddAttachment(db, 1, "AT-1", "~/Library/SMS/Attachments/a.jpg");

  CSQLiteDB plain;
  ASSERT_EQ(plain.OpenDB(db.c_str()), 0);
  EXPECT_EQ(plain.DoSQLexec("insert into chat (guid) values ('SMS;-;+1555')"), 1);  // no such function
  plain.CloseDB();

  CSQLiteDB conn;
  ASSERT_EQ(conn.OpenDB(db.c_str()), 0);
  ASSERT_EQ(RegisterPhoneFunctions(conn), 0);
  EXPECT_EQ(conn.DoSQLexec("insert into chat (guid) values ('SMS;-;+1555')"), 0);
  EXPECT_EQ(conn.DoSQLexec("delete from attachment"), 0);  // before_delete_attachment_path, delete_attachment_path
  conn.CloseDB();
  EXPECT_EQ(QueryInt(db, "select count(*) from chat"), 1);
  EXPECT_EQ(RegisterPhoneFunctions(conn), 21);  // closed
}
