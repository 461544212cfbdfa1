// whatsapp-bench: times the WhatsApp merger against the least work SQLite
// needs for the same result, on generated stores of a chosen size, and
// checks that both results hold the same rows.
//
// In one run on one machine it generates a destination and an overlapping
// source (whatsapp_gen.h), then, each on its own copy of the destination and
// each in a child process of its own (so peak memory is that process's
// alone):
//   (a) CMergeBase::MergeFactory(3)->MergeAllData(copy, source), the merger
//       as a host calls it;
//   (b) the SQL-only merge of whatsapp_reference_merge.h, in place.
// It prints both times, their ratio, the peak resident memory of each and
// the sizes of the two stores, then compares the results by natural key
// (whatsapp_compare.h). Exit status: 0 when both results hold the same rows,
// 1 when they differ or a merge failed, 2 for bad arguments, 77 when the
// library has no WhatsApp merger yet (MergeFactory(3) gives null).
//
//   whatsapp-bench --small              smoke size, seconds even under ASan
//   whatsapp-bench                      full size: 1,000,000 + 100,000 messages
//   whatsapp-bench --dir /var/tmp/wab --reuse --runs 3 --verbose
//   whatsapp-bench --few 10             a source that adds only 10 messages
//   whatsapp-bench --one                one message by each finer merge into
//                                       stores of 10,000, 100,000 and
//                                       1,000,000 (whatsapp_bench_one.h)
//
// --finer times the finer merges against the whole merge instead: into an
// empty store of the same schema (a phone restored from nothing, so every
// chat of the source is new), (a) MergeAllData(copy, source), (b)
// MergeChatSession(copy, source, "ZSESSIONTYPE", "0") then "1", which choose
// every chat by a column that is not a key, and (c) MergeMessage of every
// message by its Z_ENT. All bring the whole source; (b) and (c) must hold the
// same rows as (a) in every table a chat brings (profile pictures and push
// names come only with the whole merge). This is where a per-chat pass over
// the source's messages would show, as chats x messages.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "bench_finer.h"
#include "bench_one.h"
#include "corvane/Corvane.h"
#include "whatsapp_bench_one.h"
#include "whatsapp_compare.h"
#include "whatsapp_gen.h"
#include "whatsapp_gen_options.h"
#include "store_sqlite.h"
#include "whatsapp_reference_merge.h"
#include "whatsapp_tables.h"

using namespace corvane_bench;
using namespace corvane_storegen;

namespace {

const int kSkipped = 77;

// --- Children ----------------------------------------------------------------
// Each prints "key value" lines on its standard output for the parent.

int ChildReference(const std::string& dst, const std::string& src, int cacheMb) {
  StepTimes steps;
  auto start = std::chrono::steady_clock::now();
  std::string err = ReferenceMergeWhatsApp(dst, src, &steps, cacheMb);
  PrintReferenceReport(err, Since(start), steps);
  return 0;
}

// The whole source chosen by columns that are not keys: every chat by its
// type (one-to-one chats, then groups: two merges), or every message at once
// by its entity number (its chat, members and items come along). Messages
// chosen in parts would differ from the whole merge by design: a reply whose
// parent comes in a later part keeps no parent, and messages of equal date
// keep the order they arrived in.
int ChildChosen(bool messages, const std::string& dst, const std::string& src) {
  CMergeBase* merger = CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP);
  if (!merger) {
    std::printf("rc %d\nerror no merger\n", MERGE_ERR_FAILED);
    return 0;
  }
  const char* call = messages ? "MergeMessage" : "MergeChatSession";
  const char* column = messages ? "Z_ENT" : "ZSESSIONTYPE";
  std::vector<std::string> values = {"0", "1"};
  if (messages) {
    Db db;
    values = {std::to_string(db.Open(src, true) ? db.QueryInt("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = "
                                                                "'WAMessage'")
                                                  : 0)};
  }
  auto start = std::chrono::steady_clock::now();
  int rc = MERGE_OK;
  std::vector<std::pair<std::string, double>> steps;
  for (const std::string& value : values) {
    rc = messages ? merger->MergeMessage(dst, src, column, value) : merger->MergeChatSession(dst, src, column, value);
    steps.emplace_back(value, Since(start));
    if (rc != MERGE_OK) {
      std::printf("error %s(%s = %s) gave %d\n", call, column, value.c_str(), rc);
      break;
    }
  }
  double seconds = Since(start);
  delete merger;
  std::printf("rc %d\nseconds %.6f\n", rc, seconds);
  for (auto& s : steps) std::printf("step %s %s = %s\t%.6f\n", call, column, s.first.c_str(), s.second);
  return 0;
}

// --- Files --------------------------------------------------------------------

int64_t OldMessages(const std::string& path) {
  Db db;
  return db.Open(path, true) ? db.QueryInt("SELECT count(*) FROM ZWAMESSAGE", -1) : -1;
}

std::string Describe(const WhatsAppGenParams& p) {
  std::ostringstream s;
  s << "seed=" << p.seed << " messages=" << p.messages << " chats=" << p.chats << " groups=" << p.groupShare
    << " members=" << p.meanGroupMembers << " media=" << p.mediaShare << " info=" << p.infoShare
    << " items=" << p.dataItemShare << " replies=" << p.replyShare << " new-messages=" << p.newMessages
    << " new-chats=" << p.newChats << " new-members=" << p.newMemberGroupShare
    << " dropped-messages=" << p.droppedMessageShare << " dropped-chats=" << p.droppedChatShare
    << " late=" << p.lateItemShare << " backdated=" << p.backdatedShare;
  return s.str();
}

void Usage(const WhatsAppGenParams& defaults) {
  std::fprintf(stderr,
               "usage: whatsapp-bench [--small] [--dir DIR] [--reuse] [--keep] [--runs N] [--verbose]\n"
               "                      [parameters]\n"
               "  --small     smoke size (other flags then change it)\n"
               "  --dir DIR   work folder (default: a new temporary folder, removed afterwards)\n"
               "  --reuse     keep the stores already generated in DIR for the same parameters\n"
               "  --keep      leave the merged copies (a.sqlite, b.sqlite) behind\n"
               "  --runs N    time each merge N times on fresh copies and keep the fastest\n"
               "  --verbose   time of each step of both merges\n"
               "  --finer     MergeChatSession of every chat against MergeAllData, into an empty store\n"
               "  --few N     the source adds only N messages (no new chat, member or late item)\n"
               "  --one       MergeMessage of one message and MergeMessageData of one host-built message\n"
               "              into stores of --sizes messages, each beside the least SQLite work\n"
               "  --sizes L   destination sizes of --one (default 10000,100000,1000000)\n"
               "  --cache-mb N  page cache of (b) and the floors in MiB (default: (b) the merger's, the\n"
               "              destination's size within 128 and 1024; the floors 256; 0: SQLite's own)\n"
               "  --self-check  check the generator and the SQL-only merge (b) alone: its result\n"
               "              against both stores, merging twice, merging a store into itself\n"
               "parameters of the generated stores:\n%s",
               WhatsAppGenOptionsHelp(defaults).c_str());
}

struct Options : BenchFlags {
  WhatsAppGenParams params;
  bool finer = false;
  bool cacheGiven = false;  // --cache-mb on the command line
};

// The page cache of (b) unless --cache-mb says otherwise: the one the merger
// gives its whole merge, the destination's size within 128 MiB and 1 GiB.
// (b) writes as many pages as (a) and would spill them from a smaller one.
int CacheLikeTheMerger(double dstMb) {
  return static_cast<int>(std::min(1024.0, std::max(128.0, dstMb * 1e6 / (1024.0 * 1024.0))));
}

int ParseArgs(int argc, char** argv, Options& o) {
  o.sizes = "10000,100000,1000000";
  BenchArgs own;
  own.program = "whatsapp-bench";
  own.small = [&o] { o.params = WhatsAppGenParams::Small(), o.sizes = "1000,4000"; };
  own.finer = &o.finer;
  own.isOption = IsWhatsAppGenOption;
  own.apply = [&o](const std::string& flag, const std::string& value) {
    return ApplyWhatsAppGenOption(o.params, flag, value);
  };
  own.usage = [&o] { Usage(o.params); };
  if (int rc = ParseBenchArgs(argc, argv, o, own)) return rc;
  if (o.few > 0) o.params = FewParams(o.params, 0, o.few);
  std::string invalid = o.params.Validate();
  if (!invalid.empty()) {
    std::fprintf(stderr, "whatsapp-bench: %s\n", invalid.c_str());
    return 2;
  }
  return 0;
}

// Generates the pair in dir, or keeps the one there when --reuse and it was
// made from the same parameters.
bool PrepareStores(const Options& o, const std::string& dst, const std::string& src) {
  return PrepareStorePair("whatsapp-bench", o.dir, o.reuse, Describe(o.params), dst, src,
                          [&o](const std::string& d, const std::string& s) {
                            return GenerateWhatsAppPair(o.params, d, s);
                          });
}

// Runs one merge `runs` times, each on a fresh copy of the destination,
// and keeps the fastest run.
ChildResult Measure(const char* mode, const std::string& dst, const std::string& copy,
                    const std::string& src, int runs, int cacheMb = 0) {
  return MeasureOnCopies("whatsapp-bench", mode, dst, copy, src, runs, {std::to_string(cacheMb)});
}

bool Checked(const char* what, const CompareResult& r) { return PrintChecked(what, r.report, r.same); }

// The yardstick checked on its own, so that a difference from the merger
// cannot come from it: its result holds what both stores hold, a second
// merge of the same source changes nothing, and a store merged into a copy
// of itself stays as it was.
int SelfCheck(const Options& o) {
  const std::string dst = o.dir + "/dst.sqlite", src = o.dir + "/src.sqlite";
  const std::string b = o.dir + "/b.sqlite", again = o.dir + "/b2.sqlite", self = o.dir + "/self.sqlite";
  if (!PrepareStores(o, dst, src)) return 1;
  ChildResult r = Measure("--child-reference", dst, b, src, 1);
  bool ok = r.ran && r.rc == 0;
  if (!ok) std::printf("(b) failed: %s\n", r.error.c_str());
  if (ok) {
    std::printf("(b) took %.3f s\n", r.seconds);
    ok = Checked("(b) against the destination and the source", CheckMergedStore(b, dst, src));
    ChildResult twice = Measure("--child-reference", b, again, src, 1);
    ok = twice.ran && twice.rc == 0 && Checked("(b) merged twice against once", CompareWhatsAppStores(again, b)) && ok;
    ChildResult itself = Measure("--child-reference", dst, self, dst, 1);
    ok = itself.ran && itself.rc == 0 &&
         Checked("the destination merged into a copy of itself", CompareWhatsAppStores(self, dst)) && ok;
  }
  if (!o.keep)
    for (const std::string& f : {b, again, self}) RemoveStore(f);
  std::printf("%s\n", ok ? "self-check passed" : "SELF-CHECK FAILED");
  return ok ? 0 : 1;
}

int Bench(const Options& o) {
  const std::string dst = o.dir + "/dst.sqlite", src = o.dir + "/src.sqlite";
  const std::string a = o.dir + "/a.sqlite", b = o.dir + "/b.sqlite";
  std::printf("whatsapp-bench: %s\nmachine: %s, %ld CPUs\n", Describe(o.params).c_str(), CpuName().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  if (!PrepareStores(o, dst, src)) return 1;
  const double dstMb = FileMb(dst), srcMb = FileMb(src);
  std::printf("stores: destination %.1f MB, source %.1f MB\n", dstMb, srcMb);

  const int cacheMb = o.cacheGiven ? o.cacheMb : CacheLikeTheMerger(dstMb);
  ChildResult ref = Measure("--child-reference", dst, b, src, o.runs, cacheMb);
  ChildResult merged = Measure("--child-merge", dst, a, src, o.runs);
  int status = BothSucceeded(merged, ref) ? 0 : 1;
  if (status == 0) {
    PrintFigures(merged, ref, cacheMb, 0.5, dstMb + srcMb, "the two stores'", false);
    std::printf("old messages whose ZSORT changed: (a) %lld, (b) %lld of %lld\n",
                static_cast<long long>(CountChangedOldSorts(a, dst)),
                static_cast<long long>(CountChangedOldSorts(b, dst)), static_cast<long long>(OldMessages(dst)));
    if (o.verbose) {
      PrintSteps("(a) progress reports of the merger:", merged);
      PrintSteps("(b) steps of the SQL-only merge:", ref);
    }
    if (!PrintComparison("results of (a) and (b) by natural key", CompareWhatsAppStores(a, b))) status = 1;
  }
  if (!o.keep) RemoveMergedStores(o.dir, {a, b});
  return status;
}

// A store in the source's schema with no rows but its Z_PRIMARYKEY entities
// (Z_MAX 0) and Z_METADATA, as the app leaves a fresh install.
std::string MakeEmptyStore(const std::string& source, const std::string& path) {
  RemoveStore(path);
  Db db;
  Stmt attach;
  bool ok = db.Open(path, false) && db.Exec(WhatsAppSchemaTablesSql()) && db.Exec(WhatsAppSchemaIndexesSql()) &&
            attach.Prepare(db, "ATTACH DATABASE ? AS s");
  if (ok) attach.BindText(1, ReadOnlyUri(source));
  ok = ok && attach.Run() &&
       db.Exec("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) "
               "SELECT Z_ENT, Z_NAME, Z_SUPER, 0 FROM s.Z_PRIMARYKEY;"
               "INSERT INTO Z_METADATA SELECT * FROM s.Z_METADATA; DETACH DATABASE s;"
               "PRAGMA journal_mode=WAL");
  return ok ? std::string() : "cannot make an empty store: " + db.error();
}

int Finer(const Options& o) {
  const std::string dst = o.dir + "/dst.sqlite", src = o.dir + "/src.sqlite";
  FinerBench b;
  b.name = "whatsapp-bench";
  b.describe = Describe(o.params);
  b.src = src;
  b.empty = o.dir + "/empty.sqlite";
  b.makeEmpty = MakeEmptyStore;
  b.chatTable = "ZWACHATSESSION";
  b.messageTable = "ZWAMESSAGE";
  b.runs = {{"(a) MergeAllData", "--child-merge", o.dir + "/a.sqlite", {}},
            {"(b) MergeChatSession ZSESSIONTYPE 0, 1", "--child-sessions", o.dir + "/b.sqlite", {}},
            {"(c) MergeMessage Z_ENT (all messages)", "--child-messages", o.dir + "/c.sqlite", {}}};
  // Profile pictures and push names come with the whole merge only.
  std::vector<std::string> chatTables;
  for (const WaTable& t : kWaTables)
    if (std::strncmp(t.name, "ZWAPROFILE", 10) != 0) chatTables.push_back(t.name);
  b.compare = [&chatTables](const std::string& whole, const std::string& finer) {
    return CompareWhatsAppStores(whole, finer, chatTables);
  };
  b.prepare = [&] { return PrepareStores(o, dst, src); };
  return RunFinerBench(b, o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-merge") return RunMergeChild(MERGE_TYPE_WHATSAPP, argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--child-sessions") return ChildChosen(false, argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--child-messages") return ChildChosen(true, argv[2], argv[3]);
  if (RunWhatsAppOneChild(argc, argv)) return 0;
  if (argc == 5 && std::string(argv[1]) == "--child-reference")
    return ChildReference(argv[2], argv[3], std::atoi(argv[4]));
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Options o;
  if (int rc = ParseArgs(argc, argv, o)) return rc;
  for (int i = 1; i < argc; ++i) o.cacheGiven = o.cacheGiven || std::string(argv[i]) == "--cache-mb";
  CMergeBase* probe = o.selfCheck ? nullptr : CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP);
  if (!probe && !o.selfCheck) {
    std::printf("whatsapp-bench: skipped: this library has no WhatsApp merger yet "
                "(CMergeBase::MergeFactory(3) returned null)\n");
    return kSkipped;
  }
  delete probe;

  bool ownDir = o.dir.empty();
  if (ownDir) {
    o.dir = MakeTempFolder("whatsapp-bench");
    if (o.dir.empty()) {
      std::fprintf(stderr, "whatsapp-bench: cannot make a work folder\n");
      return 1;
    }
  } else if (!Exists(o.dir) && mkdir(o.dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "whatsapp-bench: cannot make %s\n", o.dir.c_str());
    return 1;
  }
  int status = 0;
  if (o.selfCheck) {
    status = SelfCheck(o);
  } else if (o.finer) {
    status = Finer(o);
  } else if (o.one) {
    status = RunWhatsAppOne(OneMessageRunOf(o), o.params);
  } else {
    status = Bench(o);
  }
  if (ownDir && !o.keep) {
    RemoveStore(o.dir + "/dst.sqlite");
    RemoveStore(o.dir + "/src.sqlite");
    unlink((o.dir + "/params.txt").c_str());
    rmdir(o.dir.c_str());
  } else if (ownDir) {
    std::printf("files kept in %s\n", o.dir.c_str());
  }
  return status;
}
