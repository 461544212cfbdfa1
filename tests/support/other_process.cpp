/*
 * Runs work in forked children and talks to them in text over pipes. For a long-lived child, a
 * request carries a verb, a slot and an argument; the child's Serve loop runs it on one of its own
 * SQLite connections and writes back one line. Closing the request pipe ends that loop, which is
 * how the destructor stops the child. A one-shot child instead runs a given function and sends its
 * int result as a single line.
 */
#include "support/other_process.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane_test {

namespace {

// Control characters frame the requests so that SQL may hold spaces and newlines; an argument must
// not contain kEnd, which would cut the request short.
constexpr char kField = '\x1f';
constexpr char kEnd = '\x1e';
constexpr int kSlots = 8;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt the call before a byte is written; a partial write is carried on from
    // done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to end from fd, waiting at most seconds (negative: for ever);
// false on a timeout or the pipe's end.
bool ReadUntil(int fd, char end, double seconds, std::string* out) {
  out->clear();
  const double until = Now() + seconds;
  while (true) {
    if (seconds >= 0) {
      const double left = until - Now();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // The added millisecond keeps a short remainder from becoming a zero timeout: with 0.0004 s
      // left the cast gives 0, and poll waits 1 ms instead of spinning.
      const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
      if (ready < 0 && errno == EINTR) continue;
      // A timeout or a poll error goes back to the deadline check above, which ends the wait.
      if (ready <= 0) continue;
    }
    // Reading single bytes takes nothing past end, so a following message stays in the pipe for
    // the next call.
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == end) return true;
    *out += c;
  }
}

// The other program's side: requests in, answers out, until the pipe ends.
[[noreturn]] void Serve(int in, int out) {
  sqlite3* slots[kSlots] = {};
  std::string request;
  while (ReadUntil(in, kEnd, -1, &request)) {
    // For verb "exec", slot 2 and "select 1", a is 4 and b is 6, so the slot text is the one
    // character at 5 and the argument starts at 7.
    const size_t a = request.find(kField), b = request.find(kField, a + 1);
    const std::string verb = request.substr(0, a);
    const int slot = std::atoi(request.substr(a + 1, b - a - 1).c_str());
    const std::string arg = request.substr(b + 1);
    std::string answer;
    // A slot outside 0..7 falls back to connection 0, and the reference lets "open" and "close"
    // change the array entry itself.
    sqlite3*& db = slots[slot < 0 || slot >= kSlots ? 0 : slot];
    if (verb == "open") {
      // The argument of "open" has a separator of its own, between the busy timeout and the path.
      const size_t sep = arg.find(kField);
      sqlite3_close(db);
      db = nullptr;
      int rc = sqlite3_open_v2(arg.substr(sep + 1).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, std::atoi(arg.substr(0, sep).c_str()));
      answer = std::to_string(rc);
    } else if (verb == "exec") {
      // The low byte of an extended result code is its primary code: 261 becomes 5, SQLITE_BUSY.
      answer = std::to_string(sqlite3_exec(db, arg.c_str(), nullptr, nullptr, nullptr) & 0xFF);
    } else if (verb == "int") {
      sqlite3_stmt* st = nullptr;
      long long v = -1;
      if (sqlite3_prepare_v2(db, arg.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      answer = std::to_string(v);
    } else if (verb == "checkpoint") {
      // A connection that has read nothing yet does not know its file is
      // in WAL mode, and would checkpoint nothing.
      sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
      int log = -1, done = -1;
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, std::atoi(arg.c_str()), &log, &done);
      answer = std::to_string(rc & 0xFF) + " " + std::to_string(log) + " " + std::to_string(done);
    } else if (verb == "close") {
      answer = std::to_string(sqlite3_close(db));
      db = nullptr;
    } else {
      answer = "unknown request " + verb;
    }
    if (!WriteAll(out, answer + "\n")) break;
  }
  for (sqlite3* db : slots) sqlite3_close(db);
  // _exit skips the exit handlers and stdio buffers inherited from the parent.
  _exit(0);
}

}  // namespace

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

OtherProgram::OtherProgram() {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) {
    std::perror("pipe");
    std::abort();
  }
  // Output still buffered at the fork would be copied into the child and could appear twice.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // If the child kept its own copy of this write end, its read would never see the pipe end and
    // Serve would not return.
    close(down[1]);
    close(up[0]);
    Serve(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  to_ = down[1];
  from_ = up[0];
}

OtherProgram::~OtherProgram() {
  close(to_);
  close(from_);
  // It ends when its pipe does; one stuck in a lock is ended.
  int status = 0;
  // Up to 1000 tries 10 ms apart give the child about ten seconds to leave by itself.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

void OtherProgram::Send(const std::string& verb, int slot, const std::string& arg) {
  sentAt_ = Now();
  WriteAll(to_, verb + kField + std::to_string(slot) + kField + arg + kEnd);
}

std::string OtherProgram::Answer(double seconds) {
  std::string answer;
  const bool got = ReadUntil(from_, '\n', seconds, &answer);
  lastSeconds_ = Now() - sentAt_;
  return got ? answer : "hung";
}

std::string OtherProgram::Call(const std::string& verb, int slot, const std::string& arg) {
  Send(verb, slot, arg);
  return Answer(30);
}

int OtherProgram::Open(int slot, const std::string& path, int busyMs) {
  return std::atoi(Call("open", slot, std::to_string(busyMs) + kField + path).c_str());
}

int OtherProgram::Exec(int slot, const std::string& sql) {
  const std::string a = Call("exec", slot, sql);
  return a == "hung" ? -1 : std::atoi(a.c_str());
}

long long OtherProgram::Int(int slot, const std::string& sql) {
  const std::string a = Call("int", slot, sql);
  return a == "hung" ? -1 : std::atoll(a.c_str());
}

int OtherProgram::Checkpoint(int slot, int mode) {
  const std::string a = Call("checkpoint", slot, std::to_string(mode));
  // The answer holds three numbers, such as "0 12 12"; atoi stops at the first space and so
  // returns the result code.
  return a == "hung" ? -1 : std::atoi(a.c_str());
}

void OtherProgram::Close(int slot) { Call("close", slot, ""); }

Forked::Forked(const std::function<int()>& body) {
  int up[2];
  if (pipe(up) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::fflush(nullptr);
  start_ = Now();
  pid_ = fork();
  if (pid_ == 0) {
    close(up[0]);
    const int result = body();
    WriteAll(up[1], std::to_string(result) + "\n");
    _exit(0);
  }
  close(up[1]);
  from_ = up[0];
}

Forked::~Forked() {
  // A test that never called Wait still has its child collected here, so no zombie is left.
  if (!waited_) Wait(60);
  close(from_);
}

int Forked::Wait(double seconds) {
  waited_ = true;
  std::string answer;
  const bool got = ReadUntil(from_, '\n', seconds, &answer);
  // Without a result the child may still be running, and the waitpid below would block on it; it
  // has not been reaped yet, so pid_ still names it.
  if (!got) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  seconds_ = Now() - start_;
  if (got) return std::atoi(answer.c_str());
  return Now() - start_ >= seconds ? kHung : kDied;
}

}  // namespace corvane_test
