// The files of a SQLite database as a reader that must leave them as it found
// them sees them: whether a path can be opened as a database at all, and the
// "-wal" and "-shm" side files a read-only connection makes beside a WAL
// database.
//
// Side files. A read-only connection to a WAL database that had no -wal/-shm
// creates both. They are removed again after the connection closes, but only
// when this process can prove it was the database's last user: no other
// descriptor of this process is open on the database or its side files, and
// an exclusive lock on the database's SHARED-lock range (every connection in
// WAL mode holds a shared lock there from its first read until it closes) and
// on the -shm's "dead man switch" byte (held shared by every connection that
// maps the -shm) is granted. The locks are open-file-description locks, which
// conflict with SQLite's own locks in this process too, and are held while
// unlinking, so no connection can start using the files in between. A -wal
// holding log data is never removed.
//
// A reader killed while open leaves its empty -wal and its -shm behind; the
// next read-only open recognises them (an empty -wal and a -shm that nobody
// holds) and removes them first, under the same proof.
//
// Used by the library's database layer and by the command line's read-only
// connections alike. Side files one connection of this process made count
// as made by every later connection of this process to the same database
// that opens while they stand, so the last of them to close removes them
// (two merges reading one source at once). Thread safety: that record, the
// look at the side files before an open and the removal after a close are
// kept under one lock; another thread of this process that opens the same
// database without BeforeReadOnlyOpen between the check of this process's
// descriptors and the unlinking is not seen (SQLite gives no way to ask it).
#pragma once

#include <string>

namespace corvane {
namespace dbfiles {

// 0 when path may be handed to SQLite: it names a regular file (or a symlink
// to one), or nothing at all (whether a missing file may be created is the
// caller's choice). Anything else (a FIFO, a folder, a device, a socket) gives
// SQLITE_CANTOPEN (14) at once, with *why naming the path and what it is:
// SQLite would block forever opening a FIFO.
int CheckOpenable(const std::string& path, std::string* why);

// What stood beside a database before a read-only open.
struct SideFiles {
  std::string base;    // the database's own path (symlinks resolved), as SQLite names the side files
  bool walHad = true;  // the -wal was there before the open
  bool shmHad = true;  // the -shm was there before the open
};

// Call before a read-only open of path: removes what a killed reader left
// (see above) and notes which side files are there.
SideFiles BeforeReadOnlyOpen(const std::string& path);

// Call after the read-only connection opened as `seen` says has closed
// (fully: sqlite3_close returned SQLITE_OK): removes the side files it made,
// when this process is provably the database's last user; else leaves them.
void AfterReadOnlyClose(const SideFiles& seen);

// Whether a database that a read-only connection cannot open in place (a
// WAL database on read-only media, whose -shm cannot be made; a path longer
// than SQLite takes) may be read through a private copy (MakePrivateCopy): a
// readable regular file with no rollback journal beside it that may be hot
// (one that is empty or zeroed at its start is not). A copy would leave a
// hot journal behind, and so show changes that never committed. Side files
// are looked for beside the file a symbolic link names, where SQLite keeps
// them.
bool ReadableThroughPrivateCopy(const std::string& path);

// Copies the database at path and its -wal (when there is one) into a new
// private folder under $TMPDIR (else /tmp), so that SQLite can make the -shm
// it needs beside the copy: how a reader reads a WAL database on read-only
// media. The -shm is not copied: it is only an index, rebuilt from the -wal.
// SQLITE_OK with the copy's path in *copy, else SQLITE_FULL or
// SQLITE_CANTOPEN; *folder names the folder whenever one was made (the
// caller removes it, with everything in it, when done).
int MakePrivateCopy(const std::string& path, std::string* folder, std::string* copy);

// Whether a database file's header says it is in WAL mode (read from the
// file itself, so that no connection is needed).
bool InWalMode(const std::string& path);

// The text encoding a database file's header names (1 UTF-8, 2 UTF-16le,
// 3 UTF-16be), read as InWalMode reads; 0 for a file that names none yet
// (empty) or cannot be read. SQLite attaches no file of another encoding.
int TextEncodingOf(const std::string& path);

// Removes the super-journals beside database that no journal needs any more.
// SQLite commits several files of one connection through one: it names each
// file's journal, and a journal that still exists may point at it (a commit
// killed half-way, rolled back by the next open), so it stays; one whose
// journals are all gone (a commit killed before they were written, or a
// full disk there) is never removed by SQLite itself.
void RemoveOrphanSuperJournals(const std::string& database);

}  // namespace dbfiles
}  // namespace corvane
