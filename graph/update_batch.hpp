#pragma once
// Edge update records and the ordered batches that carry them to a graph.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

struct EdgeUpdate {
    std::uint32_t u;
    std::uint32_t v;
    bool insert;  // true adds the edge, false removes it; used directly as the wanted presence
    std::uint64_t timestamp;
};

class UpdateBatch {
public:
    void add(std::uint32_t u, std::uint32_t v, std::uint64_t timestamp = 0) {
        records_.push_back(EdgeUpdate{u, v, true, timestamp});
    }
    void remove(std::uint32_t u, std::uint32_t v, std::uint64_t timestamp = 0) {
        records_.push_back(EdgeUpdate{u, v, false, timestamp});
    }

    const std::vector<EdgeUpdate>& records() const noexcept { return records_; }
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    auto begin() const noexcept { return records_.begin(); }
    auto end() const noexcept { return records_.end(); }
    auto rbegin() const noexcept { return records_.rbegin(); }
    auto rend() const noexcept { return records_.rend(); }
    const EdgeUpdate& operator[](std::size_t i) const noexcept { return records_[i]; }

private:
    std::vector<EdgeUpdate> records_;
};

}  // namespace kestrune
