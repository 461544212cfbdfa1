// The WeChat schemas kept in the repository are the real ones: every table
// a copy holds has the columns, in the order, of the published dump.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wechat_schema.h"

using namespace corvane_test;

namespace {

// Every table's columns with their declared types, one table a line.
std::string Layout(const std::string& path, const std::string& onlyTable = "") {
  return DumpQuery(path,
                   "select m.name, group_concat(c.name || ' ' || c.type, ', ') from sqlite_master m,"
                   " pragma_table_info(m.name) c where m.type = 'table'" +
                       (onlyTable.empty() ? "" : " and m.name = '" + onlyTable + "'") +
                       " group by m.name order by m.name");
}

}  // namespace

TEST(WeChatSchemas, TheRepositoryCopiesMatchThePublishedDumps) {
  CORVANE_REQUIRE_SHARED();
  struct Case {
    const char* fixture;
    std::string copy;
  } cases[] = {
      {"MM.sqlite.sql", corvane_storegen::WeChatMessageSchemaSql()},
      {"WCDB_Contact.sqlite.sql", corvane_storegen::WeChatContactSchemaSql()},
      {"Manifest.db.sql", corvane_storegen::BackupManifestSchemaSql()},
      {"message_N.sqlite.sql", corvane_storegen::WeChatAlphabeticalConversationTableSql("Chat_ID")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(CreateDb(dir.file("real.db"), ReadSchemaFixture(c.fixture))) << c.fixture;
    ASSERT_TRUE(CreateDb(dir.file("copy.db"), c.copy)) << c.fixture;
    // Of message_N.sqlite only its conversation table is kept.
    const std::string only = std::string(c.fixture) == "message_N.sqlite.sql" ? "Chat_ID" : "";
    EXPECT_EQ(Layout(dir.file("copy.db"), only), Layout(dir.file("real.db"), only)) << c.fixture;
  }
  // The conversation table of MM.sqlite is its "Chat" template under another name.
  TempDir dir;
  ASSERT_TRUE(CreateDb(dir.file("t.db"), corvane_storegen::WeChatConversationTableSql("Chat_x")));
  ASSERT_TRUE(ExecSql(dir.file("t.db"), corvane_storegen::WeChatMessageSchemaSql()));
  EXPECT_EQ(DumpQuery(dir.file("t.db"),
                      "select (select group_concat(name || type) from pragma_table_info('Chat')) ="
                      " (select group_concat(name || type) from pragma_table_info('Chat_x')) as same"),
            "same=1\n");
}
