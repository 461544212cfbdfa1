// Checks for chains of merges, the same for every app: a store read as rows
// by natural key (each app's test says, as its docs state them, what a row's
// key and its compared values are), the union a merge must hold, and
// invariants that must hold after a merge wherever they held in every store
// that went in.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace chain_test {

// table -> natural key -> the texts of the rows holding that key (one per row).
using KeyedRows = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// What a table's rows are by natural key: a query whose first column is the
// key and whose other columns are the values compared.
struct KeyedQuery {
  std::string table;
  std::string sql;
};

// Runs each query on the database at path (opened read-only, so nothing is
// left beside it) and gathers its rows by key. A failed query fails the test.
inline KeyedRows ReadKeyed(const std::string& path, const std::vector<KeyedQuery>& queries) {
  KeyedRows out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  for (const KeyedQuery& q : queries) {
    auto& rows = out[q.table];
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << q.table << ": " << sqlite3_errmsg(db) << " in " << q.sql;
      continue;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::ostringstream key, text;
      corvane_test::AppendValue(key, st, 0);
      for (int i = 1; i < sqlite3_column_count(st); ++i) {
        if (i > 1) text << "|";
        text << sqlite3_column_name(st, i) << "=";
        corvane_test::AppendValue(text, st, i);
      }
      rows[key.str()].push_back(text.str());
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The first column of a query's rows as texts, in the query's order.
inline std::vector<std::string> TextColumn(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db) << " in " << sql;
  while (st && sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Whether `merged` holds by natural key exactly the union of `inputs`: every
// key of an input, no other key, no key more often than the input holding it
// most often, and each row one of the inputs' rows of that key.
// A row's text cut to a readable length for a failure message.
inline std::string Short(const std::string& s) {
  return s.size() > 240 && !getenv("CHAIN_FULL") ? s.substr(0, 240) + "..." : s;
}

inline testing::AssertionResult HoldsUnion(const std::vector<KeyedRows>& inputs, const KeyedRows& merged) {
  std::ostringstream why;
  int problems = 0;
  auto note = [&](const std::string& s) {
    if (++problems <= 8) why << "\n  " << s;
  };
  std::set<std::string> tables;
  for (const KeyedRows& in : inputs)
    for (const auto& t : in) tables.insert(t.first);
  for (const auto& t : merged) tables.insert(t.first);
  for (const std::string& table : tables) {
    std::map<std::string, std::set<std::string>> candidates;
    std::map<std::string, size_t> most;
    for (const KeyedRows& in : inputs) {
      auto it = in.find(table);
      if (it == in.end()) continue;
      for (const auto& k : it->second) {
        candidates[k.first].insert(k.second.begin(), k.second.end());
        most[k.first] = std::max(most[k.first], k.second.size());
      }
    }
    static const std::map<std::string, std::vector<std::string>> kNone;
    auto mt = merged.find(table);
    const auto& got = mt == merged.end() ? kNone : mt->second;
    for (const auto& k : candidates)
      if (!got.count(k.first)) note(table + ": lost " + k.first);
    for (const auto& k : got) {
      auto c = candidates.find(k.first);
      if (c == candidates.end()) {
        note(table + ": key in no input " + k.first + " " + Short(k.second.front()));
        continue;
      }
      if (k.second.size() > most[k.first])
        note(table + ": " + k.first + " held " + std::to_string(k.second.size()) + " times");
      for (const std::string& row : k.second)
        if (!c->second.count(row))
          note(table + ": " + k.first + " became " + Short(row) + " (input: " + Short(*c->second.begin()) + ")");
    }
  }
  if (!problems) return testing::AssertionSuccess();
  return testing::AssertionFailure() << problems << " differences:" << why.str();
}

// The keys whose rows differ among the inputs (two stores held one key
// with other values): which version a merge keeps depends on which came first.
inline std::map<std::string, std::set<std::string>> ContestedKeys(const std::vector<KeyedRows>& inputs) {
  std::map<std::string, std::map<std::string, std::set<std::string>>> texts;
  for (const KeyedRows& in : inputs)
    for (const auto& t : in)
      for (const auto& k : t.second) texts[t.first][k.first].insert(k.second.begin(), k.second.end());
  std::map<std::string, std::set<std::string>> out;
  for (const auto& t : texts)
    for (const auto& k : t.second)
      if (k.second.size() > 1) out[t.first].insert(k.first);
  return out;
}

// Whether store a holds by natural key what b holds: the same keys, each as
// often, with the same values (for a key in `contested`, only as often).
// With subset, b may hold keys a lacks.
inline testing::AssertionResult SameByKey(const KeyedRows& a, const KeyedRows& b,
                                          const std::map<std::string, std::set<std::string>>& contested = {},
                                          bool subset = false) {
  std::ostringstream why;
  int problems = 0;
  std::set<std::string> tables;
  for (const auto& t : a) tables.insert(t.first);
  for (const auto& t : b) tables.insert(t.first);
  for (const std::string& table : tables) {
    static const std::map<std::string, std::vector<std::string>> kNone;
    static const std::set<std::string> kNoKeys;
    auto ia = a.find(table), ib = b.find(table);
    auto ic = contested.find(table);
    const auto& ra = ia == a.end() ? kNone : ia->second;
    const auto& rb = ib == b.end() ? kNone : ib->second;
    const auto& rc = ic == contested.end() ? kNoKeys : ic->second;
    std::set<std::string> keys;
    for (const auto& k : ra) keys.insert(k.first);
    if (!subset)
      for (const auto& k : rb) keys.insert(k.first);
    for (const std::string& k : keys) {
      auto x = ra.find(k), y = rb.find(k);
      std::vector<std::string> vx = x == ra.end() ? std::vector<std::string>{} : x->second;
      std::vector<std::string> vy = y == rb.end() ? std::vector<std::string>{} : y->second;
      std::sort(vx.begin(), vx.end());
      std::sort(vy.begin(), vy.end());
      bool same = rc.count(k) ? vx.size() == vy.size() : vx == vy;
      if (!same && ++problems <= 8)
        why << "\n  " << table << " " << k << ": " << (vx.empty() ? "<none>" : Short(vx.front())) << " vs "
            << (vy.empty() ? "<none>" : Short(vy.front())) << " (" << vx.size() << " vs " << vy.size() << ")";
    }
  }
  if (!problems) return testing::AssertionSuccess();
  return testing::AssertionFailure() << problems << " differences:" << why.str();
}

// An invariant of a store: a query counting the rows that break it.
struct Invariant {
  std::string name;
  std::string countSql;
};

// Each invariant's count on the database at path.
inline std::map<std::string, int64_t> CountEach(const std::vector<Invariant>& invariants, const std::string& path) {
  std::map<std::string, int64_t> out;
  for (const Invariant& inv : invariants) out[inv.name] = corvane_test::QueryInt(path, inv.countSql);
  return out;
}

// A copy of the database at from, made through SQLite (so a WAL file's
// pages come along) into a file of its own at to.
inline bool Snapshot(const std::string& from, const std::string& to) {
  std::filesystem::remove(to);
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, ("VACUUM INTO '" + to + "'").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) ADD_FAILURE() << "cannot copy " << from << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  return ok;
}

// Every row of every table, sqlite_sequence included, for a comparison of
// a whole store before and after.
inline std::string EveryRow(const std::string& path) {
  std::string out = corvane_test::DumpDatabase(path);
  if (corvane_test::QueryInt(path, "select count(*) from sqlite_master where name = 'sqlite_sequence'") == 1)
    out += "== sqlite_sequence\n" + corvane_test::DumpTable(path, "sqlite_sequence", "name");
  return out;
}

}  // namespace chain_test

#include <memory>

#include "corvane/Corvane.h"

namespace chain_test {

// An invariant named with this prefix is one a whole merge makes hold
// (a repair), whatever the stores that went in.
constexpr char kAfterEveryMerge[] = "after every merge: ";
inline bool AfterEveryMerge(const std::string& name) { return name.rfind(kAfterEveryMerge, 0) == 0; }

// What the chain tests know of one app: its merger type, how to read a
// store (named by the argument its merger takes) by natural key, what of a
// store a merge takes when it is the source (when not all of it; empty:
// all), and its invariants, each a count of the rows that break it.
struct App {
  int type;
  std::function<KeyedRows(const std::string& store)> read;
  std::function<std::map<std::string, int64_t>(const std::string& store)> invariants;
  std::function<KeyedRows(const std::string& store)> readAsSource = nullptr;
  // Every row of every file of a store (empty: EveryRow of its one file).
  std::function<std::string(const std::string& store)> everyRow = nullptr;
};

inline std::unique_ptr<CMergeBase> NewMerger(int type) {
  return std::unique_ptr<CMergeBase>(CMergeBase::MergeFactory(type));
}

// Stores merged into one another, whole, each step checked: the merged
// store holds by natural key the union of what both held before (of the
// source, what a merge takes), and keeps every invariant that held in both.
class Chain {
 public:
  Chain(const App& app, const std::map<std::string, std::string>& stores) : app_(app), stores_(stores) {}

  const std::string& arg(const std::string& name) const { return stores_.at(name); }

  // Merges store `from` into store `to` with MergeAllData.
  void Merge(const std::string& to, const std::string& from) {
    SCOPED_TRACE(from + " into " + to);
    const std::vector<KeyedRows> before = {app_.read(arg(to)),
                                           app_.readAsSource ? app_.readAsSource(arg(from)) : app_.read(arg(from))};
    std::map<std::string, int64_t> held = app_.invariants(arg(to));
    for (const auto& inv : app_.invariants(arg(from))) held[inv.first] += inv.second;
    std::unique_ptr<CMergeBase> merger = NewMerger(app_.type);
    ASSERT_EQ(0, merger->MergeAllData(arg(to), arg(from))) << merger->LastMergeError();
    EXPECT_TRUE(HoldsUnion(before, app_.read(arg(to))));
    for (const auto& inv : app_.invariants(arg(to)))
      if (held[inv.first] == 0 || AfterEveryMerge(inv.first)) {
        EXPECT_EQ(0, inv.second) << to << ": " << inv.first;
      }
  }

 private:
  App app_;
  std::map<std::string, std::string> stores_;
};

// The chain every app's tests run on stores named A, A2 (a newer backup of
// A), B and C: A into C, B into C, A2 into C, and C back into A.
inline void RunChain(const App& app, const std::map<std::string, std::string>& stores) {
  Chain chain(app, stores);
  for (const auto& step :
       {std::make_pair("C", "A"), std::make_pair("C", "B"), std::make_pair("C", "A2"), std::make_pair("A", "C")})
    chain.Merge(step.first, step.second);
}

// The stores as made keep every invariant but the repairs a merge makes.
inline void ExpectSoundStores(const App& app, const std::map<std::string, std::string>& stores) {
  for (const auto& s : stores)
    for (const auto& inv : app.invariants(s.second))
      if (!AfterEveryMerge(inv.first)) {
        EXPECT_EQ(0, inv.second) << s.first << ": " << inv.first;
      }
}

// a then b into store one, b then a into store two (a copy of one as it
// was): the same rows by natural key, but for which version of a row both
// hold in other versions comes first.
inline void ExpectOrderDoesNotMatter(const App& app, const std::string& one, const std::string& two,
                                     const std::string& a, const std::string& b) {
  auto m = NewMerger(app.type);
  ASSERT_EQ(0, m->MergeAllData(one, a)) << m->LastMergeError();
  ASSERT_EQ(0, m->MergeAllData(one, b)) << m->LastMergeError();
  ASSERT_EQ(0, m->MergeAllData(two, b)) << m->LastMergeError();
  ASSERT_EQ(0, m->MergeAllData(two, a)) << m->LastMergeError();
  EXPECT_TRUE(SameByKey(app.read(one), app.read(two), ContestedKeys({app.read(a), app.read(b)})));
}

// C takes A and B; then C goes into A2 and A2 back into C, each twice: the
// second merge changes no row of any file, and both stores end with the
// same rows by natural key.
inline void ExpectMergingBackSettles(const App& app, const std::map<std::string, std::string>& stores) {
  auto everyRow = [&](const std::string& store) { return app.everyRow ? app.everyRow(store) : EveryRow(store); };
  std::vector<KeyedRows> inputs;
  for (const auto& s : stores) inputs.push_back(app.read(s.second));
  auto m = NewMerger(app.type);
  ASSERT_EQ(0, m->MergeAllData(stores.at("C"), stores.at("A"))) << m->LastMergeError();
  ASSERT_EQ(0, m->MergeAllData(stores.at("C"), stores.at("B"))) << m->LastMergeError();
  for (const auto& step : {std::make_pair("A2", "C"), std::make_pair("C", "A2")}) {
    const std::string& to = stores.at(step.first);
    const std::string& from = stores.at(step.second);
    ASSERT_EQ(0, m->MergeAllData(to, from)) << m->LastMergeError();
    const std::string once = everyRow(to);
    ASSERT_EQ(0, m->MergeAllData(to, from)) << m->LastMergeError();
    EXPECT_EQ(once, everyRow(to)) << step.second << " into " << step.first;
  }
  // (Of what a merge takes: a row it passes over may be in one of them.)
  auto taken = [&](const std::string& store) { return app.readAsSource ? app.readAsSource(store) : app.read(store); };
  EXPECT_TRUE(SameByKey(taken(stores.at("A2")), taken(stores.at("C")), ContestedKeys(inputs)));
}

// A finer merge of every chat or every message of a source, one by one,
// into a destination ("empty": an empty store of the app).
enum class Finer { kEachChat, kEachMessage };

struct FinerCase {
  const char* name;
  Finer finer;
  const char* dest;
  const char* source;
};

inline std::string FinerCaseName(const testing::TestParamInfo<FinerCase>& info) { return info.param.name; }

// Into an empty store, a newer backup's into its older one (shared chats and
// messages under other keys), and another phone's into a store that shares
// chats but no messages; withEmpty=false leaves out the empty store.
inline std::vector<FinerCase> FinerCases(bool withEmpty = true) {
  std::vector<FinerCase> out;
  for (Finer f : {Finer::kEachChat, Finer::kEachMessage}) {
    const bool chats = f == Finer::kEachChat;
    if (withEmpty)
      out.push_back(
          {chats ? "EachChatIntoAnEmptyStore" : "EachMessageIntoAnEmptyStore", f, "empty", chats ? "A2" : "B"});
    out.push_back({chats ? "EachChatOfANewerBackup" : "EachMessageOfANewerBackup", f, "A", "A2"});
    out.push_back({chats ? "EachChatOfAnotherPhone" : "EachMessageOfAnotherPhone", f, "C", "B"});
  }
  return out;
}

// After finer merges into `finer`, a whole merge of the same source gives
// the rows the whole merge gave `whole`, doubling nothing, with every
// invariant kept.
inline void ExpectWholeMergeCompletes(const App& app, const std::string& finer, const std::string& whole,
                                      const std::string& source) {
  auto m = NewMerger(app.type);
  ASSERT_EQ(0, m->MergeAllData(finer, source)) << m->LastMergeError();
  EXPECT_TRUE(SameByKey(app.read(finer), app.read(whole)));
  for (const auto& inv : app.invariants(finer)) EXPECT_EQ(0, inv.second) << inv.first;
}

}  // namespace chain_test
