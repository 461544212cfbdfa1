#include "whatsapp_bench_one.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_one.h"
#include "corvane/Corvane.h"
#include "store_sqlite.h"
#include "whatsapp_compare.h"
#include "whatsapp_reference_merge.h"

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

const char kName[] = "whatsapp-bench";

std::string Describe(const WhatsAppGenParams& p) {
  return "seed=" + std::to_string(p.seed) + " messages=" + std::to_string(p.messages) +
         " chats=" + std::to_string(p.chats) + " new-messages=" + std::to_string(p.newMessages) +
         " new-chats=" + std::to_string(p.newChats) + " few";
}

// The newest message only the source has whose chat and sender the
// destination has (so that both merges bring the same rows along); 0 when
// there is none.
int64_t ChooseMessage(const std::string& dst, const std::string& src) {
  Db db;
  Stmt attach;
  if (!db.Open(src, true) || !attach.Prepare(db, "ATTACH DATABASE ? AS d")) return 0;
  attach.BindText(1, ReadOnlyUri(dst));
  if (!attach.Run()) return 0;
  return db.QueryInt(
      "SELECT m.Z_PK FROM main.ZWAMESSAGE m JOIN main.ZWACHATSESSION c ON c.Z_PK = m.ZCHATSESSION "
      "WHERE m.ZSTANZAID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM d.ZWAMESSAGE e WHERE e.ZSTANZAID = m.ZSTANZAID) "
      "AND EXISTS (SELECT 1 FROM d.ZWACHATSESSION dc WHERE dc.ZCONTACTJID = c.ZCONTACTJID) "
      "ORDER BY m.Z_PK DESC LIMIT 1");
}

std::string Text(sqlite3_stmt* st, int i, bool* has) {
  const unsigned char* t = sqlite3_column_text(st, i);
  *has = t != nullptr;
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// What a host reads of the source's message to hand it over.
bool ReadHostFields(const std::string& src, int64_t pk, WhatsAppHostFields* f) {
  Db db;
  Stmt st;
  if (!db.Open(src, true) ||
      !st.Prepare(db, "SELECT ifnull(ZISFROMME, 0), cast(ifnull(ZMESSAGEDATE, 0) AS INTEGER), "
                      "ifnull(ZCHATSESSION, 0), ifnull(ZGROUPMEMBER, 0), ZSTANZAID, ZTEXT, ZFROMJID, ZTOJID "
                      "FROM ZWAMESSAGE WHERE Z_PK = ?"))
    return false;
  st.BindInt(1, pk);
  if (!st.Step()) return false;
  f->isFromMe = sqlite3_column_int(st.handle(), 0);
  f->date = sqlite3_column_int(st.handle(), 1);
  f->chat = sqlite3_column_int(st.handle(), 2);
  f->member = sqlite3_column_int(st.handle(), 3);
  bool has = false;
  f->stanza = Text(st.handle(), 4, &has);
  f->text = Text(st.handle(), 5, &f->hasText);
  f->from = Text(st.handle(), 6, &f->hasFrom);
  f->to = Text(st.handle(), 7, &f->hasTo);
  return has;
}

char* Malloced(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int ChildChosen(const std::string& copy, const std::string& src, int64_t pk) {
  WhatsAppHostFields f;
  if (!ReadHostFields(src, pk, &f)) {
    std::printf("rc 1\nerror cannot read message %lld\n", static_cast<long long>(pk));
    return 0;
  }
  return RunMergerChild(MERGE_TYPE_WHATSAPP,
                        [&](CMergeBase* m) { return m->MergeMessage(copy, src, "ZSTANZAID", f.stanza); });
}

int ChildBuilt(const std::string& copy, const std::string& src, int64_t pk) {
  WhatsAppHostFields f;
  if (!ReadHostFields(src, pk, &f)) {
    std::printf("rc 1\nerror cannot read message %lld\n", static_cast<long long>(pk));
    return 0;
  }
  int isFromMe = f.isFromMe, date = f.date, chat = f.chat, member = f.member;
  MessageFieldMap fields = {{"ZISFROMME", &isFromMe},
                            {"ZMESSAGEDATE", &date},
                            {"ZCHATSESSION", &chat},
                            {"ZGROUPMEMBER", &member},
                            {"ZSTANZAID", Malloced(f.stanza)}};
  // The merger takes over (and frees) the texts it accepts.
  if (f.hasText) fields["ZTEXT"] = Malloced(f.text);
  if (f.hasFrom) fields["ZFROMJID"] = Malloced(f.from);
  if (f.hasTo) fields["ZTOJID"] = Malloced(f.to);
  return RunMergerChild(MERGE_TYPE_WHATSAPP, [&](CMergeBase* m) { return m->MergeMessageData(copy, src, fields); });
}

int ChildFloor(bool built, const std::string& copy, const std::string& src, int64_t pk, int cacheMb) {
  WhatsAppHostFields f;
  if (built && !ReadHostFields(src, pk, &f)) {
    std::printf("rc 1\nerror cannot read message %lld\n", static_cast<long long>(pk));
    return 0;
  }
  StepTimes steps;
  auto start = std::chrono::steady_clock::now();
  const std::string err = ReferenceMergeWhatsAppOne(copy, src, built ? 0 : pk, built ? &f : nullptr, &steps, cacheMb);
  PrintReferenceReport(err, Since(start), steps);
  return 0;
}

}  // namespace

WhatsAppGenParams FewParams(WhatsAppGenParams p, int64_t messages, int64_t few) {
  const WhatsAppGenParams d;
  if (messages > 0) {
    p.chats = std::max<int64_t>(1, messages * d.chats / d.messages);
    p.messages = messages;
  }
  p.newMessages = few;
  p.newChats = 0;
  p.newMemberGroupShare = 0;
  p.lateItemShare = 0;
  return p;
}

bool RunWhatsAppOneChild(int argc, char** argv) {
  if (argc != 6) return false;
  const std::string mode = argv[1];
  const int64_t pk = std::atoll(argv[4]);
  const int cacheMb = std::atoi(argv[5]);
  if (mode == "--child-one-chosen") return ChildChosen(argv[2], argv[3], pk), true;
  if (mode == "--child-one-built") return ChildBuilt(argv[2], argv[3], pk), true;
  if (mode == "--child-one-floor") return ChildFloor(false, argv[2], argv[3], pk, cacheMb), true;
  if (mode == "--child-one-floor-built") return ChildFloor(true, argv[2], argv[3], pk, cacheMb), true;
  return false;
}

int RunWhatsAppOne(const WhatsAppOneOptions& o) {
  std::printf("%s --one: one message into stores of", kName);
  for (int64_t s : o.sizes) std::printf(" %lld", static_cast<long long>(s));
  std::printf(" messages (floor page cache %s)\nmachine: %s\n",
              o.cacheMb ? (std::to_string(o.cacheMb) + " MiB").c_str() : "SQLite's default", CpuName().c_str());
  std::vector<OneMessageRow> rows;
  bool ok = true;
  for (int64_t size : o.sizes) {
    const WhatsAppGenParams p = FewParams(o.params, size, 10);
    const std::string dir = o.dir + "/few-" + std::to_string(size);
    if (!Exists(dir) && mkdir(dir.c_str(), 0755) != 0) {
      std::printf("cannot make %s\n", dir.c_str());
      return 1;
    }
    const std::string dst = dir + "/dst.sqlite", src = dir + "/src.sqlite";
    if (!PrepareStorePair(kName, dir, o.reuse, Describe(p), dst, src,
                          [&p](const std::string& d, const std::string& s) { return GenerateWhatsAppPair(p, d, s); }))
      return 1;
    const int64_t pk = ChooseMessage(dst, src);
    if (pk <= 0) {
      std::printf("at %lld: the source has no new message in a chat the destination has\n",
                  static_cast<long long>(size));
      return 1;
    }
    std::printf("%lld messages: destination %.1f MB, source message %lld\n", static_cast<long long>(size),
                FileMb(dst), static_cast<long long>(pk));
    const std::vector<std::string> extra = {std::to_string(pk), std::to_string(o.cacheMb)};
    for (int built = 0; built < 2; ++built) {
      OneMessageRow row;
      row.size = size;
      row.what = built ? "MergeMessageData" : "MergeMessage";
      std::string a, b;
      if (MeasureOne(kName, dst, src, dir, o.runs, built ? "--child-one-built" : "--child-one-chosen",
                     built ? "--child-one-floor-built" : "--child-one-floor", extra, &row, &a, &b)) {
        const CompareResult c = CompareWhatsAppStores(a, b);
        row.same = c.same;
        if (!c.same || o.verbose)
          PrintComparison(row.what + " at " + std::to_string(size) + ": merge and floor by natural key", c);
        if (o.verbose) {
          PrintSteps(("  " + row.what + " progress reports:").c_str(), row.merge);
          PrintSteps(("  " + row.what + " floor steps:").c_str(), row.floor);
        }
      }
      ok = ok && row.same;
      rows.push_back(row);
      if (!o.keep) RemoveMergedStores(dir, {a, b});
    }
  }
  PrintOneMessageTable(rows, 10.0, 3.0);
  std::printf("%s\n", ok ? "same rows" : "DIFFERENT ROWS or a failed merge");
  return ok ? 0 : 1;
}

}  // namespace corvane_bench
