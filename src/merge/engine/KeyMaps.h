// The copy engine's key maps.
//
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

// KeyIndex: natural key (bytes) -> 64-bit value, for the million keys of a
// big table: keys live in one arena and slots in one open-addressing table,
// so filing a key costs no allocation of its own.
class KeyIndex {
 public:
  void Reserve(size_t n) {
    if (Full(n)) Rehash(n + n / 3 + 1);
  }
  // The value filed under key, or null.
  int64_t* Find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    uint64_t h = Hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.offset == kEmpty) return nullptr;
      if (s.hash == h && Equal(s, key)) return &s.value;
    }
  }
  // Files value under key unless key is there; returns the value filed.
  int64_t* Emplace(std::string_view key, int64_t value, bool* inserted) {
    if (Full(size_ + 1)) Rehash(slots_.empty() ? 64 : slots_.size() * 2);
    uint64_t h = Hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.offset == kEmpty) {
        if (arena_.size() + key.size() >= kEmpty) throw std::length_error("key index full");
        s.hash = h;
        s.value = value;
        s.offset = static_cast<uint32_t>(arena_.size());
        s.length = static_cast<uint32_t>(key.size());
        arena_.append(key.data(), key.size());
        ++size_;
        *inserted = true;
        return &s.value;
      }
      if (s.hash == h && Equal(s, key)) {
        *inserted = false;
        return &s.value;
      }
    }
  }
  void Clear() {
    std::vector<Slot>().swap(slots_);
    std::string().swap(arena_);
    size_ = 0;
    mask_ = 0;
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;  // an offset no key has (keys stay below 4 GiB)
  struct Slot {
    uint64_t hash = 0;
    int64_t value = 0;
    uint32_t offset = kEmpty;
    uint32_t length = 0;
  };
  // At most three quarters of the slots in use.
  bool Full(size_t n) const { return n * 4 > slots_.size() * 3; }
  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }
  bool Equal(const Slot& s, std::string_view key) const {
    return s.length == key.size() && std::memcmp(arena_.data() + s.offset, key.data(), key.size()) == 0;
  }
  void Rehash(size_t want) {
    size_t n = 64;
    while (n < want) n *= 2;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(n, Slot());
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.offset == kEmpty) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].offset != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string arena_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

}  // namespace corvane
