// Records of the nine merged WhatsApp tables: one plain structure per row,
// with a field per column the mergers look at, named like the column, and
// the RecordMap that files them under their natural key.
//
// A record is a view of a row for choosing what to merge (candidate lists,
// "is it already there?"). It is not what gets inserted: the merge engine
// copies the row itself from the source, every column with its value
// (WaEngine.h). Integers are held in 64 bits and reals as doubles, so the
// view loses nothing either.
//
// Ownership: texts (NUL-terminated; null for NULL and for the empty text) and
// blobs (LengthPrefixedBlob, ValueCell.h; null for NULL or empty) are malloc'ed
// and owned by the record. clean() frees them and may be called any number of
// times; the destructor calls it. A RecordMap owns its records unless it was
// made by MergeDBMap (it then points into another map); release with
// CMergeWhatsApp::mapClean or delete each record. The fields are read by
// name (engine/RecordReader.h; their table is in WhatsAppRecords.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Natural key (ordered byte-wise, as unsigned bytes) -> record: the
// candidate lists' type (CStoreMerger::CandidateMap).
template <class Record>
using RecordMap = std::map<std::string, Record*>;

// Records own malloc'ed buffers: they are never copied.
struct STWhatsAppRecord {
  STWhatsAppRecord() = default;
  STWhatsAppRecord(const STWhatsAppRecord&) = delete;
  STWhatsAppRecord& operator=(const STWhatsAppRecord&) = delete;
};

struct STWhatsAppMessage : STWhatsAppRecord {
  std::string chatJid;       // ZCONTACTJID of the message's chat session; empty when none
  std::string memberKey;     // chatJid "&" ZMEMBERJID of its group member; empty when none
  std::string infoStanzaId;  // ZSTANZAID of the message its message info points to
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0;
  int64_t ZCHILDMESSAGESDELIVEREDCOUNT = 0, ZCHILDMESSAGESPLAYEDCOUNT = 0,
          ZCHILDMESSAGESREADCOUNT = 0, ZDATAITEMVERSION = 0, ZDOCID = 0, ZENCRETRYCOUNT = 0,
          ZFILTEREDRECIPIENTCOUNT = 0, ZFLAGS = 0, ZGROUPEVENTTYPE = 0, ZISFROMME = 0,
          ZMESSAGEERRORSTATUS = 0, ZMESSAGESTATUS = 0, ZMESSAGETYPE = 0, ZSORT = 0,
          ZSPOTLIGHTSTATUS = 0, ZSTARRED = 0, ZCHATSESSION = 0, ZGROUPMEMBER = 0,
          ZLASTSESSION = 0, ZMEDIAITEM = 0, ZMESSAGEINFO = 0, ZPARENTMESSAGE = 0;
  double ZMESSAGEDATE = 0, ZSENTDATE = 0;
  char *ZFROMJID = nullptr, *ZMEDIASECTIONID = nullptr, *ZPHASH = nullptr, *ZPUSHNAME = nullptr,
       *ZSTANZAID = nullptr, *ZTEXT = nullptr, *ZTOJID = nullptr;
  void clean();
  ~STWhatsAppMessage() { clean(); }
};

struct STWhatsAppChatsession : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0, ZARCHIVED = 0, ZCONTACTABID = 0, ZFLAGS = 0,
          ZHIDDEN = 0, ZIDENTITYVERIFICATIONEPOCH = 0, ZIDENTITYVERIFICATIONSTATE = 0,
          ZMESSAGECOUNTER = 0, ZREMOVED = 0,
          ZSESSIONTYPE = 0,  // 1: a group chat
          ZSPOTLIGHTSTATUS = 0, ZUNREADCOUNT = 0, ZGROUPINFO = 0, ZLASTMESSAGE = 0,
          ZPROPERTIES = 0;
  double ZLASTMESSAGEDATE = 0, ZLOCATIONSHARINGENDDATE = 0;
  char *ZCONTACTIDENTIFIER = nullptr, *ZCONTACTJID = nullptr, *ZETAG = nullptr,
       *ZLASTMESSAGETEXT = nullptr, *ZPARTNERNAME = nullptr, *ZSAVEDINPUT = nullptr;
  void clean();
  ~STWhatsAppChatsession() { clean(); }
};

struct STWhatsAppGroupinfo : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0, ZSTATE = 0, ZCHATSESSION = 0, ZLASTMESSAGEOWNER = 0;
  double ZCREATIONDATE = 0, ZSUBJECTTIMESTAMP = 0;
  char *ZCREATORJID = nullptr, *ZOWNERJID = nullptr, *ZPICTUREID = nullptr,
       *ZPICTUREPATH = nullptr, *ZSOURCEJID = nullptr, *ZSUBJECTOWNERJID = nullptr;
  void clean();
  ~STWhatsAppGroupinfo() { clean(); }
};

struct STWhatsAppGroupmember : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0, ZCONTACTABID = 0, ZISACTIVE = 0, ZISADMIN = 0,
          ZSENDERKEYSENT = 0, ZCHATSESSION = 0, ZRECENTGROUPCHAT = 0;
  char *ZCONTACTIDENTIFIER = nullptr, *ZCONTACTNAME = nullptr, *ZFIRSTNAME = nullptr,
       *ZMEMBERJID = nullptr;
  void clean();
  ~STWhatsAppGroupmember() { clean(); }
};

struct STWhatsAppMediaitem : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0, ZCLOUDSTATUS = 0, ZFILESIZE = 0, ZMEDIAORIGIN = 0,
          ZMOVIEDURATION = 0, ZMESSAGE = 0;
  double ZASPECTRATIO = 0, ZHACCURACY = 0, ZLATITUDE = 0, ZLONGITUDE = 0, ZMEDIAURLDATE = 0;
  char *ZAUTHORNAME = nullptr, *ZCOLLECTIONNAME = nullptr, *ZMEDIALOCALPATH = nullptr,
       *ZMEDIAURL = nullptr, *ZTHUMBNAILLOCALPATH = nullptr, *ZTITLE = nullptr,
       *ZVCARDNAME = nullptr, *ZVCARDSTRING = nullptr, *ZXMPPTHUMBPATH = nullptr;
  void *ZMEDIAKEY = nullptr, *ZMETADATA = nullptr;  // LengthPrefixedBlob
  void clean();
  ~STWhatsAppMediaitem() { clean(); }
};

struct STWhatsAppMsgDataitem : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0, ZINDEX = 0, ZOWNSTHUMBNAIL = 0, ZTYPE = 0,
          ZMESSAGE = 0;
  double ZDATE = 0;
  char *ZCHATJID = nullptr, *ZCONTENT1 = nullptr, *ZCONTENT2 = nullptr, *ZMATCHEDTEXT = nullptr,
       *ZSECTIONID = nullptr, *ZSENDERJID = nullptr, *ZSUMMARY = nullptr,
       *ZTHUMBNAILPATH = nullptr, *ZTITLE = nullptr;
  void clean();
  ~STWhatsAppMsgDataitem() { clean(); }
};

struct STWhatsAppProfilePicture : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0;
  double ZREQUESTDATE = 0;
  char *ZJID = nullptr, *ZPATH = nullptr, *ZPICTUREID = nullptr;
  void clean();
  ~STWhatsAppProfilePicture() { clean(); }
};

struct STWhatsAppProfilePushname : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0;
  char *ZJID = nullptr, *ZPUSHNAME = nullptr;
  void clean();
  ~STWhatsAppProfilePushname() { clean(); }
};

struct STWhatsAppMessageinfo : STWhatsAppRecord {
  int64_t Z_PK = 0, Z_ENT = 0, Z_OPT = 0, ZMESSAGE = 0;
  void* ZRECEIPTINFO = nullptr;  // LengthPrefixedBlob
  void clean();
  ~STWhatsAppMessageinfo() { clean(); }
};
