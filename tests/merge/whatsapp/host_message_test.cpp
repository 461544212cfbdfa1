// The host-built message's field checks and buffer ownership. Run under
// AddressSanitizer: a leak or a double free fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "merge/whatsapp/WhatsAppHostMessage.h"

using namespace corvane::whatsapp;

namespace {

char* Dup(const char* s) {
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

struct HostInput {
  int isFromMe = 1, date = 100, chat = 5, member = 0;
  MessageFieldMap fields;
  HostInput() {
    fields["ZISFROMME"] = &isFromMe;
    fields["ZMESSAGEDATE"] = &date;
    fields["ZCHATSESSION"] = &chat;
    fields["ZGROUPMEMBER"] = &member;
    fields["ZSTANZAID"] = Dup("3A0000000000000000AA");
    fields["ZTEXT"] = Dup("hello");
    fields["ZFROMJID"] = nullptr;
    fields["ZTOJID"] = Dup("1@s.whatsapp.net");
  }
  // Frees what is still the host's (after a refusal).
  void FreeTexts() {
    for (const char* key : {"ZSTANZAID", "ZTEXT", "ZFROMJID", "ZTOJID"}) {
      auto it = fields.find(key);
      if (it != fields.end()) std::free(it->second);
    }
  }
};

}  // namespace

TEST(HostMessage, RefusesMissingOrNullRequiredFieldsAndLeavesBuffersToHost) {
  struct Case {
    const char* key;
    bool erase;  // missing rather than null
  };
  const Case cases[] = {{"ZISFROMME", true},    {"ZISFROMME", false},    {"ZMESSAGEDATE", true},
                        {"ZMESSAGEDATE", false}, {"ZCHATSESSION", true},  {"ZCHATSESSION", false},
                        {"ZGROUPMEMBER", true},  {"ZGROUPMEMBER", false}, {"ZSTANZAID", true},
                        {"ZSTANZAID", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.erase ? " missing" : " null"));
    HostInput in;
    if (!std::strcmp(c.key, "ZSTANZAID")) std::free(in.fields[c.key]);
    if (c.erase)
      in.fields.erase(c.key);
    else
      in.fields[c.key] = nullptr;
    HostMessage out;
    EXPECT_EQ(MERGE_ERR_ABORTED, TakeHostMessage(in.fields, out));
    EXPECT_EQ(nullptr, out.text.get());
    in.FreeTexts();  // still the host's: freeing them must be the only free
  }
}

TEST(HostMessage, RefusesEmptyMapAndEmptyStanzaId) {
  HostMessage out;
  EXPECT_EQ(MERGE_ERR_ABORTED, TakeHostMessage(MessageFieldMap(), out));
  HostInput in;
  std::free(in.fields["ZSTANZAID"]);
  in.fields["ZSTANZAID"] = Dup("");
  EXPECT_EQ(MERGE_ERR_ABORTED, TakeHostMessage(in.fields, out));
  in.FreeTexts();
}

TEST(HostMessage, TakesTextsAndReadsIntegers) {
  HostInput in;
  char* text = static_cast<char*>(in.fields["ZTEXT"]);
  in.fields["ZOTHER"] = &in.date;  // ignored
  in.fields.erase("ZFROMJID");     // a missing text is a null text
  HostMessage out;
  ASSERT_EQ(MERGE_OK, TakeHostMessage(in.fields, out));
  EXPECT_EQ(text, out.text.get());  // the buffer itself, no copy
  EXPECT_STREQ("3A0000000000000000AA", out.stanzaId.get());
  EXPECT_EQ(nullptr, out.fromJid.get());
  EXPECT_EQ(1, out.isFromMe);
  EXPECT_EQ(100, out.messageDate);
  EXPECT_EQ(5, out.chatSession);
  EXPECT_EQ(0, out.groupMember);
  // out frees the three buffers; the host must not.
}

TEST(HostMessage, SameBufferUnderSeveralKeysIsFreedOnce) {
  HostInput in;
  std::free(in.fields["ZTEXT"]);
  std::free(in.fields["ZTOJID"]);
  char* shared = static_cast<char*>(in.fields["ZSTANZAID"]);
  in.fields["ZTEXT"] = shared;
  in.fields["ZTOJID"] = shared;
  in.fields["ZFROMJID"] = shared;
  HostMessage out;
  ASSERT_EQ(MERGE_OK, TakeHostMessage(in.fields, out));
  EXPECT_EQ(shared, out.fromJid.get());  // first key read owns it
  for (const char* p : {out.stanzaId.get(), out.text.get(), out.toJid.get()}) {
    EXPECT_STREQ("3A0000000000000000AA", p);
    EXPECT_NE(shared, p);
  }
}
