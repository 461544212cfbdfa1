// The WeChat databases' real schemas, kept in the repository so that the
// store generator, the samples and the tests work without ../shared: the
// message database MM.sqlite, the contact database WCDB_Contact.sqlite (the
// 14-column Friend of a 2021 app), and the iOS backup manifest Manifest.db
// the owner lookup reads. Taken from published dumps of real databases, one
// statement per line, column order as dumped (the physical order).
#pragma once

#include <string>

namespace corvane_storegen {

// MM.sqlite without its conversation tables (they are one per contact).
// It still holds the app's templates "Chat" and "ChatExt2", whose names are
// not conversation table names.
const char* WeChatMessageSchemaSql();

// One conversation table in the layout MM.sqlite gives it (the "Chat"
// template), and in the layout of the newer message_N.sqlite databases
// (the same columns in alphabetical order). table is used as it stands.
std::string WeChatConversationTableSql(const std::string& table);
std::string WeChatAlphabeticalConversationTableSql(const std::string& table);

// WCDB_Contact.sqlite: Friend (14 columns), MassSendContact, QQContact.
const char* WeChatContactSchemaSql();

// The backup manifest: Files (and its indexes) and Properties.
const char* BackupManifestSchemaSql();

// The domain under which the manifest lists the app's files.
extern const char kWeChatBackupDomain[];

}  // namespace corvane_storegen
