#pragma once
// Weighted edge update records and the ordered batches that carry them to a weighted graph.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

struct WeightedEdgeUpdate {
    std::uint32_t u;
    std::uint32_t v;
    std::uint64_t weight;  // the weight to set; 0 in a removal
    bool insert;           // true inserts u->v or overwrites its weight, false removes it
    std::uint64_t timestamp;
};

class WeightedUpdateBatch {
public:
    void add(std::uint32_t u, std::uint32_t v, std::uint64_t weight, std::uint64_t timestamp = 0) {
        records_.push_back(WeightedEdgeUpdate{u, v, weight, true, timestamp});
    }
    // The same record as add: inserting an edge that exists overwrites its weight.
    void update(std::uint32_t u, std::uint32_t v, std::uint64_t weight, std::uint64_t timestamp = 0) {
        add(u, v, weight, timestamp);
    }
    void remove(std::uint32_t u, std::uint32_t v, std::uint64_t timestamp = 0) {
        records_.push_back(WeightedEdgeUpdate{u, v, 0, false, timestamp});
    }

    const std::vector<WeightedEdgeUpdate>& records() const noexcept { return records_; }
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    auto begin() const noexcept { return records_.begin(); }
    auto end() const noexcept { return records_.end(); }
    const WeightedEdgeUpdate& operator[](std::size_t i) const noexcept { return records_[i]; }

private:
    std::vector<WeightedEdgeUpdate> records_;
};

}  // namespace kestrune
