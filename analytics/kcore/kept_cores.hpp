#pragma once
// What the core-number repairs keep and share: the core numbers with the kept order and counts,
// and the work of one batch's repairs against its budget.
#include <cstdint>
#include <vector>

#include "analytics/kcore/level_order.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

// The core numbers with what their repairs keep: the order and the two counts per vertex.
struct KCoreKept {
    std::vector<std::uint32_t> core;
    std::vector<std::uint32_t> later;    // neighbours later in the order (self-loop included)
    std::vector<std::uint32_t> support;  // neighbours of at least the vertex's core number
    KCoreLevelOrder order;

    // Whether x comes before y in the order (x != y).
    bool before(std::uint32_t x, std::uint32_t y) const noexcept {
        return core[x] != core[y] ? core[x] < core[y] : order.position(x) < order.position(y);
    }
};

// Thrown by a repair whose work passed its budget; the repair's scratch is clear again.
struct KCoreOverBudget {};

// The work of one batch's repairs, in adjacency entries scanned (and one per changed edge),
// against a budget: a repair stops (KCoreOverBudget) once the work spent, or the work spent plus
// what it is sure to spend, passes the budget.
class KCoreBudget {
public:
    void start(std::uint64_t budget) noexcept {
        work_ = 0;
        budget_ = budget;
    }
    std::uint64_t work() const noexcept { return work_; }

    void expect(std::uint64_t more) const {
        if (work_ + more > budget_) throw KCoreOverBudget{};
    }

    void spend(std::uint64_t work) {
        work_ += work;
        interruption_point(work);
        if (work_ > budget_) throw KCoreOverBudget{};
    }

private:
    std::uint64_t work_ = 0;
    std::uint64_t budget_ = 0;
};

}  // namespace kestrune
