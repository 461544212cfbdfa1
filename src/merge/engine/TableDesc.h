// TableDesc: what the copy engine needs to know of one table of an app's
// store, as data. A merger describes each table it merges (its name, how a
// row is recognised in any store, how new rows get their keys, which columns
// point at which tables) and the engine does the rest for any such
// description, also one made at run time (a conversation table found by
// listing the file's tables).
//
//   TableDesc chats;
//   chats.name = "chat";
//   chats.keyRule = KeyRule::kRowid;
//   chats.key = {{"guid"}};
//   TableDesc join;
//   join.name = "chat_message_join";
//   join.key = {{"chat_id", "chat"}, {"message_id", "message"}};
//   join.references = {{"chat_id", "chat", /*required=*/true},
//                      {"message_id", "message", /*required=*/true}};
//
// Names are the program's own or names found in a store's schema; the engine
// checks every name against both tables' column lists and quotes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "merge/db/SQLParam.h"
#include "merge/db/Status.h"

namespace corvane {

class CopyEngine;

// How a table's rows are keyed and how new rows get their keys. In both, a
// new row's key comes from the insert itself and lies above every key the
// table ever handed out (its highest key and its counter); counters are
// raised after the copy, never lowered.
enum class KeyRule {
  // Core Data: the key is Z_PK; Z_ENT is written as the destination's number
  // for the table's entity (Z_PRIMARYKEY, by TableDesc::entity) and Z_MAX is
  // the counter. A column with a Core Data relationship index
  // ("<TABLE>_<COLUMN>_INDEX") that no Reference names is a reference the
  // merge cannot follow: it is written as no row.
  kCoreData,
  // SQLite's rowid: the key is the table's INTEGER PRIMARY KEY column, or its
  // implicit rowid; sqlite_sequence's seq (AUTOINCREMENT tables) is the counter.
  kRowid,
};

// What a reference to no row is written as.
enum class NoneValue {
  kNull,
  // 0; a 0 in the source then means "no row" too (sms.db's handle_id).
  kZero,
};

// One part of a natural key.
struct KeyPart {
  KeyPart(std::string column, std::string parent = "", bool mayBeEmpty = false)
      : column(std::move(column)), parent(std::move(parent)), mayBeEmpty(mayBeEmpty) {}
  // A part that is an SQL expression of the program's own (see expr).
  static KeyPart Expr(std::string name, std::string expr, bool mayBeEmpty = false) {
    KeyPart p(std::move(name), "", mayBeEmpty);
    p.expr = std::move(expr);
    return p;
  }
  // The column read as a 64-bit integer as SQLite's CAST reads it, NULL as 0:
  // ifnull(cast(column as integer), 0), without the expression's cost where
  // a table's keys are read whole.
  static KeyPart Integer(std::string column) {
    KeyPart p(std::move(column));
    p.asInteger = true;
    return p;
  }

  // The table's own column, or the reference column when parent is set.
  std::string column;
  // "": the column's stored value is the part. Else the table the column
  // refers to: the part is that row's natural key (a media item is known by
  // its message). That table must come earlier in the merge.
  std::string parent;
  // A NULL or empty value still gives a key (a group member's JID); else a
  // row with it has no natural key and is never copied.
  bool mayBeEmpty = false;
  // The part is left out, on both sides, when either side's table lacks the
  // column (a handle's service in an older store: keyed by its id alone).
  bool ifBothHaveIt = false;
  // When set, the part is this SQL expression over the table's columns (the
  // program's own text) instead of column; column then only names the part.
  std::string expr;
  // See Integer.
  bool asInteger = false;
};
// Stored values are compared as stored: integers as integers (a real with an
// integral value equals that integer), other reals by value, texts and blobs
// byte for byte. NULL and the empty text or blob are the empty value. A
// source's value is taken as the destination's column would store it (its
// affinity): the text '5' is 5 in an INTEGER column.

// What copying chosen rows brings along through a reference (Selection.h).
enum class Belongs {
  kNo,
  // The row is part of its parent: a copied parent brings it (a media item
  // with its message, a member with its group).
  kPart,
  // The row is the parent's content: a parent brings it only when the parent
  // itself was chosen (a chosen chat brings its messages; a chat that only
  // comes along with one of its messages does not bring the others).
  kContent,
};

struct Reference {
  Reference(std::string column, std::string parent, bool required = false,
            NoneValue none = NoneValue::kNull)
      : column(std::move(column)), parent(std::move(parent)), required(required), none(none) {}

  std::string column;  // the child column
  // The parent table; "" for a table the merge does not copy: the column is
  // then written as no row.
  std::string parent;
  // A row whose reference resolves to no row is not inserted (the rows of a
  // join table exist only when both ends do). Resolved when the row is
  // copied, so the parent table must come earlier in the merge.
  bool required = false;
  NoneValue none = NoneValue::kNull;
  // The parent's column that points back at this child (a message's
  // ZMEDIAITEM): a parent that was there before and points at no child is
  // pointed at its new child.
  std::string backColumn;
  // A copied row brings its parent when the destination lacks it (a message
  // brings its chat and its sender). Finer merges only.
  bool bringsParent = false;
  Belongs belongs = Belongs::kNo;
};

// A value transform: the value a column's source value is written as (dates
// between seconds and nanoseconds). It makes a new value; the source row is
// never changed.
using ValueTransform = std::function<SQLParam(const SQLParam& sourceValue)>;
// A transform that also reads another column of the same source row (NULL
// when the source row has no such column among those copied).
using RowValueTransform = std::function<SQLParam(const SQLParam& sourceValue, const SQLParam& other)>;

struct TableDesc {
  std::string name;  // the same on both sides
  KeyRule keyRule = KeyRule::kRowid;
  std::string entity;  // kCoreData: the table's Z_PRIMARYKEY.Z_NAME
  // An older version of the app lacks the table: a source without it adds
  // nothing there; a destination without it is passed over when the source
  // has no rows for it. Otherwise a missing table is SQLITE_ERROR.
  bool optional = false;
  std::vector<KeyPart> key;
  std::vector<Reference> references;
  // Source rows that repeat a natural key among themselves are rows of their
  // own (two equal messages sent in one second), each copied when the
  // destination lacks the key; otherwise only the first is copied. For tables
  // no reference points at.
  bool copyRepeats = false;
  // Columns the merger reads or recomputes itself, beyond the key: a table
  // lacking one of them on either side cannot be merged (SQLITE_ERROR).
  std::vector<std::string> needed;
  // By column name; also settable once the layouts are read
  // (CopyEngine::SetTransform).
  std::vector<std::pair<std::string, ValueTransform>> transforms;
  // Destination columns the merge never writes, by name: they keep their
  // default (columns of one app version that must not travel to another).
  std::vector<std::string> leftOut;
  // Destination columns written from an SQL expression over the source row
  // instead of the source's column of that name, also where the source
  // lacks that column (a value another column stands in for): (column,
  // expression), the expression the program's own text naming the source's
  // columns (its table by its name); a transform of the column applies to
  // its value.
  std::vector<std::pair<std::string, std::string>> sourceExprs;
  // Runs after every CopyRows of the table that inserted rows, with the
  // destination keys of the rows that copy inserted, in the copy's
  // transaction-free aftermath (the rows are committed).
  std::function<Status(CopyEngine&, const std::vector<int64_t>& inserted)> afterCopy;
  // Runs in every CopyRows of the table before its new rows go in (also when
  // there are none), with the source keys of those rows in ascending order
  // (the order they are inserted in) and whether the copy takes the whole
  // table (no filter).
  std::function<Status(CopyEngine&, const std::vector<int64_t>& sourceKeys, bool whole)> beforeInsert;
};

}  // namespace corvane
