// A host's mergers at once, built with ThreadSanitizer: one merger per
// thread (two WhatsApp merges into two files of one folder from one source,
// an iOS Messages, a WeChat and a WeChat session list merge beside them),
// merges that another thread stops while they run, and a thread logging
// through the library meanwhile. Each merge must come out as it would
// alone, a stopped one stopped (its destination as it was) or done, and
// every progress report must come on the thread that called the merge.
// Exits 0 when all hold; a race makes ThreadSanitizer exit with its code
// (66) and say where.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/Corvane.h"
#include "corvane/log.h"
#include "messages_gen.h"
#include "wechat_gen.h"
#include "whatsapp_gen.h"
#include "tsan_sql.h"

using tsan_sql::Count;
using tsan_sql::Exec;

namespace {

// A WeChat session list holding the sessions [from, to).
bool MakeSessionList(const std::string& file, int from, int to) {
  std::string sql =
      "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
      " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob); begin;";
  for (int i = from; i < to; ++i)
    sql += "insert into SessionAbstract values ('wxid_" + std::to_string(i) + "', " + std::to_string(1700000000 + i * 61) +
           ", " + std::to_string(i % 3) + ", " + std::to_string(i % 2) + ", 0, 'session " + std::to_string(i) +
           "', x'0aff00');";
  return Exec(file, sql + "commit;");
}

// Every row of every table of file: what a merge that was stopped must leave.
long long TotalRows(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  long long n = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "select name from sqlite_master where type = 'table'", -1, &q, nullptr) != SQLITE_OK)
    n = -1;
  std::vector<std::string> tables;
  while (n == 0 && sqlite3_step(q) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  for (const std::string& t : tables) {
    std::string quoted = "\"";
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    const long long rows = Count(file, "select count(*) from " + quoted + "\"");
    if (rows < 0) return -1;
    n += rows;
  }
  return n;
}

// What a merge's progress callback sees: reports, and any that came on a
// thread other than the merge's.
struct Probe {
  std::thread::id mergeThread;
  std::atomic<int> reports{0};
  std::atomic<int> elsewhere{0};
};

void OnProgress(int, void* context) {
  auto* probe = static_cast<Probe*>(context);
  if (std::this_thread::get_id() != probe->mergeThread) ++probe->elsewhere;
  ++probe->reports;
}

struct Job {
  int type;
  std::string dest, source;
  bool stopped = false;  // another thread stops it once it has reported
  std::vector<std::string> files;  // the destination's database files
  long long before = 0;            // their rows before the merge
  int rc = -100;
  Probe probe;
  std::string why;
};

void RunJob(Job* job) {
  job->probe.mergeThread = std::this_thread::get_id();
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(job->type));
  if (!merger) return;
  merger->setCallBack(&OnProgress, &job->probe);
  std::thread stopper;
  std::atomic<bool> done{false};
  if (job->stopped) {
    stopper = std::thread([&] {
      while (job->probe.reports.load() == 0 && !done.load()) std::this_thread::yield();
      merger->stopMerge();
    });
  }
  job->rc = merger->MergeAllData(job->dest, job->source);
  done = true;
  if (stopper.joinable()) stopper.join();
  job->why = merger->LastMergeError();
}

}  // namespace

int main() {
  char folder[] = "/tmp/corvane-tsan-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  const std::string dir = folder;
  // The library's log goes into this folder, not the user's.
  setenv("XDG_STATE_HOME", dir.c_str(), 1);

  const std::string waSource = dir + "/wa-s.sqlite";
  std::string err = corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(),
                                                           dir + "/wa-d1.sqlite", waSource);
  if (err.empty())
    err = corvane_storegen::GenerateMessagesPair(corvane_storegen::MessagesGenParams::Small(),
                                                 dir + "/sms-d1.db", dir + "/sms-s.db");
  std::error_code ec;
  for (const char* copy : {"/wa-d2.sqlite", "/wa-d3.sqlite"})
    if (err.empty() && !std::filesystem::copy_file(dir + "/wa-d1.sqlite", dir + copy, ec)) err = ec.message();
  if (err.empty() && !std::filesystem::copy_file(dir + "/sms-d1.db", dir + "/sms-d2.db", ec)) err = ec.message();
  std::vector<corvane_storegen::WeChatPairFiles> wechat;
  for (const char* sub : {"/wechat1", "/wechat2"}) {
    wechat.push_back(corvane_storegen::WeChatPairLayout(dir + sub));
    if (err.empty()) err = corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(), wechat.back());
  }
  if (err.empty() && !(MakeSessionList(dir + "/session-d.db", 0, 30) && MakeSessionList(dir + "/session-s.db", 10, 45)))
    err = "the session lists";
  if (!err.empty()) {
    std::fprintf(stderr, "stores: %s\n", err.c_str());
    std::filesystem::remove_all(dir);
    return 2;
  }

  std::vector<std::unique_ptr<Job>> jobs;
  auto add = [&](int type, std::vector<std::string> files, const std::string& source, bool stopped) {
    jobs.push_back(std::make_unique<Job>());
    Job& job = *jobs.back();
    job.type = type;
    job.dest = files[0] + (files.size() > 1 ? "^#^#" + files[1] : "");
    job.source = source;
    job.stopped = stopped;
    job.files = std::move(files);
    for (const std::string& f : job.files) job.before += TotalRows(f);
  };
  // Two merges from one source into two files of one folder, and a third
  // that is stopped; one of each other app, and one of each stopped.
  add(3, {dir + "/wa-d1.sqlite"}, waSource, false);
  add(3, {dir + "/wa-d2.sqlite"}, waSource, false);
  add(3, {dir + "/wa-d3.sqlite"}, waSource, true);
  add(1, {dir + "/sms-d1.db"}, dir + "/sms-s.db", false);
  add(1, {dir + "/sms-d2.db"}, dir + "/sms-s.db", true);
  add(4, {wechat[0].destMessages, wechat[0].destContacts}, wechat[0].SourcePair(), false);
  add(4, {wechat[1].destMessages, wechat[1].destContacts}, wechat[1].SourcePair(), true);
  add(5, {dir + "/session-d.db"}, dir + "/session-s.db", false);

  std::atomic<bool> merging{true};
  std::thread logger([&] {
    for (int i = 0; merging.load(); ++i) {
      CORVANE_LOG(CORVANE_LOG_INFO, "host line %d", i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (auto& job : jobs) threads.emplace_back(RunJob, job.get());
  for (auto& t : threads) t.join();
  merging = false;
  logger.join();

  int failed = 0;
  for (const auto& job : jobs) {
    long long after = 0;
    for (const std::string& f : job->files) after += TotalRows(f);
    std::printf("type %d%s: result %d after %d reports\n", job->type, job->stopped ? " (stopped)" : "", job->rc,
                job->probe.reports.load());
    const bool rcFits = job->rc == MERGE_OK || (job->stopped && job->rc == MERGE_ERR_ABORTED);
    // A merge that was not done leaves its destination as it was.
    const bool rowsFit = job->rc == MERGE_OK ? after > job->before : after == job->before;
    if (!rcFits || !rowsFit || job->probe.elsewhere.load() != 0) {
      std::fprintf(stderr,
                   "merge of type %d into %s: result %d (%s), rows %lld -> %lld, %d of %d reports on another thread\n",
                   job->type, job->dest.c_str(), job->rc, job->why.c_str(), job->before, after,
                   job->probe.elsewhere.load(), job->probe.reports.load());
      failed = 1;
    }
  }
  // The two merges from one source into copies of one store agree.
  const std::string kMessages = "select count(*) from ZWAMESSAGE";
  const long long one = Count(dir + "/wa-d1.sqlite", kMessages), two = Count(dir + "/wa-d2.sqlite", kMessages);
  if (one != two) {
    std::fprintf(stderr, "WhatsApp merges from one source: %lld and %lld messages\n", one, two);
    failed = 1;
  }
  std::filesystem::remove_all(dir);
  return failed;
}
