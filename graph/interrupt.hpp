#pragma once
// Cooperative interruption of long loops. A loop calls interruption_point(work) with the amount
// of work done since its previous call (edges scanned, records laid in, vertices settled); once
// every kStride units the installed check runs. The Python module installs a check that throws
// when a signal is pending, so that Ctrl-C stops a long computation; native code without an
// installed check pays one subtraction and one predictable branch per call.
//
// Callers place interruption points only where a throw leaves their object valid: the graph
// between whole records, an analytic where its state can be brought back by recompute().
#include <cstddef>
#include <cstdint>

namespace kestrune {

class Interruption {
public:
    using Check = void (*)();
    // About 0.1 ms of memory-bound work between two checks.
    static constexpr std::uint64_t kStride = std::uint64_t{1} << 16;

    // Installs `check` (nullptr: none), run once every `stride` units of work.
    static void install(Check check, std::uint64_t stride = kStride) noexcept {
        check_ = check;
        stride_ = stride == 0 ? 1 : stride;
        budget_ = stride_;
        meter_batch_ = stride_ < kMeterBatch ? stride_ : kMeterBatch;
    }
    // The work a WorkMeter gathers before it reaches a point: kMeterBatch, or the stride when that
    // is shorter.
    static constexpr std::uint64_t kMeterBatch = 4096;
    static std::uint64_t meter_batch() noexcept { return meter_batch_; }
    static Check installed() noexcept { return check_; }

    static void point(std::uint64_t work) {
        if (work < budget_) {
            budget_ -= work;
            return;
        }
        due();
    }

    // Runs the check now (at the start of a call that may run long).
    static void check_now() { due(); }

private:
    // Out of line, so that the loops around a point keep their registers.
    [[gnu::cold, gnu::noinline]] static void due() {
        budget_ = stride_;
        if (check_ != nullptr) check_();
    }

    inline static Check check_ = nullptr;
    inline static std::uint64_t stride_ = kStride;
    inline static std::uint64_t budget_ = kStride;
    inline static std::uint64_t meter_batch_ = kMeterBatch;
};

#if defined(KESTRUNE_NO_INTERRUPTION_POINTS)
// Only for measuring what the points cost (bench/interrupt/cost.cpp).
inline void interruption_point(std::uint64_t = 1) {}
#else
inline void interruption_point(std::uint64_t work = 1) { Interruption::point(work); }
#endif

// Work counted in a local, which a hot loop keeps in a register, and handed to
// interruption_point() once per batch of kBatch units (fewer when the installed stride is
// shorter): a step pays an add and a predictable branch, and never touches the shared budget.
// Work below a batch that is pending when the meter goes away is dropped, which moves the next
// check by less than one batch.
class WorkMeter {
public:
    static constexpr std::uint64_t kBatch = Interruption::kMeterBatch;

    void add(std::uint64_t work) {
#if !defined(KESTRUNE_NO_INTERRUPTION_POINTS)
        pending_ += work;
        if (pending_ >= Interruption::meter_batch()) [[unlikely]] {
            hand_over(pending_);
            pending_ = 0;
        }
#else
        (void)work;
#endif
    }

private:
    // Out of line and by value, so that the meter stays in a register.
    [[gnu::cold, gnu::noinline]] static void hand_over(std::uint64_t work) { interruption_point(work); }

    std::uint64_t pending_ = 0;
};

// For loops whose steps are a few instructions each: calls f(i) for every i below count, in blocks
// with an interruption point after each block when `interruptible`, so that a step pays nothing.
template <class F>
void for_each_index(std::size_t count, bool interruptible, F&& f) {
    constexpr std::size_t kBlock = 4096;
    for (std::size_t first = 0; first < count; first += kBlock) {
        const std::size_t last = count - first < kBlock ? count : first + kBlock;
        for (std::size_t i = first; i < last; ++i) f(i);
        if (interruptible) interruption_point(last - first);
    }
}

}  // namespace kestrune
