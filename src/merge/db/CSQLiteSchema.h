// CSQLiteSchema: what a database says about its own tables, read through
// SQLite (pragma_table_info, sqlite_master), never by parsing schema texts.
//
// A reader borrows a connection for its calls and keeps nothing:
//
//   std::vector<std::string> names;
//   if (int rc = CSQLiteSchema(db).ColumnNames("ZWAMESSAGE", names)) return rc;
//
// Table and column names given to these calls are bound, never pasted,
// except MaxKey's, which are quoted as identifiers. Results are SQLite's
// codes (21 for a closed connection); a failure is also left on the
// connection's account (CSQLiteDB::LastStatus).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CSQLiteDB;

// One column of a table's schema: its name and its declared type word.
struct tagTableKeyValue {
  std::string key;    // column name
  std::string value;  // declared type word as written (first word); empty if none
};

class CSQLiteSchema {
 public:
  explicit CSQLiteSchema(const CSQLiteDB& db) : db_(db) {}
  // The tables of one database of the connection ("main", or one ATTACHed
  // under that name); without one, a table name is looked up the way SQLite
  // resolves an unqualified name.
  CSQLiteSchema(const CSQLiteDB& db, std::string schema) : db_(db), schema_(std::move(schema)) {}

  // Appends the table's columns (name, first word of the declared type), as
  // SQLite itself reports them (it upper-cases the standard names INTEGER,
  // TEXT, BLOB, REAL; other words stay as written). A missing table leaves
  // columns unchanged and returns 0; a failing query returns its code.
  int Columns(const char* table, std::vector<tagTableKeyValue>& columns) const;
  // Replaces names with the table's column names, in table order.
  int ColumnNames(const char* table, std::vector<std::string>& names) const;
  // *exists = whether a table (or view) of that name exists.
  int TableExists(const char* table, bool* exists) const;
  // When table has a column named column (ASCII case-insensitive, as SQLite
  // matches names), sets quoted to it quoted as an identifier and returns 0;
  // else returns SQLITE_ERROR (1) and leaves quoted unchanged.
  int QuoteColumnOf(const char* table, const std::string& column, std::string& quoted) const;
  // *has = whether table has a column named column (ASCII case ignored). A
  // missing table has none; only a failing read returns non-zero, so that a
  // store that cannot be read is never taken for one without the column.
  int HasColumn(const char* table, const std::string& column, bool* has) const;
  // Appends the names of the table's indexes (ASCII case ignored in the table name).
  int IndexNames(const char* table, std::vector<std::string>& names) const;
  // Replaces names with the tables whose name starts with prefix (byte for
  // byte; "" gives every table), in name order; SQLite's own tables excluded.
  int TableNames(const std::string& prefix, std::vector<std::string>& names) const;
  // *max = the highest value of column in table (0 for an empty table); an
  // empty column names the table's rowid.
  int MaxKey(const std::string& table, const std::string& column, int64_t* max) const;
  // *column = the table's INTEGER PRIMARY KEY column (the name of its
  // rowid), or "" when it has none (its rowid is then only "rowid") or the
  // table has no rowid (WITHOUT ROWID).
  int RowidAlias(const char* table, std::string* column) const;
  // *sql = the table's CREATE TABLE text as SQLite keeps it; SQLITE_ERROR
  // (1) when there is no such table.
  int CreateSql(const std::string& table, std::string* sql) const;

 private:
  // "sqlite_master" or "<schema>".sqlite_master; the table table, so qualified.
  std::string Master() const;
  std::string Qualified(const std::string& quotedTable) const;

  const CSQLiteDB& db_;
  std::string schema_;
};

// Column names compared as SQLite compares identifiers (ASCII case ignored).
bool SameColumnName(const std::string& a, const std::string& b);

// SQL's names and keywords read as SQLite reads them, in ASCII whatever the
// C library's locale: a Turkish one lower-cases I to I, not i, and a
// Latin-5 one takes 0xE7 for a letter.
std::string AsciiLower(std::string text);
// A byte of a name or keyword: an ASCII letter or digit, _, $, or a byte of
// a UTF-8 sequence.
bool IsWordByte(unsigned char c);
bool IsSqlSpace(unsigned char c);
// The index of name in columns (a table's column list), or -1.
int FindColumn(const std::vector<std::string>& columns, const std::string& name);
// The column that is the rowid itself, of a table's primary-key columns as
// pragma_table_info gives them ({name, declared type}): only a single key
// column declared exactly INTEGER; "" otherwise.
std::string RowidColumnOf(const std::vector<std::pair<std::string, std::string>>& keyColumns);

// An identifier quoted for SQL ("a""b" for a"b). Refuses (false) an empty
// name or one that holds a zero byte.
bool QuoteIdentifier(const std::string& name, std::string& quoted);

// Splitters of a CREATE TABLE body, kept for callers that work on schema
// texts. They stop at the first piece without an upper-case type word, so
// never decide a schema from them: CSQLiteSchema::Columns gives the true list.
//
// Appends {first word, second word} for each comma-separated definition.
void GetTableField(std::string body, std::vector<tagTableKeyValue>& columns);
// Splits text at every character in delimiters, dropping empty pieces; unless
// delimiters is a single blank, ends before the first piece (other than the
// last) that holds none of TEXT, INTEGER, BLOB, VARCHAR, FLOAT, TIMESTAMP,
// STRING (case-sensitive).
std::vector<std::string> splitTable(std::string text, std::string delimiters);
