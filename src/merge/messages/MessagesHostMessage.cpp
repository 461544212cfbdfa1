#include "merge/messages/MessagesHostMessage.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "merge/messages/MessagesSchema.h"

namespace corvane {
namespace messages {
namespace {

const void* Find(const MessageFieldMap& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second;
}

SQLParam TextOrNull(const void* value) {
  const char* text = static_cast<const char*>(value);
  return text && *text ? SQLParam(text) : SQLParam();  // an empty text is no text
}

int Flag(const MessageFieldMap& fields, const char* key) {
  const unsigned char* flag = static_cast<const unsigned char*>(Find(fields, key));
  return flag ? *flag : 0;
}

}  // namespace

// The required pointers are checked before the first write, so on MERGE_ERR_PARAM out is
// unchanged.
int ReadHostMessage(const MessageFieldMap& fields, HostMessage* out) {
  const int32_t* handle = static_cast<const int32_t*>(Find(fields, "handle_id"));
  const int64_t* date = static_cast<const int64_t*>(Find(fields, "date"));
  if (fields.empty() || !handle || !date) return MERGE_ERR_PARAM;
  out->handleId = *handle;
  out->date = *date;
  out->text = TextOrNull(Find(fields, "text"));
  out->subject = TextOrNull(Find(fields, "subject"));
  out->roomName = TextOrNull(Find(fields, "cache_roomnames"));
  const char* service = static_cast<const char*>(Find(fields, "service"));
  out->service = service && *service ? service : "SMS";
  out->isFromMe = Flag(fields, "is_from_me");
  out->isRead = Flag(fields, "is_read");
  out->hasAttachments = Flag(fields, "cache_has_attachments");
  return MERGE_OK;
}

int64_t HostDateIn(int64_t date, bool destNanoseconds) {
  // The host's unit is unknown: take it for the other one, and let the
  // value show whether it is.
  return ConvertDateUnit(date, !destNanoseconds, destNanoseconds);
}

}  // namespace messages
}  // namespace corvane

// Returns 36 characters and a NUL in a malloc buffer that the caller must free, or null when
// random bytes or memory cannot be had.
char* GUID_Generator() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return nullptr;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  char* text = static_cast<char*>(std::malloc(37));
  if (!text) return nullptr;
  std::snprintf(text, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}
