// The order of a chat after a merge: old messages keep their order and,
// where they can, their ZSORT; added ones are placed by date.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "merge/whatsapp/ChatOrder.h"

using corvane::whatsapp::ChatOrderRow;
using corvane::whatsapp::OrderChat;
using corvane::whatsapp::OrderLess;
using corvane::whatsapp::OrderValue;
using corvane::whatsapp::SortChange;

namespace {

OrderValue I(int64_t v) { return OrderValue::Integer(v); }
OrderValue R(double v) { return OrderValue::Real(v); }
const OrderValue kNull = OrderValue::Null();

ChatOrderRow Old(int64_t key, OrderValue date, OrderValue sort) { return {key, date, sort, false, false, {}}; }
// An added row brings the source's ZSORT; NULL here unless a case needs one.
ChatOrderRow New(int64_t key, OrderValue date, OrderValue sort = OrderValue::Null()) {
  return {key, date, sort, true, false, {}};
}

struct Case {
  const char* name;
  std::vector<ChatOrderRow> rows;
  std::vector<int64_t> order;            // keys in the new order
  std::vector<SortChange> changes;       // (key, new ZSORT), in that order
};

std::string Show(const std::vector<SortChange>& c) {
  std::string s;
  for (const SortChange& x : c) s += std::to_string(x.key) + "->" + std::to_string(x.sort) + " ";
  return s;
}

}  // namespace

TEST(WhatsAppChatOrder, PlacesAddedMessagesAndMovesOnlyTheOldOnesWithoutRoom) {
  const int64_t top = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {"added only after the last: no old row changes",
       {Old(1, I(100), I(1)), Old(2, I(200), I(2)), Old(3, I(300), I(5)), New(11, I(500), I(8)),
        New(10, I(400), I(7))},
       {1, 2, 3, 10, 11},
       {{10, 6}, {11, 7}}},
      {"between two old ones, in a gap",
       {Old(1, I(100), I(1)), Old(2, I(200), I(3)), New(10, I(150))},
       {1, 10, 2},
       {{10, 2}}},
      {"between two old ones without a gap: the old ones up to the next gap move up",
       {Old(1, I(100), I(1)), Old(2, I(200), I(2)), Old(3, I(300), I(3)), Old(4, I(400), I(5)),
        Old(5, I(500), I(6)), New(10, I(150))},
       {1, 10, 2, 3, 4, 5},
       {{10, 2}, {2, 3}, {3, 4}}},
      {"equal dates: after the last old one of that date; added ones by the ZSORT they bring, then key",
       {Old(1, I(100), I(1)), Old(2, I(100), I(2)), Old(3, I(200), I(4)), New(12, I(100), I(9)),
        New(11, I(100), I(9)), New(10, I(100), I(8))},
       {1, 2, 10, 11, 12, 3},
       {{10, 3}, {11, 4}, {12, 5}, {3, 6}}},
      {"old ZSORT order unlike their dates survives; added ones go after the last old one dated before",
       {Old(1, I(300), I(1)), Old(2, I(100), I(2)), Old(3, I(200), I(4)), New(10, I(250)), New(11, I(150))},
       {1, 2, 11, 3, 10},
       {{11, 3}, {10, 5}}},
      {"dated before every old one: first, in the room below",
       {Old(1, I(100), I(5)), Old(2, I(200), I(6)), New(10, I(50)), New(11, I(60))},
       {10, 11, 1, 2},
       {{10, 1}, {11, 2}}},
      {"dated before every old one without room: the old ones move up",
       {Old(1, I(100), I(1)), Old(2, I(200), I(2)), Old(3, I(300), I(4)), New(10, I(50))},
       {10, 1, 2, 3},
       {{10, 1}, {1, 2}, {2, 3}}},
      {"NULL dates first; an old row without ZSORT is placed by its date",
       {Old(1, I(100), I(1)), Old(2, kNull, I(2)), Old(3, I(300), kNull), New(10, kNull), Old(4, I(400), I(9))},
       {1, 2, 10, 3, 4},
       {{10, 3}, {3, 4}}},
      {"an old text ZSORT is placed by its date; a text date sorts after every number",
       {Old(1, I(100), I(1)), Old(2, I(200), OrderValue::Text()), New(10, OrderValue::Text()), Old(3, I(300), I(3))},
       {1, 2, 3, 10},
       {{2, 2}, {10, 4}}},
      {"reals and integers by value; a real equal to its value is not written",
       {Old(1, R(100.5), R(1.0)), Old(2, I(200), I(2)), Old(3, R(300.25), R(3.5)), New(10, I(250), R(2.0)),
        New(11, R(400.75), R(3.0))},
       {1, 2, 10, 3, 11},
       {{10, 3}, {11, 4}}},
      {"equal old values cannot all stay",
       {Old(1, I(100), I(1)), Old(2, I(200), I(1)), New(10, I(300))},
       {1, 2, 10},
       {{2, 2}, {10, 3}}},
      {"old values below 1 are kept, with room made below them",
       {Old(1, I(100), I(-3)), Old(2, I(200), I(0)), New(10, I(50)), New(11, I(60))},
       {10, 11, 1, 2},
       {{10, -5}, {11, -4}}},
      {"no whole number above the top value: numbered afresh",
       {Old(1, I(100), I(1)), Old(2, I(200), I(top)), New(10, I(300))},
       {1, 2, 10},
       {{2, 2}, {10, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatOrderRow> rows = c.rows;
    std::vector<SortChange> changes;
    OrderChat(rows, &changes);
    std::vector<int64_t> order;
    for (const ChatOrderRow& r : rows) order.push_back(r.key);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(Show(changes), Show(c.changes));
  }
}

// Random chats of every shape: whatever the dates and gaps, ZSORT ends
// strictly increasing along the new order, old rows keep their order and
// never move down, each added row sits after the last old row dated at or
// before it, and no old row moves that a lower numbering could have kept.
TEST(WhatsAppChatOrder, RandomChatsKeepEveryPromise) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int oldCount = static_cast<int>(rng() % 12), newCount = static_cast<int>(rng() % 5);
    std::vector<ChatOrderRow> rows;
    int64_t sort = 0;
    for (int i = 0; i < oldCount; ++i) {
      sort += 1 + (rng() % 4 == 0 ? rng() % 3 : 0);
      // Dates mostly rise with ZSORT, sometimes not (the phone orders by arrival); a few are equal.
      rows.push_back(Old(100 + i, I(static_cast<int64_t>(i * 10 + (rng() % 3 == 0 ? rng() % 40 : 0))), I(sort)));
    }
    for (int i = 0; i < newCount; ++i)
      rows.push_back(New(200 + i, I(static_cast<int64_t>(rng() % (oldCount * 10 + 20))), I(rng() % 5)));
    std::shuffle(rows.begin(), rows.end(), rng);
    const std::vector<ChatOrderRow> before = rows;
    std::vector<SortChange> changes;
    OrderChat(rows, &changes);
    ASSERT_EQ(rows.size(), before.size());

    std::vector<int64_t> value(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      value[i] = rows[i].sort.whole;
      for (const SortChange& c : changes) {
        if (c.key == rows[i].key) value[i] = c.sort;
      }
    }
    int64_t lastOldSort = 0;
    size_t moved = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(value[i - 1], value[i]);
      }
      EXPECT_GE(value[i], 1);
      if (rows[i].added) {
        // After the last old row dated at or before it, after the added rows of earlier date,
        // with the lowest value above the row before it.
        for (size_t j = i + 1; j < rows.size(); ++j) {
          if (!rows[j].added) {
            EXPECT_TRUE(OrderLess(rows[i].date, rows[j].date));
          }
        }
        if (i > 0) {
          EXPECT_FALSE(OrderLess(rows[i].date, rows[i - 1].date));
        }
        EXPECT_EQ(value[i], i > 0 ? value[i - 1] + 1 : 1);
        continue;
      }
      EXPECT_GT(rows[i].sort.whole, lastOldSort);  // old order kept
      lastOldSort = rows[i].sort.whole;
      EXPECT_GE(value[i], rows[i].sort.whole);     // never down
      moved += value[i] != rows[i].sort.whole;
      // Moved only when the row before it holds its value or more: no lower numbering keeps it.
      if (value[i] != rows[i].sort.whole) {
        ASSERT_GT(i, 0u);
        EXPECT_EQ(value[i], value[i - 1] + 1);
      }
    }
    if (newCount == 0) {
      EXPECT_EQ(moved, 0u);
    }
  }
}
