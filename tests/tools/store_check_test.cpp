// The checks before a merge take a store exactly when its merger does: a
// store the merger takes is never called foreign, and one it refuses as not
// of its kind is refused before the merge.
#include "store_check.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "host.h"
#include "merge/wechat/WeChatNames.h"
#include "support/test_support.h"
#include "wechat_schema.h"

using namespace corvane_host;
using namespace corvane_test;

namespace {

// Builds a pair of stores for each row of a table, asks CheckStores about them, then runs a real
// merger of the same kind over the same files. Both answers are held to the row's one expected
// value, so the two cannot drift apart unnoticed. The check comes first because it must see the
// destination as it stood before the merge had a chance to write to it.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(StoreCheck, TakesAStoreExactlyWhenItsMergerDoes) {
  // A conversation's table is named by the MD5 of its user name, so this table, the message put in
  // it and the source's Friend row all belong to wxid_alice.
  const std::string alice = "Chat_" + CalculateMD5("wxid_alice");
  const std::string aliceMessage =
      "insert into " + alice + "(MesSvrID, CreateTime, Message) values (1, 10, 'hi');";
  const std::string contacts = corvane_storegen::WeChatContactSchemaSql();
  // Serves twice: as the source of every session row, and as the destination of the row that is
  // taken, where both sides then hold the same session.
  const std::string sessions = std::string(kSessionTable) +
                               "insert into SessionAbstract(UsrName) values ('wxid_alice');";
  const struct {
    const char* what;
    const char* kind;
    std::string messages;  // the destination's only file, or WeChat's message database
    bool taken;
  } cases[] = {
      {"the app's own message database before its first conversation", "wechat",
       corvane_storegen::WeChatMessageSchemaSql(), true},
      {"conversation tables alone", "wechat", corvane_storegen::WeChatConversationTableSql(alice),
       true},
      {"conversation tables beside a Friend of userName", "wechat",
       corvane_storegen::WeChatConversationTableSql(alice) + "create table Friend(userName text);",
       true},
      {"a Chat table, no conversation and no Friend", "wechat",
       "create table Chat(x); create table ChatExt2(y);", false},
      {"a session list", "wechat-sessions", sessions, true},
      {"a SessionAbstract without UsrName", "wechat-sessions",
       "create table SessionAbstract(Name text, CreateTime integer);", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Kind& kind = *FindKind(c.kind);
    TempDir dir;
    std::vector<std::string> paths;
    if (kind.pathsPerSide == 2) {
      // The destination's files come first, then the source's: indexes 0 and 1 against 2 and 3.
      paths = {dir.file("dst/MM.sqlite"), dir.file("dst/WCDB_Contact.sqlite"),
               dir.file("src/MM.sqlite"), dir.file("src/WCDB_Contact.sqlite")};
      // SQLite creates a missing database file but not its folder.
      std::filesystem::create_directory(dir.file("dst"));
      std::filesystem::create_directory(dir.file("src"));
      ASSERT_TRUE(ExecSql(paths[0], c.messages));
      // The contact database is the same in every row, so differing answers can only come from the
      // message database.
      ASSERT_TRUE(ExecSql(paths[1], contacts));
      ASSERT_TRUE(ExecSql(paths[2], corvane_storegen::WeChatMessageSchemaSql() +
                                        corvane_storegen::WeChatConversationTableSql(alice) +
                                        aliceMessage));
      ASSERT_TRUE(ExecSql(paths[3], contacts + "insert into Friend(userName) values ('wxid_alice');"));
    } else {
      paths = {dir.file("dst.db"), dir.file("src.db")};
      ASSERT_TRUE(ExecSql(paths[0], c.messages));
      ASSERT_TRUE(ExecSql(paths[1], sessions));
    }
    const std::vector<std::string> problems = CheckStores(kind, paths);
    EXPECT_EQ(problems.empty(), c.taken) << Joined(problems);

    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(kind.type));
    ASSERT_TRUE(merger);
    const int rc = kind.pathsPerSide == 2
                       ? merger->MergeAllData(JoinWeChatPaths(paths[0], paths[1]),
                                              JoinWeChatPaths(paths[2], paths[3]))
                       : merger->MergeAllData(paths[0], paths[1]);
    // Any code but MERGE_OK counts as a refusal; the code and the merger's own message are printed
    // on a mismatch.
    EXPECT_EQ(rc == MERGE_OK, c.taken) << rc << " " << merger->LastMergeError();
  }
}

}  // namespace
