// iOS Messages stores of several phones merged into one another over the
// years, and the finer merges held against the whole merge.
#include <gtest/gtest.h>

#include <filesystem>

#include "merge/chains/chain_check.h"
#include "merge/messages/messages_test_util.h"
#include "messages_gen.h"

using chain_test::App;
using chain_test::Chain;
using chain_test::KeyedQuery;
using chain_test::KeyedRows;
using corvane_storegen::SmsSchema;
using corvane_test::TempDir;

namespace {

// The %s in each of these forms stands for a column holding a ROWID, and KeyOf fills it in. The
// result is a scalar subquery, so it gives NULL when no row has that ROWID, and a NULL makes a
// whole || chain NULL too.
const char kHandleKey[] = "(select h.id || '/' || h.service from handle h where h.ROWID = %s)";
const char kChatKey[] = "(select c.guid from chat c where c.ROWID = %s)";
const char kMessageKey[] = "(select m.guid from message m where m.ROWID = %s)";
const char kAttachmentKey[] = "(select a.guid from attachment a where a.ROWID = %s)";

// Swaps the first %s of the form for a column of the alias t: KeyOf(kChatKey, "chat_id") gives
// (select c.guid from chat c where c.ROWID = t.chat_id). The query around it must therefore name
// its table t. A form without %s makes find return npos, and replace then throws.
std::string KeyOf(const char* form, const std::string& column) {
  std::string s = form;
  return s.replace(s.find("%s"), 2, "t." + column);
}

// "select <key>, <every column but ROWID and skip, some as expressions> from table t".
std::string AllBut(const std::string& path, const std::string& table, const std::string& key,
                   const std::set<std::string>& skip, const std::map<std::string, std::string>& as = {}) {
  // The key goes first, then the columns in the order the store's own table lists them. Reading
  // the names from the store lets one function serve tables of different schemas, but stores of
  // different schemas give different column lists unless skip evens them out.
  std::string sql = "select " + key;
  for (const std::string& c : corvane_test::ColumnNames(path, table)) {
    // ROWIDs are numbers local to one store, so equal rows of two stores may differ in them. A
    // skipped column is dropped before its expression is looked up, so an entry in as for a
    // skipped or absent column does no harm.
    if (c == "ROWID" || skip.count(c)) continue;
    auto e = as.find(c);
    // The quotes let a name that is also an SQL word, such as message.replace, stand as a column.
    // An expression keeps the plain column's name as its alias, and must itself refer to the table
    // as t.
    sql += ", " + (e == as.end() ? "t.\"" + c + "\"" : e->second) + " as \"" + c + "\"";
  }
  return sql + " from " + table + " t";
}

// Rows by natural key (docs/messages.md): a handle by id and service, a chat,
// message or attachment by guid, a join row by the keys of its two rows.
// References show the natural key they point at (0 stays 0). Left out: what
// the account repair sets on every row (the account ids, has_dd_results).
KeyedRows ReadMessages(const std::string& path) {
  auto handleRef = [&](const std::string& c) {
    std::string s = "case when t." + c + " = 0 then '0' else ifnull(" + KeyOf(kHandleKey, c) + ", '<none>') end";
    return s;
  };
  // One query for each of the seven tables, with the natural key as its first column. The join
  // tables skip their id columns because the key already says the same without ROWIDs;
  // chat_message_join still compares what else it holds, such as message_date.
  std::vector<KeyedQuery> q = {
      {"handle", AllBut(path, "handle", "t.id || '/' || t.service", {})},
      {"chat", AllBut(path, "chat", "t.guid", {"account_id"})},
      {"message", AllBut(path, "message", "t.guid", {"account_guid", "has_dd_results"},
                         {{"handle_id", handleRef("handle_id")}, {"other_handle", handleRef("other_handle")}})},
      {"attachment", AllBut(path, "attachment", "t.guid", {})},
      {"chat_handle_join", "select " + KeyOf(kChatKey, "chat_id") + " || ' & ' || " + KeyOf(kHandleKey, "handle_id") +
                               " from chat_handle_join t"},
      {"chat_message_join", AllBut(path, "chat_message_join",
                                   KeyOf(kChatKey, "chat_id") + " || ' & ' || " + KeyOf(kMessageKey, "message_id"),
                                   {"chat_id", "message_id"})},
      {"message_attachment_join", "select " + KeyOf(kMessageKey, "message_id") + " || ' & ' || " +
                                      KeyOf(kAttachmentKey, "attachment_id") + " from message_attachment_join t"},
  };
  return chain_test::ReadKeyed(path, q);
}

// The same across schema generations: the columns every generation has,
// a message's dates in seconds (docs/messages.md "Dates": a store keeps
// them in its own unit), a join of a chat and a message without its date
// (older stores have none).
// With `narrowest`, only the columns that store's tables have too.
KeyedRows ReadMessagesAcrossGenerations(const std::string& path, const std::string& narrowest = "") {
  // These sets name the columns to keep; others() below turns them into the skip lists AllBut
  // wants. A column missing here, such as account_guid, is not compared at all, so a column added
  // to the schema has to be added here to be checked.
  std::set<std::string> message = {"guid",
                                         "text",
                                         "replace",
                                         "service_center",
                                         "subject",
                                         "country",
                                         "attributedBody",
                                         "version",
                                         "type",
                                         "service",
                                         "account",
                                         "error",
                                         "date",
                                         "date_read",
                                         "date_delivered",
                                         "is_delivered",
                                         "is_finished",
                                         "is_emote",
                                         "is_from_me",
                                         "is_empty",
                                         "is_delayed",
                                         "is_auto_reply",
                                         "is_prepared",
                                         "is_read",
                                         "is_system_message",
                                         "is_sent",
                                         "has_dd_results",
                                         "is_service_message",
                                         "is_forward",
                                         "was_downgraded",
                                         "is_archive",
                                         "cache_has_attachments",
                                         "cache_roomnames",
                                         "was_data_detected",
                                         "was_deduplicated",
                                         "is_audio_message",
                                         "is_played",
                                         "date_played",
                                         "item_type",
                                         "other_handle",
                                         "group_title",
                                         "group_action_type",
                                         "share_status",
                                         "share_direction",
                                         "is_expirable",
                                         "expire_state",
                                         "message_action_type",
                                         "message_source",
                                         "handle_id"};
  // account_id is not in this set, which keeps the value the account repair rewrites out of the
  // comparison, as ReadMessages does by its skip list.
  std::set<std::string> chat = {
      "guid",         "style",     "state",         "properties",      "chat_identifier",
      "service_name", "room_name", "account_login", "is_archived",     "last_addressed_handle",
      "display_name", "group_id",  "is_filtered",   "successful_query"};
  std::set<std::string> attachment = {"guid",      "created_date",  "start_date",     "filename",
                                            "uti",       "mime_type",     "transfer_state", "is_outgoing",
                                            "user_info", "transfer_name", "total_bytes"};
  // Narrowing drops the names the other store's tables lack, so that stores of a newer schema and
  // of that older one yield the same columns. The handle table is not narrowed: its four columns
  // are fixed in the query below.
  if (!narrowest.empty())
    for (const auto& t : {std::make_pair("message", &message), std::make_pair("chat", &chat),
                    std::make_pair("attachment", &attachment)}) {
      const std::vector<std::string> have = corvane_test::ColumnNames(narrowest, t.first);
      // The loop header has no increment because the body moves the iterator: erase returns the
      // element after the removed one, and a kept name steps on with std::next. Incrementing after
      // an erase as well would pass over names.
      for (auto it = t.second->begin(); it != t.second->end();)
        it = std::find(have.begin(), have.end(), *it) == have.end() ? t.second->erase(it) : std::next(it);
    }
  // Skip list for one table of this store: the columns it has that are not in keep. A kept name
  // the store lacks is simply never selected, so it causes no SQL error.
  auto others = [&](const std::string& table, const std::set<std::string>& keep) {
    std::set<std::string> skip;
    for (const std::string& c : corvane_test::ColumnNames(path, table))
      if (!keep.count(c)) skip.insert(c);
    return skip;
  };
  auto handleRef = [&](const std::string& c) {
    return "case when t." + c + " = 0 then '0' else ifnull(" + KeyOf(kHandleKey, c) + ", '<none>') end";
  };
  // Tells the unit by size: 600000000 is below 10000000000 and stays as seconds, while
  // 600000000123456789 is divided down to 600000000. Integer division drops the fraction of a
  // second, so dates that differ by less than that can compare equal. 0 stays 0, and NULL stays
  // NULL because the comparison with it is not true.
  auto seconds = [](const std::string& c) {
    return "case when abs(t." + c + ") >= 10000000000 then cast(t." + c + " / 1000000000 as integer) else t." + c +
           " end";
  };
  std::set<std::string> messageSkip = others("message", message);
  // The set above keeps has_dd_results, so it has to be added to the skip list after others() has
  // run; otherwise the flag the account repair clears would show up as a difference between a
  // merged store and its sources.
  messageSkip.insert("has_dd_results");
  std::vector<KeyedQuery> q = {
      {"handle", AllBut(path, "handle", "t.id || '/' || t.service",
                        others("handle", {"id", "country", "service", "uncanonicalized_id"}))},
      {"chat", AllBut(path, "chat", "t.guid", others("chat", chat))},
      {"message", AllBut(path, "message", "t.guid", messageSkip,
                         {{"handle_id", handleRef("handle_id")},
                          {"other_handle", handleRef("other_handle")},
                          {"date", seconds("date")},
                          {"date_read", seconds("date_read")},
                          {"date_delivered", seconds("date_delivered")},
                          {"date_played", seconds("date_played")}})},
      {"attachment", AllBut(path, "attachment", "t.guid", others("attachment", attachment))},
      {"chat_handle_join", "select " + KeyOf(kChatKey, "chat_id") + " || ' & ' || " + KeyOf(kHandleKey, "handle_id") +
                               " from chat_handle_join t"},
      {"chat_message_join", "select " + KeyOf(kChatKey, "chat_id") + " || ' & ' || " +
                                KeyOf(kMessageKey, "message_id") + " from chat_message_join t"},
      {"message_attachment_join", "select " + KeyOf(kMessageKey, "message_id") + " || ' & ' || " +
                                      KeyOf(kAttachmentKey, "attachment_id") + " from message_attachment_join t"},
  };
  return chain_test::ReadKeyed(path, q);
}

// Each entry is a name and a query that counts offending rows, so 0 means the rule holds. The
// names matter to the code below: one is looked up in full and others by their first word, so a
// renamed entry would change which checks run.
std::vector<chain_test::Invariant> MessagesInvariants() {
  // 0 means no handle and is let through. A NULL is not counted either, since NULL != 0 is not
  // true in SQL.
  std::vector<chain_test::Invariant> out = {
      {"dangling message.handle_id",
       "select count(*) from message m where m.handle_id != 0 and not exists (select 1 from handle h where h.ROWID = "
       "m.handle_id)"},
      {"dangling message.other_handle",
       "select count(*) from message m where m.other_handle != 0 and not exists (select 1 from handle h where h.ROWID "
       "= "
       "m.other_handle)"},
  };
  // The second text is four words: a column, the table it points at, then the same for the other
  // side. "chat_id chat handle_id handle" becomes the checks "dangling chat_handle_join.chat_id"
  // and "dangling chat_handle_join.handle_id".
  const std::pair<const char*, const char*> joins[] = {
      {"chat_handle_join", "chat_id chat handle_id handle"},
      {"chat_message_join", "chat_id chat message_id message"},
      {"message_attachment_join", "message_id message attachment_id attachment"}};
  for (const auto& j : joins) {
    std::istringstream in(j.second);
    std::string c1, p1, c2, p2;
    in >> c1 >> p1 >> c2 >> p2;
    // A NULL in a join column counts as dangling, unlike a NULL handle_id above, because no ROWID
    // equals it and not exists is then true.
    for (const auto& cp : {std::make_pair(c1, p1), std::make_pair(c2, p2)})
      out.push_back({std::string("dangling ") + j.first + "." + cp.first,
                     std::string("select count(*) from ") + j.first + " j where not exists (select 1 from " +
                         cp.second + " p where p.ROWID = j." + cp.first + ")"});
  }
  // sqlite_sequence is where SQLite records the largest ROWID an AUTOINCREMENT table has used.
  // With a largest ROWID of 300, a seq of 299 is counted and 300 is not. An empty table compares
  // with 0, and a table that has no row in sqlite_sequence passes.
  for (const char* t : {"handle", "chat", "message", "attachment"})
    out.push_back({std::string("sqlite_sequence below the ROWIDs of ") + t,
                   std::string("select count(*) from sqlite_sequence where name = '") + t +
                       "' and seq < (select ifnull(max(ROWID), 0) from " + t + ")"});
  // The account repair: each service's chats and messages carry the account
  // id of the store's first chat of that service.
  for (const char* service : {"SMS", "iMessage"}) {
    // A subquery put into both checks below. It is NULL when the store has no chat of this
    // service, or when the first one has no account id.
    const std::string first =
        std::string("(select account_id from chat where service_name = '") + service + "' order by ROWID limit 1)";
    // "is not" compares NULLs as values, so a chat with a NULL account_id is counted when the
    // first chat has one. With != such a row would slip through uncounted.
    out.push_back({std::string(chain_test::kAfterEveryMerge) + "account_id of a " + service + " chat",
                   std::string("select count(*) from chat where service_name = '") + service +
                       "' and account_id is not " + first});
    // The last condition exempts a store without an account id to take from a chat of this
    // service; its messages may then carry whatever account_guid they came with.
    out.push_back({std::string(chain_test::kAfterEveryMerge) + "account_guid of a " + service + " message",
                   std::string("select count(*) from message where service = '") + service +
                       "' and account_guid is not " + first + " and " + first + " is not null"});
  }
  out.push_back({std::string(chain_test::kAfterEveryMerge) + "has_dd_results set",
                 "select count(*) from message where has_dd_results != 0"});
  return out;
}

// (A store older than other_handle has no such reference to check.)
App Messages() {
  // The checks are put together anew for each path, because the columns of the store at that path
  // decide which of them can be run.
  return {1, ReadMessages, [](const std::string& path) {
            std::vector<chain_test::Invariant> invariants = MessagesInvariants();
            const std::vector<std::string> columns = corvane_test::ColumnNames(path, "message");
            if (std::find(columns.begin(), columns.end(), "other_handle") == columns.end())
              invariants.erase(std::remove_if(invariants.begin(), invariants.end(),
                                              [](const chain_test::Invariant& i) {
                                                // The name must match the entry in
                                                // MessagesInvariants to the letter. Otherwise
                                                // nothing is removed, and the count would name a
                                                // column this store does not have.
                                                return i.name == "dangling message.other_handle";
                                              }),
                               invariants.end());
            return chain_test::CountEach(invariants, path);
          }};
}

// Both schemas are set alike, so a store comes out in the wanted schema whichever side is
// generated. A chain across releases has to generate its stores by separate calls.
corvane_storegen::MessagesGenParams Params(uint64_t seed, SmsSchema schema) {
  corvane_storegen::MessagesGenParams p = corvane_storegen::MessagesGenParams::Small();
  p.seed = seed;
  p.messages = 300;
  p.chats = 10;
  p.newMessages = 80;
  p.newChats = 3;
  p.destinationSchema = p.sourceSchema = schema;
  return p;
}

// A and a newer backup of A, B (another phone) and C, as in the WhatsApp chains.
std::map<std::string, std::string> MakeStores(const TempDir& dir, uint64_t seed, SmsSchema schema) {
  using corvane_storegen::MessagesSide;
  std::map<std::string, std::string> s = {
      {"A", dir.file("A.db")}, {"A2", dir.file("A2.db")}, {"B", dir.file("B.db")}, {"C", dir.file("C.db")}};
  // A and A2 share one seed and differ in the side generated, which is what makes them two states
  // of one phone; B and C take the next two seeds. With seed 11 that is 11, 11, 12 and 13. The
  // generator returns an error text, empty on success. EXPECT is used because gtest's ASSERT
  // macros can't stand in a function that returns a value, so a failure here doesn't stop the
  // test.
  EXPECT_EQ("", corvane_storegen::GenerateMessagesStore(Params(seed, schema), MessagesSide::kDestination, s["A"]));
  EXPECT_EQ("", corvane_storegen::GenerateMessagesStore(Params(seed, schema), MessagesSide::kSource, s["A2"]));
  EXPECT_EQ("", corvane_storegen::GenerateMessagesStore(Params(seed + 1, schema), MessagesSide::kSource, s["B"]));
  EXPECT_EQ("", corvane_storegen::GenerateMessagesStore(Params(seed + 2, schema), MessagesSide::kDestination, s["C"]));
  return s;
}

// One run of the MessagesChain tests. The seed is A's, with B and C following from it, and the
// schema holds for all four stores.
struct ChainCase {
  // Becomes part of the test's name, so it must be unique and keep to characters gtest allows
  // there: letters, digits and underscores.
  const char* name;
  uint64_t seed;
  SmsSchema schema;
};

class MessagesChain : public testing::TestWithParam<ChainCase> {};

TEST_P(MessagesChain, EveryStepHoldsTheUnionAndTheStoresBookkeeping) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam().seed, GetParam().schema);
  // Run on the stores as generated, before a merge has touched them, so that a failure here points
  // at the input and not at the merge.
  chain_test::ExpectSoundStores(Messages(), stores);
  chain_test::RunChain(Messages(), stores);
}

// B and C made again in the iOS 13 schema, from their own seeds.
void BAndCOnIos13(std::map<std::string, std::string>& stores) {
  for (const char* name : {"B", "C"}) {
    // The new store goes to the same path, so the old file has to go first; the map keeps its
    // entries unchanged.
    std::filesystem::remove(stores[name]);
    // 12 and 13 are the seeds MakeStores gives B and C when it is called with 11, and the sides
    // match as well. The callers pass 11; with another seed, B and C would no longer follow from
    // A's.
    EXPECT_EQ("", corvane_storegen::GenerateMessagesStore(Params(name[0] == 'B' ? 12 : 13, SmsSchema::kIos13),
                                                          name[0] == 'B' ? corvane_storegen::MessagesSide::kSource
                                                                         : corvane_storegen::MessagesSide::kDestination,
                                                          stores[name]));
  }
}

// Phones of other iOS releases: A and its newer backup on iOS 10 (dates in
// seconds), B and C on iOS 13 (nanoseconds), so that the dates go back and
// forth between the units along the chain.
TEST(MessagesChainAcrossReleases, EveryStepHoldsTheUnionAndTheStoresBookkeeping) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, 11, SmsSchema::kIos10);
  BAndCOnIos13(stores);
  App app = Messages();
  // The lambda is needed because the default for narrowest is lost when the function itself is
  // stored as a callable: it would still ask for two arguments.
  app.read = [](const std::string& path) { return ReadMessagesAcrossGenerations(path); };
  chain_test::RunChain(app, stores);
  // One more merge after the usual chain, between a store made with dates in nanoseconds (C) and
  // one made with dates in seconds (A).
  Chain(app, stores).Merge("C", "A");
}

TEST_P(MessagesChain, OrderOfMergingDoesNotChangeTheResult) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam().seed, GetParam().schema);
  const std::string other = dir.file("C-other.db");
  // A merge writes into its destination, so trying two orders takes two equal copies of C, and the
  // copy has to be made before the first merge.
  ASSERT_TRUE(chain_test::Snapshot(stores["C"], other));
  chain_test::ExpectOrderDoesNotMatter(Messages(), stores["C"], other, stores["A2"], stores["B"]);
}

TEST_P(MessagesChain, MergingAMergedStoreBackChangesNothingTheSecondTime) {
  TempDir dir;
  chain_test::ExpectMergingBackSettles(Messages(), MakeStores(dir, GetParam().seed, GetParam().schema));
}

// The second case uses seeds 40, 41 and 42 for its phones, the others 11, 12 and 13. The last
// argument names each test after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(Cases, MessagesChain,
                         testing::Values(ChainCase{"Ios13", 11, SmsSchema::kIos13},
                                         ChainCase{"Ios13OtherSeeds", 40, SmsSchema::kIos13},
                                         ChainCase{"Ios10", 11, SmsSchema::kIos10}),
                         [](const testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

// The finer merges: every chat with MergeChatSession, or every message with
// MergeMessage, one by one. Into a store that lacks them all, every chat
// gives the whole merge's rows but for what only the whole merge does: the
// messages in no chat, the handles no chat or message of theirs names, and
// the account repair. Into one that shares chats they give a part of the
// whole merge's rows. A whole merge after them gives the whole merge's rows.
class MessagesFiner : public testing::TestWithParam<chain_test::FinerCase> {};

// c's finer merges of stores[c.source] into a copy of stores[c.dest] (an
// "empty" store among them), held against the whole merge into another copy.
void ExpectFinerGivesTheWholeMergesRows(const chain_test::FinerCase& c, std::map<std::string, std::string> stores,
                                        const TempDir& dir) {
  // A test for the prefix, so "empty", "empty6" and "empty13" all match. A store under such a name
  // must really hold no rows, because the counts below are then expected to be exact.
  const bool empty = std::string(c.dest).rfind("empty", 0) == 0;
  const std::string whole = dir.file("whole.db"), finer = dir.file("finer.db");
  // Both merges start from equal copies, so a difference at the end comes from the way of merging.
  // The map is looked up with operator[], which is why it is taken by value; a name that isn't in
  // it would give an empty path.
  ASSERT_TRUE(chain_test::Snapshot(stores[c.dest], whole));
  ASSERT_TRUE(chain_test::Snapshot(stores[c.dest], finer));
  const std::string& src = stores[c.source];
  auto m = chain_test::NewMerger(1);
  ASSERT_EQ(0, m->MergeAllData(whole, src));
  if (c.finer == chain_test::Finer::kEachChat) {
    for (const std::string& guid : chain_test::TextColumn(src, "select guid from chat order by ROWID")) {
      int rc = m->MergeChatSession(finer, src, "guid", guid);
      // -10002 is the answer for a chat the destination already has, which is to be expected here:
      // an earlier chat may have brought this one along through a shared message, or the
      // destination shares chats with the source from the start.
      EXPECT_TRUE(rc == 0 || rc == -10002) << guid << ": " << rc << " " << m->LastMergeError();
    }
  } else {
    // Oldest message first; ROWID settles equal dates, so the order is the same on each run.
    for (const std::string& guid : chain_test::TextColumn(src, "select guid from message order by date, ROWID")) {
      int rc = m->MergeMessage(finer, src, "guid", guid);
      EXPECT_TRUE(rc == 0 || rc == -10002) << guid << ": " << rc << " " << m->LastMergeError();
    }
  }
  // The finer store comes first and may lack rows of the whole one, such as the handles nobody
  // names. How much has to arrive is checked separately below, for an empty destination.
  // ReadMessages will do even for sources of another release, since both stores are copies of one
  // destination and share its schema.
  EXPECT_TRUE(chain_test::SameByKey(ReadMessages(finer), ReadMessages(whole), {}, true));
  if (empty) {
    // Every chat's rows, and every message in a chat, came.
    const std::string inChat = "t.ROWID in (select message_id from chat_message_join)";
    // handle and message are not in this list because the whole merge also takes handles nobody
    // names and messages in no chat, so their counts may rightly differ.
    for (const char* t : {"chat", "chat_handle_join", "chat_message_join", "attachment", "message_attachment_join"})
      EXPECT_EQ(corvane_test::QueryInt(whole, std::string("select count(*) from ") + t),
                corvane_test::QueryInt(finer, std::string("select count(*) from ") + t))
          << t;
    // The expected number comes from the source, not from the whole merge: messages joined to at
    // least one chat, each counted once even if two chats share it. It applies to the merge by
    // message too, although that loop offers the messages in no chat as well.
    EXPECT_EQ(corvane_test::QueryInt(src, "select count(*) from message t where " + inChat),
              corvane_test::QueryInt(finer, "select count(*) from message"));
  }
  // Just the structural rules are asked of the finer store. The account rules rest on the repair,
  // which is done by the whole merge alone.
  for (const auto& inv : Messages().invariants(finer))
    if (inv.first.rfind("dangling", 0) == 0 || inv.first.rfind("sqlite_sequence", 0) == 0) {
      EXPECT_EQ(0, inv.second) << inv.first;
    }

  // Must stay last: it runs a whole merge on top of the finer ones, which would fill in the very
  // rows whose absence the checks above allow for.
  chain_test::ExpectWholeMergeCompletes(Messages(), finer, whole, src);
}

TEST_P(MessagesFiner, OneByOneGivesTheWholeMergesRows) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, 11, SmsSchema::kIos13);
  // The map's keys are the names a FinerCase uses for its dest and source, so the empty store has
  // to be added under the name the cases use.
  stores["empty"] = msg_test::MakeStore(dir, "empty.db", SmsSchema::kIos13);
  ExpectFinerGivesTheWholeMergesRows(GetParam(), stores, dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessagesFiner, testing::ValuesIn(chain_test::FinerCases()), chain_test::FinerCaseName);

// iOS 6 stores (the shared fixtures' schema, no indexes or triggers): the
// rows of a generated iOS 10 store (dates in seconds, as on iOS 6) in the
// columns iOS 6 has; empty when ../shared is absent.
std::string Ios6Copy(const TempDir& dir, const std::string& name, const std::string& from) {
  // An empty path means the fixture schema isn't there. It is handed on as an empty string, which
  // MakeIos6Stores turns into an empty map.
  const std::string path = msg_test::MakeFixtureStore(dir, name, "iOS6.1.6");
  if (path.empty()) return "";
  std::string sql = "ATTACH '" + from + "' AS g; BEGIN;";
  for (const char* t : {"handle", "chat", "message", "attachment", "chat_handle_join", "chat_message_join",
                        "message_attachment_join"}) {
    const std::vector<std::string> there = corvane_test::ColumnNames(from, t);
    std::string columns;
    // Keeps the columns both tables have, in the iOS 6 table's order. The same list serves INSERT
    // and SELECT, so values land by name even if the two tables order their columns differently.
    for (const std::string& c : corvane_test::ColumnNames(path, t))
      if (std::find(there.begin(), there.end(), c) != there.end()) columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
    // Join rows and message.handle_id point at rows by ROWID, so those numbers must survive the
    // copy; freshly numbered rows could leave a join pointing at the wrong message. The join
    // tables are not pointed at and need no such care.
    const bool rowid = std::string(t).find("join") == std::string::npos;
    if (rowid) columns = "ROWID, " + columns;
    sql += std::string("INSERT INTO main.") + t + " (" + columns + ") SELECT " + columns + " FROM g." + t + ";";
  }
  EXPECT_TRUE(corvane_test::ExecSql(path, sql + "COMMIT;")) << name;
  // Had join rows been lost in the copy, the chain would still run but on chats without their
  // messages, and prove little. The counts catch that here.
  for (const char* t : {"chat_handle_join", "chat_message_join", "message_attachment_join"})
    EXPECT_EQ(corvane_test::QueryInt(from, std::string("select count(*) from ") + t),
              corvane_test::QueryInt(path, std::string("select count(*) from ") + t))
        << name << " " << t;
  return path;
}

// A and its newer backup on iOS 6, B and C on iOS 13.
std::map<std::string, std::string> MakeIos6Stores(const TempDir& dir) {
  // iOS 10 is the starting point because its dates are in seconds like those of iOS 6, so they can
  // be copied as they are. B and C come out in that schema as well and are replaced further down.
  std::map<std::string, std::string> stores = MakeStores(dir, 11, SmsSchema::kIos10);
  for (const char* name : {"A", "A2"}) {
    stores[name] = Ios6Copy(dir, std::string(name) + "-6.db", stores[name]);
    // An empty map is the sign of failure; the tests assert that it isn't empty before they look
    // up a store.
    if (stores[name].empty()) return {};
  }
  BAndCOnIos13(stores);
  // The two empty stores are destinations for the finer merges, and empty6 also tells
  // MessagesAsIos6 which columns an iOS 6 store has.
  stores["empty6"] = msg_test::MakeFixtureStore(dir, "empty6.db", "iOS6.1.6");
  stores["empty13"] = msg_test::MakeStore(dir, "empty13.db", SmsSchema::kIos13);
  return stores;
}

// Rows compared in the columns an iOS 6 store has.
App MessagesAsIos6(const std::string& ios6) {
  App app = Messages();
  // The path is captured by value because the lambda is returned inside the App and outlives the
  // reference passed in.
  app.read = [ios6](const std::string& path) { return ReadMessagesAcrossGenerations(path, ios6); };
  return app;
}

TEST(MessagesChainWithIos6, EveryStepHoldsTheUnionAndTheStoresBookkeeping) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::map<std::string, std::string> stores = MakeIos6Stores(dir);
  ASSERT_FALSE(stores.empty());
  const App app = MessagesAsIos6(stores["empty6"]);
  chain_test::ExpectSoundStores(app, stores);
  chain_test::RunChain(app, stores);
  Chain(app, stores).Merge("C", "A");
}

TEST(MessagesChainWithIos6, MergingAMergedStoreBackChangesNothingTheSecondTime) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::map<std::string, std::string> stores = MakeIos6Stores(dir);
  ASSERT_FALSE(stores.empty());
  const App app = MessagesAsIos6(stores["empty6"]);
  // Takes just the map entries away, so that the phones' stores alone are merged back. The file of
  // empty6 stays on disk, and app holds its own copy of the path, so the column lookup still
  // works.
  stores.erase("empty6");
  stores.erase("empty13");
  chain_test::ExpectMergingBackSettles(app, stores);
}

class MessagesFinerWithIos6 : public testing::TestWithParam<chain_test::FinerCase> {};

TEST_P(MessagesFinerWithIos6, OneByOneGivesTheWholeMergesRows) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::map<std::string, std::string> stores = MakeIos6Stores(dir);
  ASSERT_FALSE(stores.empty());
  ExpectFinerGivesTheWholeMergesRows(GetParam(), stores, dir);
}

// Five pairs of stores, each merged by chat and by message, make ten cases. Each entry gives the
// name, the kind of merge, the destination and then the source, so "empty13", "A2" merges the iOS
// 6 backup into the empty iOS 13 store. The names must differ, as gtest names the tests after
// them.
std::vector<chain_test::FinerCase> Ios6FinerCases() {
  using chain_test::Finer;
  std::vector<chain_test::FinerCase> out;
  for (Finer f : {Finer::kEachChat, Finer::kEachMessage}) {
    const bool chats = f == Finer::kEachChat;
    out.push_back({chats ? "EachChatOfIos6IntoAnEmptyIos13Store" : "EachMessageOfIos6IntoAnEmptyIos13Store", f,
                   "empty13", "A2"});
    out.push_back({chats ? "EachChatOfIos13IntoAnEmptyIos6Store" : "EachMessageOfIos13IntoAnEmptyIos6Store", f,
                   "empty6", "B"});
    out.push_back({chats ? "EachChatOfANewerIos6Backup" : "EachMessageOfANewerIos6Backup", f, "A", "A2"});
    out.push_back({chats ? "EachChatOfIos6IntoIos13" : "EachMessageOfIos6IntoIos13", f, "C", "A2"});
    out.push_back({chats ? "EachChatOfIos13IntoIos6" : "EachMessageOfIos13IntoIos6", f, "A", "B"});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, MessagesFinerWithIos6, testing::ValuesIn(Ios6FinerCases()),
                         chain_test::FinerCaseName);

// A number's SMS chat and iMessage chat share one message (the phone joins
// it to both). Merging either chat brings the other along with that message:
// the other then comes whole, with its own messages, so that merging chat by
// chat in either order gives every message (merged alone afterwards, the
// other answers that the destination has it).
class MessagesSharedMessageChats : public testing::TestWithParam<const char*> {};

TEST_P(MessagesSharedMessageChats, EitherChatBringsTheOtherWhole) {
  TempDir dir;
  const std::string src = msg_test::MakeStore(dir, "src.db", SmsSchema::kIos13);
  const std::string dst = msg_test::MakeStore(dir, "dst.db", SmsSchema::kIos13);
  // One number gives two handles, one for each service, which is why a handle's key is its id
  // together with its service.
  msg_test::AddHandle(src, 1, "+15550001", "SMS");
  msg_test::AddHandle(src, 2, "+15550001", "iMessage");
  msg_test::AddChat(src, 1, "+15550001", "SMS");
  msg_test::AddChat(src, 2, "+15550001", "iMessage");
  ASSERT_TRUE(corvane_test::InsertRows(src, "chat_handle_join", {"chat_id", "handle_id"},
                                       {{int64_t{1}, int64_t{1}}, {int64_t{2}, int64_t{2}}}));
  msg_test::AddMessage(src, 1, "SMS-ONLY", 1, 100, std::string("by sms"), "SMS");
  // Sent over SMS and under the SMS handle, but joined below to both chats; it is the one link
  // between them.
  msg_test::AddMessage(src, 2, "BOTH", 1, 200, std::string("in both chats"), "SMS");
  msg_test::AddMessage(src, 3, "IM-1", 2, 300, std::string("by imessage"), "iMessage");
  msg_test::AddMessage(src, 4, "IM-2", 2, 400, std::string("again"), "iMessage");
  // Five join rows for four messages: chat 1 has messages 1 and 2, chat 2 has 2, 3 and 4.
  ASSERT_TRUE(corvane_test::InsertRows(src, "chat_message_join", {"chat_id", "message_id", "message_date"},
                                       {{int64_t{1}, int64_t{1}, int64_t{100}},
                                        {int64_t{1}, int64_t{2}, int64_t{200}},
                                        {int64_t{2}, int64_t{2}, int64_t{200}},
                                        {int64_t{2}, int64_t{3}, int64_t{300}},
                                        {int64_t{2}, int64_t{4}, int64_t{400}}}));
  const std::string first = GetParam();
  const std::string second = first == "SMS;-;+15550001" ? "iMessage;-;+15550001" : "SMS;-;+15550001";
  auto m = chain_test::NewMerger(1);
  ASSERT_EQ(0, m->MergeChatSession(dst, src, "guid", first)) << m->LastMergeError();
  // The numbers tell whether the other chat came whole. The SMS chat alone would give 2 messages
  // and 2 join rows, the iMessage chat alone 3 and 3; both together give 4 and 5, the shared
  // message being stored once and joined twice.
  EXPECT_EQ(4, corvane_test::QueryInt(dst, "select count(*) from message"));
  EXPECT_EQ(5, corvane_test::QueryInt(dst, "select count(*) from chat_message_join"));
  EXPECT_EQ(-10002, m->MergeChatSession(dst, src, "guid", second));

  const std::string whole = msg_test::MakeStore(dir, "whole.db", SmsSchema::kIos13);
  ASSERT_EQ(0, m->MergeAllData(whole, src));
  // A full comparison is possible here, unlike in the finer tests above: each message is in a chat
  // and each handle is named, so the whole merge has no further rows to bring.
  EXPECT_TRUE(chain_test::SameByKey(ReadMessages(dst), ReadMessages(whole)));
}

INSTANTIATE_TEST_SUITE_P(FirstChat, MessagesSharedMessageChats,
                         testing::Values("SMS;-;+15550001", "iMessage;-;+15550001"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           // Cuts the guid at its first semicolon, giving SMS or iMessage, because
                           // gtest does not accept ';', '-' or '+' in a test name.
                           return std::string(i.param).substr(0, std::string(i.param).find(';'));
                         });

}  // namespace
