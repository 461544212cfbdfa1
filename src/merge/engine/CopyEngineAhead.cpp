// The copy engine's reading ahead: the natural keys of the tables a whole
// merge copies next, read on two threads while the merging thread copies
// the tables before them. The destination's are read through a second
// connection to it, so that the merging thread keeps its own to write; the
// source's through the source's connection, lent to the reading thread
// between the copies' inserts (SourceGate).
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "corvane/MergeResult.h"
#include "merge/engine/CopyEngineState.h"

namespace corvane {

using namespace engine_detail;

namespace {

// What a reading thread gives for a table when it throws.
template <typename Read>
Status Caught(const std::string& name, Read read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return Fail(SQLITE_NOMEM, "reading the keys of " + name + ": out of memory");
  } catch (const std::exception& e) {
    return Fail(SQLITE_ERROR, "reading the keys of " + name + ": " + e.what());
  }
}

}  // namespace

bool CopyEngine::ReadAhead(const std::vector<int>& tables, std::vector<CSQLiteDB> destReaders,
                           std::vector<CSQLiteDB> sourceTwins) {
  EndReadAhead();
  std::vector<CSQLiteDB> readers, twins;
  for (CSQLiteDB& r : destReaders)
    if (r.IsOpen() && r.Handle() != dest_.Handle() && r.Handle() != source_.Handle()) readers.push_back(r);
  for (CSQLiteDB& t : sourceTwins)
    if (t.IsOpen() && t.Handle() != dest_.Handle() && t.Handle() != source_.Handle()) twins.push_back(t);
  if (readers.empty() || !destSchema_.empty() || !CanReadSourceAside()) return false;
  // Only tables whose keys and rows name no other table, that no other table
  // names, with no hook of their own (before or after a copy): their copies
  // touch nothing the reading threads use.
  std::set<std::string> named;
  for (const auto& t : tables_) {
    for (const KeyPart& part : t->desc.key)
      if (!part.parent.empty()) named.insert(AsciiLower(part.parent));
    for (const Reference& r : t->desc.references)
      if (!r.parent.empty()) named.insert(AsciiLower(r.parent));
  }
  auto ahead = std::make_unique<Ahead>();
  for (int table : tables) {
    if (table < 0 || table >= static_cast<int>(tables_.size())) continue;
    TableState& st = *tables_[table];
    if (st.keysTaken || ahead->position.count(table) || st.desc.afterCopy || st.desc.beforeInsert ||
        !st.desc.references.empty() ||
        named.count(AsciiLower(st.desc.name)))
      continue;
    bool throughParent = false;
    for (const KeyPart& part : st.desc.key) throughParent |= !part.parent.empty();
    if (throughParent || (st.prepared && st.skipped)) continue;
    ahead->position[table] = ahead->tables.size();
    ahead->tables.push_back(table);
  }
  if (ahead->tables.empty()) return false;
  ahead->readers = std::move(readers);
  ahead->twins = std::move(twins);
  const size_t n = ahead->tables.size();
  ahead->destStatus.resize(n);
  ahead->sourceStatus.resize(n);
  ahead->destRead.assign(n, 0);
  ahead->sourceRead.assign(n, 0);
  if (spareIndex_) {
    ahead->spare.push_back(std::move(*spareIndex_));
    spareIndex_.reset();
  }
  ahead_ = std::move(ahead);
  PrepareAhead(Ahead::kWindow + 1);
  // A side's first thread is needed; one more that cannot be had leaves its
  // turns to the others.
  const size_t destThreads = ahead_->readers.size(), sourceThreads = 1 + ahead_->twins.size();
  size_t started[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    const size_t want = side == 0 ? destThreads : sourceThreads;
    for (size_t k = 0; k < want; ++k) {
      try {
        ahead_->threads.emplace_back([this, side, k] {
          if (side == 0) ReadDestinationAhead(k);
          else ReadSourceAhead(k);
        });
        ++started[side];
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  if (started[0] < destThreads || started[1] < sourceThreads) {
    // Fewer threads than turns: no table may wait for a reader that never comes.
    EndReadAhead();
    return false;
  }
  return true;
}

void CopyEngine::PrepareAhead(size_t upTo) {
  // The layouts on this thread, a few tables before the reading threads
  // reach them (the source's connection taken where a layout reads it).
  Ahead& a = *ahead_;
  upTo = std::min(upTo, a.tables.size());
  for (size_t i = a.prepared; i < upTo; ++i) {
    const int table = a.tables[i];
    if (!tables_[table]->prepared) {
      const bool lend = LayoutReadsSource(table);
      if (lend) a.gate.CopyEnter();
      try {
        (void)PrepareLayout(table);  // a failure comes again with the table's copy
      } catch (...) {
        if (lend) a.gate.CopyLeave();
        std::lock_guard<std::mutex> lock(a.m);
        a.prepared = i + 1;  // the copy meets it again
        a.cv.notify_all();
        throw;
      }
      if (lend) a.gate.CopyLeave();
    }
    std::lock_guard<std::mutex> lock(a.m);
    a.prepared = i + 1;
    a.cv.notify_all();
  }
}

void CopyEngine::GiveUpTurn(std::vector<char>& read, size_t from, size_t step) {
  Ahead& a = *ahead_;
  std::lock_guard<std::mutex> lock(a.m);
  for (size_t i = from; i < a.tables.size(); i += step) read[i] = 1;
  a.cv.notify_all();
}

void CopyEngine::ReadDestinationAhead(size_t reader) {
  Ahead& a = *ahead_;
  const size_t step = a.readers.size();
  CSQLiteStatement indexList;  // on the reader, this thread's own
  size_t i = reader;
  for (; i < a.tables.size(); i += step) {
    KeyIndex spare;
    {
      std::unique_lock<std::mutex> lock(a.m);
      a.cv.wait(lock, [&] { return a.cancel || (i <= a.copying + Ahead::kWindow && i < a.prepared); });
      if (a.cancel) break;
      if (!a.spare.empty()) {
        spare = std::move(a.spare.back());
        a.spare.pop_back();
      }
    }
    const int table = a.tables[i];
    if (!tables_[table]->prepared || tables_[table]->skipped) {
      std::lock_guard<std::mutex> lock(a.m);
      a.destStatus[i] = Fail(MERGE_ERR_FAILED, "no layout of " + tables_[table]->desc.name);
      a.destRead[i] = 1;
      a.cv.notify_all();
      continue;
    }
    Status s = Caught(tables_[table]->desc.name, [&] {
      return ScanDestinationKeysOn(table, a.readers[reader], indexList, &spare, &a.cancel);
    });
    std::lock_guard<std::mutex> lock(a.m);
    a.destStatus[i] = s;
    a.destRead[i] = 1;
    a.cv.notify_all();
    if (!s.ok()) {
      i += step;
      break;
    }
  }
  indexList.Finalize();
  GiveUpTurn(a.destRead, i, step);
}

void CopyEngine::ReadSourceAhead(size_t twin) {
  Ahead& a = *ahead_;
  const size_t step = 1 + a.twins.size();
  // The source's own connection is lent a batch at a time; a twin is this thread's.
  CSQLiteDB* conn = twin == 0 ? &source_ : &a.twins[twin - 1];
  SourceGate* gate = twin == 0 ? &a.gate : nullptr;
  size_t i = twin;
  for (; i < a.tables.size(); i += step) {
    {
      std::unique_lock<std::mutex> lock(a.m);
      a.cv.wait(lock, [&] { return a.cancel || (i <= a.copying + Ahead::kWindow && i < a.prepared); });
      if (a.cancel) break;
    }
    const int table = a.tables[i];
    if (!tables_[table]->prepared || tables_[table]->skipped) {
      std::lock_guard<std::mutex> lock(a.m);
      a.sourceStatus[i] = Fail(MERGE_ERR_FAILED, "no layout of " + tables_[table]->desc.name);
      a.sourceRead[i] = 1;
      a.cv.notify_all();
      continue;
    }
    auto keys = std::make_unique<SourceKeys>();
    Status s = Caught(tables_[table]->desc.name,
                      [&] { return ReadSourceKeys(table, keys.get(), gate, &a.cancel, conn); });
    std::lock_guard<std::mutex> lock(a.m);
    if (s.ok()) tables_[table]->sourceKeys = std::move(keys);
    a.sourceStatus[i] = s;
    a.sourceRead[i] = 1;
    a.cv.notify_all();
    if (!s.ok()) {
      i += step;
      break;
    }
  }
  GiveUpTurn(a.sourceRead, i, step);
}

Status CopyEngine::TakeKeysReadAhead(int table) {
  Ahead& a = *ahead_;
  const size_t i = a.position.at(table);
  PrepareAhead(i + Ahead::kWindow + 2);
  std::unique_lock<std::mutex> lock(a.m);
  if (i > a.copying) a.copying = i;
  a.cv.notify_all();
  a.cv.wait(lock, [&] { return a.destRead[i] && a.sourceRead[i]; });
  if (!a.destStatus[i].ok()) return a.destStatus[i];
  if (!a.sourceStatus[i].ok()) return a.sourceStatus[i];
  // A thread that stopped early (a failure of an earlier table) read nothing of this one.
  if (!tables_[table]->scanned || !tables_[table]->sourceKeys)
    return Fail(MERGE_ERR_FAILED, "the keys of " + tables_[table]->desc.name + " were not read");
  return {};
}

void CopyEngine::EndReadAhead() {
  if (!ahead_) return;
  {
    std::lock_guard<std::mutex> lock(ahead_->m);
    ahead_->cancel = true;
    ahead_->cv.notify_all();
  }
  for (std::thread& t : ahead_->threads)
    if (t.joinable()) t.join();
  // The tables not copied yet read their keys when their copies come.
  for (int table : ahead_->tables) {
    TableState& st = *tables_[table];
    if (st.keysTaken) continue;
    st.destIndex.Clear();
    st.destCanon.Clear();
    st.sharers.clear();
    st.scanned = false;
    st.sourceKeys.reset();
  }
  ahead_.reset();
}

}  // namespace corvane
