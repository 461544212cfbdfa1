// What the host programs of this folder share: a temporary folder, pairs of
// stores made by the generators in the apps' real schemas, a database's rows
// as text, and the count of open descriptors. These programs are hosts: they
// reach the library through its installed interface only.
#pragma once

#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "messages_gen.h"
#include "wechat_gen.h"
#include "whatsapp_gen.h"

namespace host_test {

inline int failures = 0;

#define HOST_CHECK(cond, ...)                                           \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                \
      std::fputc('\n', stderr);                                         \
      ++::host_test::failures;                                          \
    }                                                                   \
  } while (0)

// A fresh folder under $TMPDIR, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/corvane-host-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One pair a whole merge takes: the files to copy afresh for each merge and
// the two paths as the merger is given them.
struct Pair {
  int type = 0;
  const char* name = "";
  std::vector<std::string> destinationFiles;  // the files the merge writes
  std::string destination, source;
};

// A generated pair of the given merger type (3 WhatsApp, 1 iOS Messages,
// 4 WeChat) under folder; its destination files are kept as "<file>.orig".
inline Pair MakePair(int type, const std::string& folder) {
  Pair p;
  p.type = type;
  std::filesystem::create_directories(folder);
  std::string err;
  if (type == 3) {
    p.name = "WhatsApp";
    p.destination = folder + "/ChatStorage.sqlite";
    p.source = folder + "/source.sqlite";
    p.destinationFiles = {p.destination};
    err = corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(),
                                                 p.destination, p.source);
  } else if (type == 1) {
    p.name = "iOS Messages";
    p.destination = folder + "/sms.db";
    p.source = folder + "/source.db";
    p.destinationFiles = {p.destination};
    err = corvane_storegen::GenerateMessagesPair(corvane_storegen::MessagesGenParams::Small(),
                                                 p.destination, p.source);
  } else {
    p.name = "WeChat";
    const auto files = corvane_storegen::WeChatPairLayout(folder);
    p.destination = files.DestinationPair();
    p.source = files.SourcePair();
    p.destinationFiles = {files.destMessages, files.destContacts};
    err = corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(), files);
  }
  HOST_CHECK(err.empty(), "generating the %s pair: %s", p.name, err.c_str());
  for (const std::string& f : p.destinationFiles)
    std::filesystem::copy_file(f, f + ".orig", std::filesystem::copy_options::overwrite_existing);
  return p;
}

// Puts the destination back as it was made (side files gone).
inline void ResetDestination(const Pair& p) {
  for (const std::string& f : p.destinationFiles) {
    for (const char* side : {"-wal", "-shm", "-journal"}) std::remove((f + side).c_str());
    std::filesystem::copy_file(f + ".orig", f, std::filesystem::copy_options::overwrite_existing);
  }
}

// Every table's rows of the database at path, in rowid order, as text;
// "error: ..." when it cannot be read (a corrupt file among them).
inline std::string Rows(const std::string& path) {
  sqlite3* db = nullptr;
  std::ostringstream out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "error: cannot open " + path;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "select name from sqlite_master where type = 'table' and name not like 'sqlite_%' order by name", -1,
      &st, nullptr);
  while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) out << "error: " << sqlite3_errmsg(db);
  for (const std::string& table : tables) {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    out << "== " << table << "\n";
    if (sqlite3_prepare_v2(db, ("select * from " + quoted + " order by rowid").c_str(), -1, &st, nullptr) !=
        SQLITE_OK) {
      out << "error: " << sqlite3_errmsg(db) << "\n";
      continue;
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
        out << sqlite3_column_type(st, i) << ":" << std::string(bytes ? reinterpret_cast<const char*>(bytes) : "",
                                                                sqlite3_column_bytes(st, i))
            << "|";
      }
      out << "\n";
    }
    if (rc != SQLITE_DONE) out << "error: " << sqlite3_errmsg(db) << "\n";
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out.str();
}

// The rows of every destination file of the pair.
inline std::string DestinationRows(const Pair& p) {
  std::string rows;
  for (const std::string& f : p.destinationFiles) rows += "### " + f + "\n" + Rows(f);
  return rows;
}

// The descriptors open in this process.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the folder's own
  }
  return n;
}

// Keeps the library's log out of the user's state folder.
inline void LogInto(const std::string& folder) { setenv("XDG_STATE_HOME", folder.c_str(), 1); }

}  // namespace host_test
