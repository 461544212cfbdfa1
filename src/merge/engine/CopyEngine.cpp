// The copy engine's tables: adding them, finding them, and what the engine
// tells of each. Its work is in the other CopyEngine*.cpp files: preparing a
// table (Prepare), natural keys and lookups (Keys, Probe), choosing the new
// rows (Choose), inserting them (Insert), and relinking, hooks and key
// counters after the copies (Finish).
#include "merge/engine/CopyEngine.h"

#include <sqlite3.h>

#include "merge/engine/CopyEngineState.h"
#include "merge/engine/SideThread.h"

namespace corvane {

using namespace engine_detail;

CopyEngine::CopyEngine(CSQLiteDB dest, CSQLiteDB source) : dest_(dest), source_(source) {}

CopyEngine::~CopyEngine() { EndReadAhead(); }

int CopyEngine::AddTable(TableDesc desc) {
  EndReadAhead();  // the reading threads look tables up by their place
  auto st = std::make_unique<TableState>();
  st->desc = std::move(desc);
  tables_.push_back(std::move(st));
  return static_cast<int>(tables_.size()) - 1;
}

int CopyEngine::TableIndex(const std::string& name) const {
  for (size_t i = 0; i < tables_.size(); ++i)
    if (sqlite3_stricmp(tables_[i]->desc.name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

int CopyEngine::TableCount() const { return static_cast<int>(tables_.size()); }
const TableDesc& CopyEngine::Table(int table) const { return tables_[table]->desc; }

void CopyEngine::AddAfterMergeHook(std::function<Status(CopyEngine&)> hook) {
  afterMerge_.push_back(std::move(hook));
}

bool CopyEngine::Skipped(int table) const { return tables_[table]->skipped; }

const std::vector<int64_t>& CopyEngine::InsertedKeys(int table) const {
  return tables_[table]->inserted;
}

int64_t CopyEngine::RefusedRows(int table) const { return tables_[table]->refused; }

void CopyEngine::ReleaseKeyIndex(int table) {
  // Up to this many slots (1.5 MiB) an index's memory is kept for the next.
  constexpr size_t kSpareSlots = size_t(1) << 16;
  // A table still being read ahead is read no further.
  const bool listed = ahead_ && ahead_->position.count(table);
  if (listed && !tables_[table]->keysTaken) EndReadAhead();
  KeyIndex& index = tables_[table]->destIndex;
  const size_t slots = index.SlotCount();
  if (ahead_ && listed) {
    // For a table the destination's reading thread reads next.
    std::lock_guard<std::mutex> lock(ahead_->m);
    if (slots > 0 && slots <= kSpareSlots && ahead_->spare.size() <= Ahead::kWindow)
      ahead_->spare.push_back(std::move(index));
  } else if (slots > 0 && slots <= kSpareSlots && (!spareIndex_ || spareIndex_->SlotCount() < slots)) {
    if (!spareIndex_) spareIndex_ = std::make_unique<KeyIndex>();
    *spareIndex_ = std::move(index);
  }
  tables_[table]->destIndex.Clear();
  tables_[table]->sourceKeys.reset();
}

const std::string& CopyEngine::QuotedKeyColumn(int table) const { return tables_[table]->dstKey; }
const std::string& CopyEngine::QuotedName(int table) const { return tables_[table]->quotedName; }

std::string CopyEngine::DestTable(const std::string& name) const {
  return destSchema_.empty() ? name : Quote(destSchema_) + "." + name;
}
const std::string& CopyEngine::SourceKey(int table) const { return tables_[table]->srcKey; }
bool CopyEngine::SourceHasColumn(int table, const std::string& column) const {
  return FindColumn(tables_[table]->srcCols, column) >= 0;
}

}  // namespace corvane
