// Bulk inserts: the fixed WhatsApp layouts, InsertRows, the Messages row
// binder with its caller's bracket, and the RAII statement and transaction.
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/db/MessageSQLite.h"
#include "merge/db/WhatsAppSQLite.h"
#include "support/test_support.h"
#include "merge/db/CSQLiteTransaction.h"

namespace corvane_test {
namespace {

const char kMessageSql[] =
    "insert into ZWAMESSAGE(Z_ENT, Z_OPT, ZCHILDMESSAGESDELIVEREDCOUNT, ZCHILDMESSAGESPLAYEDCOUNT,"
    " ZCHILDMESSAGESREADCOUNT, ZDATAITEMVERSION, ZDOCID, ZENCRETRYCOUNT, ZFILTEREDRECIPIENTCOUNT,"
    " ZFLAGS, ZGROUPEVENTTYPE, ZISFROMME, ZMESSAGEERRORSTATUS, ZMESSAGESTATUS, ZMESSAGETYPE, ZSORT,"
    " ZSPOTLIGHTSTATUS, ZSTARRED, ZCHATSESSION, ZGROUPMEMBER, ZLASTSESSION, ZMESSAGEDATE, ZSENTDATE,"
    " ZFROMJID, ZSTANZAID, ZTEXT, ZTOJID) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kMediaSql[] =
    "insert into ZWAMEDIAITEM(Z_ENT, Z_OPT, ZFILESIZE, ZMEDIAORIGIN, ZMOVIEDURATION, ZMESSAGE,"
    " ZASPECTRATIO, ZHACCURACY, ZLATITUDE, ZLONGITUDE, ZMEDIAURLDATE, ZAUTHORNAME, ZCOLLECTIONNAME,"
    " ZMEDIALOCALPATH, ZMEDIAURL, ZTHUMBNAILLOCALPATH, ZTITLE, ZVCARDNAME, ZVCARDSTRING,"
    " ZXMPPTHUMBPATH, ZMEDIAKEY, ZMETADATA) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kInfoSql[] =
    "insert into ZWAMESSAGEINFO(Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) values (?,?,?,?)";

// Owns the values a row of cells points to.
struct CellStore {
  std::vector<std::unique_ptr<int32_t>> ints;
  std::vector<std::unique_ptr<double>> doubles;
  std::vector<std::unique_ptr<float>> floats;
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<void*> blobs;
  ~CellStore() {
    for (void* b : blobs) free(b);
  }
  void* Int(int32_t v) { return ints.emplace_back(new int32_t(v)).get(); }
  void* Double(double v) { return doubles.emplace_back(new double(v)).get(); }
  void* Float(float v) { return floats.emplace_back(new float(v)).get(); }
  void* Text(const std::string& v) { return &(*texts.emplace_back(new std::string(v)))[0]; }
  void* Blob(const std::string& bytes) {
    blobs.push_back(LengthPrefixedBlob::Make(bytes.data(), bytes.size()));
    return blobs.back();
  }
};

std::vector<void*> MessageRow(CellStore& s, int sort, const char* stanza, void* date,
                              const std::string& text = "hi") {
  std::vector<void*> row;
  for (int i = 0; i < 21; ++i) row.push_back(s.Int(i == 15 ? sort : i == 0 ? 9 : 0));
  row.push_back(date);
  row.push_back(date);
  row.push_back(s.Text("a@s.whatsapp.net"));
  row.push_back(stanza ? s.Text(stanza) : nullptr);
  row.push_back(s.Text(text));
  row.push_back(nullptr);
  return row;
}

class WhatsAppBulk : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SHARED();
    path = dir.file("ChatStorage.sqlite");
    ASSERT_TRUE(CreateDb(path, ReadSchemaFixture("ChatStorage.sqlite.sql")));
    ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  }
  void TearDown() override { db.CloseDB(); }

  TempDir dir;
  std::string path;
  WhatsAppSQLite db;
};

TEST_F(WhatsAppBulk, MessagesGetTheirKeysAndNullDatesBecomeZero) {
  CellStore s;
  std::vector<int64_t> keys;
  ASSERT_EQ(db.FastInsertWhatsAppMsgData(
                kMessageSql, {MessageRow(s, 5, "S1", s.Double(600000000.5)), MessageRow(s, 6, "S2", nullptr)},
                &keys),
            0);
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(DumpQuery(path, "select Z_PK, Z_ENT, ZSORT, ZMESSAGEDATE, ZSENTDATE, ZSTANZAID, ZTEXT, ZTOJID"
                            " from ZWAMESSAGE order by Z_PK"),
            "Z_PK=1|Z_ENT=9|ZSORT=5|ZMESSAGEDATE=600000000.5r|ZSENTDATE=600000000.5r|ZSTANZAID='S1'|ZTEXT='hi'|ZTOJID=NULL\n"
            "Z_PK=2|Z_ENT=9|ZSORT=6|ZMESSAGEDATE=0|ZSENTDATE=0|ZSTANZAID='S2'|ZTEXT='hi'|ZTOJID=NULL\n");
  EXPECT_TRUE(db.InAutocommit());
}

TEST_F(WhatsAppBulk, MediaItemsAreRebound) {
  CellStore s;
  auto row = [&](void* key) {
    std::vector<void*> r;
    for (int i = 0; i < 6; ++i) r.push_back(s.Int(i + 1));
    for (int i = 0; i < 4; ++i) r.push_back(i == 0 ? s.Float(1.5f) : nullptr);
    r.push_back(s.Double(12.25));
    for (int i = 0; i < 9; ++i) r.push_back(i == 5 ? s.Text("title") : nullptr);
    r.push_back(key);
    r.push_back(nullptr);
    return r;
  };
  // The second row's null key must not inherit the first row's blob.
  ASSERT_EQ(db.FastInsertWhatsAppAttData(kMediaSql, {row(s.Blob(std::string("\x01\x00\x02", 3))), row(nullptr)}), 0);
  EXPECT_EQ(DumpQuery(path, "select ZMESSAGE, ZASPECTRATIO, ZHACCURACY, ZMEDIAURLDATE, ZTITLE, ZMEDIAKEY,"
                            " ZMETADATA from ZWAMEDIAITEM order by Z_PK"),
            "ZMESSAGE=6|ZASPECTRATIO=1.5r|ZHACCURACY=0r|ZMEDIAURLDATE=12.25r|ZTITLE='title'|ZMEDIAKEY=x'010002'|ZMETADATA=NULL\n"
            "ZMESSAGE=6|ZASPECTRATIO=1.5r|ZHACCURACY=0r|ZMEDIAURLDATE=12.25r|ZTITLE='title'|ZMEDIAKEY=NULL|ZMETADATA=NULL\n");
}

TEST_F(WhatsAppBulk, RefusedRowsAreSkippedAndOthersKept) {
  ASSERT_EQ(db.DoSQLexec("create unique index u on ZWAMESSAGEINFO(ZMESSAGE)"), 0);
  CellStore s;
  std::string big(100000, 'r');  // a receipt blob well past the two-byte form
  auto row = [&](int msg) {
    return std::vector<void*>{s.Int(14), s.Int(1), s.Int(msg), s.Blob(big)};
  };
  std::vector<int64_t> keys;
  ASSERT_EQ(db.FastInsertWhatsAppMsgInfoData(kInfoSql, {row(1), row(1), row(3)}, &keys), 0);
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 0, 2}));
  // A refused last row is passed over like any other.
  ASSERT_EQ(db.FastInsertWhatsAppMsgInfoData(kInfoSql, {row(4), row(3)}, &keys), 0);
  EXPECT_EQ(keys, (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(DumpQuery(path, "select Z_PK, ZMESSAGE, length(ZRECEIPTINFO) n from ZWAMESSAGEINFO order by Z_PK"),
            "Z_PK=1|ZMESSAGE=1|n=100000\nZ_PK=2|ZMESSAGE=3|n=100000\nZ_PK=3|ZMESSAGE=4|n=100000\n");
}

TEST_F(WhatsAppBulk, BadBatchesChangeNothing) {
  CellStore s;
  std::vector<int64_t> keys;
  // Empty batch: nothing stored, 0.
  EXPECT_EQ(db.FastInsertWhatsAppMsgData(kMessageSql, {}, &keys), 0);
  EXPECT_TRUE(keys.empty());
  // A missing table fails at the prepare.
  EXPECT_EQ(db.FastInsertWhatsAppMsgInfoData("insert into NOPE(a,b,c,d) values (?,?,?,?)",
                                             {{s.Int(1), s.Int(1), s.Int(1), nullptr}}),
            SQLITE_ERROR);
  // A short row is refused before anything runs, even after good rows.
  std::vector<void*> shortRow = {s.Int(1), s.Int(1), s.Int(1)};
  EXPECT_EQ(db.FastInsertWhatsAppMsgInfoData(kInfoSql, {{s.Int(1), s.Int(1), s.Int(1), nullptr}, shortRow},
                                             &keys),
            MERGE_ERR_FAILED);
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 0}));
  // A statement whose parameters do not match the layout.
  EXPECT_EQ(db.FastInsertWhatsAppMsgInfoData("insert into ZWAMESSAGEINFO(Z_ENT) values (?)",
                                             {{s.Int(1), s.Int(1), s.Int(1), nullptr}}),
            SQLITE_RANGE);
  EXPECT_TRUE(db.InAutocommit());
  EXPECT_EQ(QueryInt(path, "select count(*) from ZWAMESSAGEINFO"), 0);
}

TEST_F(WhatsAppBulk, FullDiskUndoesTheWholeBatch) {
  CellStore s;
  ASSERT_EQ(db.FastInsertWhatsAppMsgData(kMessageSql, {MessageRow(s, 1, "keep", nullptr)}), 0);
  std::string before = DumpTable(path, "ZWAMESSAGE");
  int64_t pages = QueryInt(path, "pragma page_count");
  ASSERT_EQ(db.DoSQLexec(("pragma max_page_count = " + std::to_string(pages + 2)).c_str()), 0);
  std::vector<std::vector<void*>> rows;
  for (int i = 0; i < 40; ++i)
    rows.push_back(MessageRow(s, 10 + i, "big", nullptr, std::string(3000, 'x')));
  std::vector<int64_t> keys;
  EXPECT_EQ(db.FastInsertWhatsAppMsgData(kMessageSql, rows, &keys), SQLITE_FULL);
  EXPECT_EQ(keys, std::vector<int64_t>(40, 0));
  EXPECT_TRUE(db.InAutocommit());
  db.CloseDB();
  EXPECT_EQ(DumpTable(path, "ZWAMESSAGE"), before);
}

TEST(BulkInsert, InsideACallersTransactionOnlyTheFailedBatchIsUndone) {
  TempDir dir;
  std::string path = dir.file("t.db");
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  CSQLiteTransaction tx(db);
  ASSERT_EQ(tx.Begin(), 0);
  EXPECT_TRUE(tx.OwnsTransaction());
  std::string a = "a", b = "b";
  std::vector<int64_t> keys;
  ASSERT_EQ(db.InsertRows("insert into t(v) values (?)", {"TEXT"}, {{&a[0]}, {&b[0]}}, 64, &keys), 0);
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(db.InAutocommit());  // ran inside the caller's transaction
  // A failure that is not a constraint undoes just that batch.
  ASSERT_EQ(db.DoSQLexec("create trigger boom before insert on t when new.v = 'boom'"
                         " begin select abs(-9223372036854775807 - 1); end"),
            0);
  std::string c = "c", boom = "boom";
  EXPECT_EQ(db.InsertRows("insert into t(v) values (?)", {"TEXT"}, {{&c[0]}, {&boom[0]}}, 64, &keys),
            SQLITE_ERROR);
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 0}));
  EXPECT_FALSE(db.InAutocommit());
  EXPECT_EQ(tx.Commit(), 0);
  EXPECT_TRUE(db.InAutocommit());
  db.CloseDB();
  EXPECT_EQ(DumpTable(path, "t"), "id=1|v='a'\nid=2|v='b'\n");
}

TEST(BulkInsert, AConflictClauseThatRollsBackEndsTheBatch) {
  TempDir dir;
  std::string path = dir.file("t.db");
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  std::string a = "a", c = "c";
  std::vector<int64_t> keys;
  // The refused second row rolls back the first: nothing may be reported as stored.
  EXPECT_EQ(db.InsertRows("insert or rollback into t(v) values (?)", {"TEXT"},
                          {{&a[0]}, {nullptr}, {&c[0]}}, 64, &keys),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_TRUE(db.InAutocommit());
  db.CloseDB();
  EXPECT_EQ(QueryInt(path, "select count(*) from t"), 0);
}

// A parent and a child table whose reference is checked only at commit.
class DeferredKeyDb : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("t.db");
    ASSERT_TRUE(CreateDb(path, "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                               "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    ASSERT_EQ(db.OpenDB(path.c_str()), 0);
    ASSERT_EQ(db.DoSQLexec("pragma foreign_keys = on"), 0);
  }
  int64_t RowsStored() {
    db.CloseDB();
    return QueryInt(path, "select (select count(*) from p) + (select count(*) from c)");
  }

  TempDir dir;
  std::string path;
  MessageSQLite db;
};

TEST_F(DeferredKeyDb, TransactionRollsBackUnlessCommitted) {
  {
    CSQLiteTransaction tx(db);
    ASSERT_EQ(tx.Begin(), 0);
    ASSERT_EQ(db.DoSQLexec("insert into p values (1)"), 0);
  }  // not committed
  EXPECT_TRUE(db.InAutocommit());
  {
    CSQLiteTransaction tx(db);
    ASSERT_EQ(tx.Begin(), 0);
    ASSERT_EQ(db.DoSQLexec("insert into c values (42)"), 0);
    EXPECT_EQ(tx.Commit(), SQLITE_CONSTRAINT);  // deferred key fails at commit, rolled back
    EXPECT_FALSE(tx.IsActive());
  }
  EXPECT_TRUE(db.InAutocommit());
  CSQLiteTransaction idle(db);
  EXPECT_EQ(idle.Commit(), SQLITE_MISUSE);
  EXPECT_EQ(RowsStored(), 0);
}

TEST(BulkInsert, MessageRowBinderRebindsEveryParameter) {
  TempDir dir;
  std::string path = dir.file("sms.db");
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " guid TEXT UNIQUE NOT NULL, total_bytes INTEGER, data BLOB, ratio REAL);"));
  MessageSQLite db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  const char* sql = "insert into attachment(guid, total_bytes, data, ratio) values (?,?,?,?)";
  std::vector<std::string> types = {"TEXT", "INTEGER", "BLOB", "NUMERIC"};
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(db.BeginAndPrepare(sql, &st), 0);
  EXPECT_FALSE(db.InAutocommit());
  std::string g1 = "g1", g2 = "g2";
  int64_t big = (1LL << 40) + 9;
  std::string bytes(40000, '\x7f');
  void* blob = LengthPrefixedBlob::Make(bytes.data(), bytes.size());
  int64_t key = 0;
  EXPECT_EQ(db.FastInsertMessageData(st, const_cast<char*>(sql), types,
                                     {&g1[0], &big, blob, nullptr}, 64, &key),
            SQLITE_DONE);
  EXPECT_EQ(key, 1);
  free(blob);  // the statement keeps no pointer into the row
  EXPECT_EQ(db.FastInsertMessageData(st, nullptr, types, {&g2[0], nullptr, nullptr, nullptr}, 64, &key),
            SQLITE_DONE);
  EXPECT_EQ(key, 2);
  EXPECT_EQ(db.FastInsertMessageData(st, nullptr, types, {&g2[0], nullptr, nullptr, nullptr}, 64, &key),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(db.FastInsertMessageData(st, nullptr, {"TEXT", "INTEGER", "BLOB", "BLOB", "TEXT"},
                                     {&g1[0], nullptr, nullptr, nullptr}, 64),
            MERGE_ERR_FAILED);
  EXPECT_EQ(db.FastInsertMessageData(nullptr, nullptr, types, {nullptr, nullptr, nullptr, nullptr}, 64),
            SQLITE_MISUSE);
  EXPECT_EQ(db.CommitAndFinalize(st), 0);
  EXPECT_TRUE(db.InAutocommit());
  db.CloseDB();
  EXPECT_EQ(DumpQuery(path, "select ROWID, guid, total_bytes, length(data) n, ratio from attachment"),
            "ROWID=1|guid='g1'|total_bytes=1099511627785|n=40000|ratio=NULL\n"
            "ROWID=2|guid='g2'|total_bytes=0|n=NULL|ratio=NULL\n");
}

TEST_F(DeferredKeyDb, BracketFailuresLeaveNoTransaction) {
  sqlite3_stmt* st = reinterpret_cast<sqlite3_stmt*>(1);
  EXPECT_EQ(db.BeginAndPrepare("insert into missing values (?)", &st), SQLITE_ERROR);
  EXPECT_EQ(st, nullptr);
  EXPECT_TRUE(db.InAutocommit());

  ASSERT_EQ(db.BeginAndPrepare("insert into c values (?)", &st), 0);
  int64_t missing = 7;
  EXPECT_EQ(db.FastInsertMessageData(st, nullptr, {"INTEGER"}, {&missing}, 64), SQLITE_DONE);
  EXPECT_EQ(db.CommitAndFinalize(st), SQLITE_CONSTRAINT);
  EXPECT_TRUE(db.InAutocommit());

  ASSERT_EQ(db.BeginAndPrepare("insert into p values (?)", &st), 0);
  int64_t one = 1;
  EXPECT_EQ(db.FastInsertMessageData(st, nullptr, {"INTEGER"}, {&one}, 64), SQLITE_DONE);
  EXPECT_EQ(db.RollbackAndFinalize(st), 0);
  EXPECT_TRUE(db.InAutocommit());
  EXPECT_EQ(RowsStored(), 0);
}

TEST(Statement, BindsStepsAndReadsColumns) {
  TempDir dir;
  std::string path = dir.file("t.db");
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE t (a INTEGER, b REAL, c TEXT, d BLOB, e);"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  CSQLiteStatement ins;
  ASSERT_EQ(ins.Prepare(db, "insert into t values (?, ?, ?, ?, ?)"), 0);
  EXPECT_EQ(ins.ParameterCount(), 5);
  std::string withZero("a\0b", 3);
  ASSERT_EQ(ins.BindInt64(1, INT64_MIN), 0);
  ASSERT_EQ(ins.BindDouble(2, 0.1), 0);
  ASSERT_EQ(ins.BindText(3, withZero), 0);
  ASSERT_EQ(ins.BindBlob(4, "\x00\x01", 2), 0);
  ASSERT_EQ(ins.BindNull(5), 0);
  EXPECT_EQ(ins.Step(), SQLITE_DONE);
  ins.Reset();
  EXPECT_EQ(ins.Step(), SQLITE_DONE);  // every binding cleared: a row of NULLs
  ins.Reset();
  EXPECT_EQ(ins.BindInt64(6, 1), SQLITE_RANGE);

  CSQLiteStatement sel;
  ASSERT_EQ(sel.Prepare(db, "select a, b, c, d, e from t where rowid = ? ; -- one statement"), 0);
  ASSERT_EQ(sel.BindAll({1}), 0);
  ASSERT_EQ(sel.Step(), SQLITE_ROW);
  EXPECT_EQ(sel.ColumnCount(), 5);
  EXPECT_EQ(sel.ColumnName(2), "c");
  EXPECT_EQ(sel.ColumnType(0), SQLITE_INTEGER);
  EXPECT_EQ(sel.ColumnInt64(0), INT64_MIN);
  EXPECT_EQ(sel.ColumnDouble(1), 0.1);
  EXPECT_EQ(sel.ColumnString(2), withZero);
  EXPECT_EQ(sel.ColumnType(3), SQLITE_BLOB);
  EXPECT_EQ(sel.ColumnBytes(3), 2);
  EXPECT_EQ(sel.ColumnType(4), SQLITE_NULL);
  EXPECT_EQ(sel.ColumnText(4), nullptr);
  EXPECT_EQ(sel.Step(), SQLITE_DONE);
  EXPECT_EQ(sel.BindAll({1, 2}), SQLITE_RANGE);

  CSQLiteStatement none;
  EXPECT_EQ(none.Step(), SQLITE_MISUSE);
  EXPECT_EQ(none.Prepare(db, "select 1; select 2"), SQLITE_ERROR);
  EXPECT_FALSE(none.IsValid());
  CSQLiteStatement moved = std::move(sel);
  EXPECT_TRUE(moved.IsValid());
  EXPECT_FALSE(sel.IsValid());
  db.CloseDB();  // statements still held are finalised by their owners afterwards
}

}  // namespace
}  // namespace corvane_test
