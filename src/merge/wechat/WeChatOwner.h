// The account owner's own conversation, found through the backup manifest.
//
// The contact database lists the owner's contacts but not the owner, so the
// owner's conversation table (named after the account, whose folder in the
// app's container is the MD5 of the owner's user name) is found another way:
// in an iOS backup a file lies at "<backup>/<xx>/<file id>", and the backup's
// manifest "<backup>/Manifest.db" lists every file of the app. Each WeChat
// contact database it lists, "Documents/<md5>/DB/WCDB_Contact.sqlite", names
// an account folder; when the source message database has the conversation
// table "Chat_<md5>" and its first message went through the server
// (MesSvrID above 0), that table is the owner's conversation.
//
// The manifest is opened read-only and never created; it leaves no file
// beside it. A source that does not lie in a backup (no manifest two folders
// up) simply has no owner conversation.
#pragma once

#include "merge/db/Status.h"

#include <string>
#include <vector>

class CSQLiteDB;

namespace corvane {
namespace wechat {

// One file of the app listed in a backup manifest.
struct ManifestFile {
  std::string backupFilePath;  // where it lies inside the backup: "<xx>/<file id>"
  std::string relativePath;    // its path inside the app's container
};

// "<two folders above messagePath>/Manifest.db"; "\" counts as "/". Empty
// when the path does not have two folders above its file.
std::string ManifestPathFor(const std::string& messagePath);

// The account folder of a manifest path "Documents/<md5>/DB/WCDB_Contact.sqlite"
// (md5: 32 lower-case hexadecimal digits); empty for any other path.
std::string AccountFolderOf(const std::string& relativePath);

// Appends the app's contact databases that the manifest lists, in its order.
// SQLite's code when the query fails; a manifest without a Files table lists
// nothing (0).
int ReadManifestContactFiles(const CSQLiteDB& manifest, std::vector<ManifestFile>* files);

// *isOwner = whether messages has the table "Chat_<md5>" and its first row
// (in the table's order) has a MesSvrID above 0, read as a 64-bit integer.
// SQLite's code when the table exists but cannot be read.
int IsOwnerConversation(const CSQLiteDB& messages, const std::string& md5, bool* isOwner);

// The owner conversations of the source message database at messagePath,
// open as messages: the distinct account folders of the manifest beside it
// (ManifestPathFor of the path as given, made absolute, or with its links
// resolved: the first that names a file) that pass IsOwnerConversation,
// appended in manifest order. The manifest is
// opened read-only into *manifest and left open for the caller to close
// (closing it removes the side files the open made). Ok with none when
// there is no manifest; SQLite's code and what failed, in which file, when a
// manifest is there but it (or a table it names) cannot be read.
Status FindOwnerConversations(const std::string& messagePath, const CSQLiteDB& messages,
                              CSQLiteDB* manifest, std::vector<std::string>* md5s);

}  // namespace wechat
}  // namespace corvane
