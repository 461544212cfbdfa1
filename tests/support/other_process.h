// Other programs at work on a store's files: real processes of their own.
//
// OtherProgram is a process forked at once, that opens connections of its
// own and runs what the test asks (statements, checkpoints), one request at
// a time, answering each. Forked is a function run in a child process (a
// whole merge, say) whose int result the test collects.
//
// Fork only while the test holds no SQLite connection open: SQLite keeps
// the locks of a process's open files in its memory, and a child would
// take the parent's for its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct sqlite3;

namespace corvane_test {

class OtherProgram {
 public:
  OtherProgram();
  ~OtherProgram();
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  // Opens path read-write as connection slot (0..7), waiting up to busyMs
  // for another's lock in each later statement; SQLite's code.
  int Open(int slot, const std::string& path, int busyMs);
  // Runs sql on slot; SQLite's code of the first failure (primary), or 0.
  int Exec(int slot, const std::string& sql);
  // The first column of sql's first row as an integer, or -1 (no row, a failure).
  long long Int(int slot, const std::string& sql);
  // sqlite3_wal_checkpoint_v2(mode) on slot's main database: its code.
  int Checkpoint(int slot, int mode);
  void Close(int slot);

  // The request sent, its answer collected later (within seconds): lets
  // the test do something while the other program waits for a lock.
  void Send(const std::string& verb, int slot, const std::string& arg = "");
  // The answer, or "hung" when none came in time.
  std::string Answer(double seconds);

  // How long the last answer took, in seconds.
  double lastSeconds() const { return lastSeconds_; }

 private:
  std::string Call(const std::string& verb, int slot, const std::string& arg);
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  double sentAt_ = 0, lastSeconds_ = 0;
};

class Forked {
 public:
  // Forks; the child runs body and ends with _exit, handing its result back.
  explicit Forked(const std::function<int()>& body);
  ~Forked();
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  // The body's result; kHung when it ran past seconds (the child is then
  // killed), kDied when the child ended without one (a signal, a crash).
  int Wait(double seconds);
  // How long the child ran, in seconds (after Wait).
  double seconds() const { return seconds_; }
  pid_t pid() const { return pid_; }

  static constexpr int kHung = -70001;
  static constexpr int kDied = -70002;

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  double start_ = 0, seconds_ = 0;
  bool waited_ = false;
};

// Seconds on a steady clock.
double Now();

}  // namespace corvane_test
