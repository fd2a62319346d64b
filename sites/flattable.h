// A fixed-capacity hash table with open addressing, for the site router's bounded tables.
//
// Linear probing over a power-of-two slot array sized at construction to at least twice the
// table's bound, so probe runs stay short and nothing is ever allocated or rehashed afterwards.
// Deletion shifts the following entries of a run back (no tombstones). Not thread-safe: the
// owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quellmark {

template <typename K, typename V, typename Hash>
class flatTable {
  public:
    // Room for `bound` entries; insert() is refused beyond that.
    explicit flatTable(size_t bound) : bound_(bound) {
        size_t cap = 16;
        while (cap < 2 * bound) cap *= 2;
        mask_ = cap - 1;
        slots_ = std::make_unique<tableSlot[]>(cap);
    }

    size_t size() const { return size_; }

    V* find(const K& k) {
        for (size_t i = Hash{}(k)&mask_;; i = (i + 1) & mask_) {
            tableSlot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == k) return &s.val;
        }
    }
    const V* find(const K& k) const { return const_cast<flatTable*>(this)->find(k); }

    // Inserts or overwrites; false (and no change) when k is new and the table holds `bound`.
    bool put(const K& k, const V& v) {
        size_t i = Hash{}(k)&mask_;
        for (;; i = (i + 1) & mask_) {
            tableSlot& s = slots_[i];
            if (!s.used) break;
            if (s.key == k) {
                s.val = v;
                return true;
            }
        }
        if (size_ >= bound_) return false;
        slots_[i] = tableSlot{k, v, true};
        ++size_;
        return true;
    }

    bool erase(const K& k) {
        for (size_t i = Hash{}(k)&mask_;; i = (i + 1) & mask_) {
            tableSlot& s = slots_[i];
            if (!s.used) return false;
            if (s.key == k) {
                eraseAt(i);
                return true;
            }
        }
    }

    // Deletes every entry for which pred(key, value) is true.
    template <typename Pred>
    void eraseIf(Pred pred) {
        // A deletion may move a later entry into slot i (look at it again) or an entry from the
        // start of the array to its end (looked at twice, which is harmless).
        for (size_t i = 0; i <= mask_;) {
            tableSlot& s = slots_[i];
            if (s.used && pred(s.key, s.val)) {
                eraseAt(i);
            } else {
                ++i;
            }
        }
    }

  private:
    struct tableSlot {
        K key{};
        V val{};
        bool used = false;
    };

    void eraseAt(size_t hole) {
        // Move back every entry of the run after the hole that may live there.
        for (size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
            tableSlot& s = slots_[j];
            if (!s.used) break;
            size_t home = Hash{}(s.key) & mask_;
            // s may move to the hole when its home is not cyclically within (hole, j].
            bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots_[hole] = s;
            hole = j;
        }
        slots_[hole] = tableSlot{};
        --size_;
    }

    size_t bound_;
    size_t mask_ = 0;
    size_t size_ = 0;
    std::unique_ptr<tableSlot[]> slots_;
};

}  // namespace quellmark
