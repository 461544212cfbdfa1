// Sample pair: two backups of one phone's WhatsApp chat store
// (ChatStorage.sqlite, the app's real schema), made by the benchmark's
// generator at a size that prints on one screen. The newer backup (the
// source) holds every chat and message of the older one, a few later
// messages in those chats and one new chat; the merge adds exactly those.

#include "sample.h"
#include "whatsapp_gen.h"

namespace corvane_host {

namespace {

corvane_storegen::WhatsAppGenParams SampleParams() {
  corvane_storegen::WhatsAppGenParams p = corvane_storegen::WhatsAppGenParams::Small();
  // A seed whose draw gives every chat a few messages and one of them is a
  // group; the new messages land in two old chats and the new one.
  p.seed = 7;
  p.messages = 24;
  p.chats = 4;
  p.newMessages = 8;
  p.newChats = 1;
  // Nothing deleted since the older backup and no back-dated messages, so the
  // listing shows the source as the destination plus what the merge adds.
  p.droppedMessageShare = 0;
  p.droppedChatShare = 0;
  p.backdatedShare = 0;
  return p;
}

// One line per message, grouped by chat in date order: chat, date, who sent
// it and what (media by its kind, long texts cut).
const char* const kMessageList =
    "select coalesce(c.ZPARTNERNAME, c.ZCONTACTJID, '?') || '  ' ||"
    " strftime('%Y-%m-%d %H:%M', m.ZMESSAGEDATE + 978307200, 'unixepoch') || '  ' ||"
    " case when m.ZISFROMME = 1 then 'me'"
    "  when g.ZCONTACTNAME is not null then g.ZCONTACTNAME"
    "  when g.ZMEMBERJID like '%@s.whatsapp.net' then '+' || replace(g.ZMEMBERJID, '@s.whatsapp.net', '')"
    "  when g.Z_PK is not null then g.ZMEMBERJID"
    "  when c.ZSESSIONTYPE = 1 then 'someone'"
    "  else coalesce(c.ZPARTNERNAME, 'them') end || ': ' ||"
    " case m.ZMESSAGETYPE when 0 then"
    "   case when length(replace(m.ZTEXT, char(10), ' ')) > 60"
    "    then substr(replace(m.ZTEXT, char(10), ' '), 1, 57) || '...'"
    "    else replace(m.ZTEXT, char(10), ' ') end"
    "  when 1 then '[photo]' when 2 then '[video]' when 3 then '[voice message]'"
    "  when 5 then '[location]' when 8 then '[document]' when 6 then '[group change]'"
    "  when 10 then '[group change]' else '[message]' end"
    " from ZWAMESSAGE m"
    " left join ZWACHATSESSION c on c.Z_PK = m.ZCHATSESSION"
    " left join ZWAGROUPMEMBER g on g.Z_PK = m.ZGROUPMEMBER"
    " order by c.ZPARTNERNAME, m.ZMESSAGEDATE, m.ZSORT";

}  // namespace

bool MakeWhatsAppSample(const std::string& dir, SamplePair& pair, std::string& error) {
  // The generator writes only to a path that does not exist yet: the start
  // removes what an earlier run left.
  if (!StartOneFilePair(dir, "whatsapp", "whatsapp", "WhatsApp chat store", "ChatStorage.sqlite",
                        kMessageList, "messages", pair, error)) {
    return false;
  }
  error = corvane_storegen::GenerateWhatsAppPair(SampleParams(), pair.destination, pair.source);
  return error.empty();
}

}  // namespace corvane_host
