// PkMap: a map from one table's primary keys to 64-bit values (the key a row
// got in another database, a canonical key...). Row keys are mostly small and
// dense, so keys up to a few times the number of entries live in a flat
// vector (8 bytes a key, no hashing); far-off keys fall back to a hash map.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

class PkMap {
 public:
  // 0 when key holds nothing.
  int64_t Get(int64_t key) const {
    if (InDense(key)) return dense_[static_cast<size_t>(key)];
    if (sparse_.empty()) return 0;
    auto it = sparse_.find(key);
    return it == sparse_.end() ? 0 : it->second;
  }

  void Set(int64_t key, int64_t value) {
    ++count_;
    if (!InDense(key) && key > 0 && key <= 4 * static_cast<int64_t>(count_) + 65536) Grow(key);
    if (InDense(key)) dense_[static_cast<size_t>(key)] = value;
    else sparse_[key] = value;
  }

  void Clear() {
    std::vector<int64_t>().swap(dense_);
    std::unordered_map<int64_t, int64_t>().swap(sparse_);
    count_ = 0;
  }

 private:
  bool InDense(int64_t key) const {
    return key > 0 && key < static_cast<int64_t>(dense_.size());
  }
  // Widens the flat part over key, taking in what the hash map held below it,
  // so that every key lives in exactly one of the two.
  void Grow(int64_t key) {
    dense_.resize(static_cast<size_t>(key + key / 2 + 1), 0);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (InDense(it->first)) {
        dense_[static_cast<size_t>(it->first)] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<int64_t> dense_;
  std::unordered_map<int64_t, int64_t> sparse_;
  size_t count_ = 0;  // Set calls: bounds how far the flat part may reach
};

}  // namespace corvane
