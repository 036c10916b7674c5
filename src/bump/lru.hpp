#pragma once
// A least-recently-used map with an eviction callback. Not locked: owners guard it.
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace wp::bump {

template <class K, class V>
class LRU {
 public:
  using OnEvict = std::function<void(const K&, V&)>;
  LRU(std::size_t capacity, OnEvict onEvict) : cap_(capacity), onEvict_(std::move(onEvict)) {}

  // A hit becomes the most recently used.
  V* Get(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    items_.splice(items_.begin(), items_, it->second);
    return &it->second->second;
  }

  void Add(const K& k, V v) {
    if (auto* p = Get(k)) {
      *p = std::move(v);
      return;
    }
    items_.emplace_front(k, std::move(v));
    index_[k] = items_.begin();
    if (items_.size() > cap_) {
      auto& last = items_.back();
      if (onEvict_) onEvict_(last.first, last.second);
      index_.erase(last.first);
      items_.pop_back();
    }
  }

  std::size_t Len() const { return items_.size(); }

 private:
  std::size_t cap_;
  OnEvict onEvict_;
  std::list<std::pair<K, V>> items_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace wp::bump
