// Placing words in crowded tables, where entries grow and capture or release
// other words' probes over many rounds: the rounds that check only the words
// a change can concern must leave the very table, counts included, that
// checking every word each round leaves.
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "tarvex-index/placement.h"
#include "tarvex-index/words.h"
#include "tarvex/hash.h"

namespace {

using builder::Table;
using builder::Words;

// n words over the given blocks, most in one or two blocks, some in many;
// in placing order. Their check codes come from few values, so that probes
// meet entries that accept them: entries grow, and a grown entry of one
// block takes the 6-bit check code, capturing and releasing other probes.
// The first chain words share their probe's path but not their 16-bit check
// code: the last of them ends far along it.
Words some_words(size_t n, size_t chain, uint32_t blocks, uint32_t prime, unsigned seed) {
    std::mt19937_64 rng(seed);
    struct W {
        uint32_t bucket;
        uint64_t key;
        std::vector<uint16_t> blocks;
    };
    std::vector<W> ws(n);
    for (size_t i = 0; i < n; i++) {
        W& w = ws[i];
        const auto r = static_cast<uint32_t>(i < chain ? 5 + 61 * i : rng() % 8 + 65521 * (rng() % 65000));
        w.key = (i < chain ? uint64_t{777} << 32 : rng() << 32) | r;
        const unsigned kind = rng() % 10;
        const uint32_t count = kind < 5 ? 1 : kind < 8 ? 2 : 3 + static_cast<uint32_t>(rng() % 40);
        while (w.blocks.size() < count) {
            w.blocks.push_back(static_cast<uint16_t>(rng() % blocks));
            std::sort(w.blocks.begin(), w.blocks.end());
            w.blocks.erase(std::unique(w.blocks.begin(), w.blocks.end()), w.blocks.end());
        }
        w.bucket = builder::order_bucket(w.key, count, prime);
    }
    std::sort(ws.begin(), ws.end(), [](const W& a, const W& b) { return std::tie(a.bucket, a.key) < std::tie(b.bucket, b.key); });
    Words out;
    for (const W& w : ws) {
        out.key.push_back(w.key);
        out.blocks.insert(out.blocks.end(), w.blocks.begin(), w.blocks.end());
        out.start.push_back(static_cast<uint32_t>(out.blocks.size()));
    }
    return out;
}

Table place(const Words& words, uint32_t prime, int threads, bool every_word,
            builder::NearbyScan scan = builder::NearbyScan::automatic) {
    builder::check_every_word = every_word;
    builder::nearby_scan = scan;
    Table t = builder::place(words, prime, threads);
    builder::check_every_word = false;
    builder::nearby_scan = builder::NearbyScan::automatic;
    return t;
}

// The words of words in another order: word i becomes word order[i].
Words reordered(const Words& words, const std::vector<size_t>& order) {
    Words out;
    for (size_t i : order) {
        out.key.push_back(words.key[i]);
        out.blocks.insert(out.blocks.end(), words.blocks.begin() + words.start[i],
                          words.blocks.begin() + words.start[i + 1]);
        out.start.push_back(static_cast<uint32_t>(out.blocks.size()));
    }
    return out;
}

TEST(Placement, RoundsOfConcernedWordsLeaveTheTableOfFullRounds) {
    struct Case {
        size_t words, chain;
        uint32_t slots;
        int threads;
    };
    const Case cases[] = {
        {2000, 0, 4001, 1},   // half full
        {3000, 0, 3400, 2},   // crowded: many entries grow
        {3000, 0, 3001, 3},   // full
        {20000, 0, 21000, 2},
        {2000, 800, 4001, 2},   // probes past 255 slots
        {20000, 0, 400000, 2},  // sparse: few changes, near which the rounds look
    };
    // The rounds look at the words near the changed slots where the changes
    // are few (automatic), always where they can, or never.
    using builder::NearbyScan;
    const std::pair<NearbyScan, bool> scans[] = {{NearbyScan::automatic, false},
                                                 {NearbyScan::always, false},
                                                 {NearbyScan::never, false},
                                                 {NearbyScan::always, true}};
    for (const auto& [scan, shuffled] : scans) {
        for (const Case& c : cases) {
            for (unsigned seed = 1; seed <= 3; seed++) {
                SCOPED_TRACE(testing::Message() << c.words << " words, " << c.slots << " slots, " << c.chain
                                                << " on one path, seed " << seed << ", scan "
                                                << static_cast<int>(scan) << (shuffled ? ", shuffled" : ""));
                const uint32_t prime = builder::first_prime(c.words, c.slots);
                Words words = some_words(c.words, c.chain, 200, prime, seed);
                if (shuffled) {
                    // Not in placing order: no runs by first slot to search.
                    std::vector<size_t> order(words.size());
                    for (size_t i = 0; i < order.size(); i++)
                        order[i] = i;
                    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
                    words = reordered(words, order);
                }
                const Table want = place(words, prime, c.threads, true);
                const Table got = place(words, prime, c.threads, false, scan);
                ASSERT_EQ(got.prime, want.prime);
                EXPECT_EQ(got.entry, want.entry);
                EXPECT_EQ(got.claimer_rehash6, want.claimer_rehash6);
                EXPECT_EQ(got.shared, want.shared);
                ASSERT_EQ(got.areas.size(), want.areas.size());
                for (size_t a = 0; a < got.areas.size(); a++) {
                    EXPECT_EQ(got.areas[a].names, want.areas[a].names) << "area " << a;
                    EXPECT_EQ(got.areas[a].words, want.areas[a].words) << "area " << a;
                }
                EXPECT_EQ(got.merged, want.merged);
                EXPECT_EQ(got.big, want.big);

                // Every word's probe ends on an entry naming all its blocks.
                for (size_t w = 0; w < words.size(); w++) {
                    const probe_stop stop = probe_word(builder::key_h(words.key[w]), builder::key_r(words.key[w]),
                                                       got.prime, [&got](uint32_t k) { return got.entry[k]; });
                    ASSERT_GE(stop.slot, 0) << "word " << w;
                    ASSERT_NE(stop.entry, 0u) << "word " << w;
                }
            }
        }
    }
}

// A key whose probe starts at slot first (of a table of more slots) with the
// given check codes.
uint64_t key_at(uint32_t first, uint32_t rehash6, uint32_t rehash16) {
    // r = rehash16 + 65521 t with r % 61 == rehash6; 65521 % 61 == 7, and
    // 7 * 35 % 61 == 1.
    const uint32_t t = (rehash6 + 61 * 61 - rehash16 % 61) % 61 * 35 % 61;
    const uint32_t r = rehash16 + 65521 * t;
    return uint64_t{first} << 32 | r;
}

// A word that shared an entry by its 16-bit check code is released when that
// entry grows and takes the 6-bit code of its claimer; it then walks on along
// a path of 300 taken slots and is placed past them. The round that checks
// it again must count where it now ends, though its steps are too many to
// note.
TEST(Placement, AWordReleasedOntoALongPathIsCountedWhereItEnds) {
    const uint32_t prime = builder::first_prime(0, 200000);
    constexpr uint32_t path_rehash6 = 11, other_rehash6 = 5, claimer_rehash6 = 7, shared16 = 777;
    std::vector<uint32_t> path{12345};
    for (uint32_t i = 0; path.size() < 302; i++)
        path.push_back(probe_next(path.back(), path_rehash6, static_cast<uint16_t>(i), prime));
    Words words;
    auto add = [&words](uint64_t key, uint16_t block) {
        words.key.push_back(key);
        words.blocks.push_back(block);
        words.start.push_back(static_cast<uint32_t>(words.blocks.size()));
    };
    // Every slot of the path but the last taken, by words of other paths.
    for (uint32_t i = 0; i < 301; i++)
        if (i == 1)
            add(key_at(path[1], claimer_rehash6, shared16), 5);
        else
            add(key_at(path[i], other_rehash6, 1000 + i), static_cast<uint16_t>(10 + i % 50));
    // Walks the path and shares the entry at its second slot, in block 5 too.
    add(key_at(path[0], path_rehash6, shared16), 5);
    // Shares that entry as well, from another block: the entry grows.
    add(key_at(path[1], claimer_rehash6, shared16), 6);

    const Table want = place(words, prime, 1, true);
    const Table got = place(words, prime, 1, false);
    EXPECT_EQ(got.entry, want.entry);
    EXPECT_EQ(got.claimer_rehash6, want.claimer_rehash6);
    EXPECT_EQ(got.shared, want.shared);
    // The released word ends past the path, on its own entry.
    const probe_stop stop = probe_word(builder::key_h(words.key[301]), builder::key_r(words.key[301]), prime,
                                       [&got](uint32_t k) { return got.entry[k]; });
    EXPECT_EQ(stop.slot, int64_t{path[301]});
    EXPECT_EQ(stop.steps, 301u);
    EXPECT_NE(got.claimer_rehash6[path[301]] & 0x80, 0);
}

// A round after a few words were placed again looks only at the words whose
// probes start near the slots that changed, and must still find a word whose
// probe passes such a slot far from its start, and a word that ends, far
// from its start, where a word it concerns ended before.
//
// C holds slot k alone by its 16-bit check code; S holds k - 13 the same way
// and R shares it by that code, so that it grows and takes S's 6-bit code,
// which releases R. The round after finds R caught at k, naming C's block
// only: R is placed again and shares k, which grows and takes C's 6-bit
// code. X had passed k, ten steps into its probe, to claim the slot after
// it; now C's code catches X at k, and the next round must find X there. W
// shares X's slot, three steps into its probe, and ends there still after X
// has moved.
TEST(Placement, ARoundOfFewChangesFindsTheWordsThatPassThemFarFromTheirStart) {
    const uint32_t prime = builder::first_prime(0, 200000);
    constexpr uint32_t k = 50000, x_rehash6 = 5;
    std::vector<uint32_t> x_path{k - 95};
    while (x_path.size() < 12)
        x_path.push_back(probe_next(x_path.back(), x_rehash6, static_cast<uint16_t>(x_path.size() - 1), prime));
    ASSERT_EQ(x_path[10], k);
    const uint32_t x_end = x_path[11];
    std::vector<uint32_t> w_path{x_end - 18};
    while (w_path.size() < 4)
        w_path.push_back(probe_next(w_path.back(), x_rehash6, static_cast<uint16_t>(w_path.size() - 1), prime));
    ASSERT_EQ(w_path[3], x_end);

    Words words;
    auto add = [&words](uint64_t key, uint16_t block) {
        words.key.push_back(key);
        words.blocks.push_back(block);
        words.start.push_back(static_cast<uint32_t>(words.blocks.size()));
    };
    // Slots that no probe here is accepted by.
    uint32_t filler = 0;
    auto fill = [&](uint32_t slot) {
        add(key_at(slot, 60, 2000 + filler), static_cast<uint16_t>(20 + filler % 30));
        filler++;
    };
    for (size_t i = 0; i < 10; i++)
        fill(x_path[i]);
    for (size_t i = 0; i < 3; i++)
        fill(w_path[i]);
    add(key_at(k, x_rehash6, 1000), 1);         // C
    const size_t x = words.size();
    add(key_at(x_path[0], x_rehash6, 3000), 4);  // X
    const size_t w = words.size();
    add(key_at(w_path[0], x_rehash6, 3000), 5);  // W
    add(key_at(k - 13, 11, 1000), 2);            // S
    add(key_at(k - 13, 13, 1000), 3);            // R

    const Table want = place(words, prime, 1, true);
    for (const builder::NearbyScan scan :
         {builder::NearbyScan::automatic, builder::NearbyScan::always, builder::NearbyScan::never}) {
        SCOPED_TRACE(testing::Message() << "scan " << static_cast<int>(scan));
        const Table got = place(words, prime, 2, false, scan);
        EXPECT_EQ(got.entry, want.entry);
        EXPECT_EQ(got.claimer_rehash6, want.claimer_rehash6);
        EXPECT_EQ(got.shared, want.shared);
        auto stop = [&got, &words](size_t i) {
            return probe_word(builder::key_h(words.key[i]), builder::key_r(words.key[i]), got.prime,
                              [&got](uint32_t s) { return got.entry[s]; });
        };
        // X was caught at k, and shares it with C and R; W still ends where
        // X claimed, and that slot is still marked as a lookup's end.
        EXPECT_EQ(stop(x).slot, int64_t{k});
        EXPECT_EQ(entry_kind(got.entry[k]), kind_bitmap);
        EXPECT_EQ(stop(w).slot, int64_t{x_end});
        EXPECT_EQ(stop(w).steps, 3u);
        EXPECT_NE(got.claimer_rehash6[x_end] & 0x80, 0);
    }
}

}  // namespace
