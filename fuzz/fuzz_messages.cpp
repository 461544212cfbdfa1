// A whole merge of two small iOS Messages stores made by the generator (the
// iOS 13 schema with its indexes and triggers), each first changed by edits
// from the input (fuzz_edits.h).
#include "corvane/MergeResult.h"
#include "fuzz_merge_util.h"
#include "messages_gen.h"

namespace {

struct Setup {

  fuzz::Target t;
  std::unique_ptr<CMergeBase> merger{CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES)};
  Setup() {
    const std::string dir = fuzz::MakeFolder("messages");
    t.dest = {{dir + "/dest.db"}, {dir + "/dest-template.db"}};
    t.source = {{dir + "/source.db"}, {dir + "/source-template.db"}};
    corvane_storegen::MessagesGenParams p = corvane_storegen::MessagesGenParams::Small();
    p.messages = 40;
    p.chats = 6;
    p.newMessages = 12;
    p.newChats = 2;
    p.meanGroupMembers = 2;
    p.attachmentShare = 0.2;
    p.reactionShare = 0.1;
    p.twoChatShare = 0.1;
    if (!corvane_storegen::GenerateMessagesPair(p, t.dest.templates[0], t.source.templates[0]).empty()) std::abort();
    t.focus = [](const std::string& table) {
      for (const char* m : {"message", "chat", "handle", "attachment", "chat_handle_join", "chat_message_join",
                            "message_attachment_join"})
        if (table == m) return true;
      return false;
    };
    t.merge = [this] { return merger->MergeAllData(t.dest.files[0], t.source.files[0]); };
    // A finer merge: a chat the destination lacks, the messages whose column
    // holds a source row's value (or an odd one), or a host-built message.
    t.finer = [this](uint8_t pick, bool* repeat) -> std::function<int()> {
      const std::string& d = t.dest.files[0];
      const std::string& s = t.source.files[0];
      switch (pick % 4) {
        case 0: {
          const std::vector<std::string> chat = fuzz::Attached(
              d, s,
              "select chat_identifier from s.chat where chat_identifier is not null and guid not in"
              " (select guid from main.chat where guid is not null) order by rowid limit 1");
          if (chat.empty()) return [] { return 0; };
          return [this, d, s, chat] { return merger->MergeChatSession(d, s, "chat_identifier", chat[0]); };
        }
        case 1:
        case 2: {
          static const char* columns[] = {"guid", "handle_id", "text", "date", "service", "ROWID", "GUID", "is_from_me"};
          const std::string column = columns[(pick / 4) % 8];
          const std::string value =
              pick % 4 == 1 ? fuzz::Nth(fuzz::Query(s, "select cast(" + column + " as text) from message order by rowid"),
                                        pick / 32)
                            : fuzz::OddTexts()[(pick / 32) % fuzz::OddTexts().size()];
          return [this, d, s, column, value] { return merger->MergeMessage(d, s, column, value); };
        }
        default: {
          *repeat = false;  // each call makes a message with a new guid
          std::vector<std::string> handles = fuzz::Query(s, "select rowid from handle order by rowid");
          int32_t handle = static_cast<int32_t>(fuzz::OddInts()[(pick / 4) % fuzz::OddInts().size()]);
          if (pick & 0x40 && !handles.empty()) handle = std::stoi(fuzz::Nth(handles, pick));
          if (pick & 0x80) handle = -handle;
          int64_t date = fuzz::OddInts()[(pick / 8) % fuzz::OddInts().size()];
          std::string text = fuzz::OddTexts()[pick % fuzz::OddTexts().size()];
          std::string room = fuzz::OddTexts()[(pick / 16) % fuzz::OddTexts().size()];
          return [this, d, s, pick, handle, date, text, room]() mutable {
            unsigned char one = 1;
            MessageFieldMap fields = {{"handle_id", &handle}, {"date", &date}, {"text", text.data()}, {"is_from_me", &one}};
            if (pick & 0x20) fields["cache_roomnames"] = room.data();
            if (pick & 0x10) fields["service"] = const_cast<char*>("iMessage");
            return merger->MergeMessageData(d, s, fields);
          };
        }
      }
    };
    t.refused = [this] { return !merger->LastRefusedRows().empty(); };
    // The account repair, and what the destination's own triggers fill in
    // for messages that got join rows.
    t.changeable = {{"chat", "account_id"},
                    {"message", "account_guid"},
                    {"message", "has_dd_results"},
                    {"message", "cache_roomnames"},
                    {"message", "cache_has_attachments"}};
    // A row whose guid (a handle whose service) is NULL or empty has no key:
    // the merge passes it over. A handle's id may be empty.
    t.missingKeys = [this] {
      std::vector<std::string> out;
      for (const char* table : {"message", "chat", "attachment"}) {
        const std::string q = std::string("select '") + table + " ' || quote(guid) from s." + table +
                              " where length(cast(guid as blob)) > 0 and guid not in (select guid from main." + table +
                              " where guid is not null)";
        for (const std::string& m : fuzz::Attached(t.dest.files[0], t.source.files[0], q)) out.push_back(m);
      }
      for (const std::string& m :
           fuzz::Attached(t.dest.files[0], t.source.files[0],
                          "select 'handle ' || quote(id) || ' ' || quote(service) from s.handle h where id is not null and length(cast(service as blob)) > 0 and not exists"
                          " (select 1 from main.handle d where d.id is h.id and d.service is h.service)"))
        out.push_back(m);
      return out;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  fuzz::Run(s.t, data, size);
  return 0;
}
