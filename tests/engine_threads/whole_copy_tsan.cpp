// A whole copy reads the source's natural keys on a thread of its own while
// the destination's are read, built with ThreadSanitizer: the two scans may
// share no state but what neither changes. A parent table is copied first,
// then a child whose key passes through it, so the second scan also reads
// the parent's maps from both threads; then both are prepared before either
// is copied, so the child's source keys are read before the parent is
// matched. Then the keys of many tables are read ahead of their copies.
// Exits 0 when the copies are right; a race makes ThreadSanitizer
// exit with its code (66) and say where.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/engine/CopyEngine.h"
#include "tsan_sql.h"

using tsan_sql::Count;
using tsan_sql::Exec;

namespace {

// parent(name), child(parent, v): n parents of 20 children each; the source
// has every third parent's keys shifted and twice as many of everything.
bool Fill(const std::string& file, int parents, int shift) {
  std::string sql =
      "create table parent (id integer primary key autoincrement, name text);"
      "create table child (id integer primary key autoincrement, parent integer, v integer);"
      "begin;";
  for (int p = 1; p <= parents; ++p) {
    const std::string id = std::to_string(p * shift);
    sql += "insert into parent (id, name) values (" + id + ", 'p" + std::to_string(p) + "');";
    for (int v = 0; v < 20; ++v) sql += "insert into child (parent, v) values (" + id + ", " + std::to_string(v) + ");";
  }
  return Exec(file, sql + "commit;");
}

// Copies source into a fresh copy of dest; with prepareFirst both tables are
// prepared before either is copied, so the child's source keys are read
// while its parent's are still to be matched.
int MergeOnce(const std::string& folder, bool prepareFirst) {
  const std::string dest = folder + (prepareFirst ? "/d1.db" : "/d2.db"), source = folder + "/s.db";
  if (!Fill(dest, 500, 1)) return 2;
  int failed = 0;
  {
    CSQLiteDB d, s;
    if (d.OpenDB(dest.c_str()) || s.OpenReadOnlyDB(source.c_str())) return 2;
    {
      corvane::CopyEngine e(d, s);
      corvane::TableDesc parent;
      parent.name = "parent";
      parent.keyRule = corvane::KeyRule::kRowid;
      parent.key = {corvane::KeyPart("name")};
      corvane::TableDesc child;
      child.name = "child";
      child.keyRule = corvane::KeyRule::kRowid;
      child.key = {corvane::KeyPart("parent", "parent"), corvane::KeyPart("v")};
      child.references = {corvane::Reference("parent", "parent")};
      const int p = e.AddTable(parent), c = e.AddTable(child);
      for (int t : {p, c}) {
        corvane::Status st = prepareFirst ? e.PrepareTable(t) : corvane::Status();
        if (st.ok()) st = prepareFirst ? corvane::Status() : e.CopyRows(t);
        if (!st.ok()) {
          std::fprintf(stderr, "prepare or copy: %s\n", st.what.c_str());
          failed = 1;
        }
      }
      for (int t : {p, c}) {
        corvane::Status st = prepareFirst ? e.CopyRows(t) : corvane::Status();
        if (!st.ok()) {
          std::fprintf(stderr, "copy: %s\n", st.what.c_str());
          failed = 1;
        }
      }
    }
    d.CloseDB();
    s.CloseDB();
  }
  const long long parents = Count(dest, "select count(*) from parent");
  const long long children = Count(dest, "select count(*) from child");
  const long long whole = Count(dest,
      "select count(*) from (select p.name, c.v from child c join parent p on p.id = c.parent group by 1, 2)");
  if (parents != 1000 || children != 20000 || whole != 20000) {
    std::fprintf(stderr, "merged%s: %lld parents, %lld children, %lld distinct (want 1000, 20000, 20000)\n",
                 prepareFirst ? " (prepared first)" : "", parents, children, whole);
    failed = 1;
  }
  return failed;
}

// Tables t0..t(n-1) of 200 messages-like rows each; the source has every
// fifth row of the destination's and 20 more of its own per table.
bool FillTables(const std::string& file, int tables, bool source) {
  std::string sql = "pragma journal_mode = wal; begin;";
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    sql += "create table " + name + " (id integer primary key autoincrement, at integer, v text);";
    for (int r = 0; r < 200; ++r) {
      if (source && r % 5 != 0) continue;
      sql += "insert into " + name + " (at, v) values (" + std::to_string(r) + ", 'r" + std::to_string(r) + "');";
    }
    if (source)
      for (int r = 200; r < 220; ++r)
        sql += "insert into " + name + " (at, v) values (" + std::to_string(r) + ", 'new');";
  }
  return Exec(file, sql + "commit;");
}

// The keys of the next tables read ahead on two threads (the destination's
// through a second connection in WAL mode, the source's through the
// source's own, which every copy's inserts take back), the reading ended
// halfway by other work of the engine once.
int MergeReadingAhead(const std::string& folder) {
  const int kTables = 40;
  const std::string dest = folder + "/ahead-d.db", source = folder + "/ahead-s.db";
  if (!FillTables(dest, kTables, false) || !FillTables(source, kTables, true)) return 2;
  int failed = 0;
  {
    CSQLiteDB d, s, reader;
    if (d.OpenDB(dest.c_str()) || s.OpenReadOnlyDB(source.c_str()) || d.Exec("begin immediate") ||
        reader.OpenReadOnlyDB(dest.c_str()) || reader.Exec("begin") ||
        reader.Exec("select count(*) from sqlite_master"))
      return 2;
    {
      corvane::CopyEngine e(d, s);
      std::vector<int> tables;
      for (int t = 0; t < kTables; ++t) {
        corvane::TableDesc desc;
        desc.name = "t" + std::to_string(t);
        desc.keyRule = corvane::KeyRule::kRowid;
        desc.key = {corvane::KeyPart("at"), corvane::KeyPart("v")};
        tables.push_back(e.AddTable(desc));
      }
      if (!e.ReadAhead(tables, {reader})) {
        std::fprintf(stderr, "nothing was read ahead\n");
        failed = 1;
      }
      for (int t : tables) {
        if (t == kTables / 2) (void)e.Dest();  // other work: the reading ahead ends there
        corvane::Status st = e.CopyRows(t);
        if (!st.ok()) {
          std::fprintf(stderr, "copy of t%d: %s\n", t, st.what.c_str());
          failed = 1;
        }
        e.ReleaseKeyIndex(t);
      }
    }
    reader.CloseDB();
    if (d.Exec("commit")) failed = 1;
    d.CloseDB();
    s.CloseDB();
  }
  for (int t = 0; t < kTables && !failed; ++t) {
    const std::string name = "t" + std::to_string(t);
    const long long rows = Count(dest, "select count(*) from " + name);
    const long long distinct = Count(dest, "select count(*) from (select distinct at, v from " + name + ")");
    if (rows != 220 || distinct != 220) {
      std::fprintf(stderr, "%s: %lld rows, %lld distinct (want 220, 220)\n", name.c_str(), rows, distinct);
      failed = 1;
    }
  }
  return failed;
}

}  // namespace

int main() {
  char folder[] = "/tmp/corvane-tsan-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  int failed = Fill(std::string(folder) + "/s.db", 1000, 3) ? 0 : 2;
  for (bool prepareFirst : {false, true})
    if (!failed) failed = MergeOnce(folder, prepareFirst);
  if (!failed) failed = MergeReadingAhead(folder);
  std::filesystem::remove_all(folder);
  return failed;
}
