#include "wechat_reference_merge.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "bench_sql.h"
#include "store_sqlite.h"
#include "wechat_gen.h"

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

// Only lower-case hex digits pass. A name that passes holds no quote or other special character,
// so it can be put into the SQL below as a quoted table name.
bool IsMd5(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string QuoteName(const std::string& name) { return "\"" + name + "\""; }

// The manifest two folders above the message database, if there is one.
std::string ManifestBeside(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  // Each turn drops the last part of the path: "x/DB/m.sqlite" becomes "x/DB" and then "x". A path
  // with fewer than two slashes gives an empty result, which callers take as no manifest.
  for (int i = 0; i < 2; ++i) {
    const size_t at = path.rfind('/');
    if (at == std::string::npos) return std::string();
    path.resize(at);
  }
  path += "/Manifest.db";
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::vector<std::string> Strings(Db& db, const std::string& sql) {
  std::vector<std::string> out;
  Stmt st;
  if (!st.Prepare(db, sql)) return out;
  while (st.Step()) out.push_back(ColumnText(st.handle(), 0));
  return out;
}

std::vector<std::string> Columns(Db& db, const std::string& schema, const std::string& table) {
  return Strings(db, "SELECT name FROM pragma_table_info(" + Quote(table) + ", " + Quote(schema) + ")");
}

// The columns of the destination's table (in its order) that the source's has, less skip.
std::string CommonColumns(Db& db, const std::string& dest, const std::string& source,
                          const std::string& table, const std::string& skip, const std::string& prefix) {
  // Names are compared in lower case, so skip must be given in lower case, but the output keeps
  // the destination's spelling. Columns found only in the source are dropped, and those found only
  // in the destination get their defaults on insert.
  std::vector<std::string> theirs = Columns(db, source, table);
  std::set<std::string> have;
  for (std::string c : theirs) {
    std::transform(c.begin(), c.end(), c.begin(), ::tolower);
    have.insert(c);
  }
  std::string out;
  for (const std::string& c : Columns(db, dest, table)) {
    std::string lower = c;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == skip || !have.count(lower)) continue;
    out += (out.empty() ? "" : ", ") + prefix + QuoteName(c);
  }
  return out;
}

// Builds the five parts of a message's key, with a as the column prefix. The ifnull calls matter
// because NULL equals nothing in SQL, so a message with a NULL field would never be recognised as
// already there. With server id 0 and text 'hi' the last part is x'6869'; with server id 5 it is
// empty.
std::string KeyExpressions(const std::string& a) {
  const std::string svr = "ifnull(cast(" + a + "MesSvrID as integer), 0)";
  return "ifnull(cast(" + a + "CreateTime as integer), 0), " + svr + ", ifnull(cast(" + a +
         "Des as integer), 0), ifnull(cast(" + a + "Type as integer), 0), case when " + svr +
         " = 0 then cast(ifnull(" + a + "Message, '') as blob) else x'' end";
}

struct Conversation {
  std::string md5;
  std::string userName;  // empty for the owner's
};

}  // namespace

// The name must come already quoted and may carry a schema in front, as the merge passes it.
// SQLite stores the text from the name on as written, so the spacing and tabs end up in the file
// and count when schemas are compared.
std::string WeChatCreateConversationSql(const std::string& quotedTable) {
  const std::string tabs(20, '\t');
  const char* decls[] = {"TableVer INTEGER DEFAULT 0",
                         "MesLocalID INTEGER PRIMARY KEY AUTOINCREMENT",
                         "MesSvrID INTEGER DEFAULT 0",
                         "CreateTime INTEGER  DEFAULT 0",
                         "Message TEXT",
                         "Status INTEGER DEFAULT 0",
                         "ImgStatus INTEGER DEFAULT 0",
                         "Type INTEGER DEFAULT 0",
                         "Des INTEGER"};
  std::string sql = "Create Table  " + quotedTable + " ( ";
  for (size_t i = 0; i < 9; ++i) {
    // The space falls before the comma ahead of the fourth column, CreateTime, and after it
    // elsewhere.
    if (i) sql += std::string(i == 3 ? " ," : ", ") + tabs + " ";
    sql += decls[i];
  }
  return sql + " ); ";
}

std::string ReferenceMergeWeChat(const std::string& destMessages, const std::string& destContacts,
                                 const std::string& sourceMessages, const std::string& sourceContacts,
                                 StepTimes* steps, int cacheMb) {
  StepClock clock(steps);
  Db db;
  const std::string manifest = ManifestBeside(sourceMessages);
  std::vector<std::pair<std::string, std::string>> files = {
      {destContacts, "dc"}, {ReadOnlyUri(sourceMessages), "sm"}, {ReadOnlyUri(sourceContacts), "sc"}};
  if (!manifest.empty()) files.emplace_back(ReadOnlyUri(manifest), "mf");
  if (!OpenFloorDestination(db, destMessages, cacheMb, files)) return db.error();

  // The source's conversations: contacts in their order, then the owner's.
  std::set<std::string> tables;
  for (const std::string& name : Strings(db, "SELECT name FROM sm.sqlite_master WHERE type = 'table'"))
    if (name.size() == 37 && name.compare(0, 5, "Chat_") == 0 && IsMd5(name.substr(5)))
      tables.insert(name.substr(5));
  std::vector<Conversation> conversations;
  std::set<std::string> seen;
  auto consider = [&](const std::string& md5, const std::string& user) {
    if (!tables.count(md5) || !seen.insert(md5).second) return;
    if (db.QueryInt("SELECT count(*) FROM (SELECT 1 FROM sm." + QuoteName("Chat_" + md5) + " LIMIT 1)") == 0)
      return;  // no message, no conversation
    conversations.push_back({md5, user});
  };
  for (const std::string& user : Strings(db, "SELECT userName FROM sc.Friend ORDER BY rowid"))
    if (!user.empty()) consider(Md5Hex(user), user);
  if (!manifest.empty()) {
    for (const std::string& path : Strings(db, "SELECT relativePath FROM mf.Files WHERE domain = "
                                               "'AppDomain-com.tencent.xin' AND relativePath LIKE "
                                               "'%/WCDB_Contact.sqlite'")) {
      if (path.size() != 10 + 32 + 23 || path.compare(0, 10, "Documents/") != 0 ||
          path.compare(42, 23, "/DB/WCDB_Contact.sqlite") != 0 || !IsMd5(path.substr(10, 32)))
        continue;
      const std::string md5 = path.substr(10, 32);
      if (!tables.count(md5) || seen.count(md5)) continue;
      if (db.QueryInt("SELECT ifnull(cast(MesSvrID as integer), 0) FROM sm." + QuoteName("Chat_" + md5) +
                      " LIMIT 1", 0) > 0)
        consider(md5, "");
    }
  }
  std::set<std::string> destTables;
  for (const std::string& name : Strings(db, "SELECT name FROM main.sqlite_master WHERE type = 'table'"))
    destTables.insert(name);
  const std::string friendColumns = CommonColumns(db, "dc", "sc", "Friend", "", "");
  clock.Mark("read names");

  if (!db.Exec("BEGIN IMMEDIATE")) return db.error();
  auto fail = [&](const std::string& what) {
    std::string err = what + ": " + db.error();
    db.Exec("ROLLBACK");
    return err;
  };
  // New conversations: their contact, then their table.
  Stmt copyFriend;
  if (!copyFriend.Prepare(db, "INSERT INTO dc.Friend (" + friendColumns + ") SELECT " + friendColumns +
                                  " FROM sc.Friend WHERE userName = ?1 AND NOT EXISTS (SELECT 1 FROM "
                                  "dc.Friend WHERE userName = ?1) ORDER BY rowid LIMIT 1"))
    return fail("prepare");
  for (const Conversation& c : conversations) {
    if (!c.userName.empty()) {
      copyFriend.BindText(1, c.userName);
      if (!copyFriend.Run()) return fail("copy Friend");
    }
    const std::string table = "Chat_" + c.md5;
    if (!destTables.count(table) && !db.Exec(WeChatCreateConversationSql("main." + QuoteName(table))))
      return fail("create");
  }
  clock.Mark("new conversations");

  if (!db.Exec("CREATE TEMP TABLE k (t INTEGER, s INTEGER, d INTEGER, y INTEGER, m BLOB, "
               "PRIMARY KEY (t, s, d, y, m)) WITHOUT ROWID"))
    return fail("key table");
  // The column lists read once per distinct pair of table layouts.
  std::map<std::string, std::string> mainSql, sourceSql;
  for (auto* side : {&mainSql, &sourceSql}) {
    Stmt q;
    if (!q.Prepare(db, std::string("SELECT name, sql FROM ") + (side == &mainSql ? "main" : "sm") +
                           ".sqlite_master WHERE type = 'table'"))
      return fail("schema");
    while (q.Step()) {
      const unsigned char* name = sqlite3_column_text(q.handle(), 0);
      const unsigned char* sql = sqlite3_column_text(q.handle(), 1);
      if (name && sql) (*side)[reinterpret_cast<const char*>(name)] = reinterpret_cast<const char*>(sql);
    }
  }
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> layouts;
  std::vector<std::string> order;
  for (const Conversation& c : conversations) order.push_back("Chat_" + c.md5);
  std::sort(order.begin(), order.end());
  for (const std::string& table : order) {
    const std::string quoted = QuoteName(table);
    auto layout = layouts.find({mainSql[table], sourceSql[table]});
    if (layout == layouts.end())
      layout = layouts
                   .emplace(std::make_pair(mainSql[table], sourceSql[table]),
                            std::make_pair(CommonColumns(db, "main", "sm", table, "meslocalid", ""),
                                           CommonColumns(db, "main", "sm", table, "meslocalid", "s.")))
                   .first;
    const std::string& columns = layout->second.first;
    const std::string& from = layout->second.second;
    if (!db.Exec("DELETE FROM temp.k; INSERT OR IGNORE INTO temp.k SELECT " + KeyExpressions("") +
                 " FROM main." + quoted + ";" + "INSERT OR FAIL INTO main." + quoted + " (" + columns +
                 ") SELECT " + from + " FROM sm." + quoted + " s WHERE NOT EXISTS (SELECT 1 FROM temp.k "
                 "WHERE (t, s, d, y, m) = (" + KeyExpressions("s.") + ")) ORDER BY s.rowid"))
      return fail("messages of " + table);
  }
  clock.Mark("messages");
  if (!db.Exec("DROP TABLE temp.k; COMMIT")) return fail("commit");
  clock.Mark("commit");
  return std::string();
}

std::string ReferenceMergeWeChatOne(const std::string& destMessages, const std::string& destContacts,
                                    const std::string& sourceMessages, const WeChatOneMessage& one,
                                    StepTimes* steps, int cacheMb) {
  StepClock clock(steps);
  if (!IsMd5(one.md5)) return "no conversation table";
  Db db;
  if (!OpenFloorDestination(db, destMessages, cacheMb,
                            {{ReadOnlyUri(destContacts), "dc"}, {ReadOnlyUri(sourceMessages), "sm"}}))
    return db.error();
  const std::string table = QuoteName("Chat_" + one.md5);
  // The lookups: the conversation's contact, its table on both sides.
  Stmt contact;
  if (!contact.Prepare(db, "SELECT 1 FROM dc.Friend WHERE userName = ?")) return db.error();
  contact.BindText(1, one.userName);
  if (!contact.Step()) return "the destination lacks the contact " + one.userName;
  if (db.QueryInt("SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = " +
                  Quote("Chat_" + one.md5)) != 1)
    return "the destination lacks the table";
  clock.Mark("lookups");
  if (!db.Exec("BEGIN IMMEDIATE")) return db.error();
  Stmt insert;
  std::string sql;
  if (one.built) {
    sql = "INSERT OR FAIL INTO main." + table +
          " (TableVer, MesSvrID, CreateTime, Message, Status, ImgStatus, Type, Des) SELECT 1, 0, ?1, ?2, "
          "CASE WHEN ?4 <> 0 THEN 4 ELSE 2 END, 1, ?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM main." + table +
          " e WHERE ifnull(cast(e.CreateTime as integer), 0) = ?1 AND ifnull(cast(e.MesSvrID as integer), 0) = 0 "
          "AND ifnull(cast(e.Des as integer), 0) = ?4 AND ifnull(cast(e.Type as integer), 0) = ?3 AND "
          "cast(ifnull(e.Message, '') as blob) = cast(?2 as blob))";
  } else {
    const std::string columns = CommonColumns(db, "main", "sm", "Chat_" + one.md5, "meslocalid", "");
    const std::string from = CommonColumns(db, "main", "sm", "Chat_" + one.md5, "meslocalid", "s.");
    sql = "INSERT OR FAIL INTO main." + table + " (" + columns + ") SELECT " + from + " FROM sm." + table +
          " s WHERE cast(s.Message as blob) = cast(?2 as blob) AND NOT EXISTS (SELECT 1 FROM main." + table +
          " e WHERE (" + KeyExpressions("e.") + ") = (" + KeyExpressions("s.") + ")) ORDER BY s.rowid";
  }
  if (!insert.Prepare(db, sql)) {
    std::string err = db.error();
    db.Exec("ROLLBACK");
    return err;
  }
  if (one.built) {
    insert.BindInt(1, one.createTime);
    insert.BindInt(3, one.type);
    insert.BindInt(4, one.des);
  }
  insert.BindText(2, one.text);
  if (!insert.Run()) {
    std::string err = db.error();
    db.Exec("ROLLBACK");
    return err;
  }
  clock.Mark("insert");
  if (!db.Exec("COMMIT")) return db.error();
  clock.Mark("commit");
  db.Close();  // the last connection of a WAL file checkpoints it here
  clock.Mark("close");
  return std::string();
}

}  // namespace corvane_bench
