// Sample pair: two WeChat session lists (session.db, table SessionAbstract)
// that share one conversation; the merge adds the source's other two.
#include "sample.h"

namespace corvane_host {

namespace {

const char* const kSessionTable =
    "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";

const char* const kDestinationRows =
    "insert into SessionAbstract values"
    " ('wxid_alice', 1700000000, 0, 0, 0, 'alice', x'0a05616c696365'),"
    " ('wxid_bob', 1700003600, 2, 1, 0, 'bob', null);";

// wxid_bob is in both lists: the destination keeps its own row.
const char* const kSourceRows =
    "insert into SessionAbstract values"
    " ('wxid_bob', 1700007200, 5, 0, 0, 'bob (source)', null),"
    " ('wxid_carol', 1700010800, 1, 0, 0, 'carol', x'0a056361726f6c'),"
    " ('18231999@chatroom', 1700014400, 12, 1, 0, 'hiking group', null);";

}  // namespace

bool MakeWeChatSessionSample(const std::string& dir, SamplePair& pair, std::string& error) {
  const char* const list =
      "select UsrName || '  created ' || datetime(CreateTime, 'unixepoch') || ', ' ||"
      " unreadcount || ' unread, ' || quote(ConStrRes1) from SessionAbstract order by UsrName";
  if (!StartOneFilePair(dir, "wechat-sessions", "wechat-sessions", "WeChat session list",
                        "session.db", list, "sessions", pair, error)) {
    return false;
  }
  return CreateDatabase(pair.destination, std::string(kSessionTable) + kDestinationRows, error) &&
         CreateDatabase(pair.source, std::string(kSessionTable) + kSourceRows, error);
}

}  // namespace corvane_host
