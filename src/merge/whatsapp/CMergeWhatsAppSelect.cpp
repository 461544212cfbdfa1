// The finer merges of the WhatsApp merger: chosen messages, chosen chat
// sessions, and one message the host builds. They run on the whole merge's
// engine (WaEngine.h): each copies a chosen subset of source rows, the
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

#include "merge/whatsapp/CMergeWhatsApp.h"
#include "merge/whatsapp/WhatsAppHostMessage.h"

using corvane::whatsapp::HostMessage;
using corvane::whatsapp::kChatSession;
using corvane::whatsapp::kDataItem;
using corvane::whatsapp::kGroupInfo;
using corvane::whatsapp::kGroupMember;
using corvane::whatsapp::kMediaItem;
using corvane::whatsapp::kMessage;
using corvane::whatsapp::kMessageInfo;
using corvane::whatsapp::RowFilter;
using corvane::whatsapp::Table;
using corvane::whatsapp::TableSpec;
using corvane::whatsapp::TakeHostMessage;
using corvane::whatsapp::WaEngine;
using corvane::whatsapp::WaStatus;

namespace {

struct CloseOnExit {
  CSQLiteDB& db;
  ~CloseOnExit() { db.CloseDB(); }
};

// Keys as one bound JSON array: a chosen set of any size is one statement.
SQLParam JsonKeys(const std::vector<int64_t>& keys) {
  std::string json = "[";
  for (size_t i = 0; i < keys.size(); ++i) json += (i ? "," : "") + std::to_string(keys[i]);
  return SQLParam(json + "]");
}

const char* const kInKeys = " in (select value from json_each(?))";

// Rows whose own column (one of the program's names) is one of keys.
RowFilter InKeys(const char* column, const std::vector<int64_t>& keys) {
  return RowFilter{std::string("\"") + column + "\"" + kInKeys, {JsonKeys(keys)}};
}

RowFilter Equals(const char* column, int64_t key) {
  return RowFilter{std::string("\"") + column + "\" = ?", {SQLParam(key)}};
}

// The first column of every row of a query, as keys.
int QueryKeys(const CSQLiteDB& db, const std::string& sql, const SQLParams& params,
              std::vector<int64_t>* keys) {
  CSQLiteStatement st;
  int rc = st.Prepare(db, sql.c_str());
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  while (rc == SQLITE_OK && (rc = st.Step()) == SQLITE_ROW) {
    keys->push_back(st.ColumnInt64(0));
    rc = SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The source rows of table (messages or chats: keyed by one column of their
// own) whose column equals value and that have a key, in key order; fresh
// gets those whose key the destination lacks, whatever column chose them.
int ChooseRows(WaEngine& e, const CSQLiteDB& source, int table, const std::string& column,
               const std::string& value, std::vector<int64_t>* chosen,
               std::vector<int64_t>* fresh) {
  const TableSpec& spec = Table(table);
  const std::string key = std::string("\"") + spec.key[0].column + "\"";
  int rc = QueryKeys(source,
                     std::string("select \"Z_PK\" from \"") + spec.name + "\" where " + column +
                         " = ? and length(" + key + ") > 0 order by " + key + ", \"Z_PK\"",
                     {SQLParam(value)}, chosen);
  for (int64_t k : *chosen)
    if (e.DestKeyOfSourceRow(table, k) == 0) fresh->push_back(k);
  return rc;
}

// Every table a finer merge reads or writes, prepared up front, so that a
// store it cannot work on fails at once with its code.
WaStatus PrepareTables(WaEngine& e) {
  for (int t : {kChatSession, kGroupInfo, kGroupMember, kMessage, kMediaItem, kDataItem,
                kMessageInfo}) {
    WaStatus s = e.PrepareTable(t);
    if (!s.ok()) return s;
  }
  return {};
}

// Runs the copies in order, stopping at the first failure.
WaStatus CopyAll(WaEngine& e, const std::vector<std::pair<int, RowFilter>>& copies) {
  for (const auto& c : copies) {
    WaStatus s = e.CopyRows(c.first, &c.second);
    if (!s.ok()) return s;
  }
  return {};
}

// A group's members, and the senders of the chosen messages (messageSet: an
// SQL set of source message keys, with its parameters after the chats').
RowFilter MembersOf(const std::string& chatSet, const std::string& messageSet, SQLParams params) {
  return RowFilter{"\"ZCHATSESSION\"" + chatSet +
                       " or \"Z_PK\" in (select m.\"ZGROUPMEMBER\" from \"ZWAMESSAGE\" m where m.\"Z_PK\"" +
                       messageSet + ")",
                   std::move(params)};
}

SQLParam TextOrNull(const char* text) {
  return text && *text ? SQLParam(text) : SQLParam();  // an empty text is no text
}

SQLParam KeyOrNull(int64_t key) { return key > 0 ? SQLParam(key) : SQLParam(); }

}  // namespace

bool CMergeWhatsApp::ReportAndTestStop(int percent) {
  ReportProgress(percent);
  return stopFlag;
}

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
  stopFlag = false;
  if (destination.empty() || source.empty() || column.empty() || value.empty()) return refusal;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  CSQLiteDB src;
  CloseOnExit close{src};
  int rc = src.OpenReadOnlyDB(sourceDBFilePath.c_str());
  if (rc != SQLITE_OK) return rc;
  std::string quoted;  // the host's column, as the source's table spells it
  if (src.QuoteColumnOf(Table(table).name, column, quoted) != SQLITE_OK) return refusal;
  try {
    return MergeThroughWorkingCopy(destDBFilePath, [&](const std::string& workingCopy) {
      return (this->*into)(workingCopy, src, quoted, value);
    });
  } catch (...) {  // allocation: the frame has removed the working copy
    EndEngine();
    return MERGE_ERR_FAILED;
  }
}

WaEngine* CMergeWhatsApp::FinerEngine(const std::string& workingCopy, int* rc) {
  WaEngine* e = EngineFor(workingCopy, rc);  // an unopenable source gives its code here
  if (!e) return nullptr;
  WaStatus s = PrepareTables(*e);
  if (s.ok()) return e;
  *rc = s.code;
  return nullptr;
}

int CMergeWhatsApp::MergeMessagesInto(const std::string& workingCopy, const CSQLiteDB& source,
                                      const std::string& column, const std::string& value) {
  EngineGuard end{this};
  if (ReportAndTestStop(5)) return MERGE_ERR_ABORTED;
  int rc = SQLITE_OK;
  WaEngine* e = FinerEngine(workingCopy, &rc);
  if (!e) return rc;
  std::vector<int64_t> chosen, fresh;
  rc = ChooseRows(*e, source, kMessage, column, value, &chosen, &fresh);
  if (rc != SQLITE_OK) return rc;
  ReportProgress(10);
  if (chosen.empty()) return MERGE_ERR_NOT_IN_SOURCE;
  if (fresh.empty()) return MERGE_ERR_MESSAGE_EXISTS;

  // Their chats that the destination lacks come whole (group info, members).
  std::vector<int64_t> chats, newChats;
  rc = QueryKeys(source,
                 std::string("select distinct \"ZCHATSESSION\" from \"ZWAMESSAGE\" where \"Z_PK\"") +
                     kInKeys + " and \"ZCHATSESSION\" is not null",
                 {JsonKeys(fresh)}, &chats);
  if (rc != SQLITE_OK) return rc;
  for (int64_t c : chats)
    if (e->DestKeyOfSourceRow(kChatSession, c) == 0) newChats.push_back(c);
  WaStatus s = CopyAll(
      *e, {{kChatSession, InKeys("Z_PK", newChats)},
           {kGroupInfo, InKeys("ZCHATSESSION", newChats)},
           {kGroupMember, MembersOf(kInKeys, kInKeys, {JsonKeys(newChats), JsonKeys(fresh)})},
           {kMessage, InKeys("Z_PK", fresh)}});
  if (!s.ok()) return s.code;
  if (ReportAndTestStop(15) || ReportAndTestStop(20)) return MERGE_ERR_ABORTED;
  s = CopyAll(*e, {{kMediaItem, InKeys("ZMESSAGE", fresh)}});
  if (!s.ok()) return s.code;
  if (ReportAndTestStop(25)) return MERGE_ERR_ABORTED;
  s = CopyAll(*e, {{kDataItem, InKeys("ZMESSAGE", fresh)}, {kMessageInfo, InKeys("ZMESSAGE", fresh)}});
  if (!s.ok()) return s.code;
  if (ReportAndTestStop(30)) return MERGE_ERR_ABORTED;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (ReportAndTestStop(60) || ReportAndTestStop(75)) break;  // the tail still runs up to 80
  return FinishFinerMerge(*e);
}

int CMergeWhatsApp::MergeSessionsInto(const std::string& workingCopy, const CSQLiteDB& source,
                                      const std::string& column, const std::string& value) {
  EngineGuard end{this};
  ReportProgress(5);
  int rc = SQLITE_OK;
  WaEngine* e = FinerEngine(workingCopy, &rc);
  if (!e) return rc;
  std::vector<int64_t> chosen, fresh;
  rc = ChooseRows(*e, source, kChatSession, column, value, &chosen, &fresh);
  if (rc != SQLITE_OK) return rc;
  if (!chosen.empty() && fresh.empty()) return MERGE_ERR_SESSION_EXISTS;
  if (ReportAndTestStop(10)) return MERGE_ERR_ABORTED;
  if (chosen.empty()) return MERGE_ERR_NOT_IN_SOURCE;

  WaStatus s = CopyAll(*e, {{kChatSession, InKeys("Z_PK", fresh)}});
  if (!s.ok()) return s.code;
  if (ReportAndTestStop(15)) return MERGE_ERR_ABORTED;
  // The chats bring their group info, members and messages (one-to-one chats
  // too), then what their messages need: all chats at once, as one copy per
  // table reads the source's rows once (a copy per chat would read a big
  // table's rows once per chat).
  const std::string messagesOfChats =
      std::string(" in (select x.\"Z_PK\" from \"ZWAMESSAGE\" x where x.\"ZCHATSESSION\"") + kInKeys + ")";
  const RowFilter ofMessages{"\"ZMESSAGE\"" + messagesOfChats, {JsonKeys(fresh)}};
  s = CopyAll(*e, {{kGroupInfo, InKeys("ZCHATSESSION", fresh)},
                   {kGroupMember, MembersOf(kInKeys, messagesOfChats, {JsonKeys(fresh), JsonKeys(fresh)})},
                   {kMessage, InKeys("ZCHATSESSION", fresh)},
                   {kMediaItem, ofMessages},
                   {kDataItem, ofMessages},
                   {kMessageInfo, ofMessages}});
  if (!s.ok()) return s.code;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (ReportAndTestStop(40) || ReportAndTestStop(75)) break;  // the tail still runs up to 80
  return FinishFinerMerge(*e);
}

int CMergeWhatsApp::MergeMessageData(std::string destination, std::string source,
                                     MessageFieldMap fields) {
  stopFlag = false;
  if (destination.empty() || source.empty() || fields.empty()) return MERGE_ERR_ABORTED;
  try {
    HostMessage message;
    // Refused: the buffers stay the host's. Taken: message frees them on every way out.
    if (TakeHostMessage(fields, message) != MERGE_OK) return MERGE_ERR_ABORTED;
    SetDestDBFilePath(destination);
    SetSourceDBFilePath(source);
    return MergeThroughWorkingCopy(destDBFilePath, [&](const std::string& workingCopy) {
      return MergeBuiltMessageInto(workingCopy, message);
    });
  } catch (...) {
    EndEngine();
    return MERGE_ERR_FAILED;
  }
}

int CMergeWhatsApp::MergeBuiltMessageInto(const std::string& workingCopy, HostMessage& m) {
  EngineGuard end{this};
  if (ReportAndTestStop(5)) return MERGE_ERR_ABORTED;
  ReportProgress(10);
  int rc = SQLITE_OK;
  WaEngine* e = FinerEngine(workingCopy, &rc);
  if (!e) return rc;
  WaStatus s;
  if (e->DestKeyOfTextKey(kMessage, m.stanzaId.get()) != 0) return MERGE_ERR_MESSAGE_EXISTS;

  // The message's chat (with group info and members) when the destination
  // lacks it, and its sender; the host names both by their keys in the source.
  if (m.chatSession > 0 && e->DestKeyOfSourceRow(kChatSession, m.chatSession) == 0) {
    s = CopyAll(*e, {{kChatSession, Equals("Z_PK", m.chatSession)},
                     {kGroupInfo, Equals("ZCHATSESSION", m.chatSession)},
                     {kGroupMember, Equals("ZCHATSESSION", m.chatSession)}});
    if (!s.ok()) return s.code;
  }
  if (m.groupMember > 0 && e->DestKeyOfSourceRow(kGroupMember, m.groupMember) == 0) {
    s = CopyAll(*e, {{kGroupMember, Equals("Z_PK", m.groupMember)}});
    if (!s.ok()) return s.code;
  }
  const int64_t chat = m.chatSession > 0 ? e->DestKeyOfSourceRow(kChatSession, m.chatSession) : 0;
  const int64_t member = m.groupMember > 0 ? e->DestKeyOfSourceRow(kGroupMember, m.groupMember) : 0;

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
  if (!s.ok()) return s.code;
  for (int p : {15, 20, 25, 30})
    if (ReportAndTestStop(p)) return MERGE_ERR_ABORTED;
  if (!ReportAndTestStop(60)) (void)ReportAndTestStop(75);  // a stop here still runs the tail up to 80
  return FinishFinerMerge(*e);
}

int CMergeWhatsApp::FinishFinerMerge(WaEngine& e) {
  // Each step's tables, then the progress value after it; a stop is tested
  // after every value but the last.
  const struct {
    std::vector<int> tables;
    int percent;
  } steps[] = {
      {{kChatSession, kGroupInfo, kGroupMember}, 80},
      {{kMessage, kMediaItem}, 85},
      {{kDataItem, kMessageInfo}, 90},
      {{}, 95},  // a message's chat and sender were re-pointed with the messages
  };
  for (const auto& step : steps) {
    for (int t : step.tables) {
      WaStatus s = e.Relink(t);
      if (!s.ok()) return s.code;
    }
    if (ReportAndTestStop(step.percent)) return MERGE_ERR_ABORTED;
  }
  WaStatus s = e.RecomputeChatOrder();
  if (!s.ok()) return s.code;
  if (ReportAndTestStop(97)) return MERGE_ERR_ABORTED;
  s = e.RaiseKeyCounters();
  ReportProgress(100);
  return s.code;
}
