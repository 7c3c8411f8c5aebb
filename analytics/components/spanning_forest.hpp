#pragma once
// The spanning forest that rebuilds unite along, one spanning tree per tree of labels, rooted
// anywhere: `up[x]` is the neighbour of x towards the top of its spanning tree (kNone at the top),
// `arc[x]` on a directed graph tells which arc the edge x-up[x] stands for (1: x -> up[x]). The
// children of every vertex are kept in a doubly linked list, so that the two sides of a removed
// forest edge can be walked, and the smaller one found in time proportional to its size.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/growth.hpp"

namespace kestrune {

class SpanningForest {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    std::vector<std::uint32_t> up;
    std::vector<std::uint8_t> arc;

    void reserve(std::size_t n) {
        reserve_growing(up, n);
        reserve_growing(arc, n);
        reserve_growing(first_child_, n);
        reserve_growing(next_sibling_, n);
        reserve_growing(prev_sibling_, n);
    }

    void grow(std::size_t n) {
        up.resize(n, kNone);
        arc.resize(n, 0);
        first_child_.resize(n, kNone);
        next_sibling_.resize(n, kNone);
        prev_sibling_.resize(n, kNone);
    }

    // For a vertex whose whole tree is being taken apart: no edges at all.
    void clear(std::uint32_t v) noexcept {
        up[v] = kNone;
        first_child_[v] = kNone;
        next_sibling_[v] = kNone;
        prev_sibling_[v] = kNone;
    }

    // Hangs top vertex x below y along the arc `a`.
    void hang(std::uint32_t x, std::uint32_t y, std::uint8_t a) noexcept {
        up[x] = y;
        arc[x] = a;
        prev_sibling_[x] = kNone;
        next_sibling_[x] = first_child_[y];
        if (first_child_[y] != kNone) prev_sibling_[first_child_[y]] = x;
        first_child_[y] = x;
    }

    // Removes the edge from x upwards; x becomes the top of its side.
    void cut(std::uint32_t x) noexcept {
        const std::uint32_t y = up[x];
        if (prev_sibling_[x] != kNone) {
            next_sibling_[prev_sibling_[x]] = next_sibling_[x];
        } else {
            first_child_[y] = next_sibling_[x];
        }
        if (next_sibling_[x] != kNone) prev_sibling_[next_sibling_[x]] = prev_sibling_[x];
        up[x] = kNone;
        next_sibling_[x] = prev_sibling_[x] = kNone;
    }

    // Turns the path from x to the top around, so that x becomes the top of its tree.
    void make_top(std::uint32_t x) noexcept {
        std::uint32_t below = kNone;
        std::uint8_t below_arc = 0;
        while (x != kNone) {
            const std::uint32_t y = up[x];
            const std::uint8_t a = arc[x];
            if (y != kNone) cut(x);
            if (below != kNone) hang(x, below, below_arc);
            below = x;
            below_arc = a ^ 1;  // the same arc, seen from the other end
            x = y;
        }
    }

    // The vertices on either side of the edge from x upwards, walked one vertex at a time in
    // turns until one side is complete: that side (the smaller, up to one vertex) is left in
    // `side`, and the function tells whether it is x's side. Nothing changes in the forest.
    bool smaller_side(std::uint32_t x, std::vector<std::uint32_t>& side) {
        Walk& below = walks_[0];
        Walk& above = walks_[1];
        start(below, x, up[x]);
        start(above, up[x], x);
        for (;;) {
            if (!step(below)) {
                side.swap(below.seen);
                return true;
            }
            if (!step(above)) {
                side.swap(above.seen);
                return false;
            }
        }
    }

private:
    std::vector<std::uint32_t> first_child_;
    std::vector<std::uint32_t> next_sibling_;
    std::vector<std::uint32_t> prev_sibling_;

    // A depth-first walk of the tree without the edge start-avoid: every frame remembers the
    // child it is at and whether it has looked upwards yet.
    struct Frame {
        std::uint32_t v, from, child;
        bool looked_up;
    };
    struct Walk {
        std::vector<Frame> stack;
        std::vector<std::uint32_t> seen;
    };
    Walk walks_[2];

    void start(Walk& w, std::uint32_t v, std::uint32_t from) {
        w.stack.clear();
        w.seen.clear();
        w.stack.push_back(Frame{v, from, first_child_[v], false});
        w.seen.push_back(v);
    }

    // Visits one more vertex of the walk; false once the walk is complete.
    bool step(Walk& w) {
        while (!w.stack.empty()) {
            Frame& f = w.stack.back();
            std::uint32_t next = kNone;
            while (f.child != kNone) {
                const std::uint32_t c = f.child;
                f.child = next_sibling_[c];
                if (c != f.from) {
                    next = c;
                    break;
                }
            }
            if (next == kNone && !f.looked_up) {
                f.looked_up = true;
                if (up[f.v] != kNone && up[f.v] != f.from) next = up[f.v];
            }
            if (next == kNone) {
                w.stack.pop_back();
                continue;
            }
            const std::uint32_t from = f.v;
            w.stack.push_back(Frame{next, from, first_child_[next], false});
            w.seen.push_back(next);
            return true;
        }
        return false;
    }
};

}  // namespace kestrune
