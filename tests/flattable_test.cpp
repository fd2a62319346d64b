#include "sites/flattable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace quellmark {
namespace {

// Hashes that crowd keys into long runs, some of them wrapping past the end of the slot array.
struct crowdHash {
    size_t operator()(uint32_t k) const { return (k % 7) * 5 + 27; }
};
struct identityHash {
    size_t operator()(uint32_t k) const { return k; }
};

// Random operations against a std::map model: every key the model holds is found with its value,
// and every other key is not.
template <typename Hash>
void checkAgainstModel(uint32_t seed) {
    std::mt19937 rng(seed);
    flatTable<uint32_t, int, Hash> t(20);  // 64 slots
    std::map<uint32_t, int> model;
    for (int step = 0; step < 6000; ++step) {
        uint32_t k = rng() % 64;
        switch (rng() % 5) {
            case 0:
            case 1: {
                int v = static_cast<int>(rng());
                bool ok = t.put(k, v);
                bool room = model.count(k) != 0 || model.size() < 20;
                ASSERT_EQ(ok, room);
                if (ok) model[k] = v;
                break;
            }
            case 2:
                ASSERT_EQ(t.erase(k), model.erase(k) == 1);
                break;
            case 3: {
                uint32_t m = 2 + rng() % 5;
                t.eraseIf([&](uint32_t key, int) { return key % m == 0; });
                std::erase_if(model, [&](const auto& kv) { return kv.first % m == 0; });
                break;
            }
            default:
                break;
        }
        ASSERT_EQ(t.size(), model.size());
        for (uint32_t q = 0; q < 64; ++q) {
            const int* v = t.find(q);
            auto it = model.find(q);
            ASSERT_EQ(v != nullptr, it != model.end()) << "step " << step << " key " << q;
            if (v) {
                ASSERT_EQ(*v, it->second);
            }
        }
    }
}

TEST(FlatTable, MatchesAMapUnderCollisions) {
    for (uint32_t seed = 1; seed <= 3; ++seed) checkAgainstModel<crowdHash>(seed);
}

TEST(FlatTable, MatchesAMapWithAWrappingHash) {
    for (uint32_t seed = 1; seed <= 3; ++seed) checkAgainstModel<identityHash>(seed);
}

TEST(FlatTable, BoundIsKept) {
    flatTable<uint32_t, int, identityHash> t(3);
    EXPECT_TRUE(t.put(1, 1));
    EXPECT_TRUE(t.put(2, 2));
    EXPECT_TRUE(t.put(3, 3));
    EXPECT_FALSE(t.put(4, 4));
    EXPECT_TRUE(t.put(3, 30));  // an existing key is still overwritten
    EXPECT_EQ(*t.find(3), 30);
    EXPECT_EQ(t.find(4), nullptr);
    EXPECT_EQ(t.size(), 3u);
}

}  // namespace
}  // namespace quellmark
