#include "sample.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "merge/db/SQLiteHandle.h"
#include "read_only_db.h"

namespace corvane_host {

namespace {

// Every sample the run generates, in order.
const std::vector<SampleMaker>& SampleMakers() {
  static const std::vector<SampleMaker> makers = {
      &MakeWeChatSessionSample,
      &MakeWhatsAppSample,
      &MakeWeChatSample,
      &MakeMessagesSample,
  };
  return makers;
}

// The items of one database, one line each; opened read-only so that listing
// never creates or changes a file, nor leaves one beside it.
bool ListItems(const std::string& path, const std::string& query, std::vector<std::string>& items,
               std::string& error) {
  ReadOnlyDatabase db(path);
  if (db.Texts(query, nullptr, items, error)) return true;
  // When the open failed, the message already starts with the path; only a query's own error needs
  // it added.
  if (db.handle() != nullptr) error = path + ": " + error;
  return false;
}

// Runs the pair's merge with its outcome lines indented under the sample; a
// failure is told on progressOut (standard error), as any failure is.
int RunIndented(const SamplePair& pair, ProgressStyle style, FILE* progressOut, FILE* out) {
  char* text = nullptr;
  size_t size = 0;
  FILE* captured = open_memstream(&text, &size);
  if (captured == nullptr) {
    return RunMerge(*pair.kind, pair.destination, pair.source, style, progressOut, out,
                    progressOut);
  }
  const int status =
      RunMerge(*pair.kind, pair.destination, pair.source, style, progressOut, captured, progressOut);
  std::fclose(captured);
  const std::string lines(text, size);
  std::free(text);
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find('\n', start);
    const size_t next = end == std::string::npos ? lines.size() : end + 1;
    std::fprintf(out, "  %s", lines.substr(start, next - start).c_str());
    start = next;
  }
  return status;
}

void PrintItems(FILE* out, const char* mark, const std::vector<std::string>& items) {
  for (const std::string& item : items) std::fprintf(out, "    %s %s\n", mark, item.c_str());
}

// The pair's items of the file at path.
bool ListItemsOf(const SamplePair& pair, const std::string& path, std::vector<std::string>& items,
                 std::string& error) {
  // A listQueryFor query is built anew on each call, so the listing after the merge also covers
  // tables the merge added.
  return ListItems(path, pair.listQueryFor ? pair.listQueryFor(path) : pair.listQuery, items, error);
}

int RunOneSample(const SamplePair& pair, ProgressStyle style, FILE* progressOut, FILE* out) {
  std::vector<std::string> before, source, after;
  std::string error;
  if (!ListItemsOf(pair, pair.listDestination, before, error) ||
      !ListItemsOf(pair, pair.listSource, source, error)) {
    std::fprintf(progressOut, "  cannot read the generated pair: %s\n", error.c_str());
    return EXIT_MERGE_FAILED;
  }
  std::fprintf(out, "  destination %s holds %zu %s:\n", pair.listDestination.c_str(),
               before.size(), pair.itemNoun.c_str());
  PrintItems(out, " ", before);
  std::fprintf(out, "  source %s holds %zu %s:\n", pair.listSource.c_str(), source.size(),
               pair.itemNoun.c_str());
  PrintItems(out, " ", source);
  std::fflush(out);

  const int status = RunIndented(pair, style, progressOut, out);
  if (!ListItemsOf(pair, pair.listDestination, after, error)) {
    std::fprintf(progressOut, "  cannot read the destination: %s\n", error.c_str());
    return EXIT_MERGE_FAILED;
  }
  const std::multiset<std::string> old(before.begin(), before.end());
  std::vector<std::string> gained;
  std::multiset<std::string> seen;
  for (const std::string& item : after) {
    // An item is new when the destination now holds it more often than before.
    if (seen.insert(item), seen.count(item) > old.count(item)) gained.push_back(item);
  }
  std::fprintf(out, "  the destination gained %zu %s and now holds %zu:\n", gained.size(),
               pair.itemNoun.c_str(), after.size());
  PrintItems(out, "+", gained);
  return status;
}

}  // namespace

bool MakeFolder(const std::string& path, std::string& error) {
  std::error_code ec;
  // The return value is false for a folder that already exists, so only ec tells a failure.
  std::filesystem::create_directories(path, ec);
  if (ec) error = path + ": " + ec.message();
  return !ec;
}

// kind must be a name FindKind knows, because RunSamples and RunIndented dereference pair.kind.
// The databases themselves are left for the maker to write.
bool StartOneFilePair(const std::string& dir, const char* folder, const char* kind,
                      const char* title, const char* fileName, const char* listQuery,
                      const char* itemNoun, SamplePair& pair, std::string& error) {
  const std::string root = dir + "/" + folder;
  if (!MakeFolder(root + "/destination", error) || !MakeFolder(root + "/source", error)) {
    return false;
  }
  pair.kind = FindKind(kind);
  pair.title = title;
  pair.destination = root + "/destination/" + fileName;
  pair.source = root + "/source/" + fileName;
  pair.listDestination = pair.destination;
  pair.listSource = pair.source;
  pair.listQuery = listQuery;
  pair.itemNoun = itemNoun;
  RemoveDatabase(pair.destination);
  RemoveDatabase(pair.source);
  return true;
}

void RemoveDatabase(const std::string& path) {
  // The empty suffix is the database itself. The side files go too, since SQLite could take a
  // leftover journal or -wal as belonging to the new database. A file that is not there is no
  // error.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

bool CreateDatabase(const std::string& path, const std::string& sql, std::string& error) {
  RemoveDatabase(path);
  corvane::SQLiteHandle db;
  int rc = sqlite3_open_v2(path.c_str(), db.Receive(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* message = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    error = path + ": " + (message ? message : (db ? sqlite3_errmsg(db.get()) : "cannot create"));
  }
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

int RunSamples(const std::string& dir, ProgressStyle style, FILE* progressOut, FILE* out) {
  std::string error;
  if (!MakeFolder(dir, error)) {
    std::fprintf(progressOut, "sample: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  int status = EXIT_MERGED;
  for (SampleMaker make : SampleMakers()) {
    SamplePair pair;
    if (!make(dir, pair, error)) {
      std::fprintf(progressOut, "sample: %s\n", error.c_str());
      status = EXIT_MERGE_FAILED;
      continue;
    }
    std::fprintf(out, "Sample: %s (%s)\n", pair.title.c_str(), pair.kind->name);
    const int one = RunOneSample(pair, style, progressOut, out);
    // A stop signal ends the run, not just the merge it came in.
    if (StopSignal() != 0 && one == StoppedStatus(StopSignal())) return one;
    if (one != EXIT_MERGED) status = one;
  }
  return status;
}

}  // namespace corvane_host
