// Stores a merger must not take, and rows a destination refuses, for every
// merger kind, on stores in the apps' real schemas: an empty file or another
// app's database is refused with the kind's code and a reason naming the
// file, before anything is written; rows the destination's triggers refuse
// are left out, counted per table, and the rest arrives, unless the refusal
// rolled the merge's transaction back: then nothing arrives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corvane/Corvane.h"
#include "merge/messages/messages_test_util.h"
#include "merge/wechat/wechat_stores.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

namespace {

using corvane_test::DumpDatabase;
using corvane_test::ExecSql;
using corvane_test::InsertRows;
using corvane_test::QueryInt;
using corvane_test::TempDir;

// One merge's two arguments and the files whose content a refusal must keep.
struct Paths {
  std::string dest, source;
  std::vector<std::string> destFiles;
  std::vector<std::string> conversations;  // WeChat: the destination's message database
};

std::string Empty(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f) std::fclose(f);
  return path;
}

// --- iOS Messages: a handle, a chat and messages m0..m<n-1> in the source.
void AddSmsRows(const std::string& db, int messages) {
  msg_test::AddHandle(db, 1, "+15550001");
  msg_test::AddChat(db, 1, "+15550001");
  for (int i = 0; i < messages; ++i) {
    msg_test::AddMessage(db, i + 1, "m" + std::to_string(i), 1, 600000000 + i, std::string("text"));
    InsertRows(db, "chat_message_join", {"chat_id", "message_id"}, {{int64_t{1}, int64_t{i + 1}}});
  }
}
Paths Sms(const TempDir& dir, const std::function<void(std::string& dest, std::string& source)>& change) {
  Paths p;
  p.dest = msg_test::MakeStore(dir, "sms-dst.db", corvane_storegen::SmsSchema::kIos13);
  p.source = msg_test::MakeStore(dir, "sms-src.db", corvane_storegen::SmsSchema::kIos13);
  AddSmsRows(p.source, 5);
  change(p.dest, p.source);
  p.destFiles = {p.dest};
  return p;
}

// --- WhatsApp: a chat and messages S0..S<n-1> in the source.
void AddWaRows(const std::string& db, int messages) {
  InsertRows(db, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "ZCONTACTJID"}, {{int64_t{1}, int64_t{4}, std::string("a@s")}});
  for (int i = 0; i < messages; ++i)
    InsertRows(db, "ZWAMESSAGE", {"Z_PK", "Z_ENT", "ZSTANZAID", "ZCHATSESSION", "ZMESSAGEDATE", "ZSORT"},
               {{int64_t{i + 1}, int64_t{9}, "S" + std::to_string(i), int64_t{1}, double(700000000 + i),
                 int64_t{i + 1}}});
}
Paths Wa(const TempDir& dir, const std::function<void(std::string& dest, std::string& source)>& change) {
  Paths p;
  p.dest = wa_test::MakeEmptyStore(dir, "wa-dst.sqlite");
  p.source = wa_test::MakeEmptyStore(dir, "wa-src.sqlite");
  AddWaRows(p.source, 5);
  change(p.dest, p.source);
  p.destFiles = {p.dest};
  return p;
}

// --- WeChat: the source has alice's and bob's conversations, two messages each.
Paths WeChat(const TempDir& dir,
             const std::function<void(wechat_test::Side& dest, wechat_test::Side& source)>& change) {
  wechat_test::Side dst = wechat_test::MakeSide(dir, "wx-dst"), src = wechat_test::MakeSide(dir, "wx-src");
  for (const char* user : {"wxid_alice", "wxid_bob"}) {
    src.AddContact(user);
    src.AddMessages(user, {{int64_t{1001}, int64_t{1700000000}, std::string("hi")},
                           {int64_t{1002}, int64_t{1700000060}, std::string("there")}});
  }
  change(dst, src);
  return {dst.Pair(), src.Pair(), {dst.messages, dst.contacts}, {dst.messages}};
}

// --- WeChat session list: sessions a, b, c in the source.
const char kSessionTable[] =
    "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";
Paths Sessions(const TempDir& dir, const std::function<void(std::string& dest, std::string& source)>& change) {
  Paths p;
  p.dest = dir.file("session-dst.db");
  p.source = dir.file("session-src.db");
  corvane_test::CreateDb(p.dest, kSessionTable);
  corvane_test::CreateDb(p.source, kSessionTable);
  for (const char* name : {"a", "b", "c"})
    InsertRows(p.source, "SessionAbstract", {"UsrName", "CreateTime"}, {{std::string(name), int64_t{1}}});
  change(p.dest, p.source);
  p.destFiles = {p.dest};
  return p;
}

using Change = std::function<void(std::string&, std::string&)>;
using WeChatChange = std::function<void(wechat_test::Side&, wechat_test::Side&)>;

// A trigger that refuses the new rows of table whose column is one of values.
std::string Refusing(const std::string& table, const std::string& column, const std::string& values) {
  return "create trigger refuse_some before insert on " + table + " when new." + column + " in (" + values +
         ") begin select raise(abort, 'refused'); end;";
}
// A trigger that calls a function only the app itself defines.
std::string CallingAppFunction(const std::string& table) {
  return "create trigger app_only after insert on " + table + " begin select app_only_function(1); end;";
}

struct Case {
  const char* name;
  int type;
  std::function<Paths(const TempDir&)> make;
  int expected;
  const char* reason;                         // part of LastMergeError(); "" for none
  std::map<std::string, long long> refused;   // LastRefusedRows()
  std::function<void(const Paths&)> arrived;  // what a merge that succeeded must have written
  // The operation, when not the whole merge.
  std::function<int(CMergeBase&, const Paths&)> run = nullptr;
};

int MergeMessage(CMergeBase& m, const Paths& p, const char* column, const char* value) {
  m.SetDestDBFilePath(p.dest);
  m.SetSourceDBFilePath(p.source);
  return m.MergeMessage(p.dest, p.source, column, value);
}

TEST(StoreFaults, ForeignStoresAreRefusedAndRefusedRowsCounted) {
  const Case cases[] = {
      // iOS Messages
      {"messages: zero-length source", 1,
       [](const TempDir& d) { return Sms(d, [&](std::string&, std::string& s) { s = Empty(d, "empty.db"); }); },
       SQLITE_NOTADB, "the source", {}, nullptr},
      {"messages: source without message", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string&, std::string& s) { ExecSql(s, "drop table message;"); });
       },
       SQLITE_NOTADB, "has no table message", {}, nullptr},
      {"messages: a WhatsApp store as the source", 1,
       [](const TempDir& d) {
         return Sms(d, [&](std::string&, std::string& s) { s = wa_test::MakeEmptyStore(d, "wa.sqlite"); });
       },
       SQLITE_NOTADB, "is not an iOS Messages store", {}, nullptr},
      {"messages: zero-length destination", 1,
       [](const TempDir& d) { return Sms(d, [&](std::string& t, std::string&) { t = Empty(d, "empty.db"); }); },
       SQLITE_NOTADB, "the destination", {}, nullptr},
      {"messages: destination trigger calls an unknown function", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string& t, std::string&) { ExecSql(t, CallingAppFunction("message")); });
       },
       SQLITE_NOTADB, "app_only_function", {}, nullptr},
      {"messages: one message into a destination whose trigger calls an unknown function", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string& t, std::string&) { ExecSql(t, CallingAppFunction("message")); });
       },
       MERGE_ERR_PARAM, "app_only_function", {}, nullptr,
       [](CMergeBase& m, const Paths& p) { return MergeMessage(m, p, "guid", "m0"); }},
      {"messages: destination triggers the merge never fires call unknown functions", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string& t, std::string&) {
           ExecSql(t,
                   "create trigger on_text after update of text on message begin select app_only_function(1); end;"
                   "create trigger on_delete after delete on message begin select app_only_function(2); end;");
         });
       },
       MERGE_OK, "", {},
       [](const Paths& p) { EXPECT_EQ(QueryInt(p.dest, "select count(*) from message"), 5); }},
      {"messages: destination trigger rolls the whole merge back", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string& t, std::string&) {
           ExecSql(t, "create trigger roll before insert on message when new.guid = 'm2' begin select raise(rollback, 'no'); end;");
         });
       },
       SQLITE_CONSTRAINT, "rolled the merge back", {}, nullptr},
      {"messages: destination trigger passes over a message", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string& t, std::string& s) {
           ExecSql(t, "create trigger skip before insert on message when new.guid = 'm1' begin select raise(ignore); end;");
           msg_test::AddAttachment(s, 1, "a1", "photo.jpg");
           InsertRows(s, "message_attachment_join", {"message_id", "attachment_id"}, {{int64_t{2}, int64_t{1}}});
         });
       },
       MERGE_OK, "", {{"message", 1}},
       [](const Paths& p) {
         EXPECT_EQ(QueryInt(p.dest, "select count(*) from message_attachment_join"), 0);  // m1's, not m0's
         // The join rows name the right messages: none took the key of another.
         EXPECT_EQ(corvane_test::DumpQuery(p.dest, "select m.guid from chat_message_join j join message m on "
                                                   "m.ROWID = j.message_id order by m.guid"),
                   "guid='m0'\nguid='m2'\nguid='m3'\nguid='m4'\n");
       }},
      {"messages: destination refuses three of five messages", 1,
       [](const TempDir& d) {
         return Sms(d, [](std::string& t, std::string&) { ExecSql(t, Refusing("message", "guid", "'m0','m1','m2'")); });
       },
       MERGE_OK, "", {{"message", 3}},
       [](const Paths& p) {
         EXPECT_EQ(corvane_test::DumpQuery(p.dest, "select guid from message order by guid"),
                   "guid='m3'\nguid='m4'\n");
         EXPECT_EQ(QueryInt(p.dest, "select count(*) from chat_message_join"), 2);
       }},
      // WhatsApp
      {"whatsapp: zero-length source", 3,
       [](const TempDir& d) { return Wa(d, [&](std::string&, std::string& s) { s = Empty(d, "empty.sqlite"); }); },
       SQLITE_NOTADB, "holds no table", {}, nullptr},
      {"whatsapp: an iOS Messages store as the source", 3,
       [](const TempDir& d) {
         return Wa(d, [&](std::string&, std::string& s) {
           s = msg_test::MakeStore(d, "sms.db", corvane_storegen::SmsSchema::kIos10);
         });
       },
       SQLITE_NOTADB, "is not a WhatsApp chat store", {}, nullptr},
      // The host's column is no reason to take a foreign source for a chat store.
      {"whatsapp: one message from an iOS Messages store", 3,
       [](const TempDir& d) {
         return Wa(d, [&](std::string&, std::string& s) {
           s = msg_test::MakeStore(d, "sms.db", corvane_storegen::SmsSchema::kIos10);
         });
       },
       SQLITE_NOTADB, "is not a WhatsApp chat store", {}, nullptr,
       [](CMergeBase& m, const Paths& p) { return MergeMessage(m, p, "ZSTANZAID", "S0"); }},
      {"whatsapp: one chat from a zero-length source", 3,
       [](const TempDir& d) { return Wa(d, [&](std::string&, std::string& s) { s = Empty(d, "empty.sqlite"); }); },
       SQLITE_NOTADB, "holds no table", {}, nullptr,
       [](CMergeBase& m, const Paths& p) { return m.MergeChatSession(p.dest, p.source, "ZCONTACTJID", "a@s"); }},
      {"whatsapp: destination trigger calls an unknown function", 3,
       [](const TempDir& d) {
         return Wa(d, [](std::string& t, std::string&) { ExecSql(t, CallingAppFunction("ZWAMESSAGE")); });
       },
       SQLITE_NOTADB, "app_only_function", {}, nullptr},
      {"whatsapp: one message into a destination whose trigger calls an unknown function", 3,
       [](const TempDir& d) {
         return Wa(d, [](std::string& t, std::string&) { ExecSql(t, CallingAppFunction("ZWAMESSAGE")); });
       },
       SQLITE_NOTADB, "app_only_function", {}, nullptr,
       [](CMergeBase& m, const Paths& p) { return MergeMessage(m, p, "ZSTANZAID", "S0"); }},
      {"whatsapp: destination trigger on the chat order calls an unknown function", 3,
       [](const TempDir& d) {
         return Wa(d, [](std::string& t, std::string&) {
           ExecSql(t, "create trigger on_sort after update of ZSORT on ZWAMESSAGE begin select app_only_function(1); end;");
         });
       },
       SQLITE_NOTADB, "ZWAMESSAGE calls the SQL function app_only_function", {}, nullptr},
      {"whatsapp: destination refuses two of five messages", 3,
       [](const TempDir& d) {
         return Wa(d, [](std::string& t, std::string&) { ExecSql(t, Refusing("ZWAMESSAGE", "ZSTANZAID", "'S1','S3'")); });
       },
       MERGE_OK, "", {{"ZWAMESSAGE", 2}},
       [](const Paths& p) {
         EXPECT_EQ(corvane_test::DumpQuery(p.dest, "select ZSTANZAID from ZWAMESSAGE order by ZSTANZAID"),
                   "ZSTANZAID='S0'\nZSTANZAID='S2'\nZSTANZAID='S4'\n");
       }},
      // WeChat
      {"wechat: zero-length message database as the source", 4,
       [](const TempDir& d) {
         return WeChat(d, [&](wechat_test::Side&, wechat_test::Side& s) { s.messages = Empty(d, "MM.sqlite"); });
       },
       MERGE_ERR_OPEN_SOURCE, "the source's message database", {}, nullptr},
      {"wechat: the source's halves swapped", 4,
       [](const TempDir& d) {
         return WeChat(d, [](wechat_test::Side&, wechat_test::Side& s) { std::swap(s.messages, s.contacts); });
       },
       MERGE_ERR_OPEN_SOURCE, "is not a WeChat", {}, nullptr},
      {"wechat: an iOS Messages store as the destination's messages", 4,
       [](const TempDir& d) {
         return WeChat(d, [&](wechat_test::Side& t, wechat_test::Side&) {
           t.messages = msg_test::MakeStore(d, "sms.db", corvane_storegen::SmsSchema::kIos13);
         });
       },
       MERGE_ERR_OPEN_DEST, "the destination's message database", {}, nullptr},
      {"wechat: destination contact trigger calls an unknown function", 4,
       [](const TempDir& d) {
         return WeChat(d, [](wechat_test::Side& t, wechat_test::Side&) {
           ExecSql(t.contacts, CallingAppFunction("Friend"));
         });
       },
       MERGE_ERR_OPEN_DEST, "app_only_function", {}, nullptr},
      {"wechat: destination refuses bob's contact", 4,
       [](const TempDir& d) {
         return WeChat(d, [](wechat_test::Side& t, wechat_test::Side&) {
           ExecSql(t.contacts, Refusing("Friend", "userName", "'wxid_bob'"));
         });
       },
       MERGE_OK, "", {{"Friend", 1}},
       [](const Paths& p) {
         // Alice's conversation arrived with its contact; bob's was not made.
         EXPECT_EQ(corvane_test::DumpQuery(p.conversations[0],
                                           "select name from sqlite_master where name like 'Chat\\_%' escape '\\'"),
                   "name='" + wechat_test::TableOf("wxid_alice") + "'\n");
         EXPECT_EQ(QueryInt(p.conversations[0], "select count(*) from \"" + wechat_test::TableOf("wxid_alice") + "\""),
                   2);
       }},
      {"wechat: one message of bob's, whose contact the destination refuses", 4,
       [](const TempDir& d) {
         return WeChat(d, [](wechat_test::Side& t, wechat_test::Side&) {
           ExecSql(t.contacts, Refusing("Friend", "userName", "'wxid_bob'"));
         });
       },
       MERGE_OK, "", {{"Friend", 1}},
       [](const Paths& p) {
         EXPECT_EQ(QueryInt(p.conversations[0], "select count(*) from sqlite_master where name like 'Chat\\_%' escape '\\'"),
                   0);
       },
       [](CMergeBase& m, const Paths& p) { return MergeMessage(m, p, "wxid_bob", "hi"); }},
      {"wechat: destination refuses one of alice's messages", 4,
       [](const TempDir& d) {
         return WeChat(d, [](wechat_test::Side& t, wechat_test::Side&) {
           t.AddContact("wxid_alice");
           t.AddMessages("wxid_alice", {});
           ExecSql(t.messages, Refusing("\"" + wechat_test::TableOf("wxid_alice") + "\"", "Message", "'there'"));
         });
       },
       MERGE_OK, "", {{wechat_test::TableOf("wxid_alice"), 1}}, nullptr},
      // WeChat session list
      {"sessions: zero-length source", 5,
       [](const TempDir& d) { return Sessions(d, [&](std::string&, std::string& s) { s = Empty(d, "empty.db"); }); },
       SQLITE_NOTADB, "holds no table", {}, nullptr},
      {"sessions: destination refuses b and passes over c", 5,
       [](const TempDir& d) {
         return Sessions(d, [](std::string& t, std::string&) {
           ExecSql(t, Refusing("SessionAbstract", "UsrName", "'b'") +
                          "create trigger skip before insert on SessionAbstract when new.UsrName = 'c' begin "
                          "select raise(ignore); end;");
         });
       },
       MERGE_OK, "", {{"SessionAbstract", 2}},
       [](const Paths& p) {
         EXPECT_EQ(corvane_test::DumpQuery(p.dest, "select UsrName from SessionAbstract order by UsrName"),
                   "UsrName='a'\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Paths p = c.make(dir);
    std::vector<std::string> before;
    for (const std::string& f : p.destFiles) before.push_back(DumpDatabase(f));
    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(c.type));
    ASSERT_TRUE(merger);
    EXPECT_EQ(c.run ? c.run(*merger, p) : merger->MergeAllData(p.dest, p.source), c.expected);
    if (c.expected != MERGE_OK) {
      EXPECT_NE(merger->LastMergeError().find(c.reason), std::string::npos) << merger->LastMergeError();
      for (size_t i = 0; i < p.destFiles.size(); ++i) EXPECT_EQ(DumpDatabase(p.destFiles[i]), before[i]);
    } else {
      EXPECT_EQ(merger->LastMergeError(), "");
    }
    if (!c.refused.empty()) {
      EXPECT_EQ(merger->LastRefusedRows(), c.refused);
    }
    if (c.arrived) c.arrived(p);
    if (c.expected == MERGE_OK && !c.refused.empty() && !c.run && c.type != 5) {
      // The same merge with the disk full from its last report before the
      // commit on (WeChat reports 95 and 100 after it, the others 100): the
      // commit fails, so nothing happened, and no row was refused by it.
      struct Reports {
        int seen = 0, fullFrom = -1;
        std::unique_ptr<corvane_test::FileSizeLimit> limit;
      };
      auto run = [&c](Reports* reports) {
        TempDir d;
        const Paths q = c.make(d);
        std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(c.type));
        m->setCallBack(
            [](int, void* v) {
              Reports* r = static_cast<Reports*>(v);
              if (r->seen++ == r->fullFrom) r->limit = std::make_unique<corvane_test::FileSizeLimit>(16 * 1024);
            },
            reports);
        const int rc = m->MergeAllData(q.dest, q.source);
        reports->limit.reset();
        return std::make_pair(rc, m->LastRefusedRows());
      };
      Reports counted;
      ASSERT_EQ(run(&counted).first, MERGE_OK);
      Reports full;
      full.fullFrom = counted.seen - (c.type == 4 ? 3 : 2);
      const auto failed = run(&full);
      EXPECT_NE(failed.first, MERGE_OK);
      EXPECT_TRUE(failed.second.empty()) << "after " << failed.first;
    }
  }
}

}  // namespace
