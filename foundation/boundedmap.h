#pragma once
// Maps that hold at most so much, each named after what goes when it is full: everything
// (`ClearedWhenFull`), the least recently used (`LeastRecentlyUsed`), or the entry of smallest
// rank (`SmallestEvicted`). None locks: its owner holds the lock. Header-only, so that using
// one adds no library to anyone's link list.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <unordered_map>
#include <utility>

namespace mv {

// At most `max_entries` entries; a new key when it is full clears the map first. For tables
// whose loss costs only a little work again.
template <class K, class V, class Hash = std::hash<K>>
class ClearedWhenFull {
public:
    explicit ClearedWhenFull(std::size_t max_entries) : max_(max_entries) {}

    V* find(const K& key) {
        const auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    // The value of `key`, made when missing.
    V& operator[](const K& key) {
        if (const auto it = map_.find(key); it != map_.end()) return it->second;
        if (map_.size() >= max_) map_.clear();
        return map_[key];
    }
    std::size_t size() const { return map_.size(); }

private:
    std::size_t max_;
    std::unordered_map<K, V, Hash> map_;
};

// Values with a weight (their bytes), within a bound of weight and one of entries; the least
// recently used go first. A value alone past the weight bound is never kept.
template <class K, class V, class Hash = std::hash<K>>
class LeastRecentlyUsed {
public:
    explicit LeastRecentlyUsed(std::size_t max_weight,
                               std::size_t max_entries = std::numeric_limits<std::size_t>::max())
        : max_weight_(max_weight), max_entries_(max_entries) {}

    // The value of `key`, now the most recently used; nullptr when absent.
    V* find(const K& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->value;
    }
    // The same without counting as a use.
    V* peek(const K& key) {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->value;
    }
    // Replaces any value of `key`; false when `weight` alone passes the bound (nothing kept
    // for the key then).
    bool put(const K& key, V value, std::size_t weight) {
        erase(key);
        if (weight > max_weight_) return false;
        order_.push_front(Node{key, std::move(value), weight});
        index_.emplace(key, order_.begin());
        weight_ += weight;
        trim();
        return true;
    }
    bool erase(const K& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return false;
        weight_ -= it->second->weight;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }
    // A new weight bound, the least recently used going until it holds.
    void set_bound(std::size_t max_weight) {
        max_weight_ = max_weight;
        trim();
    }
    std::size_t bound() const { return max_weight_; }
    std::size_t weight() const { return weight_; }
    std::size_t size() const { return index_.size(); }
    void clear() {
        order_.clear();
        index_.clear();
        weight_ = 0;
    }
    // Calls `visit(value)` for every value, most recently used first.
    template <class Visit>
    void for_each(Visit visit) {
        for (Node& node : order_) visit(node.value);
    }

private:
    struct Node {
        K key;
        V value;
        std::size_t weight;
    };
    void trim() {
        while (!order_.empty() && (weight_ > max_weight_ || order_.size() > max_entries_)) {
            const Node& last = order_.back();
            weight_ -= last.weight;
            index_.erase(last.key);
            order_.pop_back();
        }
    }

    std::size_t max_weight_;
    std::size_t max_entries_;
    std::size_t weight_ = 0;
    std::list<Node> order_;  // most recently used first
    std::unordered_map<K, typename std::list<Node>::iterator, Hash> index_;
};

// At most `max_entries` entries, each with a rank (`rank(value)`); a new key when it is full
// first drops the entries its caller calls spent, then, still full, the one of smallest rank
// (of those its caller lets go).
template <class K, class V, class Rank, class Hash = std::hash<K>>
class SmallestEvicted {
public:
    SmallestEvicted(std::size_t max_entries, Rank rank) : max_(max_entries), rank_(std::move(rank)) {}

    V* find(const K& key) {
        const auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    // The value of `key`, made when missing after room is made (`spent(value)`: may go).
    template <class Spent>
    V& make(const K& key, Spent spent) {
        return *make_within(key, spent, [](const V&) { return true; }, [](const V&) {});
    }
    // The same, where only an entry with `may_go(value)` is dropped for its rank, after
    // `going(value)`; nullptr (nothing made, nothing dropped but the spent) when it is full
    // and none may go.
    template <class Spent, class MayGo, class Going>
    V* make_within(const K& key, Spent spent, MayGo may_go, Going going) {
        if (const auto it = map_.find(key); it != map_.end()) return &it->second;
        if (map_.size() >= max_) std::erase_if(map_, [&](const auto& entry) { return spent(entry.second); });
        if (map_.size() >= max_ && !map_.empty()) {
            auto smallest = map_.end();
            for (auto it = map_.begin(); it != map_.end(); ++it) {
                if (may_go(it->second) && (smallest == map_.end() || rank_(it->second) < rank_(smallest->second)))
                    smallest = it;
            }
            if (smallest == map_.end()) return nullptr;
            going(smallest->second);
            map_.erase(smallest);
        }
        return &map_[key];
    }
    bool erase(const K& key) { return map_.erase(key) > 0; }
    template <class Pred>
    void erase_if(Pred pred) {
        std::erase_if(map_, [&](const auto& entry) { return pred(entry.second); });
    }
    void clear() { map_.clear(); }
    std::size_t size() const { return map_.size(); }
    // Calls `visit(key, value)` for every entry, in no particular order.
    template <class Visit>
    void for_each(Visit visit) const {
        for (const auto& [key, value] : map_) visit(key, value);
    }

private:
    std::size_t max_;
    Rank rank_;
    std::unordered_map<K, V, Hash> map_;
};

}  // namespace mv
