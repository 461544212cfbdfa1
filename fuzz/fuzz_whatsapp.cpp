// A whole WhatsApp merge of two small stores in the app's real schema, each
// first changed by SQL from the input (the destination's, then after a zero
// byte the source's): odd values, rows deleted or updated, tables, columns,
// indexes and triggers added, as older app versions and damaged stores have
// them.
//
// What must hold: nothing crashes; a merge that does not return 0 leaves the
// destination as it was; one that does, run again, returns 0 and changes
// nothing (when the input added no trigger, which could change rows itself).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "corvane/MergeResult.h"
#include "fuzz_common.h"
#include "whatsapp_gen.h"

namespace {

int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_CREATE_TABLE: case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TRIGGER: case SQLITE_CREATE_VIEW:
    case SQLITE_INSERT: case SQLITE_READ: case SQLITE_SELECT: case SQLITE_FUNCTION: case SQLITE_UPDATE:
    case SQLITE_DELETE: case SQLITE_RECURSIVE: case SQLITE_ALTER_TABLE: case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TRIGGER:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

// Called about once per 100 virtual machine steps; a return other than 0 stops the statement. The
// count runs over the whole script: 20000 calls pass, so about 2 million steps, and the next one
// stops it.
int Interrupt(void* steps) { return ++*static_cast<int*>(steps) > 20000; }

struct Folder {
  std::string dir, dest, source, destTemplate, sourceTemplate;
  Folder() {
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/corvane-fuzz-whatsapp-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    dest = dir + "/dest.sqlite";
    source = dir + "/source.sqlite";
    destTemplate = dir + "/dest-template.sqlite";
    sourceTemplate = dir + "/source-template.sqlite";
    corvane_storegen::WhatsAppGenParams p = corvane_storegen::WhatsAppGenParams::Small();
    p.messages = 60;
    p.chats = 6;
    p.newMessages = 20;
    p.newChats = 2;
    p.meanGroupMembers = 3;
    if (!corvane_storegen::GenerateWhatsAppPair(p, destTemplate, sourceTemplate).empty()) std::abort();
  }
};

const Folder& Files() {
  static const Folder f;
  return f;
}

void Remove(const std::string& path) {
  // A journal or WAL left from an earlier input would be taken as belonging to the new store
  // copied to the same path.
  for (const char* s : {"", "-journal", "-wal", "-shm"}) unlink((path + s).c_str());
}

// Runs sql on the store at path; whether the store has triggers after it.
bool Change(const std::string& path, const std::string& sql, bool* triggers) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  int steps = 0;
  sqlite3_set_authorizer(db, Authorize, nullptr);
  sqlite3_progress_handler(db, 100, Interrupt, &steps);
  // Triggers that fire each other are stopped at 10 levels, and values that keep doubling in size
  // at 1 MiB.
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
  // A failure in the script is no error here. As begin is refused, each statement commits on its
  // own.
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);  // what ran before a failure stays
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // ok is false where the schema itself cannot be read; the caller then drops the input.
  bool ok = sqlite3_prepare_v2(db, "select count(*) from sqlite_master where type = 'trigger'", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW;
  *triggers = ok && sqlite3_column_int(st, 0) > 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

// Every row of every table and the schema, in a fixed order.
std::vector<std::string> Dump(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select type, name, sql from sqlite_master order by type, name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    // SQLite stores no sql text for the indexes it makes by itself for unique and primary key
    // columns, so null is expected.
    out.push_back(type + ":" + reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + ":" + (sql ? sql : ""));
    if (type == "table") tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  for (const std::string& t : tables) {
    std::string q = "\"";
    // A quote in a name is doubled: a"b becomes "a""b". The input can create such tables.
    for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    q += "\"";
    std::vector<std::string> rows;
    if (sqlite3_prepare_v2(db, ("select * from " + q).c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(t + ": unreadable");
      continue;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        row += std::to_string(sqlite3_column_type(st, i)) + "=" +
               (v ? std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "") + "|";
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // A select without order by promises no order, so rows are sorted before two dumps are
    // compared.
    std::sort(rows.begin(), rows.end());
    out.push_back("== " + t);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  sqlite3_close(db);
  return out;
}

// Stricter than Dump: a file rewritten with the same rows could still differ here.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first column of sql's rows on the store at path, as text.
std::vector<std::string> Cells(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* st = nullptr;
  // The input may have renamed the column, so a query that does not prepare gives an empty list
  // rather than a stop.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// n wraps around, and an empty list gives "" before % could divide by 0.
std::string Nth(const std::vector<std::string>& cells, size_t n) { return cells.empty() ? "" : cells[n % cells.size()]; }

const std::vector<std::string>& OddTexts() {
  static const std::vector<std::string> v = {"", "text", "12", " 7", "NULL", "a'b", "\xc3\xa9\xe6\xbc\xa2",
                                             std::string(300, 'w'), "-1", "%", "0"};
  return v;
}

int32_t OddInt(size_t n) {
  // The smallest int is written as a difference because 2147483648 does not fit an int. The 9
  // below must match the count here.
  static const int32_t v[] = {0, 1, -1, 2, 3, 7, 2147483647, -2147483647 - 1, 1000000};
  return v[n % 9];
}

char* Copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A finer merge picked by pick: the messages whose column holds a source
// row's value (or an odd one), a host-built message, or a chat session.
int Finer(const std::string& dest, const std::string& source, uint8_t pick) {
  // pick % 3 chooses the call and the rest of pick its arguments, so the same pick on the same
  // source builds the same merge. LLVMFuzzerTestOneInput relies on this when it runs one twice.
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  switch (pick % 3) {
    case 0: {
      static const char* columns[] = {"ZSTANZAID", "ZCHATSESSION", "Z_PK", "ZTEXT", "ZMESSAGEDATE", "zstanzaid",
                                      "ZGROUPMEMBER", "ZFROMJID"};
      // pick / 3 steps through the 8 columns and pick / 24 through the rows: 51 gives column 17 %
      // 8 = 1, ZCHATSESSION, and row 51 / 24 = 2, the third message.
      const std::string column = columns[(pick / 3) % 8];
      const std::string value = pick & 0x80 ? OddTexts()[(pick / 24) % OddTexts().size()]
                                            : Nth(Cells(source, "select " + column + " from ZWAMESSAGE order by Z_PK"), pick / 24);
      return m->MergeMessage(dest, source, column, value);
    }
    case 1: {
      int32_t fromMe = pick & 1, date = OddInt(pick / 3);
      // With no rows in the source Nth gives "", which atoi reads as 0.
      int32_t chat = pick & 0x40 ? OddInt(pick / 5) : std::atoi(Nth(Cells(source, "select Z_PK from ZWACHATSESSION"), pick / 3).c_str());
      int32_t member = pick & 0x20 ? OddInt(pick / 7) : std::atoi(Nth(Cells(source, "select Z_PK from ZWAGROUPMEMBER"), pick / 5).c_str());
      // Bit 0x80 reuses a stanza id the source has. Otherwise the id depends on pick alone, such
      // as "fz-4" for 4, so a repeated run offers the same message again.
      const std::string stanza = pick & 0x80 ? Nth(Cells(source, "select ZSTANZAID from ZWAMESSAGE where length(ZSTANZAID) > 0"), pick / 3)
                                             : "fz-" + std::to_string(pick);
      char* text = Copy(OddTexts()[pick % OddTexts().size()]);
      // The map holds plain pointers: the four numbers are locals that live until this call
      // returns, so fields must not outlive it.
      MessageFieldMap fields = {{"ZISFROMME", &fromMe}, {"ZMESSAGEDATE", &date}, {"ZCHATSESSION", &chat},
                                {"ZGROUPMEMBER", &member}, {"ZSTANZAID", Copy(stanza.empty() ? "fz" : stanza)},
                                {"ZTEXT", text}};
      if (pick & 0x10) fields["ZFROMJID"] = Copy(Nth(Cells(source, "select ZCONTACTJID from ZWACHATSESSION"), pick));
      if (pick & 0x08) fields["ZTOJID"] = text;  // one buffer under two keys
      return m->MergeMessageData(dest, source, fields);
    }
    default: {
      const std::string value = pick & 0x80 ? OddTexts()[(pick / 3) % OddTexts().size()]
                                            : Nth(Cells(source, "select ZCONTACTJID from ZWACHATSESSION order by Z_PK"), pick / 3);
      return m->MergeChatSession(dest, source, pick & 0x40 ? "ZPARTNERNAME" : "ZCONTACTJID", value);
    }
  }
}

// Whether every row of before is still in after, by table and first cell
// (Z_PK, Z_ENT). The merge may on purpose change old rows' order (ZSORT), a
// chat's last message, an old row's first media item or info, Z_MAX.
std::multiset<std::string> RowKeys(const std::vector<std::string>& dump) {
  std::multiset<std::string> out;
  // Stays empty through the schema lines at the head of the dump, which keeps them out of the
  // keys.
  std::string table;
  for (const std::string& l : dump) {
    // A key is the table's mark line and the row's first cell: the row "1=5|3=abc|" under "==
    // ZWAMESSAGE" gives "== ZWAMESSAGE 1=5".
    if (l.rfind("== ", 0) == 0) table = l;
    else if (!table.empty()) out.insert(table + " " + l.substr(0, l.find('|')));
  }
  return out;
}

bool NothingLost(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::multiset<std::string> have = RowKeys(after);
  bool ok = true;
  for (const std::string& k : RowKeys(before)) {
    auto it = have.find(k);
    if (it != have.end()) {
      // The match is used up, so two rows with equal keys before need two after.
      have.erase(it);
      continue;
    }
    ok = false;
    std::fprintf(stderr, "row gone: %s\n", k.substr(0, 200).c_str());
  }
  return ok;
}

// What a second run changed: + added, - gone.
void PrintChange(const std::vector<std::string>& once, const std::vector<std::string>& twice) {
  std::multiset<std::string> a(once.begin(), once.end()), b(twice.begin(), twice.end());
  for (const std::string& l : twice)
    if (!a.count(l)) std::fprintf(stderr, "+ %s\n", l.substr(0, 200).c_str());
  for (const std::string& l : once)
    if (!b.count(l)) std::fprintf(stderr, "- %s\n", l.substr(0, 200).c_str());
}

int Merge(const std::string& dest, const std::string& source) {
  // A new merger for each call, so a second merge knows of the first only by what is in the files.
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  return m->MergeAllData(dest, source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3000) return 0;
  const Folder& f = Files();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  // With no zero byte, zero is npos: substr takes all the input for the destination, and the
  // source is left as generated.
  const std::string destSql = input.substr(0, zero);
  const std::string sourceSql = zero == std::string::npos ? std::string() : input.substr(zero + 1);
  Remove(f.dest);
  Remove(f.source);
  std::filesystem::copy_file(f.destTemplate, f.dest);
  std::filesystem::copy_file(f.sourceTemplate, f.source);
  bool destTriggers = false, sourceTriggers = false;
  if (!Change(f.dest, destSql, &destTriggers) || !Change(f.source, sourceSql, &sourceTriggers)) return 0;

  const bool verbose = std::getenv("FUZZ_WHATSAPP_VERBOSE") != nullptr;
  const std::string sourceBytes = Bytes(f.source);
  // An odd-sized input first has a finer merge, picked by its last byte,
  // held to the whole merge's rules; the whole merge then starts from it.
  if (size % 2) {
    const std::string destBytes = Bytes(f.dest);
    const std::vector<std::string> start = Dump(f.dest);
    const int finer = Finer(f.dest, f.source, data[size - 1]);
    if (verbose) std::fprintf(stderr, "finer merge %d: %d\n", int(data[size - 1]), finer);
    FUZZ_EXPECT(Bytes(f.source) == sourceBytes);
    if (finer != MERGE_OK) {
      // A finer merge that fails must leave the file the same to the byte, while the whole merge
      // below is held to the same content.
      FUZZ_EXPECT(Bytes(f.dest) == destBytes);
    } else if (!destTriggers) {
      const std::vector<std::string> done = Dump(f.dest);
      FUZZ_EXPECT(NothingLost(start, done));
      const std::string doneBytes = Bytes(f.dest);
      const int again = Finer(f.dest, f.source, data[size - 1]);
      if (verbose) std::fprintf(stderr, "finer merge again: %d\n", again);
      FUZZ_EXPECT(Bytes(f.source) == sourceBytes);
      // The repeat may fail, as long as it changes nothing; the second whole merge below must
      // return MERGE_OK.
      if (again != MERGE_OK) FUZZ_EXPECT(Bytes(f.dest) == doneBytes);
      const std::vector<std::string> twice = Dump(f.dest);
      if (twice != done) PrintChange(done, twice);
      FUZZ_EXPECT(twice == done);
    }
  }
  // Taken after the finer merge, so the whole merge answers only for its own changes.
  const std::vector<std::string> before = Dump(f.dest);
  const int first = Merge(f.dest, f.source);
  const std::vector<std::string> once = Dump(f.dest);
  if (std::getenv("FUZZ_WHATSAPP_VERBOSE")) std::fprintf(stderr, "first merge: %d\n", first);
  if (first != MERGE_OK) {
    FUZZ_EXPECT(once == before);
    return 0;
  }
  // The second merge runs even where the destination has triggers, to show that it does not crash;
  // what it returns and leaves is checked only without them.
  const int second = Merge(f.dest, f.source);
  if (std::getenv("FUZZ_WHATSAPP_VERBOSE")) std::fprintf(stderr, "second merge: %d\n", second);
  if (destTriggers) return 0;
  FUZZ_EXPECT(second == MERGE_OK);
  const std::vector<std::string> twice = Dump(f.dest);
  if (twice != once && std::getenv("FUZZ_WHATSAPP_VERBOSE")) {
    for (const std::string& l : twice)
      if (!std::binary_search(once.begin(), once.end(), l) && std::find(once.begin(), once.end(), l) == once.end())
        std::fprintf(stderr, "+ %s\n", l.c_str());
    for (const std::string& l : once)
      if (std::find(twice.begin(), twice.end(), l) == twice.end()) std::fprintf(stderr, "- %s\n", l.c_str());
  }
  FUZZ_EXPECT(twice == once);
  return 0;
}
