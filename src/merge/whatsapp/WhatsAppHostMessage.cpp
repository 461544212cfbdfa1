/*
 * Turns the host's map of untyped pointers into one typed message. Everything required is looked
 * up and checked first, with no ownership touched; then each text buffer is given to one field.
 * The caller's structure is written only after the last step that can fail, so a refusal or a
 * throw leaves it as it was.
 */
#include "merge/whatsapp/WhatsAppHostMessage.h"

#include <cstring>
#include <new>

namespace corvane {
namespace whatsapp {

const char* const kHostKeyIsFromMe = "ZISFROMME";
const char* const kHostKeyMessageDate = "ZMESSAGEDATE";
const char* const kHostKeyFromJid = "ZFROMJID";
const char* const kHostKeyStanzaId = "ZSTANZAID";
const char* const kHostKeyText = "ZTEXT";
const char* const kHostKeyToJid = "ZTOJID";
const char* const kHostKeyChatSession = "ZCHATSESSION";
const char* const kHostKeyGroupMember = "ZGROUPMEMBER";

namespace {

// A missing key and a key holding null both give null, so one test covers either.
void* Find(const MessageFieldMap& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second;
}

char* CopyText(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

int TakeHostMessage(const MessageFieldMap& fields, HostMessage& out) {
  if (fields.empty()) return MERGE_ERR_ABORTED;
  const int* isFromMe = static_cast<const int*>(Find(fields, kHostKeyIsFromMe));
  const int* date = static_cast<const int*>(Find(fields, kHostKeyMessageDate));
  const int* chat = static_cast<const int*>(Find(fields, kHostKeyChatSession));
  const int* member = static_cast<const int*>(Find(fields, kHostKeyGroupMember));
  char* stanza = static_cast<char*>(Find(fields, kHostKeyStanzaId));
  if (!isFromMe || !date || !chat || !member || !stanza || stanza[0] == '\0')
    return MERGE_ERR_ABORTED;

  // From here the buffers are ours. Each distinct buffer is owned once, under
  // its first key; a later key naming the same buffer gets a copy.
  char* texts[4] = {static_cast<char*>(Find(fields, kHostKeyFromJid)), stanza,
                    static_cast<char*>(Find(fields, kHostKeyText)),
                    static_cast<char*>(Find(fields, kHostKeyToJid))};
  // For texts {A, B, A, null} firstOf becomes {0, 1, 0, 3}, so the third text is copied from the
  // first. Nulls are never matched, which keeps them away from CopyText and its strlen.
  int firstOf[4];
  for (int i = 0; i < 4; ++i) {
    firstOf[i] = i;
    for (int j = 0; j < i; ++j) {
      if (texts[i] && texts[j] == texts[i]) {
        firstOf[i] = j;
        break;
      }
    }
  }
  // Every original is taken over before the first copy is made: copying can throw, and a buffer
  // not yet owned would then leak.
  MallocText owned[4];
  for (int i = 0; i < 4; ++i)
    if (firstOf[i] == i) owned[i].reset(texts[i]);  // cannot throw
  for (int i = 0; i < 4; ++i)
    if (firstOf[i] != i) owned[i].reset(CopyText(texts[i]));  // a throw frees owned[]
  out.isFromMe = *isFromMe;
  out.messageDate = *date;
  out.chatSession = *chat;
  out.groupMember = *member;
  // Moving cannot throw; a text that out held before is freed here.
  out.fromJid = std::move(owned[0]);
  out.stanzaId = std::move(owned[1]);
  out.text = std::move(owned[2]);
  out.toJid = std::move(owned[3]);
  return MERGE_OK;
}

}  // namespace whatsapp
}  // namespace corvane
