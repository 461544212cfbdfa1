// Sources: MM.sqlite, message_N.sqlite and WCDB_Contact.sqlite as dumped
// from an iOS WeChat 8.x backup in a 2021 blog post (github.com/wenerme/wener,
// story/2021/2021-06-27-macos-wechat-backup.md, CC BY-SA 4.0); Manifest.db
// from a real iOS backup (github.com/mvt-project/mvt,
// tests/artifacts/ios_backup/Manifest.db), the same as in public schema
// collections for iOS 10.3 to 11.2.
#include "wechat_schema.h"

namespace corvane_storegen {

// The extern declaration in the included header gives this array external linkage. Without that
// include, a const at namespace scope would stay private to this file and users of the name would
// not link. The header leaves the bound open, so they must treat it as a NUL-terminated string.
const char kWeChatBackupDomain[] = "AppDomain-com.tencent.xin";

// The result is one string literal, so it lives as long as the program and must not be freed. Each
// statement ends in a semicolon and newline, so the text can be run in one go. There is no IF NOT
// EXISTS: the script expects an empty database, and a second run stops at Friend. This Friend has
// 13 columns and is not the one in WeChatContactSchemaSql, so the two scripts cannot share a
// database.
const char* WeChatMessageSchemaSql() {
  // Where a key says "on conflict replace", inserting an existing key deletes the old row without
  // an error, and columns the insert leaves out fall back to their defaults. RevokeMsgTable has no
  // such clause, so a repeated key fails there.
  return
    "CREATE TABLE Friend (TableVer integer default 1, UsrName text not null primary key on conflict replace, NickName text, Uin integer default 0, Email text, Mobile text, Sex integer default 0, FullPY text, ShortPY blob, Img text, Type integer default 0, LastChatTime integer default 0, Draft text);\n"
    "CREATE TABLE Friend_Ext (UsrName text not null primary key on conflict replace, ConType integer default 0, ConRemark text, ConRemark_PYShort text, ConRemark_PYFull text, ConQQMBlog text, ConSMBlog text, ConChatRoomMem text, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text);\n"
    "CREATE TABLE friend_meta (username text primary key on conflict replace, lastUpdate integer, intCon1 integer, intCon2 integer, intCon3 integer, strCon1 text, strCon2 text, strCon3 text);\n"
    "CREATE TABLE QQContact (UsrName text not null primary key on conflict replace, Uin integer default 0, Type integer default 0, Sex integer default 0, Age integer default 0, ImgKey integer default 0, ExtKey integer default 0, ImgKeyLast integer default 0, ExtKeyLast integer default 0, CreateTime integer default 0, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, NickName text, Email text, Mobile text, Address text, Sign text, birthday text, FullPY text, ShortPY text, Img text, ConRemark text, ConRemark_PYShort text, ConRemark_PYFull text, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text);\n"
    "CREATE TABLE RevokeMsgTable (MSG_REVOKE_COL_SVRID bigint default 0 primary key, MSG_REVOKE_COL_CONTENT text, MSG_REVOKE_COL_INTRES1 integer default 0, MSG_REVOKE_COL_INTRES2 bigint default 0, MSG_REVOKE_COL_INTRES3 bigint default 0, MSG_REVOKE_COL_STRRES1 text, MSG_REVOKE_COL_STRRES2 text, MSG_REVOKE_COL_STRRES3 text, _packed_RevokeMessage blob);\n"
    "CREATE TABLE Emoticon1 (MD5 text, Message text, Type integer default 0, CreateTime integer default 0, Len integer default 0, Status integer default 0, Catalog text, CatelogID integer default 0, Draft text, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text);\n"
    "CREATE TABLE EmoticonUpload_1 (UsrName text, MesLocalID text, MD5 text, Type integer default 0, Message text, CreateTime integer default 0, SendTime integer default 0, Offset integer default 0, Len integer default 0, Status integer default 0, Catalog text, CatelogID integer default 0, Draft text, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text);\n"
    "CREATE TABLE BottleTable4 (BottleLocalID integer primary key autoincrement, BottleSvrID integer default 0, BottleEncryptUsrName text, BottleID text, BottleExt text);\n"
    "CREATE TABLE BottleContactTable4 (BottleContactUsrName text not null primary key on conflict replace, BottleContactNickName text, BottleContactSex integer default 0, BottleContactImgStatus text, BottleContactHDImgStatus text, BottleContactProvince text, BottleContactCity text, BottleContactSign text, BottleContactImgKey integer default 0, BottleContactImgKeyLast integer default 0, BottleContactExtKey integer default 0, BottleContactExtKeyLast integer default 0, BottleContactINTRES1 integer default 0, BottleContactINTRES2 integer default 0, BottleContactINTRES3 integer default 0, BottleContactTEXTRES1 text, BottleContactTEXTRES2 text, BottleContactTEXTRES3 text);\n"
    "CREATE TABLE MassSendContactTable (UsrName text not null primary key on conflict replace, Detail text, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConStrRes1 text, ConStrRes2 text);\n"
    "CREATE TABLE MessageBizExtTable (chatUsername text, msgLocalId integer, msgType integer, msgInnerType integer, bizId text, msgExtColInt1 integer, msgExtColInt2 integer, msgExtColString1 text, msgExtColString2 text, _packed_DBMessageBizExt blob);\n"
    "CREATE TABLE EmoticonPackage05 (EmoticonPackageId text not null primary key on conflict replace, EmoticonPackageName text, EmoticonPackageIconUrl text, EmoticonPackagePannelUrl text, EmoticonPackagePStatus integer default 0, EmoticonPackageDLStatus integer default 0, EmoticonPackageInstallTime integer default 0, EmoticonPackageRemoveTime integer default 0, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text);\n"
    "CREATE TABLE Chat (TableVer integer default 1, MesLocalID integer primary key autoincrement, MesSvrID bigint default 0, CreateTime integer default 0, Message text, Status integer default 0, ImgStatus integer default 0, Type integer, Des integer);\n"
    "CREATE TABLE ChatExt2 (MesLocalID integer primary key, msgFlag integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, MsgSource text, MsgIdentify text, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text, ConIntRes1 integer default 0);\n";
}

// The name is pasted in unquoted, so it must be a valid bare identifier: "Chat_" plus 32 hex
// digits works, a name with a space or hyphen breaks the statement. The columns repeat the Chat
// template above and must change together with it. AUTOINCREMENT keeps the MesLocalID of a deleted
// message from being given out again. Type and Des have no default, so an insert that omits them
// stores NULL.
std::string WeChatConversationTableSql(const std::string& table) {
  return "CREATE TABLE " + table +
         " (TableVer integer default 1, MesLocalID integer primary key autoincrement, MesSvrID "
         "bigint default 0, CreateTime integer default 0, Message text, Status integer default 0, "
         "ImgStatus integer default 0, Type integer, Des integer);\n";
}

// Because the column order differs, rows must be copied between the two layouts by column name.
// With SELECT * the first value, TableVer in the other layout, would land in CreateTime here
// without an error. MesSvrID is INTEGER here and bigint there, but SQLite gives both integer
// affinity, so 64-bit ids fit either way. The name is unquoted here too.
std::string WeChatAlphabeticalConversationTableSql(const std::string& table) {
  return "CREATE TABLE " + table +
         " (CreateTime INTEGER DEFAULT 0, Des INTEGER, ImgStatus INTEGER DEFAULT 0, MesLocalID "
         "INTEGER PRIMARY KEY AUTOINCREMENT, Message TEXT, MesSvrID INTEGER DEFAULT 0, Status "
         "INTEGER DEFAULT 0, TableVer INTEGER DEFAULT 1, Type INTEGER);\n";
}

// The key column is userName here but UsrName in the other tables, so a query written for one does
// not fit the other. Friend's key lacks NOT NULL, and SQLite lets such a text key be NULL; NULLs
// never conflict, so rows without a user name pile up instead of replacing each other.
const char* WeChatContactSchemaSql() {
  return
    "CREATE TABLE Friend (userName text primary key on conflict replace, type integer default 0, certificationFlag integer default 0, imgStatus integer default 0, encodeUserName text, dbContactLocal blob, dbContactOther blob, dbContactRemark blob, dbContactHeadImage blob, dbContactProfile blob, dbContactSocial blob, dbContactChatRoom blob, dbContactBrand blob, _packed_DBContactTable blob);\n"
    "CREATE TABLE MassSendContact (UsrName text not null primary key on conflict replace, Detail text, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConStrRes1 text, ConStrRes2 text);\n"
    "CREATE TABLE QQContact (UsrName text not null primary key on conflict replace, Uin integer default 0, Type integer default 0, Sex integer default 0, Age integer default 0, ImgKey integer default 0, ExtKey integer default 0, ImgKeyLast integer default 0, ExtKeyLast integer default 0, CreateTime integer default 0, ConIntRes1 integer default 0, ConIntRes2 integer default 0, ConIntRes3 integer default 0, NickName text, Email text, Mobile text, Address text, Sign text, birthday text, FullPY text, ShortPY text, Img text, ConRemark text, ConRemark_PYShort text, ConRemark_PYFull text, ConStrRes1 text, ConStrRes2 text, ConStrRes3 text);\n";
}

// The order matters, since each index needs Files to exist. The indexes are made with the table,
// so every later insert into Files also updates them. fileID has no conflict clause: listing the
// same file twice is an error, unlike the replacing keys of the contact tables.
const char* BackupManifestSchemaSql() {
  return
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);\n"
    "CREATE INDEX FilesDomainIdx ON Files(domain);\n"
    "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);\n"
    "CREATE INDEX FilesFlagsIdx ON Files(flags);\n"
    "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);\n";
}

}  // namespace corvane_storegen
