#include "merge/whatsapp/ChatOrder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {
namespace whatsapp {

OrderValue OrderValue::Integer(int64_t v) {
  OrderValue o;
  o.kind = kNumber;
  o.integer = true;
  o.whole = v;
  o.number = static_cast<double>(v);
  return o;
}

OrderValue OrderValue::Real(double v) {
  if (std::isnan(v)) return Null();  // SQLite stores a NaN as NULL
  OrderValue o;
  o.kind = kNumber;
  o.number = v;
  return o;
}

OrderValue OrderValue::FromColumn(int sqliteType, int64_t asInteger, double asReal) {
  switch (sqliteType) {
    case SQLITE_INTEGER: return Integer(asInteger);
    case SQLITE_FLOAT: return Real(asReal);
    case SQLITE_TEXT: return Text();
    case SQLITE_BLOB: return Blob();
    default: return Null();
  }
}

bool OrderLess(const OrderValue& a, const OrderValue& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind != OrderValue::kNumber) return false;
  if (a.integer && b.integer) return a.whole < b.whole;
  return a.number < b.number;
}

namespace {

bool SameNumber(const OrderValue& stored, int64_t v) {
  if (stored.kind != OrderValue::kNumber) return false;
  if (stored.integer) return stored.whole == v;
  return stored.number == static_cast<double>(v) && std::fabs(stored.number) < 9.0e15;
}

// The last value handed out or kept, and the lowest whole number above it.
class Cursor {
 public:
  explicit Cursor(const OrderValue& start) : at_(start) {}
  // False when no int64 lies above (the chat is then numbered afresh).
  bool Next(int64_t* v) const {
    if (at_.integer) {
      if (at_.whole == std::numeric_limits<int64_t>::max()) return false;
      *v = at_.whole + 1;
      return true;
    }
    double next = std::floor(at_.number) + 1;
    if (!(std::fabs(next) < 9.0e18)) return false;
    *v = static_cast<int64_t>(next);
    return true;
  }
  bool Below(const OrderValue& v) const { return OrderLess(at_, v); }
  void MoveTo(const OrderValue& v) { at_ = v; }

 private:
  OrderValue at_;
};

bool HasOrder(const ChatOrderRow& r) { return !r.added && r.sort.kind == OrderValue::kNumber; }

// Added messages (and old ones without an order) in one place: by date,
// then the ZSORT they carry, then key.
bool PlacedBefore(const ChatOrderRow& a, const ChatOrderRow& b) {
  if (OrderLess(a.date, b.date)) return true;
  if (OrderLess(b.date, a.date)) return false;
  if (OrderLess(a.sort, b.sort)) return true;
  if (OrderLess(b.sort, a.sort)) return false;
  return a.key < b.key;
}

// The old order: by ZSORT; equal values (which then cannot all stay) by
// date, then key.
bool OldBefore(const ChatOrderRow& a, const ChatOrderRow& b) {
  if (OrderLess(a.sort, b.sort)) return true;
  if (OrderLess(b.sort, a.sort)) return false;
  if (OrderLess(a.date, b.date)) return true;
  if (OrderLess(b.date, a.date)) return false;
  return a.key < b.key;
}

}  // namespace

void OrderChat(std::vector<ChatOrderRow>& rows, std::vector<SortChange>* changes, bool* afresh) {
  std::vector<ChatOrderRow> old, placed;
  old.reserve(rows.size());
  for (const ChatOrderRow& r : rows) (HasOrder(r) ? old : placed).push_back(r);
  if (!std::is_sorted(old.begin(), old.end(), OldBefore)) std::sort(old.begin(), old.end(), OldBefore);

  // Each placed row goes after the last old row dated at or before it. That
  // is the last old row whose later rows' earliest date is at or before it,
  // and these earliest dates rise along the old order: a binary search.
  std::vector<OrderValue> earliestFrom(old.size());
  for (size_t i = old.size(); i-- > 0;)
    earliestFrom[i] = i + 1 < old.size() && OrderLess(earliestFrom[i + 1], old[i].date) ? earliestFrom[i + 1]
                                                                                     : old[i].date;
  std::vector<std::pair<size_t, size_t>> slots;  // (old rows before it, index in placed)
  slots.reserve(placed.size());
  for (size_t p = 0; p < placed.size(); ++p) {
    size_t slot = static_cast<size_t>(
        std::upper_bound(earliestFrom.begin(), earliestFrom.end(), placed[p].date, OrderLess) -
        earliestFrom.begin());
    slots.emplace_back(slot, p);
  }
  std::sort(slots.begin(), slots.end(), [&](const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) {
    if (a.first != b.first) return a.first < b.first;
    return PlacedBefore(placed[a.second], placed[b.second]);
  });

  rows.clear();
  size_t s = 0, leading = 0;  // rows placed before the first old one
  for (size_t i = 0; i <= old.size(); ++i) {
    for (; s < slots.size() && slots[s].first == i; ++s) rows.push_back(placed[slots[s].second]);
    if (i == 0) leading = s;
    if (i < old.size()) rows.push_back(old[i]);
  }

  // Values: an old row keeps its own when it lies above the row before it;
  // every other row takes the lowest whole number above that row. Each value
  // is then as low as any valid numbering's, so an old row kept by any
  // numbering that only moves old rows up is kept here too.
  // Values start at 1; in a chat whose old values go below 1, low enough for
  // the rows placed before the first old one.
  OrderValue start = OrderValue::Integer(0);
  bool fits = true;
  if (!old.empty() && OrderLess(old.front().sort, OrderValue::Integer(1))) {
    double low = std::floor(old.front().sort.number) - 1 - static_cast<double>(leading);
    fits = low > -9.0e18;
    if (fits) start = OrderValue::Integer(static_cast<int64_t>(low));
  }
  std::vector<int64_t> values(rows.size());
  std::vector<bool> keep(rows.size());
  Cursor at(start);
  for (size_t i = 0; i < rows.size() && fits; ++i) {
    const ChatOrderRow& r = rows[i];
    if (HasOrder(r) && at.Below(r.sort)) {
      keep[i] = true;
      at.MoveTo(r.sort);
      continue;
    }
    fits = at.Next(&values[i]);
    at.MoveTo(OrderValue::Integer(values[i]));
  }
  if (afresh) *afresh = !fits;
  if (!fits) {  // values at the top of the range: number the chat afresh, in its order
    for (size_t i = 0; i < rows.size(); ++i) {
      keep[i] = false;
      values[i] = static_cast<int64_t>(i) + 1;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!keep[i] && !SameNumber(rows[i].forecast ? rows[i].stored : rows[i].sort, values[i]))
      changes->push_back({rows[i].key, values[i]});
}

}  // namespace whatsapp
}  // namespace corvane
