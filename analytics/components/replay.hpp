#pragma once
// Replays of the touched trees from their kept spanning forests: the pieces that the removed
// forest edges cut them into, the candidate edges, and the unions along the new minimal forest
// (see incremental_components.hpp, which includes this file after the class).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "graph/prefetch.hpp"

namespace kestrune {

template <class Graph>
std::uint32_t BasicIncrementalComponents<Graph>::piece_of(std::uint32_t x) {
    walk_.clear();
    std::uint32_t piece;
    for (std::uint32_t y = x;;) {
        if (mark_[y] & kPieceKnown) {
            piece = piece_[y];
            break;
        }
        const std::uint32_t up = forest_.up[y];
        if ((mark_[y] & kCut) || up == kNone || !(mark_[up] & kMarked)) {
            piece = static_cast<std::uint32_t>(pieces_.size());
            pieces_.push_back(Piece{find_root(y), 0, 0});
            piece_[y] = piece;
            mark_[y] |= kPieceKnown;
            break;
        }
        walk_.push_back(y);
        y = up;
    }
    for (std::uint32_t y : walk_) {
        piece_[y] = piece;
        mark_[y] |= kPieceKnown;
    }
    return piece;
}

template <class Graph>
bool BasicIncrementalComponents<Graph>::replay_marked(const UpdateBatch& batch, std::uint64_t L) {
    const bool directed = graph_.directed();
    for (std::uint32_t x : cuts_) mark_[x] |= kCut;
    std::uint64_t total = 0;
    WorkMeter meter;
    for (std::size_t i = 0; i < marked_.size(); ++i) {
        if (i + kAhead < marked_.size()) {
            const std::uint32_t ahead = marked_[i + kAhead];
            const std::uint32_t up = forest_.up[ahead];
            if (up != kNone) {
                prefetch_line(mark_.data() + up);
                prefetch_line(piece_.data() + up);
            }
            graph_.out_direction().prefetch_slot(ahead);
            if (directed) graph_.in_direction().prefetch_slot(ahead);
        }
        // A piece weighs what reading its lists costs: their stored entries, which the lists'
        // headers and slots give without a read of the entries themselves.
        const std::uint32_t x = marked_[i];
        const std::uint64_t degree = graph_.stored_out(x) + (directed ? graph_.stored_in(x) : 0);
        pieces_[piece_of(x)].degree += degree;
        total += degree;
        meter.add(1);
    }
    // The heaviest piece of every tree is not read.
    {
        std::vector<std::uint32_t>& order = walk_;
        order.resize(pieces_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (pieces_[a].root != pieces_[b].root) return pieces_[a].root < pieces_[b].root;
            return pieces_[a].degree > pieces_[b].degree;
        });
        std::uint64_t read = total;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i == 0 || pieces_[order[i]].root != pieces_[order[i - 1]].root) {
                pieces_[order[i]].skipped = 1;
                read -= pieces_[order[i]].degree;
            }
        }
        if (read * kReadShare > total) return false;
    }
    keys_.clear();
    keys_.reserve(marked_.size() + 2 * cuts_.size() + 16);
    // With most of the forest replayed, its kept sorted keys give the surviving forest edges
    // in order; otherwise they are gathered from the marked vertices and sorted.
    const bool kept = kept_keys_valid_ && marked_.size() * 4 >= kept_keys_.size();
    forest_keys_.clear();
    other_keys_.clear();
    if (kept) {
        current_forest_keys(keys_tmp_);
        for (std::size_t i = 0; i < keys_tmp_.size(); ++i) {
            if (i + kAhead < keys_tmp_.size()) prefetch_line(mark_.data() + static_cast<std::uint32_t>(keys_tmp_[i + kAhead]));
            const std::uint64_t k = keys_tmp_[i];
            const auto j = static_cast<std::uint32_t>(k >> 32);
            const auto p = static_cast<std::uint32_t>(k);
            const std::uint32_t x = forest_.up[j] == p ? j : p;
            if (!(mark_[j] & kMarked)) {
                other_keys_.push_back(k);
            } else if (!(mark_[x] & kCut)) {
                forest_keys_.push_back(k);
            }
        }
        other_keys_valid_ = true;
    } else {
        for (std::uint32_t x : marked_) {
            // No removal record named an arc between the ends of a kept forest edge: the arc it
            // stands for is present, and no earlier one was inserted but by this batch.
            if (forest_.up[x] != kNone && !(mark_[x] & kCut)) keys_.push_back(forest_key(x));
        }
        // Most of them join two trees when reached, so they are sorted whole, as the kept keys
        // are, and merged with the buckets.
        sort_keys(L);
        forest_keys_.swap(keys_);
        keys_.clear();
    }
    interruption_point(marked_.size());
    for (std::uint32_t x : marked_) {
        const std::uint32_t px = piece_[x];
        if (pieces_[px].skipped) continue;
        std::uint64_t seen = graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
            if (y < L && (mark_[y] & kMarked) && piece_[y] != px) keys_.push_back(key_of(x, y));
        });
        if (directed) {
            seen += graph_.for_each_in_neighbor(x, [&](std::uint32_t y) {
                if (y < L && (mark_[y] & kMarked) && piece_[y] != px) keys_.push_back(key_of(y, x));
            });
        }
        meter.add(seen + 1);
    }
    auto candidate = [&](std::uint32_t u, std::uint32_t v) {
        if (u != v && u < L && v < L && (mark_[u] & kMarked) && (mark_[v] & kMarked) && graph_.has_edge(u, v)) {
            keys_.push_back(key_of(u, v));
        }
    };
    for (const EdgeUpdate& r : batch) {
        if (r.insert) candidate(r.u, r.v);
    }
    for (const auto& e : pending_) candidate(e.first, e.second);
    interruption_point(batch.size() + pending_.size());
    linked_.reserve(marked_.size());
    for (std::uint32_t v : marked_) reset(v);
    interruption_point(marked_.size());
    unite_in_key_order(L);
    return true;
}

template <class Graph>
void BasicIncrementalComponents<Graph>::unite_in_key_order(std::uint64_t L) {
    // Buckets by the top kBucketBits bits of a key's first id (below L), laid out in place: each
    // key is swapped into its bucket's next free place until the one there belongs where it is.
    unsigned id_bits = 1;
    while (id_bits < 32 && (std::uint64_t{1} << id_bits) < L) ++id_bits;
    constexpr unsigned kBucketBits = 8;
    const unsigned shift = 32 + (id_bits > kBucketBits ? id_bits - kBucketBits : 0);
    const std::size_t buckets = static_cast<std::size_t>(((L - 1) >> (shift - 32)) + 1);
    auto bucket = [shift](std::uint64_t k) { return static_cast<std::size_t>(k >> shift); };
    bucket_start_.assign(buckets + 1, 0);
    for (std::uint64_t k : keys_) ++bucket_start_[bucket(k) + 1];
    for (std::size_t b = 0; b < buckets; ++b) bucket_start_[b + 1] += bucket_start_[b];
    bucket_fill_.assign(bucket_start_.begin(), bucket_start_.end() - 1);
    std::uint64_t* const keys = keys_.data();
    for (std::size_t b = 0; b < buckets; ++b) {
        while (bucket_fill_[b] < bucket_start_[b + 1]) {
            std::uint64_t k = keys[bucket_fill_[b]];
            for (std::size_t t = bucket(k); t != b; t = bucket(k)) std::swap(k, keys[bucket_fill_[t]++]);
            keys[bucket_fill_[b]++] = k;
        }
    }
    interruption_point(keys_.size());

    // Most links hang a vertex that is still a root of its own: its entries are fetched early.
    auto fetch_ahead = [&](std::uint64_t key) {
        const auto q = static_cast<std::uint32_t>(key);
        prefetch_line(parent_.data() + q);
        prefetch_line(tree_rank_.data() + q);
        prefetch_line(next_.data() + q);
        prefetch_line(size_.data() + q);
        prefetch_line(forest_.up.data() + q);
        prefetch_line(prev_.data() + q);
        prefetch_line(history_.address(q));
    };
    auto unite_key = [&](std::uint64_t key) {
        const auto j = static_cast<std::uint32_t>(key >> 32);
        const auto p = static_cast<std::uint32_t>(key);
        const std::uint32_t rj = find_root(j);
        const std::uint32_t rp = find_root(p);
        if (rj != rp) link_in_order(rj, rp, j, p);
    };
    const std::uint64_t* forest = forest_keys_.data();
    const std::uint64_t* const forest_end = forest + forest_keys_.size();
    std::uint64_t tally = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        // A key whose ends are in one tree when its bucket begins would join nothing when reached
        // (trees only grow): it is dropped before the bucket is sorted. Most candidates of a
        // replay are such keys, so most are never sorted.
        std::uint64_t* const first = keys + bucket_start_[b];
        std::uint64_t* const last = keys + bucket_start_[b + 1];
        std::uint64_t* open = first;
        for (std::uint64_t* it = first; it != last; ++it) {
            if (last - it > static_cast<std::ptrdiff_t>(kAhead)) {
                prefetch_line(parent_.data() + static_cast<std::uint32_t>(it[kAhead] >> 32));
                prefetch_line(parent_.data() + static_cast<std::uint32_t>(it[kAhead]));
            }
            const std::uint64_t k = *it;
            if (find_root(static_cast<std::uint32_t>(k >> 32)) != find_root(static_cast<std::uint32_t>(k))) *open++ = k;
        }
        std::sort(first, open);
        // The bucket's keys and the forest keys below the next bucket's first, in order.
        const std::uint64_t limit = b + 1 < buckets ? std::uint64_t{b + 1} << shift : ~std::uint64_t{0};
        const std::uint64_t* next = first;
        while (true) {
            const bool from_bucket = next != open;
            const bool from_forest = forest != forest_end && *forest < limit;
            if (!from_bucket && !from_forest) break;
            if (from_bucket && (!from_forest || *next < *forest)) {
                if (open - next > static_cast<std::ptrdiff_t>(kAhead)) fetch_ahead(next[kAhead]);
                unite_key(*next++);
            } else {
                if (forest_end - forest > static_cast<std::ptrdiff_t>(kAhead)) fetch_ahead(forest[kAhead]);
                unite_key(*forest++);
            }
        }
        tally += static_cast<std::uint64_t>(last - first) + static_cast<std::uint64_t>(next - first);
        if (tally >= 1024) {
            interruption_point(tally);
            tally = 0;
        }
    }
}

}  // namespace kestrune
