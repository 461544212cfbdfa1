// The copy engine on descriptions made at run time, on iOS Messages stores in
// their real schemas: rowid keys above max(ROWID, sqlite_sequence), join
// tables whose rows need both ends, references whose "no row" is 0, a key
// part only one side has, value transforms, hooks, what a chosen row brings
// along, and the last key of the 64-bit range.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <filesystem>
#include <functional>
#include <memory>

#include "merge/engine/CopyEngine.h"
#include "merge/engine/Selection.h"
#include "merge/messages/messages_test_util.h"
#include "support/locale_switch.h"
#include "support/test_support.h"

using corvane::CopyEngine;
using corvane::KeyPart;
using corvane::NoneValue;
using corvane::Reference;
using corvane::Status;
using corvane::TableDesc;
using corvane_test::DumpQuery;
using corvane_test::ExecSql;
using corvane_test::QueryInt;
using corvane_test::TempDir;
using msg_test::AddChat;
using msg_test::AddHandle;
using msg_test::AddMessage;
using msg_test::SmsSchema;

namespace {

enum { kHandle, kChat, kMessage, kChatHandle, kChatMessage };

TableDesc Rowid(const char* name, std::vector<KeyPart> key, std::vector<Reference> refs = {}) {
  TableDesc t;
  t.name = name;
  t.keyRule = corvane::KeyRule::kRowid;
  t.key = std::move(key);
  t.references = std::move(refs);
  return t;
}

// A join table: a row is its two ends, and exists only where both do.
TableDesc Join(const char* name, const char* a, const char* parentA, const char* b, const char* parentB) {
  return Rowid(name, {{a, parentA}, {b, parentB}},
               {Reference(a, parentA, /*required=*/true), Reference(b, parentB, /*required=*/true)});
}

// The five tables as a Messages merger describes them.
void AddSmsTables(CopyEngine& e) {
  KeyPart service("service");
  service.ifBothHaveIt = true;
  Reference handle("handle_id", "handle", false, NoneValue::kZero);
  handle.bringsParent = true;
  Reference other("other_handle", "handle", false, NoneValue::kZero);
  ASSERT_EQ(kHandle, e.AddTable(Rowid("handle", {{"id"}, service})));
  ASSERT_EQ(kChat, e.AddTable(Rowid("chat", {{"guid"}})));
  ASSERT_EQ(kMessage, e.AddTable(Rowid("message", {{"guid"}}, {handle, other})));
  TableDesc chatHandle = Join("chat_handle_join", "chat_id", "chat", "handle_id", "handle");
  chatHandle.references[0].belongs = corvane::Belongs::kPart;
  chatHandle.references[1].bringsParent = true;
  ASSERT_EQ(kChatHandle, e.AddTable(chatHandle));
  TableDesc chatMessage = Join("chat_message_join", "chat_id", "chat", "message_id", "message");
  chatMessage.references[0].belongs = corvane::Belongs::kContent;
  chatMessage.references[1].bringsParent = true;
  ASSERT_EQ(kChatMessage, e.AddTable(chatMessage));
}

Status CopyAll(CopyEngine& e) {
  for (int t = 0; t < e.TableCount(); ++t)
    if (Status s = e.CopyRows(t); !s.ok()) return s;
  for (int t = 0; t < e.TableCount(); ++t)
    if (Status s = e.Relink(t); !s.ok()) return s;
  if (Status s = e.RunAfterMergeHooks(); !s.ok()) return s;
  return e.RaiseKeyCounters();
}

// A whole merge of source into dest with the five descriptions.
Status MergeSms(const std::string& dest, const std::string& source,
                const std::function<void(CopyEngine&)>& tune = {}) {
  CSQLiteDB d, s;
  if (d.OpenDB(dest.c_str()) || s.OpenReadOnlyDB(source.c_str())) return corvane::Fail(-1, "open");
  Status result;
  {
    CopyEngine e(d, s);
    AddSmsTables(e);
    if (tune) tune(e);
    result = CopyAll(e);
  }
  d.CloseDB();
  s.CloseDB();
  return result;
}

// Every message by guid with its handle (as id/service) and its chats, and
// every join row by its ends' natural keys: what the stores say, whatever
// their keys.
std::string Content(const std::string& db) {
  return DumpQuery(db,
                   "select m.guid, m.handle_id = 0 as nohandle, h.id, h.service, m.date, "
                   "(select group_concat(c.guid) from chat_message_join j join chat c on c.ROWID = "
                   "j.chat_id where j.message_id = m.ROWID) as chats from message m left join handle "
                   "h on h.ROWID = m.handle_id order by m.guid") +
         DumpQuery(db,
                   "select c.guid, h.id, h.service from chat_handle_join j join chat c on c.ROWID = "
                   "j.chat_id join handle h on h.ROWID = j.handle_id order by 1, 2, 3") +
         DumpQuery(db, "select id, service from handle order by 1, 2");
}

struct Stores {
  TempDir dir;
  std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
};

// The destination: +1 by SMS in one chat with one message; ROWIDs up to 50
// were handed out (sqlite_sequence) and deleted since. The source: the same
// under other keys, +1 by iMessage, +2, and messages with no handle (0) or
// one that is not there, join rows with an end that is not there.
void FillPair(const Stores& s) {
  AddHandle(s.dest, 1, "+1", "SMS");
  AddChat(s.dest, 1, "+1");
  AddMessage(s.dest, 1, "M1", 1, 100);
  corvane_test::InsertRows(s.dest, "chat_message_join", {"chat_id", "message_id", "message_date"},
                           {{int64_t{1}, int64_t{1}, int64_t{100}}});
  corvane_test::InsertRows(s.dest, "chat_handle_join", {"chat_id", "handle_id"}, {{int64_t{1}, int64_t{1}}});
  ASSERT_TRUE(ExecSql(s.dest, "update sqlite_sequence set seq = 50 where name = 'message';"));

  AddHandle(s.source, 5, "+1", "iMessage");
  AddHandle(s.source, 6, "+1", "SMS");
  AddHandle(s.source, 7, "+2", "SMS");
  AddChat(s.source, 3, "+1");
  AddChat(s.source, 4, "+2");
  AddMessage(s.source, 10, "M1", 6, 100);
  AddMessage(s.source, 11, "M2", 7, 200);
  AddMessage(s.source, 12, "M3", 0, 300);
  AddMessage(s.source, 13, "M4", 99, 400);
  AddMessage(s.source, 14, "M5", 5, 500);
  corvane_test::InsertRows(s.source, "chat_message_join", {"chat_id", "message_id", "message_date"},
                           {{int64_t{3}, int64_t{10}, int64_t{100}},
                            {int64_t{4}, int64_t{11}, int64_t{200}},
                            {int64_t{3}, int64_t{12}, int64_t{300}},
                            {int64_t{4}, int64_t{99}, int64_t{0}},
                            {int64_t{3}, int64_t{13}, int64_t{400}}});
  corvane_test::InsertRows(s.source, "chat_handle_join", {"chat_id", "handle_id"},
                           {{int64_t{3}, int64_t{6}}, {int64_t{4}, int64_t{7}}, {int64_t{4}, int64_t{98}},
                            {int64_t{0}, int64_t{7}}});
}

TEST(CopyEngineRowid, JoinRowsNeedBothEndsAndAMissingHandleIsZero) {
  Stores s;
  FillPair(s);
  ASSERT_TRUE(MergeSms(s.dest, s.source).ok());
  EXPECT_EQ(
      "guid='M1'|nohandle=0|id='+1'|service='SMS'|date=100|chats='SMS;-;+1'\n"
      "guid='M2'|nohandle=0|id='+2'|service='SMS'|date=200|chats='SMS;-;+2'\n"
      "guid='M3'|nohandle=1|id=NULL|service=NULL|date=300|chats='SMS;-;+1'\n"
      "guid='M4'|nohandle=1|id=NULL|service=NULL|date=400|chats='SMS;-;+1'\n"
      "guid='M5'|nohandle=0|id='+1'|service='iMessage'|date=500|chats=NULL\n"
      "guid='SMS;-;+1'|id='+1'|service='SMS'\n"
      "guid='SMS;-;+2'|id='+2'|service='SMS'\n"
      "id='+1'|service='SMS'\nid='+1'|service='iMessage'\nid='+2'|service='SMS'\n",
      Content(s.dest));
  // 0 stays 0, and a handle the source lacks is written as 0, never NULL.
  EXPECT_EQ(0, QueryInt(s.dest, "select count(*) from message where handle_id is null"));
  // New ROWIDs above every one handed out, the counter raised after.
  EXPECT_EQ("ROWID=51\nROWID=52\nROWID=53\nROWID=54\n",
            DumpQuery(s.dest, "select ROWID from message where ROWID > 1 order by 1"));
  EXPECT_EQ(54, QueryInt(s.dest, "select seq from sqlite_sequence where name = 'message'"));
  EXPECT_EQ(4, QueryInt(s.dest, "select count(*) from chat_message_join"));

  // Twice changes nothing; nor does a store merged into itself.
  const std::string after = corvane_test::DumpDatabase(s.dest);
  ASSERT_TRUE(MergeSms(s.dest, s.source).ok());
  ASSERT_TRUE(MergeSms(s.dest, s.dest).ok());
  EXPECT_EQ(after, corvane_test::DumpDatabase(s.dest));
}

TEST(CopyEngineRowid, AKeyPartOneSideLacksIsLeftOutOnBothSides) {
  Stores s;
  AddHandle(s.dest, 1, "+1", "SMS");
  AddHandle(s.source, 6, "+1", "iMessage");
  AddMessage(s.source, 10, "M1", 6, 100);
  // An older store: its handles have no service.
  ASSERT_TRUE(ExecSql(s.source, "alter table handle rename column service to svc;"));
  ASSERT_TRUE(MergeSms(s.dest, s.source).ok());
  EXPECT_EQ(1, QueryInt(s.dest, "select count(*) from handle"));
  EXPECT_EQ(1, QueryInt(s.dest, "select handle_id from message where guid = 'M1'"));
}

// Seconds in an iOS 10 store, nanoseconds in an iOS 13 one: known only once
// both stores are open, converted into a new value, the source untouched.
TEST(CopyEngineRowid, TransformsWriteNewValues) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos10);
  AddMessage(source, 1, "M1", 0, 600000000);
  const std::string sourceBefore = corvane_test::DumpDatabase(source);
  auto toNanoseconds = [](const SQLParam& v) {
    return v.kind() == SQLParam::Kind::Integer ? SQLParam(v.integer() * 1000000000) : v;
  };
  int64_t built = 0;
  ASSERT_TRUE(MergeSms(dest, source, [&](CopyEngine& e) {
                ASSERT_TRUE(e.PrepareTable(kMessage).ok());
                ASSERT_TRUE(e.SetTransform(kMessage, "date", toNanoseconds).ok());
                ASSERT_TRUE(e.InsertBuiltRow(kMessage, {{"guid", SQLParam("B1")}, {"date", SQLParam(700)}},
                                             &built, /*transform=*/true)
                                .ok());
              }).ok());
  EXPECT_EQ("guid='B1'|date=700000000000|typeof(date)='integer'\n"
            "guid='M1'|date=600000000000000000|typeof(date)='integer'\n",
            DumpQuery(dest, "select guid, date, typeof(date) from message order by guid"));
  EXPECT_EQ(sourceBefore, corvane_test::DumpDatabase(source));
}

// A row transform reads another column of the copied row as the source holds
// it (before that column's own transform), and NULL for a column not copied.
TEST(CopyEngineRowid, RowTransformsReadAnotherColumnOfTheRow) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  AddMessage(source, 1, "M1", 0, 600000000);
  auto describe = [](const SQLParam& value, const SQLParam& other) {
    const std::string seen = other.kind() == SQLParam::Kind::Null ? "null" : std::to_string(other.integer());
    return SQLParam((value.kind() == SQLParam::Kind::Null ? "" : value.bytes()) + "|" + seen);
  };
  ASSERT_TRUE(MergeSms(dest, source, [&](CopyEngine& e) {
                ASSERT_TRUE(e.PrepareTable(kMessage).ok());
                ASSERT_TRUE(e.SetTransform(kMessage, "date", [](const SQLParam&) { return SQLParam(1); }).ok());
                e.SetRowTransform(kMessage, "subject", "date", describe);
                e.SetRowTransform(kMessage, "account", "no_such_column", describe);
              }).ok());
  EXPECT_EQ("subject='|600000000'|account='|null'|date=1\n",
            DumpQuery(dest, "select subject, account, date from message where guid = 'M1'"));
}

// Columns the generation rules keep from travelling, and values another
// column stands in for (an old attachment's guid as its original_guid).
TEST(CopyEngineRowid, ColumnsLeftOutKeepTheirDefaultAndExpressionsStandIn) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos10);
  AddMessage(source, 1, "M1", 0, 600000000, std::string("hi"));
  ASSERT_TRUE(ExecSql(source, "update message set associated_message_type = 2000, subject = 'old'"));
  CSQLiteDB d, s;
  ASSERT_EQ(d.OpenDB(dest.c_str()), 0);
  ASSERT_EQ(s.OpenReadOnlyDB(source.c_str()), 0);
  {
    CopyEngine e(d, s);
    TableDesc message = Rowid("message", {{"guid"}});
    message.leftOut = {"associated_message_type"};
    // subject from another column; ck_record_id, which the older source lacks, from its guid.
    message.sourceExprs = {{"subject", "upper(\"text\")"}, {"ck_record_id", "'from ' || \"guid\""}};
    message.transforms = {{"ck_record_id", [](const SQLParam& v) { return SQLParam(v.bytes() + "!"); }}};
    e.AddTable(message);
    ASSERT_TRUE(e.CopyRows(0).ok());
  }
  d.CloseDB();
  s.CloseDB();
  EXPECT_EQ("guid='M1'|text='hi'|subject='HI'|associated_message_type=0|ck_record_id='from M1!'\n",
            DumpQuery(dest, "select guid, text, subject, associated_message_type, ck_record_id from message"));
}

TEST(CopyEngineRowid, HooksSeeWhatWasInserted) {
  Stores s;
  FillPair(s);
  std::vector<int64_t> afterCopy;
  int afterMerge = 0;
  ASSERT_TRUE(MergeSms(s.dest, s.source, [&](CopyEngine& e) {
                // Descriptions are data: a hook can be set on a copy of one.
                TableDesc messages = e.Table(kMessage);
                (void)messages;
                e.AddAfterMergeHook([&](CopyEngine& x) {
                  ++afterMerge;
                  EXPECT_EQ(4u, x.InsertedKeys(kMessage).size());
                  return Status();
                });
              }).ok());
  EXPECT_EQ(1, afterMerge);

  // An after-copy hook that fails ends the merge with its code.
  Stores t;
  FillPair(t);
  CSQLiteDB d, src;
  ASSERT_EQ(0, d.OpenDB(t.dest.c_str()));
  ASSERT_EQ(0, src.OpenReadOnlyDB(t.source.c_str()));
  {
    CopyEngine e(d, src);
    TableDesc handles = Rowid("handle", {{"id"}, {"service"}});
    handles.afterCopy = [&](CopyEngine&, const std::vector<int64_t>& inserted) {
      afterCopy = inserted;
      return corvane::Fail(SQLITE_ABORT, "refused by the hook");
    };
    e.AddTable(handles);
    EXPECT_EQ(SQLITE_ABORT, e.CopyRows(0).code);
  }
  EXPECT_EQ((std::vector<int64_t>{2, 3}), afterCopy);
  d.CloseDB();
  src.CloseDB();
}

// A chosen chat brings its message rows (content) and their messages, whose
// handles come along; the chat's handle rows are part of it.
TEST(CopyEngineRowid, AChosenChatBringsWhatItsDescriptionsSay) {
  Stores s;
  FillPair(s);
  CSQLiteDB d, src;
  ASSERT_EQ(0, d.OpenDB(s.dest.c_str()));
  ASSERT_EQ(0, src.OpenReadOnlyDB(s.source.c_str()));
  {
    CopyEngine e(d, src);
    AddSmsTables(e);
    corvane::Selection selection(e);
    ASSERT_TRUE(selection.Choose(kChat, {4}).ok());
    EXPECT_EQ((std::vector<int64_t>{4}), selection.Keys(kChat));
    EXPECT_EQ((std::vector<int64_t>{11}), selection.Keys(kMessage));  // not 99: no such message
    EXPECT_EQ((std::vector<int64_t>{7}), selection.Keys(kHandle));
    for (int t = 0; t < e.TableCount(); ++t) ASSERT_TRUE(selection.Copy(t).ok());
    for (int t = 0; t < e.TableCount(); ++t) ASSERT_TRUE(e.Relink(t).ok());
  }
  d.CloseDB();
  src.CloseDB();
  EXPECT_EQ(
      "guid='M1'|nohandle=0|id='+1'|service='SMS'|date=100|chats='SMS;-;+1'\n"
      "guid='M2'|nohandle=0|id='+2'|service='SMS'|date=200|chats='SMS;-;+2'\n"
      "guid='SMS;-;+1'|id='+1'|service='SMS'\n"
      "guid='SMS;-;+2'|id='+2'|service='SMS'\n"
      "id='+1'|service='SMS'\nid='+2'|service='SMS'\n",
      Content(s.dest));
}

// A finer merge's choice: the rows a filter selects that have a natural key,
// those the destination lacks, inserted in an order of the merger's own (a
// message's date), and a row a constraint refuses ending the copy when the
// merger asks for that.
TEST(CopyEngineRowid, ChosenRowsTheirOrderAndRefusals) {
  for (bool failOnRefused : {false, true})
  for (bool byKeys : {false, true}) {
    SCOPED_TRACE(failOnRefused ? "a refused row fails the copy" : "a refused row is left out");
    SCOPED_TRACE(byKeys ? "chosen by keys, listed twice and out of order" : "chosen by a condition");
    Stores s;
    FillPair(s);
    // No natural key: never chosen; a key far above the others makes the
    // chosen few of the table's.
    AddMessage(s.source, 1000, "", 0, 50);
    ASSERT_TRUE(ExecSql(s.source, "update message set date = 50 where guid = 'M5';"
                                  "update message set date = 100 where guid = 'M4';"));
    // This destination takes one message per date: M4 (date 100, as M1's) is refused.
    ASSERT_TRUE(ExecSql(s.dest, "create unique index one_date on message(date);"));
    const std::string before = DumpQuery(s.dest, "select * from message");
    CSQLiteDB d, src;
    ASSERT_EQ(0, d.OpenDB(s.dest.c_str()));
    ASSERT_EQ(0, src.OpenReadOnlyDB(s.source.c_str()));
    {
      CopyEngine e(d, src);
      AddSmsTables(e);
      std::vector<int64_t> chosen, fresh;
      ASSERT_TRUE(e.ChooseRows(kMessage, {"date >= ?", {SQLParam(50)}}, &chosen, &fresh).ok());
      EXPECT_EQ((std::vector<int64_t>{10, 11, 12, 13, 14}), chosen);
      EXPECT_EQ((std::vector<int64_t>{11, 12, 13, 14}), fresh);  // M1 is there
      e.SetInsertOrder(kMessage, "\"date\"");
      e.FailOnRefusedRows(failOnRefused);
      std::vector<int64_t> listed(fresh.rbegin(), fresh.rend());
      listed.insert(listed.end(), fresh.begin(), fresh.end());
      const corvane::RowFilter filter =
          byKeys ? corvane::RowFilter::OfKeys(listed)
                 : corvane::RowFilter{"ROWID" + std::string(corvane::kInJsonKeys), {corvane::JsonKeys(fresh)}};
      ASSERT_TRUE(e.CopyRows(kHandle).ok());
      const Status copied = e.CopyRows(kMessage, &filter);
      EXPECT_EQ(failOnRefused ? SQLITE_CONSTRAINT : SQLITE_OK, copied.code & 0xff) << copied.what;
    }
    d.CloseDB();
    src.CloseDB();
    if (failOnRefused) {
      EXPECT_EQ(before, DumpQuery(s.dest, "select * from message"));  // the copy rolled back whole
    } else {
      // By date, each under the key its place gives it; the handles resolved as they went in.
      EXPECT_EQ("ROWID=1|guid='M1'|date=100|h=1\nROWID=51|guid='M5'|date=50|h=2\n"
                "ROWID=52|guid='M2'|date=200|h=3\nROWID=53|guid='M3'|date=300|h=0\n",
                DumpQuery(s.dest, "select ROWID, guid, date, handle_id as h from message order by ROWID"));
      EXPECT_EQ("id='+1'|service='SMS'\nid='+1'|service='iMessage'\nid='+2'|service='SMS'\n",
                DumpQuery(s.dest, "select id, service from handle order by ROWID"));
    }
  }
}

// Rows chosen by their keys are those the same keys select as a condition:
// a key listed twice or missing, negative keys, the last of the range, keys
// beside a condition of the caller's, and no keys at all; whether they are
// few of the table's (read key by key) or most of them (one statement).
TEST(CopyEngineRowid, ChosenKeysSelectWhatTheConditionSelects) {
  for (bool few : {true, false}) {
    SCOPED_TRACE(few ? "few of the table's keys" : "most of them");
    Stores s;
    FillPair(s);
    AddMessage(s.source, -3, "M-3", 0, 400);
    if (few) AddMessage(s.source, INT64_MAX, "Mmax", 0, 500);
    const struct {
      const char* name;
      std::vector<int64_t> keys;
      std::string where;
      SQLParams params;
    } cases[] = {
        {"one key", {12}, "", {}},
        {"twice, out of order, one missing", {14, 11, 99, 14, 10}, "", {}},
        {"negative and the last key", {INT64_MAX, -3, 0}, "", {}},
        {"beside a condition", {10, 11, 12, 13}, "date > ?", {SQLParam(150)}},
        {"none", {}, "", {}},
    };
    CSQLiteDB d, src;
    ASSERT_EQ(0, d.OpenDB(s.dest.c_str()));
    ASSERT_EQ(0, src.OpenReadOnlyDB(s.source.c_str()));
    {
      CopyEngine e(d, src);
      AddSmsTables(e);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::RowFilter byKeys = corvane::RowFilter::OfKeys(c.keys);
        byKeys.where = c.where;
        byKeys.params = c.params;
        SQLParams params = {corvane::JsonKeys(c.keys)};
        params.insert(params.end(), c.params.begin(), c.params.end());
        const corvane::RowFilter byCondition{
            "ROWID" + std::string(corvane::kInJsonKeys) + (c.where.empty() ? "" : " and " + c.where), params};
        std::vector<int64_t> chosen, fresh, expectedChosen, expectedFresh;
        ASSERT_TRUE(e.ChooseRows(kMessage, byKeys, &chosen, &fresh).ok());
        ASSERT_TRUE(e.ChooseRows(kMessage, byCondition, &expectedChosen, &expectedFresh).ok());
        EXPECT_EQ(expectedChosen, chosen);
        EXPECT_EQ(expectedFresh, fresh);
        std::vector<std::string> read, expected;
        auto guids = [](std::vector<std::string>* out) {
          return [out](const CSQLiteStatement& q) {
            out->push_back(q.ColumnString(0));
            return Status();
          };
        };
        ASSERT_TRUE(e.ForEachSourceRow(kMessage, "guid", byKeys, guids(&read)).ok());
        ASSERT_TRUE(e.ForEachSourceRow(kMessage, "guid", byCondition, guids(&expected)).ok());
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> sorted = read;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(expected, sorted);
      }
    }
    d.CloseDB();
    src.CloseDB();
  }
}

// The last key of the 64-bit range is handed out; a table that would need a
// key above it is refused before anything is written.
TEST(CopyEngineRowid, NoKeyAboveTheLastIsRefused) {
  for (bool counter : {false, true}) {
    SCOPED_TRACE(counter ? "sqlite_sequence at the limit" : "ROWID at the limit");
    Stores s;
    AddMessage(s.source, 1, "M1", 0, 100);
    if (counter) {
      AddMessage(s.dest, 1, "M0", 0, 100);
      ASSERT_TRUE(ExecSql(s.dest, "update sqlite_sequence set seq = 9223372036854775807 where name = 'message';"));
    } else {
      AddMessage(s.dest, INT64_MAX, "M0", 0, 100);
    }
    const std::string before = corvane_test::DumpDatabase(s.dest);
    EXPECT_EQ(SQLITE_FULL, MergeSms(s.dest, s.source).code);
    EXPECT_EQ(before, corvane_test::DumpDatabase(s.dest));
  }
}


// Many rows go in several to a statement: their keys follow each other in the
// source's order, above the counter when it is ahead, and a row a constraint
// refuses is left out alone, its statement's other rows still inserted.
// One insert of n rows into t (id, name, v), each row's values from values(i).
std::string RowsOfT(int n, const std::function<std::string(int)>& values) {
  std::string sql = "insert into t (id, name, v) values ";
  for (int i = 0; i < n; ++i) sql += (i ? ",(" : "(") + values(i) + ")";
  return sql + ";";
}

// Copies t (keyed by name) of source into dest with one engine; check sees
// the engine and the table after the copy, before the files are closed.
void CopyT(const std::string& dest, const std::string& source, const std::function<void(CopyEngine&, int)>& check) {
  CSQLiteDB d, src;
  ASSERT_EQ(0, d.OpenDB(dest.c_str()));
  ASSERT_EQ(0, src.OpenReadOnlyDB(source.c_str()));
  {
    CopyEngine e(d, src);
    const int t = e.AddTable(Rowid("t", {{"name"}}));
    ASSERT_TRUE(e.CopyRows(t).ok());
    check(e, t);
  }
  d.CloseDB();
  src.CloseDB();
}

TEST(CopyEngineRowid, ManyRowsKeepTheirOrderKeysAndRefusalsWhenInsertedTogether) {
  for (int64_t counter : {int64_t{0}, int64_t{500}}) {
    SCOPED_TRACE(counter);
    TempDir dir;
    const std::string dest = dir.file("d.db"), source = dir.file("s.db");
    ASSERT_TRUE(ExecSql(dest, "create table t (id integer primary key autoincrement, name text,"
                              " v integer check (v >= 0));"));
    ASSERT_TRUE(ExecSql(source, "create table t (id integer primary key autoincrement, name text, v integer);"));
    ASSERT_TRUE(ExecSql(dest, "insert into t (name, v) values ('old', 1);"));
    if (counter) {
      ASSERT_TRUE(ExecSql(dest, "update sqlite_sequence set seq = 500;"));
    }
    ASSERT_TRUE(ExecSql(source, RowsOfT(150, [](int i) {
                          return std::to_string(1000 - i) + ", 'r" + std::to_string(i) + "', " +
                                 (i == 70 ? "-1" : std::to_string(i));
                        })));
    CopyT(dest, source, [&](CopyEngine& e, int t) {
      EXPECT_EQ(149u, e.InsertedKeys(t).size());
      ASSERT_TRUE(e.RaiseKeyCounters().ok());
      // Each source row maps to the row it became, the refused one to none.
      for (int i = 0; i < 150; ++i) {
        int64_t key = -1;
        ASSERT_TRUE(e.DestKeyOfSourceRow(t, 1000 - i, &key).ok());
        EXPECT_EQ(i == 70 ? 0 : QueryInt(dest, "select id from t where name = 'r" + std::to_string(i) + "'"), key)
            << "row r" << i;
      }
    });
    // Source order is key order: row 149 (key 851) first, row 0 (key 1000) last.
    const int64_t first = counter ? 501 : 2;
    EXPECT_EQ(QueryInt(dest, "select count(*) from t"), 150);
    EXPECT_EQ(QueryInt(dest, "select id from t where name = 'r149'"), first);
    EXPECT_EQ(QueryInt(dest, "select id from t where name = 'r0'"), first + 148);
    EXPECT_EQ(QueryInt(dest, "select count(*) from t where name = 'r70'"), 0);
    // Keys without a gap, in source order.
    EXPECT_EQ(QueryInt(dest, "select count(*) from t a join t b on b.id = a.id + 1 where a.id >= " +
                                 std::to_string(first) + " and cast(substr(b.name, 2) as integer) >= "
                                 "cast(substr(a.name, 2) as integer)"),
              0);
    EXPECT_EQ(QueryInt(dest, "select seq from sqlite_sequence where name = 't'"), first + 148);
  }
}

// A table's own conflict clause holds for rows that go in together: a NULL
// into a column NOT NULL ON CONFLICT REPLACE takes the column's default.
TEST(CopyEngineRowid, ATablesOwnConflictClauseHoldsForRowsInsertedTogether) {
  TempDir dir;
  const std::string dest = dir.file("d.db"), source = dir.file("s.db");
  ASSERT_TRUE(ExecSql(dest, "create table t (id integer primary key, name text, v integer not null on conflict replace default 7);"));
  ASSERT_TRUE(ExecSql(source, "create table t (id integer primary key, name text, v integer);"));
  ASSERT_TRUE(ExecSql(source, RowsOfT(100, [](int i) {
                        return std::to_string(1 + i) + ", 'r" + std::to_string(i) + "', " + (i % 10 ? std::to_string(i) : "null");
                      })));
  CopyT(dest, source, [](CopyEngine& e, int t) { EXPECT_EQ(100u, e.InsertedKeys(t).size()); });
  EXPECT_EQ(QueryInt(dest, "select count(*) from t"), 100);
  EXPECT_EQ(QueryInt(dest, "select count(*) from t where v = 7 and cast(substr(name, 2) as integer) % 10 = 0"), 10);
}

// The conflict clauses are read as SQLite reads them, a comment anywhere
// between their words: a key's ON CONFLICT REPLACE never deletes a row the
// destination had (the row that would replace it is refused), and NOT NULL
// ON CONFLICT REPLACE still gives a NULL the column's default.
TEST(CopyEngineRowid, ConflictClausesAreReadWhateverCommentsStandInThem) {
  struct Case {
    const char* v;  // t's column v, as the destination declares it
    int64_t rows;   // in the destination after the copy
    const char* kept;  // a row that must be there then
  };
  const Case cases[] = {
      {"v integer unique on /* why */ conflict replace", 3, "name = 'old' and v = 1"},
      {"v integer unique on conflict -- why\n replace", 3, "name = 'old' and v = 1"},
      {"v integer unique /**/on/**/conflict/**/replace", 3, "name = 'old' and v = 1"},
      {"v integer not null /* why */ on conflict replace default 7", 4, "name = 'null' and v = 7"},
      {"v integer not null -- why\n on conflict replace default 7", 4, "name = 'null' and v = 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    TempDir dir;
    const std::string dest = dir.file("d.db"), source = dir.file("s.db");
    ASSERT_TRUE(ExecSql(dest, std::string("create table t (id integer primary key, name text, ") + c.v + ");"
                              "insert into t (name, v) values ('old', 1);"));
    ASSERT_TRUE(ExecSql(source, "create table t (id integer primary key, name text, v integer);"
                                "insert into t values (5, 'new', 1), (6, 'null', null), (7, 'other', 2);"));
    CopyT(dest, source, [](CopyEngine&, int) {});
    EXPECT_EQ(QueryInt(dest, "select count(*) from t"), c.rows);
    EXPECT_EQ(QueryInt(dest, std::string("select count(*) from t where ") + c.kept), 1);
    EXPECT_EQ(QueryInt(dest, "select count(*) from t where name = 'other' and v = 2"), 1);
  }
}

// A source's INTEGER PRIMARY KEY DESC is a column beside the rowid, which
// SQLite lets hold NULL in several rows: its rows are each copied once, and
// a second copy adds nothing.
TEST(CopyEngineRowid, ASourceKeyBesideItsRowidLosesNoRow) {
  TempDir dir;
  const std::string dest = dir.file("d.db"), source = dir.file("s.db");
  ASSERT_TRUE(ExecSql(dest, "create table t (id integer primary key, name text, v integer);"
                            "insert into t (name, v) values ('old', 1);"));
  ASSERT_TRUE(ExecSql(source, "create table t (id integer primary key desc, name text, v integer);"
                              "insert into t values (null, 'a', 1), (null, 'b', 2), (7, 'c', 3), (-7, 'd', 4);"));
  CopyT(dest, source, [](CopyEngine& e, int t) { EXPECT_EQ(4u, e.InsertedKeys(t).size()); });
  EXPECT_EQ("name='old'|v=1\nname='a'|v=1\nname='b'|v=2\nname='c'|v=3\nname='d'|v=4\n",
            DumpQuery(dest, "select name, v from t order by id"));
  const std::string once = corvane_test::DumpDatabase(dest);
  CopyT(dest, source, [](CopyEngine& e, int t) { EXPECT_TRUE(e.InsertedKeys(t).empty()); });
  EXPECT_EQ(once, corvane_test::DumpDatabase(dest));
}

// Copies 100 rows into t, whose CREATE texts (t's and its triggers') are
// schema, and checks each row is known under the key it went in with.
void ExpectEveryRowKeepsItsKey(const std::string& schema) {
  TempDir dir;
  const std::string dest = dir.file("d.db"), source = dir.file("s.db");
  ASSERT_TRUE(ExecSql(dest, schema + "insert into t (name, v) values ('old', 1);"));
  ASSERT_TRUE(ExecSql(source, "create table t (id integer primary key, name text, v integer);"));
  ASSERT_TRUE(ExecSql(source, RowsOfT(100, [](int i) { return std::to_string(10 + i) + ", 'r" + std::to_string(i) + "', 1"; })));
  CopyT(dest, source, [&](CopyEngine& e, int t) {
    for (int i = 0; i < 100; ++i) {
      int64_t key = 0;
      ASSERT_TRUE(e.DestKeyOfSourceRow(t, 10 + i, &key).ok());
      EXPECT_EQ(QueryInt(dest, "select count(*) from t where id = " + std::to_string(key) + " and name = 'r" +
                                   std::to_string(i) + "'"),
                1)
          << "row r" << i;
    }
  });
}

// Several rows go into one statement only where no trigger can run while
// they go in: a trigger on INSERT that adds a row of its own would shift
// the keys of the rows after it. Triggers on UPDATE or DELETE cannot.
TEST(CopyEngineRowid, EveryRowKeepsItsKeyWhateverTheTableTriggers) {
  const char* triggers[] = {
      "create trigger \"on update\" after /* on */ insert on t when new.name = 'r5'"
      " begin insert into t (name, v) values ('extra', 0); end;",
      "create trigger grow after insert on t when new.name = 'r5' begin insert into t (name, v) values ('extra', 0); end;",
      "create trigger x after update of \"insert\" on t begin select 1; end;"
      " create trigger y before delete on t begin select 1; end;",
      // Rows added through another table's triggers, by a quoted name.
      "create table u (x, y); insert into u values (0, 0);"
      " create trigger a after insert on t when new.name = 'r5' begin update u set y = 1, x = 1; end;"
      " create trigger b after update of x on u begin insert into \"T\" (name, v) values ('extra', 0); end;",
      "create table u (x); insert into u values (1);"
      " create trigger a after insert on t when new.name = 'r5' begin delete from u; end;"
      " create trigger b after delete on u begin insert into t (name, v) values ('extra', 0); end;",
      "create trigger grow after insert on t when new.name = 'r5' begin replace into t (name, v) values ('extra', 0); end;",
      // Triggers that write only other tables: the rows may go in together.
      "create table seen (name text, n integer); create trigger s after insert on t"
      " begin insert into seen values (new.name, replace('a-b', '-', '')); update seen set n = 1; end;"
      " create trigger z after update of name on seen begin insert into t (name, v) values ('extra', 0); end;",
  };
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    ExpectEveryRowKeepsItsKey(
        std::string("create table t (id integer primary key, name text, v integer, \"insert\" integer);") + trigger);
  }
}

// A trigger that writes only other tables runs once for each row, in the
// rows' order, whether they go in together or alone; a row refused under it
// (a constraint of what it writes, RAISE(IGNORE)) is left out alone.
TEST(CopyEngineRowid, RowsUnderATriggerOnOtherTablesGoInOnceEachAndAreRefusedAlone) {
  struct Case {
    const char* trigger;
    int refused;
  } cases[] = {
      {"create trigger count after insert on t begin update seen set n = n + 1, last = new.name; end;", 0},
      {"create trigger count after insert on t begin update seen set n = n + 1, last = new.name,"
       " checked = case new.name when 'r5' then -1 else 1 end; end;",
       1},
      {"create trigger count after insert on t begin update seen set n = n + 1, last = new.name; end;"
       " create trigger skip before insert on t when new.name = 'r5' begin select raise(ignore); end;",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    TempDir dir;
    const std::string dest = dir.file("d.db"), source = dir.file("s.db");
    ASSERT_TRUE(ExecSql(dest, std::string("create table t (id integer primary key, name text, v integer);"
                                          "create table seen (n integer, last text, checked integer check (checked >= 0));"
                                          "insert into seen values (0, '', 0);") +
                                  c.trigger));
    ASSERT_TRUE(ExecSql(source, "create table t (id integer primary key, name text, v integer);"));
    ASSERT_TRUE(ExecSql(source, RowsOfT(100, [](int i) { return std::to_string(10 + i) + ", 'r" + std::to_string(i) + "', 1"; })));
    CopyT(dest, source, [&](CopyEngine& e, int t) {
      EXPECT_EQ(static_cast<size_t>(100 - c.refused), e.InsertedKeys(t).size());
      for (int i = 0; i < 100; ++i) {
        int64_t key = -1;
        ASSERT_TRUE(e.DestKeyOfSourceRow(t, 10 + i, &key).ok());
        const bool left = c.refused && i == 5;
        EXPECT_EQ(left ? 0 : QueryInt(dest, "select id from t where name = 'r" + std::to_string(i) + "'"), key)
            << "row r" << i;
      }
    });
    EXPECT_EQ(100 - c.refused, QueryInt(dest, "select count(*) from t"));
    EXPECT_EQ(100 - c.refused, QueryInt(dest, "select n from seen"));
    EXPECT_EQ("last='r99'\n", DumpQuery(dest, "select last from seen"));
  }
}

// SQL's words are read in ASCII whatever the host's locale: in a Turkish
// one the C library lower-cases I to I, not i, and INSERT read that way
// hid the trigger above, so its rows went in together and lost their keys.
TEST(CopyEngineRowid, ASchemaInCapitalsIsReadAlikeInATurkishLocale) {
  corvane_test::LocaleSwitch turkish(LC_CTYPE, "tr_TR.UTF-8");
  if (!turkish.ok()) GTEST_SKIP() << "no Turkish locale available";
  ExpectEveryRowKeepsItsKey(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v INTEGER);"
      "CREATE TRIGGER grow AFTER INSERT ON t WHEN new.name = 'r5' BEGIN INSERT INTO t (name, v) VALUES ('extra', 0); END;");
}

// A trigger that fails after its row went in, RAISE(FAIL), keeps the row
// (and what the trigger did before): the row is known under its key, so its
// join rows are linked at once, not by a second merge.
TEST(CopyEngineRowid, ARowATriggerFailsAfterItWentInIsLinked) {
  Stores s;
  FillPair(s);
  ASSERT_TRUE(ExecSql(s.dest, "create table seen (guid text);"
                              "create trigger checked after insert on message begin"
                              " insert into seen values (new.guid);"
                              " select raise(fail, 'checked') where new.guid = 'M2'; end;"));
  ASSERT_TRUE(MergeSms(s.dest, s.source).ok());
  EXPECT_EQ("guid='M2'|chats='SMS;-;+2'\n",
            DumpQuery(s.dest, "select m.guid, (select group_concat(c.guid) from chat_message_join j join chat c"
                              " on c.ROWID = j.chat_id where j.message_id = m.ROWID) as chats from message m"
                              " where m.guid = 'M2'"));
  const std::string after = corvane_test::DumpDatabase(s.dest);
  ASSERT_TRUE(MergeSms(s.dest, s.source).ok());
  EXPECT_EQ(after, corvane_test::DumpDatabase(s.dest));
}

// A whole copy reads the source's keys while it reads the destination's, on
// a second connection's thread: a failure there is the copy's, with nothing
// written, and keys read ahead serve only a copy of the whole table.
TEST(CopyEngineRowid, SourceKeysReadBesideTheDestinationsServeOnlyAWholeCopy) {
  {
    SCOPED_TRACE("a source key that cannot be worked out");
    Stores s;
    AddMessage(s.dest, 1, "1", 0, 100);
    AddMessage(s.source, 1, "2", 0, 100);
    AddMessage(s.source, 2, "-9223372036854775808", 0, 200);  // abs() of it overflows
    const std::string before = corvane_test::DumpDatabase(s.dest);
    CSQLiteDB d, src;
    ASSERT_EQ(0, d.OpenDB(s.dest.c_str()));
    ASSERT_EQ(0, src.OpenReadOnlyDB(s.source.c_str()));
    {
      CopyEngine e(d, src);
      const int t = e.AddTable(Rowid("message", {KeyPart::Expr("guid", "abs(cast(guid as integer))")}));
      const Status copied = e.CopyRows(t);
      EXPECT_EQ(SQLITE_ERROR, copied.code);
      EXPECT_NE(std::string::npos, copied.what.find("reading the keys of message: integer overflow")) << copied.what;
    }
    d.CloseDB();
    src.CloseDB();
    EXPECT_EQ(before, corvane_test::DumpDatabase(s.dest));
  }
  {
    SCOPED_TRACE("a chosen copy after the table was prepared, then the whole table");
    Stores s;
    AddMessage(s.dest, 1, "M1", 0, 100);
    for (int i = 1; i <= 4; ++i) AddMessage(s.source, 10 + i, "M" + std::to_string(i), 0, 100 * i);
    CSQLiteDB d, src;
    ASSERT_EQ(0, d.OpenDB(s.dest.c_str()));
    ASSERT_EQ(0, src.OpenReadOnlyDB(s.source.c_str()));
    {
      CopyEngine e(d, src);
      const int t = e.AddTable(Rowid("message", {{"guid"}}));
      ASSERT_TRUE(e.PrepareTable(t).ok());
      corvane::RowFilter chosen{"guid = ?", {SQLParam("M3")}};
      ASSERT_TRUE(e.CopyRows(t, &chosen).ok());
      EXPECT_EQ(2, QueryInt(s.dest, "select count(*) from message"));
      EXPECT_EQ(1, QueryInt(s.dest, "select count(*) from message where guid = 'M3'"));
      ASSERT_TRUE(e.CopyRows(t).ok());
      EXPECT_EQ(3u, e.InsertedKeys(t).size());
    }
    d.CloseDB();
    src.CloseDB();
    EXPECT_EQ(4, QueryInt(s.dest, "select count(*) from message"));
    EXPECT_EQ(4, QueryInt(s.dest, "select count(distinct guid) from message"));
  }
}

// Threads of this process now.
int ThreadsNow() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A process that set SQLite to single-thread mode may use it from one thread
// only: the source's keys are then read after the destination's, on the
// merging thread, and the merge is the same.
TEST(CopyEngineRowid, NoSecondThreadWhereSQLiteIsSetToOneThread) {
  std::string merged[2];
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-thread mode" : "serialized mode");
    ASSERT_EQ(SQLITE_OK, sqlite3_shutdown());
    ASSERT_EQ(SQLITE_OK, sqlite3_config(single ? SQLITE_CONFIG_SINGLETHREAD : SQLITE_CONFIG_SERIALIZED));
    ASSERT_EQ(SQLITE_OK, sqlite3_initialize());
    {
      Stores s;
      FillPair(s);
      CSQLiteDB d, src;
      ASSERT_EQ(0, d.OpenDB(s.dest.c_str()));
      ASSERT_EQ(0, src.OpenReadOnlyDB(s.source.c_str()));
      {
        const int before = ThreadsNow();
        CopyEngine e(d, src);
        AddSmsTables(e);
        EXPECT_TRUE(CopyAll(e).ok());
        EXPECT_EQ(before + (single ? 0 : 1), ThreadsNow());
      }
      d.CloseDB();
      src.CloseDB();
      merged[single] = Content(s.dest);
    }
  }
  EXPECT_EQ(merged[0], merged[1]);
  ASSERT_EQ(SQLITE_OK, sqlite3_shutdown());
  ASSERT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_SERIALIZED));
  ASSERT_EQ(SQLITE_OK, sqlite3_initialize());
}

}  // namespace
