/*
 * Supplies the WhatsApp side of the one-message benchmark to a generic runner. RunWhatsAppOne
 * fills a OneMessageApp with callbacks that generate the stores, choose a message and compare
 * results, then hands it to RunOneMessageBench. The measured work happens in child modes,
 * dispatched from the command line by RunWhatsAppOneChild, which receive the message only as its
 * Z_PK in the source. Both host-built modes read that row through ReadHostFields, so the merger
 * and the floor start from the same values. Children report through printed lines, not through
 * their exit status.
 */
#include "whatsapp_bench_one.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_one.h"
#include "bench_sql.h"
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
  // The source is main here and the destination is d. The NOT NULL test matters because NULL =
  // NULL is not true in SQL: a message without a stanza id would match nothing in d and pass as
  // new.
  return QueryReadOnly(src, {{dst, "d"}},
      "SELECT m.Z_PK FROM main.ZWAMESSAGE m JOIN main.ZWACHATSESSION c ON c.Z_PK = m.ZCHATSESSION "
      "WHERE m.ZSTANZAID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM d.ZWAMESSAGE e WHERE e.ZSTANZAID = m.ZSTANZAID) "
      "AND EXISTS (SELECT 1 FROM d.ZWACHATSESSION dc WHERE dc.ZCONTACTJID = c.ZCONTACTJID) "
      "ORDER BY m.Z_PK DESC LIMIT 1");
}

// What a host reads of the source's message to hand it over.
bool ReadHostFields(const std::string& src, int64_t pk, WhatsAppHostFields* f) {
  Db db;
  Stmt st;
  // The cast drops the fraction of a date, so 700000000.5 is read as 700000000. Null numbers
  // become 0, which the floor takes as no chat or no member.
  if (!ReadRow(db, st, src,
               "SELECT ifnull(ZISFROMME, 0), cast(ifnull(ZMESSAGEDATE, 0) AS INTEGER), ifnull(ZCHATSESSION, 0), "
               "ifnull(ZGROUPMEMBER, 0), ZSTANZAID, ZTEXT, ZFROMJID, ZTOJID FROM ZWAMESSAGE WHERE Z_PK = ?",
               pk))
    return false;
  f->isFromMe = sqlite3_column_int(st.handle(), 0);
  f->date = sqlite3_column_int(st.handle(), 1);
  f->chat = sqlite3_column_int(st.handle(), 2);
  f->member = sqlite3_column_int(st.handle(), 3);
  bool has = false;
  f->stanza = ColumnText(st.handle(), 4, &has);
  f->text = ColumnText(st.handle(), 5, &f->hasText);
  f->from = ColumnText(st.handle(), 6, &f->hasFrom);
  f->to = ColumnText(st.handle(), 7, &f->hasTo);
  // A message without a stanza id counts as unreadable, even though its row was found.
  return has;
}

// Reads the message for a child, or reports that it cannot as the child's result.
bool ReadForChild(const std::string& src, int64_t pk, WhatsAppHostFields* f) {
  if (ReadHostFields(src, pk, f)) return true;
  std::printf("rc 1\nerror cannot read message %lld\n", static_cast<long long>(pk));
  return false;
}

// Uses malloc because the merger frees these texts itself. The copy includes the terminating zero;
// the result is null when memory runs out.
char* Malloced(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int ChildChosen(const std::string& copy, const std::string& src, int64_t pk) {
  WhatsAppHostFields f;
  if (!ReadForChild(src, pk, &f)) return 0;
  return RunMergerChild(MERGE_TYPE_WHATSAPP,
                        [&](CMergeBase* m) { return m->MergeMessage(copy, src, "ZSTANZAID", f.stanza); });
}

int ChildBuilt(const std::string& copy, const std::string& src, int64_t pk) {
  WhatsAppHostFields f;
  if (!ReadForChild(src, pk, &f)) return 0;
  // The field map holds the addresses of these locals, so they must live until RunMergerChild
  // returns.
  int isFromMe = f.isFromMe, date = f.date, chat = f.chat, member = f.member;
  MessageFieldMap fields = {{"ZISFROMME", &isFromMe},
                            {"ZMESSAGEDATE", &date},
                            {"ZCHATSESSION", &chat},
                            {"ZGROUPMEMBER", &member},
                            {"ZSTANZAID", Malloced(f.stanza)}};
  // The merger takes over (and frees) the texts it accepts.
  if (f.hasText) fields["ZTEXT"] = Malloced(f.text);
  // A text the source lacks gets no entry at all, which keeps a null apart from an empty string.
  if (f.hasFrom) fields["ZFROMJID"] = Malloced(f.from);
  if (f.hasTo) fields["ZTOJID"] = Malloced(f.to);
  return RunMergerChild(MERGE_TYPE_WHATSAPP, [&](CMergeBase* m) { return m->MergeMessageData(copy, src, fields); });
}

int ChildFloor(bool built, const std::string& copy, const std::string& src, int64_t pk, int cacheMb) {
  WhatsAppHostFields f;
  // Reading the host's fields comes before the clock starts, so the floor's time covers the merge
  // alone.
  if (built && !ReadForChild(src, pk, &f)) return 0;
  StepTimes steps;
  auto start = std::chrono::steady_clock::now();
  // Exactly one choice is passed on. With key 0 and no built message the reference merge would run
  // as the whole merge, so the chosen mode needs a pk other than 0.
  const std::string err = ReferenceMergeWhatsAppOne(copy, src, built ? 0 : pk, built ? &f : nullptr, &steps, cacheMb);
  PrintReferenceReport(err, Since(start), steps);
  return 0;
}

}  // namespace

WhatsAppGenParams FewParams(WhatsAppGenParams p, int64_t messages, int64_t few) {
  p = FewMessagesOf(p, messages, few);
  p.lateItemShare = 0;
  return p;
}

bool RunWhatsAppOneChild(int argc, char** argv) {
  // Program, mode, copy, source, key and cache size make six. An ordinary command line of the same
  // length matches no mode below and falls through to false.
  if (argc != 6) return false;
  const std::string mode = argv[1];
  const int64_t pk = std::atoll(argv[4]);
  const int cacheMb = std::atoi(argv[5]);
  // The comma drops the child's return value and yields true: the mode was handled, even if its
  // merge failed.
  if (mode == "--child-one-chosen") return ChildChosen(argv[2], argv[3], pk), true;
  if (mode == "--child-one-built") return ChildBuilt(argv[2], argv[3], pk), true;
  if (mode == "--child-one-floor") return ChildFloor(false, argv[2], argv[3], pk, cacheMb), true;
  if (mode == "--child-one-floor-built") return ChildFloor(true, argv[2], argv[3], pk, cacheMb), true;
  return false;
}

int RunWhatsAppOne(const OneMessageRun& run, const WhatsAppGenParams& params) {
  OneMessageApp app;
  app.name = kName;
  app.ending = ".sqlite";
  // Stamp and generate must pass the same size and the same 10 to FewParams, or the stamp would
  // describe other stores than those generated. Both capture params by reference, which holds
  // because the bench runs before this function returns.
  app.stamp = [&params](int64_t size) { return Describe(FewParams(params, size, 10)); };
  app.generate = [&params](int64_t size, const std::string& d, const std::string& s) {
    return GenerateWhatsAppPair(FewParams(params, size, 10), d, s);
  };
  app.chooseChosen = ChooseMessage;
  app.noChosen = "the source has no new message in a chat the destination has";
  app.compare = [](const std::string& a, const std::string& b) { return CompareWhatsAppStores(a, b); };
  app.compared = ": merge and floor by natural key";
  app.ratioTarget = 10.0;
  return RunOneMessageBench(app, run);
}

}  // namespace corvane_bench
