// The order of one chat's messages after a merge added some.
//
// The app shows a chat by ZSORT. A merge keeps what the destination had:
// its messages keep their order by ZSORT, always, and their ZSORT values
// wherever they can. Each added message goes after the last old message
// dated at or before it (before every old message when none is), several
// in one place by date (ties: the lower ZSORT they brought, then the lower
// key), and takes the lowest whole number above the message before it,
// which is a gap's value where the old values leave one. Only where no
// value fits does an old message move up, to the lowest whole number above
// the message before it; this moves the fewest old messages a merge can,
// and only upwards, and keeps ZSORT strictly increasing.
//
// An old message without a usable ZSORT (NULL, a text, a blob) has no
// order to keep: it is placed by its date like an added one. Values the
// merge hands out are at least 1, or, in a chat whose old values go below
// 1, as far below the lowest of them as the rows placed before it need.
// Should no whole number fit at the top of the int64 range, the chat is
// numbered afresh 1..n in its new order. Dates and ZSORT values compare as
// SQLite orders them: NULL first, then numbers (integers and reals by
// value), then texts, then blobs; texts are not told apart, nor blobs.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {
namespace whatsapp {

// A column value as far as ordering needs it.
struct OrderValue {
  enum Kind : uint8_t { kNull = 0, kNumber = 1, kText = 2, kBlob = 3 };
  uint8_t kind = kNull;
  bool integer = false;  // a number stored as an integer: then whole holds it exactly
  int64_t whole = 0;
  double number = 0;     // any number, as a double

  static OrderValue Null() { return {}; }
  static OrderValue Integer(int64_t v);
  static OrderValue Real(double v);
  static OrderValue Text() { OrderValue o; o.kind = kText; return o; }
  static OrderValue Blob() { OrderValue o; o.kind = kBlob; return o; }
  // From sqlite3_column_type's code and the column's value.
  static OrderValue FromColumn(int sqliteType, int64_t asInteger, double asReal);
};

// Whether a sorts before b (SQLite's ORDER BY; equal values are not less).
bool OrderLess(const OrderValue& a, const OrderValue& b);

struct ChatOrderRow {
  int64_t key = 0;     // Z_PK
  OrderValue date;     // ZMESSAGEDATE
  OrderValue sort;     // ZSORT as stored (an added message's is the source's)
  bool added = false;  // inserted by this merge
  // An added row inserted with the number a forecast of its order gave it
  // (ChatOrderHook.h): sort is still the ZSORT it brought, which orders it;
  // stored is what it holds, which the change is told against.
  bool forecast = false;
  OrderValue stored;
};

struct SortChange {
  int64_t key;
  int64_t sort;
};

// Orders one chat. rows: all its messages, in any order, or those from the
// last old message dated at or before the earliest placed one on (nothing
// before it moves, so a caller may leave that out; values repeated there
// then stay repeated). They come back in the chat's new order (so its last
// message is rows.back()). Appends to *changes every row whose stored
// ZSORT (sort, or stored where forecast) is not its new value (a real equal
// to it counts as equal), in that order. A chat with no added message comes
// back unchanged unless its old values were not strictly increasing.
// *afresh (when given) tells whether the rows were numbered afresh 1..n: a
// caller that left the start of the chat out must then order it whole.
void OrderChat(std::vector<ChatOrderRow>& rows, std::vector<SortChange>* changes, bool* afresh = nullptr);

}  // namespace whatsapp
}  // namespace corvane
