#pragma once
// A set of 64-bit edge keys for the records of one batch: open addressing with linear probing,
// emptied in constant time by advancing an epoch. A slot holds a key of the current batch exactly
// when its stamp equals the epoch; every other slot is empty, whatever its key reads.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

struct EdgeKeySet {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> stamps;
    std::vector<std::uint32_t> values;  // what first() stored with each key
    std::uint64_t mask = 0;
    std::uint32_t epoch = 0;

    // SplitMix64 finaliser.
    static constexpr std::uint64_t hash(std::uint64_t key) noexcept {
        std::uint64_t z = key + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Slot count for a batch of m records: the smallest power of two that is at least 8 and
    // greater than 2m, so the set stays at most half full.
    static constexpr std::size_t capacity_for(std::size_t m) noexcept {
        return m < 4 ? std::size_t{8} : std::bit_ceil(2 * m + 1);
    }

    std::size_t capacity() const noexcept { return keys.size(); }

    // Empties the set and makes room for the keys of a batch of m records. A set that is large
    // enough keeps its storage and only advances the epoch.
    void prepare(std::size_t m) {
        const std::size_t wanted = capacity_for(m);
        if (keys.size() < wanted) {
            keys.resize(wanted);
            values.resize(wanted);
            stamps.assign(wanted, 0);
            mask = wanted - 1;
            epoch = 1;
            return;
        }
        if (++epoch == 0) {
            std::fill(stamps.begin(), stamps.end(), 0u);
            epoch = 1;
        }
    }

    // The slot holding the key, or the empty slot where it would go.
    std::uint64_t slot(std::uint64_t key) const noexcept {
        std::uint64_t s = hash(key) & mask;
        while (stamps[s] == epoch && keys[s] != key) s = (s + 1) & mask;
        return s;
    }

    // Stores the key unless present; true when it was stored.
    bool insert(std::uint64_t key) noexcept {
        const std::uint64_t s = slot(key);
        if (stamps[s] == epoch) return false;
        keys[s] = key;
        stamps[s] = epoch;
        return true;
    }

    // Stores the key with `value` unless present; returns the value stored with the key.
    std::uint32_t first(std::uint64_t key, std::uint32_t value) noexcept {
        const std::uint64_t s = slot(key);
        if (stamps[s] == epoch) return values[s];
        keys[s] = key;
        values[s] = value;
        stamps[s] = epoch;
        return value;
    }

    bool contains(std::uint64_t key) const noexcept { return !keys.empty() && stamps[slot(key)] == epoch; }
};

}  // namespace kestrune
