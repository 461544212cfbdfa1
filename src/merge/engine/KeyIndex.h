// KeyIndex: natural key (bytes) -> 64-bit value, for the million keys of a
// big table: keys live in one arena and slots in one open-addressing table,
// so filing a key costs no allocation of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {
class KeyIndex {
 public:
  void Reserve(size_t n) {
    if (Full(n)) Rehash(n + n / 3 + 1);
  }
  // The value filed under key, or null.
  int64_t* Find(std::string_view key) { return Find(key, HashOf(key)); }
  // Files value under key unless key is there; returns the value filed.
  int64_t* Emplace(std::string_view key, int64_t value, bool* inserted) {
    return Emplace(key, HashOf(key), value, inserted);
  }

  // The same with the key's hash worked out before (HashOf), for callers that
  // look up many keys in a row and first fetch their slots (Prefetch,
  // PrefetchKey): an index of a million keys lives far outside the CPU's
  // caches, and a lookup would otherwise wait on memory twice, for the slot
  // and for the key's bytes.
  static uint64_t HashOf(std::string_view key) { return std::hash<std::string_view>()(key); }
  void Prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }
  void PrefetchKey(uint64_t h) const {
    if (slots_.empty()) return;
    const Slot& s = slots_[h & mask_];
    if (s.offset != kEmpty && s.hash == h) __builtin_prefetch(arena_.data() + s.offset);
  }
  int64_t* Find(std::string_view key, uint64_t h) {
    if (slots_.empty()) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.offset == kEmpty) return nullptr;
      if (s.hash == h && Equal(s, key)) return &s.value;
    }
  }
  int64_t* Emplace(std::string_view key, uint64_t h, int64_t value, bool* inserted) {
    if (Full(size_ + 1)) Rehash(slots_.empty() ? 64 : slots_.size() * 2);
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
  // Holds no key, keeping its memory for as many keys as before.
  void Empty() {
    std::fill(slots_.begin(), slots_.end(), Slot());
    arena_.clear();
    size_ = 0;
  }
  size_t SlotCount() const { return slots_.size(); }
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
