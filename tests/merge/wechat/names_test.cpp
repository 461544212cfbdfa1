// The names a WeChat merge trusts: the path pair of one side and the
// conversation table rule that guards every table name before it enters SQL.
#include "merge/wechat/WeChatNames.h"

#include <gtest/gtest.h>

using namespace corvane::wechat;

TEST(WeChatNames, PathPairsSplitAtTheFirstSeparatorAndRefuseAnEmptyHalf) {
  struct Case {
    const char* pair;
    bool ok;
    const char* messages;
    const char* contacts;
  } cases[] = {
      {"/a/MM.sqlite^#^#/a/WCDB_Contact.sqlite", true, "/a/MM.sqlite", "/a/WCDB_Contact.sqlite"},
      {"/a/MM.sqlite^#^#/b^#^#c", true, "/a/MM.sqlite", "/b^#^#c"},  // the rest is the contact path
      {"m^#^#c", true, "m", "c"},
      {"/a/MM.sqlite", false, "", ""},                  // no separator
      {"^#^#/a/WCDB_Contact.sqlite", false, "", ""},    // no message path
      {"/a/MM.sqlite^#^#", false, "", ""},              // no contact path
      {"^#^#", false, "", ""},
      {"", false, "", ""},
      {"/a/MM.sqlite^#^/a/c", false, "", ""},           // not quite the separator
  };
  for (const Case& c : cases) {
    std::string messages = "unchanged", contacts = "unchanged";
    EXPECT_EQ(SplitPathPair(c.pair, &messages, &contacts), c.ok) << c.pair;
    EXPECT_EQ(messages, c.ok ? c.messages : "unchanged") << c.pair;
    EXPECT_EQ(contacts, c.ok ? c.contacts : "unchanged") << c.pair;
  }
}

TEST(WeChatNames, OnlyChatAndThirtyTwoLowerCaseHexDigitsNameAConversationTable) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool table;
  } cases[] = {
      {"Chat_" + md5, true},
      {"Chat_" + std::string("0123456789ABCDEF0123456789abcdef"), false},  // upper case
      {"Chat_" + md5.substr(1), false},                                    // 31 digits
      {"Chat_" + md5 + "0", false},                                        // 33 digits
      {"xChat_" + md5, false},
      {"chat_" + md5, false},
      {"Chat_" + md5.substr(0, 31) + "g", false},
      {"ChatExt2_" + md5, false},
      {"Chat", false},
      {"Chat_" + md5.substr(0, 16) + "\"; drop table Friend; --", false},
      {"Chat_" + md5.substr(0, 31) + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsConversationTableName(c.name), c.table) << c.name;
  }
  // The digits alone: only a checked md5 is ever quoted into a statement.
  EXPECT_EQ(QuotedConversationTable(md5), "\"Chat_" + md5 + "\"");
  for (const std::string& bad : {std::string("0123456789ABCDEF0123456789abcdef"), md5.substr(1),
                                 md5 + "0", md5.substr(0, 31) + "\"", std::string()}) {
    EXPECT_FALSE(IsConversationMd5(bad)) << bad;
    EXPECT_EQ(QuotedConversationTable(bad), "") << bad;
  }
}

TEST(WeChatNames, CalculateMD5IsTheStandardDigestInLowerCaseHexButEmptyForNoName) {
  EXPECT_EQ(CalculateMD5(""), "");
  EXPECT_EQ(CalculateMD5("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(CalculateMD5("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(CalculateMD5(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  EXPECT_TRUE(IsConversationMd5(CalculateMD5("wxid_alice")));
}
