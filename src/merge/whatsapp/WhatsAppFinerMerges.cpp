// The finer merges of the WhatsApp merger: chosen messages, chosen chat
// sessions, and one message the host builds. They run on the whole merge's
// engine: each chooses source rows, the table descriptions say what those
// bring along (Selection.h: a message its chat, sender, media item, data
// items and info; a chat its group info, members and messages), the
// destination's rows are recognised by natural key, and references, chat
// order and key counters are finished as in the whole merge.
//
// Progress and stop tests follow the interface's fixed order; the copying is
// done in a few set-based steps (one statement per table and chosen set), so
// the per-item progress values of the loops mark items rather than work.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "merge/engine/Selection.h"
#include "merge/engine/StoreCheck.h"
#include "merge/whatsapp/CMergeWhatsApp.h"
#include "merge/whatsapp/WhatsAppHostMessage.h"
#include "merge/whatsapp/WhatsAppSchema.h"

using corvane::CopyEngine;
using corvane::Fail;
using corvane::MergeSession;
using corvane::Selection;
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

// The source rows of table (messages or chats) whose column (quoted as the
// source spells it) equals value and that have a key, in key order; fresh
// gets those whose key the destination lacks, whatever column chose them.
// One statement of the engine's.
Status ChooseRows(CopyEngine& e, int table, const std::string& column, const std::string& value,
                  std::vector<int64_t>* chosen, std::vector<int64_t>* fresh) {
  return e.ChooseRows(table, {e.QuotedName(table) + "." + column + " = ?", {SQLParam(value)}}, chosen, fresh);
}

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
  if (destination.empty() || source.empty() || column.empty() || value.empty()) return refusal;
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return Guarded([&] {
    return RunSession([&](MergeSession& session) -> Status {
      CSQLiteDB src, dst;
      Status s = session.OpenSource(sourceDBFilePath, &src);
      if (!s.ok()) return s;
      std::string quoted;  // the host's column, as the source's table spells it
      if (src.QuoteColumnOf(WhatsAppTable(table).name.c_str(), column, quoted) != SQLITE_OK)
        return Fail(refusal, "no column " + column + " in " + WhatsAppTable(table).name);
      s = session.Stage(destDBFilePath, &dst);
      if (!s.ok()) return s;
      return (this->*into)(dst, src, quoted, value);
    });
  });
}

Status CMergeWhatsApp::MergeMessagesInto(const CSQLiteDB& dest, const CSQLiteDB& source,
                                         const std::string& column, const std::string& value) {
  if (ReportAndTestStop(5)) return Stopped();
  std::unique_ptr<CopyEngine> e = NewWhatsAppEngine(dest, source);
  Status s = CheckStores(*e);
  if (s.ok()) s = PrepareTables(*e);
  if (!s.ok()) return s;
  std::vector<int64_t> chosen, fresh;
  s = ChooseRows(*e, kMessage, column, value, &chosen, &fresh);
  if (!s.ok()) return s;
  ReportProgress(10);
  if (chosen.empty()) return Fail(MERGE_ERR_NOT_IN_SOURCE, "no such message in the source");
  if (fresh.empty()) return Fail(MERGE_ERR_MESSAGE_EXISTS, "every chosen message is there");

  // Their chats that the destination lacks come whole (group info, members),
  // then the messages and what they bring.
  Selection selection(*e);
  s = selection.Choose(kMessage, fresh);
  if (s.ok()) s = selection.Copy({kChatSession, kGroupInfo, kGroupMember, kMessage});
  if (!s.ok()) return s;
  if (ReportAndTestStop(15) || ReportAndTestStop(20)) return Stopped();
  s = selection.Copy({kMediaItem});
  if (!s.ok()) return s;
  if (ReportAndTestStop(25)) return Stopped();
  s = selection.Copy({kDataItem, kMessageInfo});
  if (!s.ok()) return s;
  if (ReportAndTestStop(30)) return Stopped();
  for (size_t i = 0; i < fresh.size(); ++i)
    if (ReportAndTestStop(60) || ReportAndTestStop(75)) break;  // the tail still runs up to 80
  return FinishFinerMerge(*e);
}

Status CMergeWhatsApp::MergeSessionsInto(const CSQLiteDB& dest, const CSQLiteDB& source,
                                         const std::string& column, const std::string& value) {
  ReportProgress(5);
  std::unique_ptr<CopyEngine> e = NewWhatsAppEngine(dest, source);
  Status s = CheckStores(*e);
  if (s.ok()) s = PrepareTables(*e);
  if (!s.ok()) return s;
  std::vector<int64_t> chosen, fresh;
  s = ChooseRows(*e, kChatSession, column, value, &chosen, &fresh);
  if (!s.ok()) return s;
  if (!chosen.empty() && fresh.empty()) return Fail(MERGE_ERR_SESSION_EXISTS, "every chosen chat is there");
  if (ReportAndTestStop(10)) return Stopped();
  if (chosen.empty()) return Fail(MERGE_ERR_NOT_IN_SOURCE, "no such chat in the source");

  // The chats bring their group info, members and messages (one-to-one chats
  // too), then what their messages need: all chats at once, as one copy per
  // table reads the source's rows once (a copy per chat would read a big
  // table's rows once per chat).
  Selection selection(*e);
  s = selection.Choose(kChatSession, fresh);
  if (s.ok()) s = selection.Copy({kChatSession});
  if (!s.ok()) return s;
  if (ReportAndTestStop(15)) return Stopped();
  s = selection.Copy({kGroupInfo, kGroupMember, kMessage, kMediaItem, kDataItem, kMessageInfo});
  if (!s.ok()) return s;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (ReportAndTestStop(40) || ReportAndTestStop(75)) break;  // the tail still runs up to 80
  return FinishFinerMerge(*e);
}

int CMergeWhatsApp::MergeMessageData(std::string destination, std::string source,
                                     MessageFieldMap fields) {
  Enter();
  if (destination.empty() || source.empty() || fields.empty()) return MERGE_ERR_ABORTED;
  return Guarded([&] {
    HostMessage message;
    // Refused: the buffers stay the host's. Taken: message frees them on every way out,
    // a path that names no file among them.
    if (TakeHostMessage(fields, message) != MERGE_OK) return static_cast<int>(MERGE_ERR_ABORTED);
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
  if (ReportAndTestStop(5)) return Stopped();
  ReportProgress(10);
  CSQLiteDB source;
  Status s = session.OpenSource(sourceDBFilePath, &source);
  if (!s.ok()) return s;
  std::unique_ptr<CopyEngine> e = NewWhatsAppEngine(dest, source);
  s = CheckStores(*e);
  if (s.ok()) s = PrepareTables(*e);
  int64_t there = 0;
  if (s.ok()) s = e->DestKeyOfNaturalKey(kMessage, {SQLParam(m.stanzaId.get())}, &there);
  if (!s.ok()) return s;
  if (there != 0) return Fail(MERGE_ERR_MESSAGE_EXISTS, "the message is there");

  // The message's chat (with group info and members) when the destination
  // lacks it, and its sender; the host names both by their keys in the source.
  Selection selection(*e);
  if (m.chatSession > 0) s = selection.Bring(kChatSession, {m.chatSession});
  if (s.ok() && m.groupMember > 0) s = selection.Bring(kGroupMember, {m.groupMember});
  if (s.ok()) s = selection.Copy({kChatSession, kGroupInfo, kGroupMember});
  int64_t chat = 0, member = 0;
  if (s.ok() && m.chatSession > 0) s = e->DestKeyOfSourceRow(kChatSession, m.chatSession, &chat);
  if (s.ok() && m.groupMember > 0) s = e->DestKeyOfSourceRow(kGroupMember, m.groupMember, &member);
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
  s = e->InsertBuiltRow(kMessage, row, &key);
  if (!s.ok()) return s;
  for (int p : {15, 20, 25, 30})
    if (ReportAndTestStop(p)) return Stopped();
  if (!ReportAndTestStop(60)) (void)ReportAndTestStop(75);  // a stop here still runs the tail up to 80
  return FinishFinerMerge(*e);
}

Status CMergeWhatsApp::FinishFinerMerge(CopyEngine& e) {
  auto relink = [&e](std::vector<int> tables) {
    return [&e, tables] {
      for (int t : tables) {
        Status s = e.Relink(t);
        if (!s.ok()) return s;
      }
      return Status();
    };
  };
  const int kStop = kStopPoint;
  Status s = Steps({
      {relink({kChatSession, kGroupInfo, kGroupMember}), {80, kStop}},
      {relink({kMessage, kMediaItem}), {85, kStop}},
      {relink({kDataItem, kMessageInfo}), {90, kStop}},
      {relink({}), {95, kStop}},  // a message's chat and sender were re-pointed with the messages
      {[&e] { return e.RunAfterMergeHooks(); }, {97, kStop}},  // the chat order
      {[&e] { return e.RaiseKeyCounters(); }, {100}},
  });
  if (s.ok()) corvane::ReportRefusedRows(e, "CMergeWhatsApp", [this](const std::string& table, long long n) {
    NoteRefusedRows(table, n);
  });
  return s;
}
