#include "merge/messages/MessagesTables.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "merge/db/CSQLiteSchema.h"
#include "merge/messages/MessagesSchema.h"

namespace corvane {
namespace messages {
namespace {

// Indexed by SmsTable, so the order here must follow that enum.
const char* const kNames[kSmsTableCount] = {"handle",           "chat",
                                            "attachment",       "message",
                                            "chat_handle_join", "chat_message_join",
                                            "message_attachment_join"};

struct Layouts {
  std::vector<std::string> dest[kSmsTableCount], source[kSmsTableCount];
};

// Stops at the first query that fails, with the side and table in the status. An empty list is no
// error here; later steps take it as a table that side does not have.
Status ReadLayouts(CopyEngine& e, Layouts* l) {
  for (int t = 0; t < kSmsTableCount; ++t) {
    int rc = CSQLiteSchema(e.Dest()).ColumnNames(kNames[t], l->dest[t]);
    if (rc != SQLITE_OK) return SqlFail(rc, e.Dest(), std::string("reading the columns of ") + kNames[t]);
    rc = CSQLiteSchema(e.Source()).ColumnNames(kNames[t], l->source[t]);
    if (rc != SQLITE_OK) return SqlFail(rc, e.Source(), std::string("reading the columns of ") + kNames[t]);
  }
  return {};
}

std::string Quoted(const std::string& name) {
  std::string q;
  QuoteIdentifier(name, q);
  return q;
}

TableDesc Table(int t, std::vector<KeyPart> key, std::vector<Reference> refs = {}) {
  TableDesc d;
  d.name = kNames[t];
  d.keyRule = KeyRule::kRowid;
  d.key = std::move(key);
  d.references = std::move(refs);
  // Only message is mandatory; the other six may be absent.
  d.optional = t != kMessage;
  return d;
}

// A date of the source in the destination's unit, as a new value.
ValueTransform DateTransform(const Generations& g) {
  return [g](const SQLParam& v) -> SQLParam {
    if (v.kind() == SQLParam::Kind::Real) return SQLParam(ConvertRealDateUnit(v.real(), g.sourceNs, g.destNs));
    if (v.kind() != SQLParam::Kind::Integer) return v;
    return SQLParam(ConvertDateUnit(v.integer(), g.sourceNs, g.destNs));
  };
}

// The generation rules for a row table: the columns both sides have that are
// not written keep their default; original_guid where the source has none.
void ApplyColumnRules(TableDesc& d, int t, const Layouts& l, const Generations& g) {
  const std::vector<std::string>& dest = l.dest[t];
  const std::vector<std::string>& source = l.source[t];
  if (dest.empty() || source.empty()) return;
  const std::vector<WrittenColumn> written = WrittenColumns(kNames[t], dest, source);
  auto isWritten = [&written](const std::string& name) {
    for (const WrittenColumn& c : written)
      if (SameColumnName(c.destName, name)) return true;
    return false;
  };
  for (const std::string& c : dest)
    if (!SameColumnName(c, "ROWID") && FindColumn(source, c) >= 0 && !isWritten(c)) d.leftOut.push_back(c);
  const bool convert = g.destNs != g.sourceNs;
  for (const WrittenColumn& c : written) {
    if (!c.fallbackSourceName.empty()) {
      const std::string fallback = Quoted(c.fallbackSourceName);
      d.sourceExprs.emplace_back(c.destName, c.sourceName.empty()
                                                 ? fallback
                                                 : "ifnull(" + Quoted(c.sourceName) + ", " + fallback + ")");
    }
    if (c.date && convert) d.transforms.emplace_back(c.destName, DateTransform(g));
  }
}

// Join references are required, unlike a message's handle references, because a join row means
// nothing without both its rows.
Reference Join(const char* column, const char* parent) { return Reference(column, parent, /*required=*/true); }

}  // namespace

Status AddMessagesTables(CopyEngine& e, Generations* generations) {
  Layouts l;
  Status s = ReadLayouts(e, &l);
  if (!s.ok()) return s;
  Generations g;
  g.dest = MessageGeneration(l.dest[kMessage].size());
  g.source = MessageGeneration(l.source[kMessage].size());
  int rc = ReadDateUnit(e.Dest(), l.dest[kMessage], &g.destNs);
  if (rc != SQLITE_OK) return SqlFail(rc, e.Dest(), "reading the dates of message");
  rc = ReadDateUnit(e.Source(), l.source[kMessage], &g.sourceNs);
  if (rc != SQLITE_OK) return SqlFail(rc, e.Source(), "reading the dates of message");
  if (generations) *generations = g;

  KeyPart service("service");
  service.ifBothHaveIt = true;
  // The phone keeps handles with an empty id (the column is only NOT NULL):
  // such a handle is one like any other, its messages and chats point at it.
  TableDesc handle = Table(kHandle, {{"id", "", /*mayBeEmpty=*/true}, service});
  TableDesc chat = Table(kChat, {{"guid"}});
  TableDesc attachment = Table(kAttachment, {{"guid"}});
  Reference sender("handle_id", "handle", false, NoneValue::kZero);
  sender.bringsParent = true;  // a chosen message brings its handle
  Reference other("other_handle", "handle", false, NoneValue::kZero);
  other.bringsParent = true;
  TableDesc message = Table(kMessage, {{"guid"}}, {sender, other});

  // Join rows: a chosen chat brings its members and its messages' joins, a
  // chosen message its joins, which bring their chats; a join row brings
  // the rows it joins.
  Reference memberChat = Join("chat_id", "chat"), memberHandle = Join("handle_id", "handle");
  memberChat.belongs = Belongs::kPart;
  memberHandle.bringsParent = true;
  TableDesc chatHandle = Table(kChatHandleJoin, {{"chat_id", "chat"}, {"handle_id", "handle"}},
                               {memberChat, memberHandle});
  Reference inChat = Join("chat_id", "chat"), ofMessage = Join("message_id", "message");
  inChat.belongs = Belongs::kContent;
  inChat.bringsParent = true;
  ofMessage.belongs = Belongs::kPart;
  ofMessage.bringsParent = true;
  TableDesc chatMessage = Table(kChatMessageJoin, {{"chat_id", "chat"}, {"message_id", "message"}},
                                {inChat, ofMessage});
  Reference withMessage = Join("message_id", "message"), attached = Join("attachment_id", "attachment");
  withMessage.belongs = Belongs::kPart;
  attached.bringsParent = true;
  TableDesc messageAttachment = Table(kMessageAttachmentJoin,
                                      {{"message_id", "message"}, {"attachment_id", "attachment"}},
                                      {withMessage, attached});

  for (int t : {kHandle, kChat, kAttachment, kMessage}) {
    TableDesc& d = t == kHandle ? handle : t == kChat ? chat : t == kAttachment ? attachment : message;
    ApplyColumnRules(d, t, l, g);
  }
  // A join row's date: the source's, in the destination's unit, or where the
  // source has none, its message's.
  const std::vector<std::string>& cmjDest = l.dest[kChatMessageJoin];
  const std::vector<std::string>& cmjSource = l.source[kChatMessageJoin];
  const int destDate = FindColumn(cmjDest, "message_date");
  if (destDate >= 0 && !cmjSource.empty()) {
    if (FindColumn(cmjSource, "message_date") < 0 && FindColumn(l.source[kMessage], "date") >= 0)
      chatMessage.sourceExprs.emplace_back(
          cmjDest[destDate], "select m.\"date\" from \"message\" m where m.ROWID = \"chat_message_join\".\"message_id\"");
    if (g.destNs != g.sourceNs)
      chatMessage.transforms.emplace_back(cmjDest[destDate], DateTransform(g));
  }

  for (TableDesc* d : {&handle, &chat, &attachment, &message, &chatHandle, &chatMessage, &messageAttachment})
    e.AddTable(std::move(*d));
  return {};
}

}  // namespace messages
}  // namespace corvane
