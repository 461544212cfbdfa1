#include "merge/wechat/WeChatOwner.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/wechat/WeChatNames.h"

namespace corvane {
namespace wechat {

namespace {

const char kManifestName[] = "Manifest.db";
const char kAccountPrefix[] = "Documents/";
const char kContactSuffix[] = "/DB/WCDB_Contact.sqlite";
// The app's files in the manifest; the exact path is checked afterwards.
const char kSelectContactFiles[] =
    "select fileID, relativePath from Files where domain = 'AppDomain-com.tencent.xin'"
    " and relativePath like '%/WCDB_Contact.sqlite'";

// The text before the last "/", or false when there is none.
bool CutLastFolder(std::string* path) {
  const size_t at = path->rfind('/');
  if (at == std::string::npos) return false;
  path->resize(at);
  return true;
}

bool Missing(const std::string& path) {
  struct stat st;
  // Only "no such file" counts as missing. After another failure, such as a denied folder, the
  // open is still tried and its code reaches the caller.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The manifest beside the message database the host named: as named, else
// as named from the current folder (a relative path may hold fewer folders
// than the backup has), else beside the file a symbolic link names. Empty
// when there is none.
std::string ManifestBeside(const std::string& messagePath) {
  std::vector<std::string> names = {messagePath};
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(messagePath, ec);
  if (!ec) names.push_back(absolute.string());
  const std::filesystem::path resolved = std::filesystem::canonical(messagePath, ec);
  if (!ec) names.push_back(resolved.string());
  for (const std::string& name : names) {
    const std::string path = ManifestPathFor(name);
    if (!path.empty() && !Missing(path)) return path;
  }
  return std::string();
}

}  // namespace

std::string ManifestPathFor(const std::string& messagePath) {
  std::string folder = messagePath;
  // CutLastFolder looks for "/" alone, so this comes first. "b/3d/3d0f" is cut to "b/3d", then
  // "b", giving "b/Manifest.db"; "3d/3d0f" has one slash, so the second cut fails.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (!CutLastFolder(&folder) || !CutLastFolder(&folder)) return std::string();
  return folder + "/" + kManifestName;
}

std::string AccountFolderOf(const std::string& relativePath) {
  const size_t prefix = sizeof(kAccountPrefix) - 1;
  const size_t suffix = sizeof(kContactSuffix) - 1;
  // 10 + 32 + 23 = 65 characters. The fixed size keeps the offsets below in range and refuses
  // paths with further folders, which the query's "%" lets through.
  if (relativePath.size() != prefix + 32 + suffix) return std::string();
  if (relativePath.compare(0, prefix, kAccountPrefix) != 0) return std::string();
  if (relativePath.compare(prefix + 32, suffix, kContactSuffix) != 0) return std::string();
  std::string md5 = relativePath.substr(prefix, 32);
  return IsConversationMd5(md5) ? md5 : std::string();
}

int ReadManifestContactFiles(const CSQLiteDB& manifest, std::vector<ManifestFile>* files) {
  bool exists = false;
  int rc = CSQLiteSchema(manifest).TableExists("Files", &exists);
  if (rc != SQLITE_OK || !exists) return rc;
  CSQLiteStatement st;
  rc = st.Prepare(manifest, kSelectContactFiles);
  if (rc != SQLITE_OK) return rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    const std::string id = st.ColumnString(0);
    // A file id "ab12" gives "ab/ab12".
    files->push_back({id.substr(0, 2) + "/" + id, st.ColumnString(1)});
  }
  // Rows read before a failure stay in *files.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int IsOwnerConversation(const CSQLiteDB& messages, const std::string& md5, bool* isOwner) {
  *isOwner = false;
  const std::string table = QuotedConversationTable(md5);
  if (table.empty()) return SQLITE_OK;
  bool exists = false;
  int rc = CSQLiteSchema(messages).TableExists(("Chat_" + md5).c_str(), &exists);
  if (rc != SQLITE_OK || !exists) return rc;
  CSQLiteStatement st;
  // The first message in the table's own order: an index on MesSvrID (the
  // app keeps one) would otherwise give the lowest id instead.
  rc = st.Prepare(messages, ("select MesSvrID from " + table + " not indexed limit 1").c_str());
  if (rc != SQLITE_OK) return rc;
  rc = st.Step();
  if (rc == SQLITE_ROW) {
    *isOwner = st.ColumnInt64(0) > 0;
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

Status FindOwnerConversations(const std::string& messagePath, const CSQLiteDB& messages,
                              CSQLiteDB* manifest, std::vector<std::string>* md5s) {
  const std::string path = ManifestBeside(messagePath);
  // Not inside a backup: nothing to look up, and nothing is created.
  if (path.empty()) return {};
  if (int rc = manifest->OpenReadOnlyDB(path.c_str())) return SqlFail(rc, *manifest, "opening the backup's manifest");
  std::vector<ManifestFile> files;
  if (int rc = ReadManifestContactFiles(*manifest, &files))
    return SqlFail(rc, *manifest, "reading the backup's manifest");
  for (const ManifestFile& file : files) {
    const std::string md5 = AccountFolderOf(file.relativePath);
    if (md5.empty() || std::find(md5s->begin(), md5s->end(), md5) != md5s->end()) continue;
    bool owner = false;
    if (int rc = IsOwnerConversation(messages, md5, &owner))
      return SqlFail(rc, messages, "reading the owner's conversation Chat_" + md5);
    if (owner) md5s->push_back(md5);
  }
  return {};
}

}  // namespace wechat
}  // namespace corvane
