// A whole merge of two WeChat session lists in the app's schema, each first
// changed by edits from the input (fuzz_edits.h).
#include "corvane/MergeResult.h"
#include "fuzz_merge_util.h"

namespace {

// No column is unique and the index isn't either, so SQLite accepts two rows with the same
// UsrName.
const char kSchema[] =
    "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);"
    "create index SessionAbstract_UsrName on SessionAbstract(UsrName);";

// Gives two digits for the low byte, 10 as "0a", so the blob literal in Make keeps the even digit
// count SQLite demands.
std::string Hex(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x", i & 0xff);
  return b;
}

// Writes rows from up to but not including to. The path must not hold this table yet, or the
// create fails and aborts. A row depends on i alone: 7 gives wxid_7, time 1700000427 and blob
// 0a07ff00 in either store.
void Make(const std::string& path, int from, int to) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  std::string sql = kSchema;
  for (int i = from; i < to; ++i)
    sql += "insert into SessionAbstract values ('wxid_" + std::to_string(i) + "', " + std::to_string(1700000000 + i * 61) +
           ", " + std::to_string(i % 3) + ", " + std::to_string(i % 2) + ", 0, 'session " + std::to_string(i) +
           "', x'0a" + Hex(i) + "ff00');";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

// The lambdas capture this, so a Setup must stay where it was built.
struct Setup {
  fuzz::Target t;
  std::unique_ptr<CMergeBase> merger{CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION)};
  Setup() {
    const std::string dir = fuzz::MakeFolder("sessions");
    t.dest = {{dir + "/dest.db"}, {dir + "/dest-template.db"}};
    t.source = {{dir + "/source.db"}, {dir + "/source-template.db"}};
    Make(t.dest.templates[0], 0, 12);
    // Overlaps the destination in 6 to 11; 12 to 17 are only here.
    Make(t.source.templates[0], 6, 18);
    t.merge = [this] { return merger->MergeAllData(t.dest.files[0], t.source.files[0]); };
    t.refused = [this] { return !merger->LastRefusedRows().empty(); };
    // Names compare as text, whatever their storage class. The inner null filter matters: one NULL
    // in the list would make "not in" match no row.
    t.missingKeys = [this] {
      return fuzz::Attached(t.dest.files[0], t.source.files[0],
                            "select quote(UsrName) from s.SessionAbstract where UsrName is not null and"
                            " cast(UsrName as text) <> '' and cast(UsrName as text) not in"
                            " (select cast(UsrName as text) from main.SessionAbstract where UsrName is not null)");
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  fuzz::Run(s.t, data, size);
  return 0;
}
