/*
 * Checks that a batch keeps one record per call, in order, with timestamp 0 when none is given.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "graph/update_batch.hpp"

namespace kestrune {
namespace {

TEST(UpdateBatch, RecordsKeepCallOrderAndStoreInsertAsOneOrZero) {
    UpdateBatch batch;
    batch.add(0, 1, 7);
    // Removing the edge just added cancels nothing: both records stay, so the size below is 4.
    batch.remove(0, 1);
    batch.add(3, 3);
    // The largest 32-bit id and 64-bit timestamp would be cut short by any narrower field.
    batch.add(0, 4294967295u, 18446744073709551615ull);
    ASSERT_EQ(batch.size(), 4u);

    const EdgeUpdate expected[] = {{0, 1, true, 7}, {0, 1, false, 0}, {3, 3, true, 0},
                                   {0, 4294967295u, true, 18446744073709551615ull}};
    for (std::size_t i = 0; i < 4; ++i) {
        const EdgeUpdate& r = batch[i];
        EXPECT_EQ(r.u, expected[i].u);
        EXPECT_EQ(r.v, expected[i].v);
        EXPECT_EQ(r.insert, expected[i].insert);
        EXPECT_EQ(r.timestamp, expected[i].timestamp);
        // Starts at 0xff, which matches neither expected value, so only the copied byte of the
        // flag can pass.
        unsigned char byte = 0xff;
        std::memcpy(&byte, &r.insert, 1);
        EXPECT_EQ(byte, expected[i].insert ? 1 : 0);
    }
}

}  // namespace
}  // namespace kestrune
