// Selection: the source rows a finer merge copies, closed over what the
// table descriptions say chosen rows bring along (Reference::belongs and
// bringsParent), so that no merger writes by hand which rows of which table
// come with a chosen message or chat.
//
// A chosen row brings its content and its parts (a chosen chat: its
// messages, group info and members); a row that comes along brings its parts
// only (a chat that comes with one of its messages brings its group info and
// members, not its other messages). Every selected row brings its parents
// through references marked bringsParent when the destination lacks them
// (a message: its chat and its sender). Which selected rows are new is left
// to CopyRows (by natural key), so rows the destination has are never
// inserted again.
//
//   Selection sel(engine);
//   if (Status s = sel.Choose(kMessage, freshMessages); !s.ok()) return s;
//   for (int t : {kChat, kGroupInfo, kMember, kMessage}) if (Status s = sel.Copy(t); !s.ok()) return s;
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "merge/engine/CopyEngine.h"

namespace corvane {

class Selection {
 public:
  explicit Selection(CopyEngine& engine);

  // Source rows of table the caller chose (by their source keys).
  Status Choose(int table, const std::vector<int64_t>& keys);
  // Source rows of table that come along (a host-built message's chat), those
  // the destination lacks.
  Status Bring(int table, const std::vector<int64_t>& keys);
  // The selected source keys of table, in key order.
  std::vector<int64_t> Keys(int table) const;
  // Copies the selected rows of table (CopyRows, each read by its key).
  Status Copy(int table);
  // The same for each table in turn, to the first failure.
  Status Copy(std::initializer_list<int> tables);

 private:
  struct Added {
    int table;
    std::vector<int64_t> keys;
    bool chosen;
  };
  Status Close(std::vector<Added> work);
  Status ChildrenOf(const Added& added, std::vector<Added>* work);
  Status ParentsOf(const Added& added, std::vector<Added>* work);
  Status LackedByDestination(int table, std::vector<int64_t>* keys);
  // The keys not selected yet in table, now selected.
  std::vector<int64_t> Take(int table, const std::vector<int64_t>& keys);

  CopyEngine& engine_;
  std::vector<std::set<int64_t>> selected_;
};


// The host's choice of rows: the source rows of table whose column equals
// value, bound as a text (SQLite applies the column's affinity), as
// CopyEngine::ChooseRows gives them. The column must be one of the source
// table's own (its column list, ASCII case ignored), written as the table
// spells it, quoted; any other name, SQL text included, chooses nothing.
Status ChooseByColumn(CopyEngine& engine, int table, const std::string& column, const std::string& value,
                      std::vector<int64_t>* chosen, std::vector<int64_t>* fresh);

}  // namespace corvane
