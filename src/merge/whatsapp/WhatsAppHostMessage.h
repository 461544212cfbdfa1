// One WhatsApp message that the host describes field by field
// (MergeMessageData), and the checks that come before the merge may take over
// the host's buffers.
//
// Ownership: TakeHostMessage either refuses the map (MERGE_ERR_ABORTED) and
// leaves every buffer the host's, or accepts it and from then on owns the four
// text buffers: each distinct buffer is freed exactly once, whatever happens
// later. A buffer handed under two keys is freed once; the second field gets a
// copy of its own so that every record field owns what it points to.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/Corvane.h"

namespace corvane {
namespace whatsapp {

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

struct HostMessage {
  int isFromMe = 0;
  int messageDate = 0;   // seconds, stored as a real
  int chatSession = 0;   // Z_PK of the message's chat session in the source
  int groupMember = 0;   // Z_PK of the sender's group member in the source
  MallocText fromJid;    // the four texts: null when absent
  MallocText stanzaId;   // never null once taken: the natural key
  MallocText text;
  MallocText toJid;
};

// The keys MergeMessageData reads.
extern const char* const kHostKeyIsFromMe;      // "ZISFROMME", int32
extern const char* const kHostKeyMessageDate;   // "ZMESSAGEDATE", int32
extern const char* const kHostKeyFromJid;       // "ZFROMJID", malloc'ed text or null
extern const char* const kHostKeyStanzaId;      // "ZSTANZAID", malloc'ed text
extern const char* const kHostKeyText;          // "ZTEXT", malloc'ed text or null
extern const char* const kHostKeyToJid;         // "ZTOJID", malloc'ed text or null
extern const char* const kHostKeyChatSession;   // "ZCHATSESSION", int32
extern const char* const kHostKeyGroupMember;   // "ZGROUPMEMBER", int32

// MERGE_ERR_ABORTED, taking nothing, when the map is empty, when one of the
// four integers or the stanza id is missing or null, or when the stanza id is
// the empty text (it could never be filed). Otherwise MERGE_OK and out holds
// the integers and owns the texts; other keys are ignored.
int TakeHostMessage(const MessageFieldMap& fields, HostMessage& out);

}  // namespace whatsapp
}  // namespace corvane
