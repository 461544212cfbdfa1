// Copying values between statements without losing anything: a result column
// of one statement bound to a parameter of another keeps its storage class
// and every byte (64-bit integers, reals at full precision, texts with any
// bytes, blobs of any length, the empty blob apart from NULL).
//
//   CSQLiteStatement from, to;   // a SELECT on the source, an INSERT on the copy
//   while (from.Step() == SQLITE_ROW) {
//     for (int i = 0; i < n; ++i) BindColumnValue(to, i + 1, from, i);
//     to.Step(); to.Reset();
//   }
#pragma once

#include "merge/db/CSQLiteDB.h"

// Binds column col of from's current row to parameter param of to, without a
// copy: the binding is valid until from steps, resets or is finalised, so
// step (and reset) to before that. Returns SQLite's code of the bind.
int BindColumnValue(CSQLiteStatement& to, int param, const CSQLiteStatement& from, int col);

// Column col of from's current row as an owned value of the same storage class.
SQLParam ColumnAsParam(const CSQLiteStatement& from, int col);
