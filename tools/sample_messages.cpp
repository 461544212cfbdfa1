// Sample pair: two backups of one phone's iOS Messages store (sms.db), made
// by the benchmark's generator at a size that prints on one screen: the older
// backup from an iOS 10 phone (dates in seconds), the newer one from the
// same history on iOS 13 (dates in nanoseconds, more columns). The newer
// backup holds every chat and message of the older one, a few later
// messages in those chats and one new chat; the merge adds exactly those,
// converted to the older store's schema.

#include "messages_gen.h"
#include "sample.h"

namespace corvane_host {

namespace {

corvane_storegen::MessagesGenParams SampleParams() {
  corvane_storegen::MessagesGenParams p = corvane_storegen::MessagesGenParams::Small();
  // A seed whose draw gives every chat a few messages and one of them is a
  // group; the new messages land in old chats and the new one.
  p.seed = 69;
  p.messages = 24;
  p.chats = 4;
  p.newMessages = 8;
  p.newChats = 1;
  p.groupShare = 0.25;
  // Nothing deleted since the older backup, no back-dated messages and no
  // message in two chats, so the listing shows the source as the destination
  // plus what the merge adds.
  p.droppedMessageShare = 0;
  p.droppedChatShare = 0;
  p.backdatedShare = 0;
  p.twoChatShare = 0;
  p.newMemberGroupShare = 0;
  p.destinationSchema = corvane_storegen::SmsSchema::kIos10;
  p.sourceSchema = corvane_storegen::SmsSchema::kIos13;
  return p;
}

// One line per message, grouped by chat in date order: chat, date (either
// unit: no date in seconds reaches 10^10), who sent it and what.
const char* const kMessageList =
    "select coalesce(nullif(c.display_name, ''), c.chat_identifier, '?') || '  ' ||"
    " strftime('%Y-%m-%d %H:%M', (case when abs(m.date) >= 10000000000 then m.date / 1000000000"
    "  else m.date end) + 978307200, 'unixepoch') || '  ' ||"
    " case when m.is_from_me = 1 then 'me' else coalesce(h.id, 'someone') end || ': ' ||"
    " case when m.text = char(65532) then '[attachment]'"
    "  when length(replace(m.text, char(10), ' ')) > 60"
    "   then substr(replace(m.text, char(10), ' '), 1, 57) || '...'"
    "  else replace(m.text, char(10), ' ') end"
    " from message m"
    " left join chat_message_join j on j.message_id = m.ROWID"
    " left join chat c on c.ROWID = j.chat_id"
    " left join handle h on h.ROWID = m.handle_id"
    " order by c.chat_identifier, m.date, m.guid";

}  // namespace

bool MakeMessagesSample(const std::string& dir, SamplePair& pair, std::string& error) {
  // The generator writes only to a path that does not exist yet: the start
  // removes what an earlier run left.
  if (!StartOneFilePair(dir, "messages", "messages",
                        "iOS Messages store, an iOS 10 backup and a newer iOS 13 one", "sms.db",
                        kMessageList, "messages", pair, error)) {
    return false;
  }
  error = corvane_storegen::GenerateMessagesPair(SampleParams(), pair.destination, pair.source);
  return error.empty();
}

}  // namespace corvane_host
