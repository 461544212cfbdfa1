// wechat-bench: times the WeChat message and contact merger against the
// least work SQLite needs for the same result, on a generated pair of a
// chosen size, and checks that both results hold the same rows.
//
// In one run it generates a destination (MM.sqlite and WCDB_Contact.sqlite)
// and a newer source backup (wechat_gen.h), then, each on its own copy of the
// destination's two files and each in a child process of its own (so peak
// memory is that process's alone):
//   (a) CMergeBase::MergeFactory(4)->MergeAllData(destination pair, source
//       pair), the merger as a host calls it;
//   (b) the SQL-only merge of wechat_reference_merge.h, in place.
// It prints both times, their ratio, the peak resident memory of each and
// the files' sizes, then compares the two results file by file, table by
// table, row by row (wechat_compare.h). Exit status: 0 when both results
// hold the same rows, 1 when they differ or a merge failed, 2 for bad
// arguments, 77 when the library has no WeChat merger (MergeFactory(4)
// gives null).
//
//   wechat-bench --small              smoke size, a second even under ASan
//   wechat-bench                      full size: 1,000 conversations of 1,000 messages
//   wechat-bench --dir /var/tmp/wcb --reuse --runs 3 --verbose
//   wechat-bench --small --self-check the generator and (b) checked alone
//   wechat-bench --few 10             a source that adds about 10 messages
//   wechat-bench --one                MergeMessage of one chosen message and
//                                     MergeMessageData of one host-built one
//                                     into pairs of 10, 100 and 1,000
//                                     conversations, each beside the least
//                                     SQLite work for the same rows
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_one.h"
#include "bench_sql.h"
#include "corvane/Corvane.h"
#include "store_sqlite.h"
#include "wechat_compare.h"
#include "wechat_gen.h"
#include "wechat_reference_merge.h"

using namespace corvane_bench;
using namespace corvane_storegen;

namespace {

const int kSkipped = 77;
const char kName[] = "wechat-bench";

// --- Children ----------------------------------------------------------------

int ChildReference(char** argv) {
  StepTimes steps;
  auto start = std::chrono::steady_clock::now();
  std::string err = ReferenceMergeWeChat(argv[2], argv[3], argv[4], argv[5], &steps, std::atoi(argv[6]));
  PrintReferenceReport(err, Since(start), steps);
  return 0;
}

// --- Options -----------------------------------------------------------------

// --few N: the source adds about N messages, nothing else; --sizes:
// conversations of the destinations of --one.
struct Options : BenchFlags {
  WeChatGenParams params;
  Options() {
    // Page cache of (b) and the floors: SQLite's default, which runs this
    // merge (each table read once) faster than a large cache.
    cacheMb = 0;
    sizes = "10,100,1000";
  }
};

// A source that adds about few messages (one each to that many
// conversations, on average), no conversation, contact or stranger table;
// conversations > 0 sets the destination's.
WeChatGenParams FewParams(WeChatGenParams p, int64_t conversations, int64_t few) {
  if (conversations > 0) p.conversations = conversations;
  p.activeShare = std::min(1.0, static_cast<double>(few) / static_cast<double>(p.conversations));
  p.meanNewMessages = 1;
  p.newConversations = 0;
  p.newContacts = 0;
  p.strangerTables = 0;
  return p;
}

struct IntFlag {
  const char* flag;
  int64_t WeChatGenParams::*field;
};
const IntFlag kIntFlags[] = {
    {"--conversations", &WeChatGenParams::conversations},
    {"--messages-per-conversation", &WeChatGenParams::messagesPerConversation},
    {"--extra-contacts", &WeChatGenParams::extraContacts},
    {"--mean-new-messages", &WeChatGenParams::meanNewMessages},
    {"--new-conversations", &WeChatGenParams::newConversations},
    {"--new-contacts", &WeChatGenParams::newContacts},
    {"--stranger-tables", &WeChatGenParams::strangerTables},
};
struct ShareFlag {
  const char* flag;
  double WeChatGenParams::*field;
};
const ShareFlag kShareFlags[] = {
    {"--group-share", &WeChatGenParams::groupShare},
    {"--serverless-share", &WeChatGenParams::serverlessShare},
    {"--orphan-share", &WeChatGenParams::orphanShare},
    {"--null-des-share", &WeChatGenParams::nullDesShare},
    {"--active-share", &WeChatGenParams::activeShare},
    {"--dropped-share", &WeChatGenParams::droppedMessageShare},
};

std::string Describe(const WeChatGenParams& p) {
  std::ostringstream s;
  s << "seed=" << p.seed;
  for (const IntFlag& f : kIntFlags) s << " " << (f.flag + 2) << "=" << p.*f.field;
  for (const ShareFlag& f : kShareFlags) s << " " << (f.flag + 2) << "=" << p.*f.field;
  return s.str();
}

void Usage(const WeChatGenParams& d) {
  std::fprintf(stderr,
               "usage: wechat-bench [--small] [--dir DIR] [--reuse] [--keep] [--runs N] [--verbose]\n"
               "                    [--self-check] [--cache-mb N] [parameters]\n"
               "  --small       smoke size (other flags then change it)\n"
               "  --dir DIR     work folder (default: a new temporary folder, removed afterwards)\n"
               "  --reuse       keep the pair already generated in DIR for the same parameters\n"
               "  --keep        leave the merged copies (DIR/a, DIR/b) behind\n"
               "  --runs N      time each merge N times on fresh copies and keep the fastest\n"
               "  --verbose     time of each step of both merges\n"
               "  --cache-mb N  page cache of (b) and the floors in MiB (default: SQLite's own)\n"
               "  --few N       the source adds about N messages (one to each of N conversations)\n"
               "  --one         MergeMessage of one chosen message and MergeMessageData of one host-built\n"
               "                message into pairs of --sizes conversations of 1,000 messages, each\n"
               "                beside the least SQLite work for the same rows\n"
               "  --sizes L     conversations of the destinations of --one (default 10,100,1000)\n"
               "  --self-check  check the generator and the SQL-only merge (b) alone: its result\n"
               "                against both sides, merging twice, merging a pair into itself\n"
               "parameters of the generated pair (defaults):\n  --seed N (%llu)\n",
               static_cast<unsigned long long>(d.seed));
  for (const IntFlag& f : kIntFlags) std::fprintf(stderr, "  %s N (%lld)\n", f.flag, static_cast<long long>(d.*f.field));
  for (const ShareFlag& f : kShareFlags) std::fprintf(stderr, "  %s X (%g)\n", f.flag, d.*f.field);
}

int ParseArgs(int argc, char** argv, Options& o) {
  BenchArgs own;
  own.program = kName;
  own.small = [&o] { o.params = WeChatGenParams::Small(), o.sizes = "5,20"; };
  own.isOption = [](const std::string& flag) {
    bool known = flag == "--seed";
    for (const IntFlag& f : kIntFlags) known = known || flag == f.flag;
    for (const ShareFlag& f : kShareFlags) known = known || flag == f.flag;
    return known;
  };
  own.apply = [&o](const std::string& flag, const std::string& value) {
    if (flag == "--seed") o.params.seed = std::strtoull(value.c_str(), nullptr, 10);
    for (const IntFlag& f : kIntFlags)
      if (flag == f.flag) o.params.*f.field = std::atoll(value.c_str());
    for (const ShareFlag& f : kShareFlags)
      if (flag == f.flag) o.params.*f.field = std::atof(value.c_str());
    return std::string();
  };
  own.usage = [&o] { Usage(o.params); };
  if (int rc = ParseBenchArgs(argc, argv, o, own)) return rc;
  if (o.few > 0) o.params = FewParams(o.params, 0, o.few);
  const std::string invalid = o.params.Validate();
  if (!invalid.empty()) {
    std::fprintf(stderr, "%s: %s\n", kName, invalid.c_str());
    return 2;
  }
  return 0;
}

// --- Runs ----------------------------------------------------------------------

// Generates the pair under dir/pair, or keeps the one there when --reuse and
// it was made from the same parameters.
bool PreparePair(const Options& o, const WeChatPairFiles& files) {
  return PrepareGenerated(kName, o.dir, o.reuse, Describe(o.params), "pair",
                          {files.destMessages, files.sourceMessages},
                          [&] { return GenerateWeChatPair(o.params, files); });
}

WeChatPairPaths CopyPaths(const std::string& folder) {
  return {folder + "/MM.sqlite", folder + "/WCDB_Contact.sqlite"};
}

void RemoveCopy(const std::string& folder) {
  const WeChatPairPaths p = CopyPaths(folder);
  RemoveStore(p.messages);
  RemoveStore(p.contacts);
  rmdir((folder + "/temp").c_str());
  rmdir(folder.c_str());
}

// Runs one merge `runs` times, each on a fresh copy of the destination's
// files in folder, and keeps the fastest run.
ChildResult Measure(const char* mode, const WeChatPairPaths& destination, const std::string& folder,
                    const WeChatPairPaths& source, int runs, int cacheMb = 0) {
  ChildResult best;
  const WeChatPairPaths copy = CopyPaths(folder);
  for (int r = 0; r < runs; ++r) {
    mkdir(folder.c_str(), 0755);
    if (!CopyFile(destination.messages, copy.messages) || !CopyFile(destination.contacts, copy.contacts)) {
      best.error = "cannot copy the destination to " + folder;
      best.ran = false;
      return best;
    }
    ChildResult one = RunChild(kName, {mode, copy.messages, copy.contacts, source.messages, source.contacts,
                                       std::to_string(cacheMb)});
    if (!one.ran || one.rc != 0) return one;
    KeepFastest(&best, one, r);
  }
  return best;
}

bool Checked(const char* what, const WeChatCompareResult& r) { return PrintChecked(what, r.report, r.same); }

bool SamePair(const char* what, const WeChatPairPaths& a, const WeChatPairPaths& b) {
  WeChatCompareResult messages = CompareWeChatFiles(a.messages, b.messages);
  WeChatCompareResult contacts = CompareWeChatFiles(a.contacts, b.contacts);
  WeChatCompareResult both{messages.same && contacts.same, messages.report + contacts.report};
  return Checked(what, both);
}

// The yardstick checked on its own, so that a difference from the merger
// cannot come from it: its result is what a plain reading of the rules
// expects, a second merge of the same source changes nothing, and a pair
// merged into a copy of itself stays as it was.
int SelfCheck(const Options& o, const WeChatPairFiles& files) {
  if (!PreparePair(o, files)) return 1;
  const WeChatPairPaths dst{files.destMessages, files.destContacts};
  const WeChatPairPaths src{files.sourceMessages, files.sourceContacts};
  const std::string b = o.dir + "/b", again = o.dir + "/b2", self = o.dir + "/self";
  ChildResult r = Measure("--child-reference", dst, b, src, 1);
  bool ok = r.ran && r.rc == 0;
  if (!ok) std::printf("(b) failed: %s\n", r.error.c_str());
  if (ok) {
    std::printf("(b) took %.3f s\n", r.seconds);
    ok = Checked("(b) against the destination and the source", CheckWeChatMerge(CopyPaths(b), dst, src));
    ChildResult twice = Measure("--child-reference", CopyPaths(b), again, src, 1);
    ok = twice.ran && twice.rc == 0 && SamePair("(b) merged twice against once", CopyPaths(again), CopyPaths(b)) &&
         ok;
    ChildResult itself = Measure("--child-reference", dst, self, dst, 1);
    ok = itself.ran && itself.rc == 0 &&
         SamePair("the destination merged into a copy of itself", CopyPaths(self), dst) && ok;
  }
  if (!o.keep)
    for (const std::string& f : {b, again, self}) RemoveCopy(f);
  std::printf("%s\n", ok ? "self-check passed" : "SELF-CHECK FAILED");
  return ok ? 0 : 1;
}

int Bench(const Options& o, const WeChatPairFiles& files) {
  std::printf("%s: %s\nmachine: %s, %ld CPUs\n", kName, Describe(o.params).c_str(), CpuName().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  if (!PreparePair(o, files)) return 1;
  const WeChatPairPaths dst{files.destMessages, files.destContacts};
  const WeChatPairPaths src{files.sourceMessages, files.sourceContacts};
  const double dstMb = FileMb(dst.messages) + FileMb(dst.contacts);
  const double srcMb = FileMb(src.messages) + FileMb(src.contacts);
  std::printf("files: destination %.1f MB (messages %.1f, contacts %.1f), source %.1f MB\n", dstMb,
              FileMb(dst.messages), FileMb(dst.contacts), srcMb);

  const std::string a = o.dir + "/a", b = o.dir + "/b";
  ChildResult ref = Measure("--child-reference", dst, b, src, o.runs, o.cacheMb);
  ChildResult merged = Measure("--child-merge", dst, a, src, o.runs);
  int status = BothSucceeded(merged, ref) ? 0 : 1;
  if (status == 0) {
    PrintFigures(merged, ref, o.cacheMb, o.few ? 0.5 : 1.0, dstMb + srcMb, "the files'", o.verbose);
    if (!SamePair("results of (a) and (b), row by row", CopyPaths(a), CopyPaths(b))) status = 1;
    std::printf("%s\n", status == 0 ? "same rows" : "RESULTS DIFFER");
  }
  if (!o.keep) {
    RemoveCopy(a);
    RemoveCopy(b);
  }
  return status;
}

// --- One message ----------------------------------------------------------------

// The source message at rowid of the conversation of userName, as both
// merges take it.
bool ReadOne(const std::string& sourceMessages, const std::string& userName, int64_t rowid, bool built,
             WeChatOneMessage* one) {
  one->userName = userName;
  one->md5 = Md5Hex(userName);
  one->built = built;
  Db db;
  Stmt q;
  if (!ReadRow(db, q, sourceMessages,
               "SELECT Message, ifnull(cast(CreateTime as integer), 0), ifnull(cast(Type as integer), 0), "
               "ifnull(cast(Des as integer), 0) FROM \"Chat_" + one->md5 + "\" WHERE rowid = ?",
               rowid))
    return false;
  one->text = ColumnText(q.handle(), 0);
  one->createTime = sqlite3_column_int64(q.handle(), 1);
  one->type = sqlite3_column_int(q.handle(), 2);
  one->des = sqlite3_column_int(q.handle(), 3);
  return true;
}

// argv: mode, the copy's two files, the source's two, cacheMb, userName, rowid.
int ChildOne(char** argv) {
  const std::string mode = argv[1];
  const bool built = mode == "--child-one-built" || mode == "--child-one-floor-built";
  WeChatOneMessage one;
  if (!ReadOne(argv[4], argv[7], std::atoll(argv[8]), built, &one)) {
    std::printf("rc 1\nerror cannot read the chosen message\n");
    return 0;
  }
  const std::string dest = std::string(argv[2]) + "^#^#" + argv[3], src = std::string(argv[4]) + "^#^#" + argv[5];
  if (mode == "--child-one-chosen")
    return RunMergerChild(MERGE_TYPE_WECHAT, [&](CMergeBase* m) { return m->MergeMessage(dest, src, one.userName, one.text); });
  if (mode == "--child-one-built") {
    std::string user = one.userName, text = one.text, md5 = "Chat_" + one.md5;
    int64_t createTime = one.createTime;
    int32_t type = one.type, des = one.des;
    MessageFieldMap fields = {{"usrName", &user[0]}, {"Message", &text[0]}, {"MD5", &md5[0]},
                              {"CreateTime", &createTime}, {"Type", &type}, {"Des", &des}};
    return RunMergerChild(MERGE_TYPE_WECHAT, [&](CMergeBase* m) { return m->MergeMessageData(dest, src, fields); });
  }
  StepTimes steps;
  auto start = std::chrono::steady_clock::now();
  const std::string err = ReferenceMergeWeChatOne(argv[2], argv[3], argv[4], one, &steps, std::atoi(argv[6]));
  PrintReferenceReport(err, Since(start), steps);
  return 0;
}

// A conversation of a contact both sides have whose last source message the
// destination lacks, its text once in the source's table and sent through
// the server (so the duplicate rule does not hang on its text): its user
// name and the message's rowid; false when there is none.
bool ChooseOne(const WeChatPairFiles& files, std::string* userName, int64_t* rowid) {
  Db db;
  Stmt users;
  if (!OpenReadOnlyWith(db, files.sourceMessages, {{files.destMessages, "d"}, {files.destContacts, "dc"}}) ||
      !users.Prepare(db, "SELECT userName FROM dc.Friend WHERE userName <> '' ORDER BY rowid"))
    return false;
  while (users.Step()) {
    const std::string user = ColumnText(users.handle(), 0), t = "\"Chat_" + Md5Hex(user) + "\"";
    if (db.QueryInt("SELECT count(*) FROM main.sqlite_master WHERE name = 'Chat_" + Md5Hex(user) + "'") != 1 ||
        db.QueryInt("SELECT count(*) FROM d.sqlite_master WHERE name = 'Chat_" + Md5Hex(user) + "'") != 1)
      continue;
    const int64_t last = db.QueryInt(
        "SELECT s.rowid FROM main." + t + " s WHERE s.rowid = (SELECT max(rowid) FROM main." + t +
        ") AND ifnull(cast(s.MesSvrID as integer), 0) <> 0 AND s.Message IS NOT NULL AND "
        "(SELECT count(*) FROM main." + t + " o WHERE o.Message = s.Message) = 1 AND NOT EXISTS (SELECT 1 FROM d." +
        t + " e WHERE ifnull(cast(e.MesSvrID as integer), 0) = ifnull(cast(s.MesSvrID as integer), 0) AND "
        "ifnull(cast(e.CreateTime as integer), 0) = ifnull(cast(s.CreateTime as integer), 0))");
    if (last > 0) {
      *userName = user;
      *rowid = last;
      return true;
    }
  }
  return false;
}

int One(const Options& base) {
  std::printf("%s --one: one message into pairs of %s conversations (floor page cache %s)\nmachine: %s\n", kName,
              base.sizes.c_str(), base.cacheMb ? (std::to_string(base.cacheMb) + " MiB").c_str() : "SQLite's default",
              CpuName().c_str());
  std::vector<OneMessageRow> rows;
  bool ok = true;
  for (int64_t size : ParseSizes(base.sizes)) {
    Options o = base;
    o.params = FewParams(base.params, size, 10);
    o.dir = base.dir + "/few-" + std::to_string(size);
    if (!Exists(o.dir) && mkdir(o.dir.c_str(), 0755) != 0) return 1;
    const WeChatPairFiles files = WeChatPairLayout(o.dir + "/pair");
    if (!PreparePair(o, files)) return 1;
    std::string user;
    int64_t rowid = 0;
    if (!ChooseOne(files, &user, &rowid)) {
      std::printf("at %lld conversations: no new message to choose\n", static_cast<long long>(size));
      return 1;
    }
    const WeChatPairPaths dst{files.destMessages, files.destContacts};
    const int64_t messages = size * o.params.messagesPerConversation;
    std::printf("%lld messages: destination %.1f MB, conversation of %s, source message %lld\n",
                static_cast<long long>(messages), FileMb(dst.messages), user.c_str(), static_cast<long long>(rowid));
    for (int built = 0; built < 2; ++built) {
      OneMessageRow row;
      row.size = messages;
      row.what = built ? "MergeMessageData" : "MergeMessage";
      const std::string a = o.dir + "/a", b = o.dir + "/b";
      auto measure = [&](const char* mode, const std::string& folder) {
        ChildResult best;
        const WeChatPairPaths copy = CopyPaths(folder);
        for (int r = 0; r < o.runs; ++r) {
          mkdir(folder.c_str(), 0755);
          if (!CopyFile(dst.messages, copy.messages) || !CopyFile(dst.contacts, copy.contacts)) {
            best.error = "cannot copy the destination";
            return best;
          }
          ChildResult one = RunChild(kName, {mode, copy.messages, copy.contacts, files.sourceMessages,
                                             files.sourceContacts, std::to_string(o.cacheMb), user,
                                             std::to_string(rowid)});
          if (!one.ran || one.rc != 0) return one;
          KeepFastest(&best, one, r);
        }
        return best;
      };
      row.floor = measure(built ? "--child-one-floor-built" : "--child-one-floor", b);
      row.merge = measure(built ? "--child-one-built" : "--child-one-chosen", a);
      if (BothSucceeded(row.merge, row.floor)) {
        WeChatCompareResult m = CompareWeChatFiles(CopyPaths(a).messages, CopyPaths(b).messages);
        WeChatCompareResult c = CompareWeChatFiles(CopyPaths(a).contacts, CopyPaths(b).contacts);
        // Both doing nothing would be the same too: the floor must have added the message.
        Db counted;
        const std::string t = "SELECT count(*) FROM \"Chat_" + Md5Hex(user) + "\"";
        const int64_t before = counted.Open(dst.messages, true) ? counted.QueryInt(t, -1) : -1;
        counted.Close();
        const int64_t after = counted.Open(CopyPaths(b).messages, true) ? counted.QueryInt(t, -1) : -1;
        if (after != before + 1)
          std::printf("%s: the floor added %lld messages, not 1\n", row.what.c_str(),
                      static_cast<long long>(after - before));
        row.same = m.same && c.same && after == before + 1;
        if (!row.same || o.verbose) Checked((row.what + ": merge and floor, row by row").c_str(), {row.same, m.report + c.report});
        if (o.verbose) {
          PrintSteps(("  " + row.what + " progress reports:").c_str(), row.merge);
          PrintSteps(("  " + row.what + " floor steps:").c_str(), row.floor);
        }
      }
      ok = ok && row.same;
      rows.push_back(row);
      if (!o.keep) {
        RemoveCopy(a);
        RemoveCopy(b);
      }
    }
  }
  PrintOneMessageTable(rows, 10.0, 3.0);
  std::printf("%s\n", ok ? "same rows" : "DIFFERENT ROWS or a failed merge");
  return ok ? 0 : 1;
}

void RemovePair(const WeChatPairFiles& files, const std::string& dir) {
  for (const std::string& f : {files.destMessages, files.destContacts, files.sourceMessages, files.sourceContacts,
                               files.sourceManifest})
    RemoveStore(f);
  for (const std::string& f : {files.sourceMessages, files.sourceContacts}) rmdir(f.substr(0, f.rfind('/')).c_str());
  for (const char* sub : {"/pair/source", "/pair/destination", "/pair"}) rmdir((dir + sub).c_str());
  unlink((dir + "/params.txt").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child-merge")
    return RunMergeChild(MERGE_TYPE_WECHAT, std::string(argv[2]) + "^#^#" + argv[3],
                         std::string(argv[4]) + "^#^#" + argv[5]);
  if (argc == 7 && std::string(argv[1]) == "--child-reference") return ChildReference(argv);
  if (argc == 9 && std::strncmp(argv[1], "--child-one-", 12) == 0) return ChildOne(argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Options o;
  if (int rc = ParseArgs(argc, argv, o)) return rc;
  CMergeBase* probe = o.selfCheck ? nullptr : CMergeBase::MergeFactory(MERGE_TYPE_WECHAT);
  if (!probe && !o.selfCheck) {
    std::printf("%s: skipped: this library has no WeChat merger yet "
                "(CMergeBase::MergeFactory(4) returned null)\n", kName);
    return kSkipped;
  }
  delete probe;

  const bool ownDir = o.dir.empty();
  if (ownDir) {
    o.dir = MakeTempFolder(kName);
    if (o.dir.empty()) {
      std::fprintf(stderr, "%s: cannot make a work folder\n", kName);
      return 1;
    }
  } else if (!Exists(o.dir) && mkdir(o.dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "%s: cannot make %s\n", kName, o.dir.c_str());
    return 1;
  }
  const WeChatPairFiles files = WeChatPairLayout(o.dir + "/pair");
  const int status = o.selfCheck ? SelfCheck(o, files) : o.one ? One(o) : Bench(o, files);
  if (ownDir && !o.keep) {
    RemovePair(files, o.dir);
    rmdir(o.dir.c_str());
  } else if (ownDir) {
    std::printf("files kept in %s\n", o.dir.c_str());
  }
  return status;
}
