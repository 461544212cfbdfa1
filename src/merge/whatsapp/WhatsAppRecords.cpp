// The fields of the WhatsApp record views, each with its column's name, for
// the record reader (engine/RecordReader.h).
#include "merge/whatsapp/WhatsAppRecords.h"

#include "merge/db/RecordReader.h"

namespace corvane {

// WA_INT(ZSORT) expands to {"ZSORT", &R::ZSORT}, so the column's name and the field come from one
// token and cannot drift apart; each function must name its record R first. The four macros expand
// alike: the brace group an entry stands in decides how it is read. An entry in the wrong group
// does not compile, as a pointer to a double member does not convert to a pointer to an int64_t
// member.
#define WA_INT(f) {#f, &R::f}
#define WA_REAL(f) {#f, &R::f}
#define WA_TEXT(f) {#f, &R::f}
#define WA_BLOB(f) {#f, &R::f}

// The record's chatJid, memberKey and infoStanzaId are missing here because they are not columns
// of the message's own row: filling a record by this table leaves them empty, and they must be set
// separately.
template <>
const FieldTable<STWhatsAppMessage>& Fields<STWhatsAppMessage>() {
  using R = STWhatsAppMessage;
  // Static because callers get a reference to it: it is built on the first call and then shared.
  // The groups go by position (integers, reals, texts, blobs), so an empty one keeps its braces.
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZCHILDMESSAGESDELIVEREDCOUNT),
       WA_INT(ZCHILDMESSAGESPLAYEDCOUNT), WA_INT(ZCHILDMESSAGESREADCOUNT), WA_INT(ZDATAITEMVERSION),
       WA_INT(ZDOCID), WA_INT(ZENCRETRYCOUNT), WA_INT(ZFILTEREDRECIPIENTCOUNT), WA_INT(ZFLAGS),
       WA_INT(ZGROUPEVENTTYPE), WA_INT(ZISFROMME), WA_INT(ZMESSAGEERRORSTATUS),
       WA_INT(ZMESSAGESTATUS), WA_INT(ZMESSAGETYPE), WA_INT(ZSORT), WA_INT(ZSPOTLIGHTSTATUS),
       WA_INT(ZSTARRED), WA_INT(ZCHATSESSION), WA_INT(ZGROUPMEMBER), WA_INT(ZLASTSESSION),
       WA_INT(ZMEDIAITEM), WA_INT(ZMESSAGEINFO), WA_INT(ZPARENTMESSAGE)},
      {WA_REAL(ZMESSAGEDATE), WA_REAL(ZSENTDATE)},
      {WA_TEXT(ZFROMJID), WA_TEXT(ZMEDIASECTIONID), WA_TEXT(ZPHASH), WA_TEXT(ZPUSHNAME),
       WA_TEXT(ZSTANZAID), WA_TEXT(ZTEXT), WA_TEXT(ZTOJID)},
      {}};
  return t;
}

// A column added to the record must be added here too, or its field keeps its initial 0 or null
// however the query is written.
template <>
const FieldTable<STWhatsAppChatsession>& Fields<STWhatsAppChatsession>() {
  using R = STWhatsAppChatsession;
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZARCHIVED), WA_INT(ZCONTACTABID),
       WA_INT(ZFLAGS), WA_INT(ZHIDDEN), WA_INT(ZIDENTITYVERIFICATIONEPOCH),
       WA_INT(ZIDENTITYVERIFICATIONSTATE), WA_INT(ZMESSAGECOUNTER), WA_INT(ZREMOVED),
       WA_INT(ZSESSIONTYPE), WA_INT(ZSPOTLIGHTSTATUS), WA_INT(ZUNREADCOUNT), WA_INT(ZGROUPINFO),
       WA_INT(ZLASTMESSAGE), WA_INT(ZPROPERTIES)},
      {WA_REAL(ZLASTMESSAGEDATE), WA_REAL(ZLOCATIONSHARINGENDDATE)},
      {WA_TEXT(ZCONTACTIDENTIFIER), WA_TEXT(ZCONTACTJID), WA_TEXT(ZETAG), WA_TEXT(ZLASTMESSAGETEXT),
       WA_TEXT(ZPARTNERNAME), WA_TEXT(ZSAVEDINPUT)},
      {}};
  return t;
}

// The link to the chat is held on both sides, ZCHATSESSION here and ZGROUPINFO in the chat's
// record; both are row keys and mean something only within their own store.
template <>
const FieldTable<STWhatsAppGroupinfo>& Fields<STWhatsAppGroupinfo>() {
  using R = STWhatsAppGroupinfo;
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZSTATE), WA_INT(ZCHATSESSION),
       WA_INT(ZLASTMESSAGEOWNER)},
      {WA_REAL(ZCREATIONDATE), WA_REAL(ZSUBJECTTIMESTAMP)},
      {WA_TEXT(ZCREATORJID), WA_TEXT(ZOWNERJID), WA_TEXT(ZPICTUREID), WA_TEXT(ZPICTUREPATH),
       WA_TEXT(ZSOURCEJID), WA_TEXT(ZSUBJECTOWNERJID)},
      {}};
  return t;
}

template <>
const FieldTable<STWhatsAppGroupmember>& Fields<STWhatsAppGroupmember>() {
  using R = STWhatsAppGroupmember;
  // The empty second group stands for the reals; without it the texts would land in the reals'
  // place and fail to compile.
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZCONTACTABID), WA_INT(ZISACTIVE),
       WA_INT(ZISADMIN), WA_INT(ZSENDERKEYSENT), WA_INT(ZCHATSESSION), WA_INT(ZRECENTGROUPCHAT)},
      {},
      {WA_TEXT(ZCONTACTIDENTIFIER), WA_TEXT(ZCONTACTNAME), WA_TEXT(ZFIRSTNAME), WA_TEXT(ZMEMBERJID)},
      {}};
  return t;
}

// One of the two record types with blobs. ZMEDIAKEY and ZMETADATA are binary and may contain zero
// bytes, so they cannot be listed as texts, which end at the first NUL.
template <>
const FieldTable<STWhatsAppMediaitem>& Fields<STWhatsAppMediaitem>() {
  using R = STWhatsAppMediaitem;
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZCLOUDSTATUS), WA_INT(ZFILESIZE),
       WA_INT(ZMEDIAORIGIN), WA_INT(ZMOVIEDURATION), WA_INT(ZMESSAGE)},
      {WA_REAL(ZASPECTRATIO), WA_REAL(ZHACCURACY), WA_REAL(ZLATITUDE), WA_REAL(ZLONGITUDE),
       WA_REAL(ZMEDIAURLDATE)},
      {WA_TEXT(ZAUTHORNAME), WA_TEXT(ZCOLLECTIONNAME), WA_TEXT(ZMEDIALOCALPATH), WA_TEXT(ZMEDIAURL),
       WA_TEXT(ZTHUMBNAILLOCALPATH), WA_TEXT(ZTITLE), WA_TEXT(ZVCARDNAME), WA_TEXT(ZVCARDSTRING),
       WA_TEXT(ZXMPPTHUMBPATH)},
      {WA_BLOB(ZMEDIAKEY), WA_BLOB(ZMETADATA)}};
  return t;
}

// ZMESSAGE is the only link between a data item and its message: the message's record has no field
// pointing back, unlike for its media item and its message info.
template <>
const FieldTable<STWhatsAppMsgDataitem>& Fields<STWhatsAppMsgDataitem>() {
  using R = STWhatsAppMsgDataitem;
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZINDEX), WA_INT(ZOWNSTHUMBNAIL),
       WA_INT(ZTYPE), WA_INT(ZMESSAGE)},
      {WA_REAL(ZDATE)},
      {WA_TEXT(ZCHATJID), WA_TEXT(ZCONTENT1), WA_TEXT(ZCONTENT2), WA_TEXT(ZMATCHEDTEXT),
       WA_TEXT(ZSECTIONID), WA_TEXT(ZSENDERJID), WA_TEXT(ZSUMMARY), WA_TEXT(ZTHUMBNAILPATH),
       WA_TEXT(ZTITLE)},
      {}};
  return t;
}

// Profile pictures and push names hold no row key of a chat or message, only a ZJID text, and they
// are not among the tables the finer merges prepare.
template <>
const FieldTable<STWhatsAppProfilePicture>& Fields<STWhatsAppProfilePicture>() {
  using R = STWhatsAppProfilePicture;
  static const FieldTable<R> t = {{WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT)},
                                  {WA_REAL(ZREQUESTDATE)},
                                  {WA_TEXT(ZJID), WA_TEXT(ZPATH), WA_TEXT(ZPICTUREID)},
                                  {}};
  return t;
}

template <>
const FieldTable<STWhatsAppProfilePushname>& Fields<STWhatsAppProfilePushname>() {
  using R = STWhatsAppProfilePushname;
  static const FieldTable<R> t = {
      {WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT)}, {}, {WA_TEXT(ZJID), WA_TEXT(ZPUSHNAME)}, {}};
  return t;
}

template <>
const FieldTable<STWhatsAppMessageinfo>& Fields<STWhatsAppMessageinfo>() {
  using R = STWhatsAppMessageinfo;
  // Both empty groups are needed to bring ZRECEIPTINFO to the fourth place, that of the blobs.
  static const FieldTable<R> t = {{WA_INT(Z_PK), WA_INT(Z_ENT), WA_INT(Z_OPT), WA_INT(ZMESSAGE)},
                                  {},
                                  {},
                                  {WA_BLOB(ZRECEIPTINFO)}};
  return t;
}

#undef WA_INT
#undef WA_REAL
#undef WA_TEXT
#undef WA_BLOB

}  // namespace corvane

using corvane::FreeFields;

// Each destructor calls its own type's clean() while the fields still exist. Neither clean() nor
// the base's destructor is virtual, so a record must be deleted through a pointer to its own type,
// never to STWhatsAppRecord.
void STWhatsAppMessage::clean() { FreeFields(this); }
void STWhatsAppChatsession::clean() { FreeFields(this); }
void STWhatsAppGroupinfo::clean() { FreeFields(this); }
void STWhatsAppGroupmember::clean() { FreeFields(this); }
void STWhatsAppMediaitem::clean() { FreeFields(this); }
void STWhatsAppMsgDataitem::clean() { FreeFields(this); }
void STWhatsAppProfilePicture::clean() { FreeFields(this); }
void STWhatsAppProfilePushname::clean() { FreeFields(this); }
void STWhatsAppMessageinfo::clean() { FreeFields(this); }
