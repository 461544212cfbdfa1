// The finer merges of the WhatsApp merger: chosen messages, chosen chat
// sessions, and one message the host builds. They run on the whole merge's
// engine: each chooses source rows, the table descriptions say what those
// bring along (Selection.h: a message its chat, sender, media item, data
// items and info; a chat its group info, members and messages), the
// destination's rows are recognised by natural key, and references, chat
// order and key counters are finished as in the whole merge.
//
// Each is a plan in the engine's finer-merge frame (FinerMerge.h): its
// progress values and stop tests, in the interface's fixed order, are the
// plan's table. The copying is done in a few set-based steps (one statement per table and chosen set), so
// the per-item progress values of the loops mark items rather than work.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "merge/db/CSQLiteSchema.h"
#include "merge/engine/FinerMerge.h"
#include "merge/engine/StoreCheck.h"
#include "merge/whatsapp/CMergeWhatsApp.h"
#include "merge/whatsapp/WhatsAppHostMessage.h"
#include "merge/whatsapp/WhatsAppSchema.h"

using corvane::CopyEngine;
using corvane::Fail;
using corvane::MergeSession;
using corvane::FinerMerge;
using corvane::Plan;
using corvane::Status;
using corvane::TableDesc;
using corvane::whatsapp::HostMessage;
using corvane::whatsapp::kChatSession;
using corvane::whatsapp::kDataItem;
using corvane::whatsapp::kGroupInfo;
using corvane::whatsapp::kGroupMember;
using corvane::whatsapp::kMediaItem;
using corvane::whatsapp::kMessage;
using corvane::whatsapp::kMessageInfo;
using corvane::whatsapp::NewWhatsAppEngine;
using corvane::whatsapp::TakeHostMessage;
using corvane::whatsapp::WhatsAppTable;

namespace {

// Every table a finer merge reads or writes, prepared up front, so that a
// store it cannot work on fails at once with its code; the destination's
// keys are looked up as the chosen rows need them.
Status PrepareTables(CopyEngine& e) {
  e.SetKeyLookup(corvane::KeyLookup::kProbe);
  for (int t : {kChatSession, kGroupInfo, kGroupMember, kMessage, kMediaItem, kDataItem,
                kMessageInfo}) {
    Status s = e.PrepareTable(t);
    if (!s.ok()) return s;
  }
  return {};
}

SQLParam TextOrNull(const char* text) {
  return text && *text ? SQLParam(text) : SQLParam();  // an empty text is no text
}

SQLParam KeyOrNull(int64_t key) { return key > 0 ? SQLParam(key) : SQLParam(); }

}  // namespace

int CMergeWhatsApp::MergeMessage(std::string destination, std::string source, std::string column,
                                 std::string value) {
  return MergeChosenRows(std::move(destination), std::move(source), column, value, kMessage,
                         MERGE_ERR_ABORTED, &CMergeWhatsApp::MergeMessagesInto);
}

int CMergeWhatsApp::MergeChatSession(std::string destination, std::string source,
                                     std::string column, std::string value) {
  return MergeChosenRows(std::move(destination), std::move(source), column, value, kChatSession,
                         MERGE_ERR_PARAM, &CMergeWhatsApp::MergeSessionsInto);
}

int CMergeWhatsApp::MergeChosenRows(std::string destination, std::string source,
                                    const std::string& column, const std::string& value, int table,
                                    int refusal, ChosenRowsMerge into) {
  Enter();
  if (destination.empty() || source.empty()) return RefuseArguments(refusal, MissingPath(destination, source));
  if (column.empty() || value.empty())
    return RefuseArguments(refusal, column.empty() ? "no column to choose by" : "no value to choose by");
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return Guarded([&] {
    return RunSession([&](MergeSession& session) -> Status {
      CSQLiteDB src, dst;
      Status s = session.OpenSource(sourceDBFilePath, &src);
      if (!s.ok()) return s;
      // The host's column must be one of the source table's own; a schema
      // that cannot be read fails with its code, it is no missing column.
      const std::string& name = WhatsAppTable(table).name;
      bool has = false;
      if (int rc = CSQLiteSchema(src).HasColumn(name.c_str(), column, &has))
        return corvane::SqlFail(rc, src, "reading the columns of " + name + " in the source " + sourceDBFilePath);
      if (!has) {
        // A source that is no chat store (an empty file, another app's) is
        // refused as that, not as a store without the host's column.
        std::vector<std::string> required;
        for (int t = 0; t < corvane::whatsapp::kTableCount; ++t)
          if (!WhatsAppTable(t).optional) required.push_back(WhatsAppTable(t).name);
        s = corvane::RequireTables(src, {"the source", sourceDBFilePath}, "WhatsApp chat store", required,
                                   SQLITE_NOTADB);
        return s.ok() ? Fail(refusal, "no column " + column + " in " + name) : s;
      }
      s = session.Stage(destDBFilePath, &dst);
      if (!s.ok()) return s;
      return (this->*into)(dst, src, column, value);
    });
  });
}

Status CMergeWhatsApp::MergeMessagesInto(const CSQLiteDB& dest, const CSQLiteDB& source,
                                         const std::string& column, const std::string& value) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint, kSkip = corvane::kStopSkipsRest;
  std::unique_ptr<CopyEngine> e = NewWhatsAppEngine(dest, source);
  FinerMerge f(*e, Progress());
  // Their chats that the destination lacks come whole (group info, members),
  // then the messages and what they bring. The loop's values mark items, not work.
  return RunFinerMerge(f, Plan{
      {Nothing(), {5, kStop}},
      {Work([&] { return PrepareFinerMerge(*e); }) +
           Work([&] { return f.ChooseByColumn(kMessage, column, value); }),
       {10}},
      {Work([&] { return f.RequireChosen("message"); }) +
           Work([&] { return f.RequireFresh(MERGE_ERR_MESSAGE_EXISTS, "message"); }) +
           Work([&] { return f.Select(kMessage); }) + Copy({kChatSession, kGroupInfo, kGroupMember, kMessage}),
       {15, kStop, 20, kStop}},
      {Copy(kMediaItem), {25, kStop}},
      {Copy({kDataItem, kMessageInfo}), {30, kStop}},
      {Nothing(), {60, kSkip, 75, kSkip}, [&] { return f.Fresh().size(); }},  // the tail still runs up to 80
  } + FinishingSteps());
}

Status CMergeWhatsApp::MergeSessionsInto(const CSQLiteDB& dest, const CSQLiteDB& source,
                                         const std::string& column, const std::string& value) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint, kSkip = corvane::kStopSkipsRest;
  std::unique_ptr<CopyEngine> e = NewWhatsAppEngine(dest, source);
  FinerMerge f(*e, Progress());
  // The chats bring their group info, members and messages (one-to-one chats
  // too), then what their messages need: all chats at once, as one copy per
  // table reads the source's rows once (a copy per chat would read a big
  // table's rows once per chat).
  return RunFinerMerge(f, Plan{
      {Nothing(), {5}},
      {Work([&] { return PrepareFinerMerge(*e); }) +
           Work([&] { return f.ChooseByColumn(kChatSession, column, value); }) +
           Work([&] { return f.RequireFresh(MERGE_ERR_SESSION_EXISTS, "chat"); }),
       {10, kStop}},
      {Work([&] { return f.RequireChosen("chat"); }) + Work([&] { return f.Select(kChatSession); }) +
           Copy(kChatSession),
       {15, kStop}},
      {Copy({kGroupInfo, kGroupMember, kMessage, kMediaItem, kDataItem, kMessageInfo}), {}},
      {Nothing(), {40, kSkip, 75, kSkip}, [&] { return f.Fresh().size(); }},  // the tail still runs up to 80
  } + FinishingSteps());
}

namespace {
const char kIncompleteMessage[] =
    "the message fields lack one of \"ZISFROMME\", \"ZMESSAGEDATE\", \"ZCHATSESSION\" and \"ZGROUPMEMBER\", "
    "or a non-empty \"ZSTANZAID\"";
}  // namespace

int CMergeWhatsApp::MergeMessageData(std::string destination, std::string source,
                                     MessageFieldMap fields) {
  Enter();
  if (destination.empty() || source.empty())
    return RefuseArguments(MERGE_ERR_ABORTED, MissingPath(destination, source));
  if (fields.empty()) return RefuseArguments(MERGE_ERR_ABORTED, "no message fields");
  return Guarded([&] {
    HostMessage message;
    // Refused: the buffers stay the host's. Taken: message frees them on every way out,
    // a path that names no file among them.
    if (TakeHostMessage(fields, message) != MERGE_OK) return RefuseArguments(MERGE_ERR_ABORTED, kIncompleteMessage);
    if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
    SetDestDBFilePath(destination);
    SetSourceDBFilePath(source);
    return RunSession([&](MergeSession& session) {
      CSQLiteDB dst;
      Status s = session.Stage(destDBFilePath, &dst);
      if (!s.ok()) return s;
      return MergeBuiltMessageInto(session, dst, message);
    });
  });
}

Status CMergeWhatsApp::MergeBuiltMessageInto(MergeSession& session, const CSQLiteDB& dest,
                                             HostMessage& m) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint, kSkip = corvane::kStopSkipsRest;
  Status s = RunPlan(nullptr, {{Nothing(), {5, kStop, 10}}});
  CSQLiteDB source;
  if (s.ok()) s = session.OpenSource(sourceDBFilePath, &source);
  if (!s.ok()) return s;
  std::unique_ptr<CopyEngine> e = NewWhatsAppEngine(dest, source);
  FinerMerge f(*e, Progress());
  const auto isNew = [&]() -> Status {
    int64_t there = 0;
    Status found = e->DestKeyOfNaturalKey(kMessage, {SQLParam(m.stanzaId.get())}, &there);
    if (found.ok() && there != 0) return Fail(MERGE_ERR_MESSAGE_EXISTS, "the message is there");
    return found;
  };
  // The message's chat (with group info and members) when the destination
  // lacks it, and its sender; the host names both by their keys in the source.
  const auto bring = [&]() -> Status {
    Status b;
    if (m.chatSession > 0) b = f.Selected().Bring(kChatSession, {m.chatSession});
    if (b.ok() && m.groupMember > 0) b = f.Selected().Bring(kGroupMember, {m.groupMember});
    return b;
  };
  return RunFinerMerge(f, Plan{
      {Work([&] { return PrepareFinerMerge(*e); }) + Work(isNew, {kMessage}) + Work(bring) +
           Copy({kChatSession, kGroupInfo, kGroupMember}) + Work([&] { return InsertHostMessage(*e, m); }),
       {15, kStop, 20, kStop, 25, kStop, 30, kStop, 60, kSkip, 75}},  // a stop at 60 still runs the tail up to 80
  } + FinishingSteps());
}

Status CMergeWhatsApp::InsertHostMessage(CopyEngine& e, const HostMessage& m) {
  int64_t chat = 0, member = 0;
  Status s;
  if (m.chatSession > 0) s = e.DestKeyOfSourceRow(kChatSession, m.chatSession, &chat);
  if (s.ok() && m.groupMember > 0) s = e.DestKeyOfSourceRow(kGroupMember, m.groupMember, &member);
  if (!s.ok()) return s;

  // What the host does not describe is 0 (or NULL for a reference, which 0
  // is not in this store); a few fields are those of a delivered text.
  const std::vector<std::pair<std::string, SQLParam>> row = {
      {"Z_OPT", SQLParam(0)},
      {"ZCHILDMESSAGESDELIVEREDCOUNT", SQLParam(0)},
      {"ZCHILDMESSAGESPLAYEDCOUNT", SQLParam(0)},
      {"ZCHILDMESSAGESREADCOUNT", SQLParam(0)},
      {"ZDATAITEMVERSION", SQLParam(2)},
      {"ZDOCID", SQLParam(0)},
      {"ZENCRETRYCOUNT", SQLParam(0)},
      {"ZFILTEREDRECIPIENTCOUNT", SQLParam(0)},
      {"ZFLAGS", SQLParam(0)},
      {"ZGROUPEVENTTYPE", SQLParam(0)},
      {"ZISFROMME", SQLParam(m.isFromMe)},
      {"ZMESSAGEERRORSTATUS", SQLParam(0)},
      {"ZMESSAGESTATUS", SQLParam(8)},
      {"ZMESSAGETYPE", SQLParam(0)},
      {"ZSORT", SQLParam(0)},
      {"ZSPOTLIGHTSTATUS", SQLParam(1)},
      {"ZSTARRED", SQLParam(0)},
      {"ZCHATSESSION", KeyOrNull(chat)},
      {"ZGROUPMEMBER", KeyOrNull(member)},
      {"ZMESSAGEDATE", SQLParam(static_cast<double>(m.messageDate))},
      {"ZSENTDATE", SQLParam(0.0)},
      {"ZFROMJID", TextOrNull(m.fromJid.get())},
      {"ZSTANZAID", TextOrNull(m.stanzaId.get())},
      {"ZTEXT", TextOrNull(m.text.get())},
      {"ZTOJID", TextOrNull(m.toJid.get())},
  };
  int64_t key = 0;
  return e.InsertBuiltRow(kMessage, row, &key);
}

Status CMergeWhatsApp::PrepareFinerMerge(CopyEngine& e) const {
  Status s = CheckStores(e);
  return s.ok() ? PrepareTables(e) : s;
}

// The finish of every finer merge: references, the chat order, the key counters.
Plan CMergeWhatsApp::FinishingSteps() {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  return {
      {Relink({kChatSession, kGroupInfo, kGroupMember}), {80, kStop}},
      {Relink({kMessage, kMediaItem}), {85, kStop}},
      {Relink({kDataItem, kMessageInfo}), {90, kStop}},
      {Nothing(), {95, kStop}},  // a message's chat and sender were re-pointed with the messages
      {Hooks(), {97, kStop}},    // the chat order
      {RaiseCounters(), {100}},
  };
}

Status CMergeWhatsApp::RunFinerMerge(FinerMerge& f, const Plan& plan) {
  Status s = f.Run(plan);
  if (s.ok()) corvane::ReportRefusedRows(f.Engine(), "CMergeWhatsApp", [this](const std::string& table, long long n) {
    NoteRefusedRows(table, n);
  });
  return s;
}
