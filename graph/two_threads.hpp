#pragma once
// One long loop split between the calling thread and one more. Callers split it so that every
// output is formed by one thread alone, in the same order as a single thread forms it: the
// results do not depend on whether, or where, the loop was split.
//
// Only the calling thread reaches interruption points: the check it runs belongs to the thread
// that called in (the Python module's check asks the interpreter for pending signals).
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace kestrune {

class TwoThreads {
public:
    // Below this much work (list entries read, about 1 ns each) starting a thread does not pay.
    static constexpr std::uint64_t kDefaultThreshold = std::uint64_t{1} << 18;

    // Whether `work` units are worth a second thread on this machine.
    static bool pays(std::uint64_t work) noexcept { return work >= threshold_ && cores() >= 2; }

    // For tests: the least work that gets a second thread (0: every loop that can be split is).
    static void set_threshold(std::uint64_t work) noexcept { threshold_ = work; }
    static std::uint64_t threshold() noexcept { return threshold_; }

    // Runs there() on a second thread while here() runs on this one, and returns once both are
    // done. there() must not reach an interruption point. If here() throws, the second thread is
    // waited for before the exception leaves; an exception from there() is passed on once both
    // are done. If no thread can be started, both run here, one after the other.
    template <class Here, class There>
    static void run(Here&& here, There&& there) {
        std::exception_ptr failure;
        std::jthread worker;
        try {
            worker = std::jthread([&] {
                try {
                    there();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            here();
            there();
            return;
        }
        here();  // if this throws, the jthread joins as it goes
        worker.join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    static unsigned cores() noexcept {
        static const unsigned count = std::thread::hardware_concurrency();
        return count;
    }

    inline static std::uint64_t threshold_ = kDefaultThreshold;
};

}  // namespace kestrune
