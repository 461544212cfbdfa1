// PkMap: a map from one table's primary keys to 64-bit values (the key a row
// got in another database, a canonical key...). Core Data keys are small and
// dense, so keys up to a few times the number of entries live in a flat
// vector (8 bytes a key, no hashing); far-off keys fall back to a hash map.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace whatsapp {

class PkMap {
 public:
  // 0 when key holds nothing.
  int64_t Get(int64_t key) const {
    if (key > 0 && key < static_cast<int64_t>(dense_.size())) return dense_[static_cast<size_t>(key)];
    if (sparse_.empty()) return 0;
    auto it = sparse_.find(key);
    return it == sparse_.end() ? 0 : it->second;
  }

  void Set(int64_t key, int64_t value) {
    if (key > 0 && key < static_cast<int64_t>(dense_.size())) {
      dense_[static_cast<size_t>(key)] = value;
      return;
    }
    if (key > 0 && key <= 4 * static_cast<int64_t>(count_) + 65536) {
      dense_.resize(static_cast<size_t>(key + key / 2 + 1), 0);
      dense_[static_cast<size_t>(key)] = value;
    } else {
      sparse_[key] = value;
    }
    ++count_;
  }

  void Clear() {
    std::vector<int64_t>().swap(dense_);
    std::unordered_map<int64_t, int64_t>().swap(sparse_);
    count_ = 0;
  }

 private:
  std::vector<int64_t> dense_;
  std::unordered_map<int64_t, int64_t> sparse_;
  size_t count_ = 0;  // Set calls that grew the map: bounds the dense part
};

}  // namespace whatsapp
}  // namespace corvane
