// The sample run (corvane-merge --sample DIR): generates small pairs of real
// databases under DIR, merges each pair with the library and prints what the
// destination gained.
//
// Each kind of sample is one maker function in a file of its own
// (sample_wechat_session.cpp, sample_whatsapp.cpp, sample_wechat.cpp,
// sample_messages.cpp) listed in SampleMakers() in sample.cpp; adding
// a sample means writing a maker and adding it to that list.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "host.h"

namespace corvane_host {

// One generated pair, as a maker leaves it.
struct SamplePair {
  const Kind* kind = nullptr;
  std::string title;        // "WeChat session list"
  std::string destination;  // as the merger takes them (WeChat: both paths joined)
  std::string source;
  // Where to list the items from, and how: a query giving one text column,
  // one row per item a reader recognises (a session, a chat), run read-only
  // on each file.
  std::string listDestination;
  std::string listSource;
  std::string listQuery;
  // When set, the query is made for each file from the file itself (WeChat
  // keeps one table per conversation) instead of listQuery.
  std::function<std::string(const std::string& path)> listQueryFor;
  std::string itemNoun;  // "sessions"
};

// Writes a fresh pair of databases into a folder of its own under dir (the
// sample root, which exists) and describes it in pair; false with a reason in
// error when it cannot.
using SampleMaker = bool (*)(const std::string& dir, SamplePair& pair, std::string& error);

bool MakeWeChatSessionSample(const std::string& dir, SamplePair& pair, std::string& error);
bool MakeWhatsAppSample(const std::string& dir, SamplePair& pair, std::string& error);
bool MakeWeChatSample(const std::string& dir, SamplePair& pair, std::string& error);
bool MakeMessagesSample(const std::string& dir, SamplePair& pair, std::string& error);

// Helpers for makers: makes a folder (and its parents); removes the database
// file an earlier run left at path (with its -journal, -wal and -shm), for
// makers whose writer wants a path that does not exist yet; creates a
// database by running sql on a fresh file at path, after that removal.
bool MakeFolder(const std::string& path, std::string& error);
// For a kind of one database file: makes dir/folder/destination and
// dir/folder/source, fills pair for fileName in each (the items listed from
// both with listQuery) and removes what an earlier run left at those paths.
bool StartOneFilePair(const std::string& dir, const char* folder, const char* kind,
                      const char* title, const char* fileName, const char* listQuery,
                      const char* itemNoun, SamplePair& pair, std::string& error);
void RemoveDatabase(const std::string& path);
bool CreateDatabase(const std::string& path, const std::string& sql, std::string& error);

// Generates every sample under dir, merges each and reports on out (progress,
// and what failed, on progressOut). Returns the program's exit status: 0 when
// every sample merged, EXIT_USAGE when dir cannot be made.
int RunSamples(const std::string& dir, ProgressStyle style, FILE* progressOut, FILE* out);

}  // namespace corvane_host
