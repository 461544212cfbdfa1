// messages-bench: times the iOS Messages merger against the least work
// SQLite needs for the same result, on generated sms.db pairs of a chosen
// size, and checks that both results hold the same rows.
//
// In one run on one machine it generates a destination and an overlapping
// newer source in the iOS 13 schema (messages_gen.h), then, each on its own
// copy of the destination and in a child process of its own (so peak memory
// is that process's alone):
//   (a) CMergeBase::MergeFactory(1)->MergeAllData(copy, source), the merger
//       as a host calls it;
//   (b) the SQL-only merge of messages_reference_merge.h, in place.
// It prints both times, their ratio and the peak memory of each against the
// targets ((a) within 1.0 times (b), its peak memory within the two stores'
// size), then compares the results by natural key (messages_compare.h).
// Exit status: 0 when both results hold the same rows, 1 when they differ or
// a merge failed, 2 for bad arguments, 77 when the library has no Messages
// merger (MergeFactory(1) gives null).
//
//   messages-bench --small              smoke size, seconds even under ASan
//   messages-bench                      full size: 1,000,000 + 100,000 messages
//   messages-bench --dir /var/tmp/mb --reuse --runs 3 --verbose
//   messages-bench --small --self-check the generator and (b) checked alone
//   messages-bench --small --finer      the finer merges against the whole
//                                       merge instead (messages_bench_finer.h)
//   messages-bench --few 10             a source that adds only 10 messages
//   messages-bench --one                one message by each finer merge into
//                                       stores of 10,000, 100,000 and
//                                       1,000,000 (messages_bench_one.h)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_child.h"
#include "corvane/Corvane.h"
#include "gen_options.h"
#include "messages_bench_finer.h"
#include "messages_bench_one.h"
#include "bench_one.h"
#include "messages_compare.h"
#include "messages_gen.h"
#include "messages_reference_merge.h"

using namespace corvane_bench;
using namespace corvane_storegen;

namespace {

const int kSkipped = 77;
const char kName[] = "messages-bench";

const GenOption<MessagesGenParams> kOptions[] = {
    {"--messages", "destination messages", &MessagesGenParams::messages, nullptr},
    {"--chats", "destination chats", &MessagesGenParams::chats, nullptr},
    {"--group-share", "share of chats that are groups", nullptr, &MessagesGenParams::groupShare},
    {"--members", "mean other members of a group", &MessagesGenParams::meanGroupMembers, nullptr},
    {"--attachment-share", "share of messages with attachments", nullptr, &MessagesGenParams::attachmentShare},
    {"--new-messages", "messages only the source has", &MessagesGenParams::newMessages, nullptr},
    {"--new-chats", "chats only the source has", &MessagesGenParams::newChats, nullptr},
    {"--dropped-message-share", "share of destination messages the source lacks", nullptr,
     &MessagesGenParams::droppedMessageShare},
    {"--backdated-share", "share of new messages dated among the old ones", nullptr,
     &MessagesGenParams::backdatedShare},
};

struct Options : BenchFlags {
  MessagesGenParams params;
  bool finer = false;
};

void Usage(const MessagesGenParams& defaults) {
  std::fprintf(stderr,
               "usage: messages-bench [--small] [--dir DIR] [--reuse] [--keep] [--runs N] [--verbose]\n"
               "                      [--self-check] [--cache-mb N] [parameters]\n"
               "  --small       smoke size (other flags then change it)\n"
               "  --finer       MergeChatSession of every chat and MergeMessage of every message\n"
               "                against MergeAllData, into an empty store\n%s"
               "parameters of the generated stores:\n%s",
               BenchFlagsHelp(), GenOptionsHelp(kOptions, defaults).c_str());
}

int ParseArgs(int argc, char** argv, Options& o) {
  o.sizes = "10000,100000,1000000";
  BenchArgs own;
  own.program = kName;
  own.small = [&o] { o.params = MessagesGenParams::Small(), o.sizes = "1000,4000"; };
  own.finer = &o.finer;
  own.isOption = [](const std::string& flag) { return IsGenOption(kOptions, flag); };
  own.apply = [&o](const std::string& flag, const std::string& value) {
    const std::string err = ApplyGenOption(kOptions, o.params, flag, value);
    return err.empty() ? o.params.Validate() : err;
  };
  own.usage = [&o] { Usage(o.params); };
  if (int rc = ParseBenchArgs(argc, argv, o, own)) return rc;
  if (o.few > 0) o.params = FewMessagesParams(o.params, 0, o.few);
  return 0;
}

bool PrepareStores(const Options& o, const std::string& dst, const std::string& src) {
  return PrepareStorePair(kName, o.dir, o.reuse, o.params.Describe(), dst, src,
                          [&o](const std::string& d, const std::string& s) {
                            return GenerateMessagesPair(o.params, d, s);
                          });
}

ChildResult Reference(const std::string& dst, const std::string& copy, const std::string& src, int runs,
                      int cacheMb = 0) {
  return MeasureOnCopies(kName, "--child-reference", dst, copy, src, runs, {std::to_string(cacheMb)});
}

// The yardstick checked on its own, so that a difference from the merger
// cannot come from it: its result holds what both stores hold, a second
// merge of the same source changes nothing, and a store merged into a copy
// of itself changes in nothing but the account repair.
int SelfCheck(const Options& o) {
  const std::string dst = o.dir + "/dst.db", src = o.dir + "/src.db";
  const std::string b = o.dir + "/b.db", again = o.dir + "/b2.db", self = o.dir + "/self.db";
  if (!PrepareStores(o, dst, src)) return 1;
  ChildResult r = Reference(dst, b, src, 1);
  bool ok = r.ran && r.rc == 0;
  if (!ok) std::printf("(b) failed: %s\n", r.error.c_str());
  if (ok) {
    std::printf("(b) took %.3f s\n", r.seconds);
    CompareResult c = CheckMergedMessagesStore(b, dst, src);
    ok = PrintChecked("(b) against the destination and the source", c.report, c.same);
    ChildResult twice = Reference(b, again, src, 1);
    c = CompareMessagesStores(again, b);
    ok = twice.ran && twice.rc == 0 && PrintChecked("(b) merged twice against once", c.report, c.same) && ok;
    ChildResult itself = Reference(dst, self, dst, 1);
    c = CompareMessagesStores(self, dst, kSmsRepairedColumns);
    ok = itself.ran && itself.rc == 0 &&
         PrintChecked("the destination merged into a copy of itself (but for the account repair)", c.report,
                      c.same) &&
         ok;
  }
  if (!o.keep)
    for (const std::string& f : {b, again, self}) RemoveStore(f);
  std::printf("%s\n", ok ? "self-check passed" : "SELF-CHECK FAILED");
  return ok ? 0 : 1;
}

int Bench(const Options& o) {
  const std::string dst = o.dir + "/dst.db", src = o.dir + "/src.db";
  const std::string a = o.dir + "/a.db", b = o.dir + "/b.db";
  std::printf("%s: %s\nmachine: %s, %ld CPUs\n", kName, o.params.Describe().c_str(), CpuName().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  if (!PrepareStores(o, dst, src)) return 1;
  const double dstMb = FileMb(dst), srcMb = FileMb(src);
  std::printf("stores: destination %.1f MB, source %.1f MB\n", dstMb, srcMb);

  ChildResult ref = Reference(dst, b, src, o.runs, o.cacheMb);
  ChildResult merged = MeasureOnCopies(kName, "--child-merge", dst, a, src, o.runs, {"0"});
  int status = BothSucceeded(merged, ref) ? 0 : 1;
  if (status == 0) {
    PrintFigures(merged, ref, o.cacheMb, o.few ? 0.5 : 1.0, dstMb + srcMb, "the two stores'", o.verbose);
    if (!PrintComparison("results of (a) and (b) by natural key", CompareMessagesStores(a, b))) status = 1;
  }
  if (!o.keep) RemoveMergedStores(o.dir, {a, b});
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-merge") return RunMergeChild(MERGE_TYPE_MESSAGES, argv[2], argv[3]);
  if (argc == 5 && RunMessagesFinerChild(argv[1], argv[2], argv[3])) return 0;
  if (RunMessagesOneChild(argc, argv)) return 0;
  if (argc == 5 && std::string(argv[1]) == "--child-reference") {
    StepTimes steps;
    auto start = std::chrono::steady_clock::now();
    const std::string err = ReferenceMergeMessages(argv[2], argv[3], &steps, std::atoi(argv[4]));
    PrintReferenceReport(err, Since(start), steps);
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Options o;
  if (int rc = ParseArgs(argc, argv, o)) return rc;
  if (!o.selfCheck && !HaveMerger(kName, MERGE_TYPE_MESSAGES, "Messages")) return kSkipped;
  bool ownDir = false;
  if (!OpenWorkFolder(kName, o, &ownDir)) return 1;
  int status = 0;
  if (o.selfCheck) {
    status = SelfCheck(o);
  } else if (o.one) {
    status = RunMessagesOne(OneMessageRunOf(o), o.params);
  } else if (o.finer) {
    const std::string dst = o.dir + "/dst.db", src = o.dir + "/src.db";
    status = PrepareStores(o, dst, src) ? RunMessagesFiner(o, o.params.Describe(), src) : 1;
  } else {
    status = Bench(o);
  }
  CloseWorkFolder(o, ownDir, {o.dir + "/dst.db", o.dir + "/src.db"});
  return status;
}
