// Item ids and the id supply that never repeats itself.

#include "orvelle_core/project/item_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvelle_core::project;

TEST(ItemId, Form) {
    // The middle part is lowercase hexadecimal without padding, and the last part is decimal.
    EXPECT_EQ(item_id("slice", 0x5f3a0c, 7), "slice-5f3a0c-7");
    EXPECT_EQ(item_id("zoom", 0, 0), "zoom-0-0");
    EXPECT_EQ(item_id("split", std::numeric_limits<std::uint64_t>::max(), 12),
              "split-ffffffffffffffff-12");
}

TEST(IdSupply, HandsOutPreparedIdsLastFirstThenFreshOnes) {
    // counter() starts at 10 + 3. The three prepared ids come out from 13 down to 11, fresh ones
    // then continue from 14, and the counter ends at the highest id handed out.
    IdSupply supply("slice", 0xabc, 10, 3);
    EXPECT_EQ(supply.counter(), 13u);
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(supply());
    EXPECT_EQ(ids, (std::vector<std::string>{"slice-abc-13", "slice-abc-12", "slice-abc-11",
                                             "slice-abc-14", "slice-abc-15", "slice-abc-16"}));
    EXPECT_EQ(supply.counter(), 16u);

    // With nothing prepared, every id is fresh; none ever repeats.
    IdSupply bare("slice", 0xabc, 0, 0);
    std::set<std::string> seen;
    // With no prepared ids, 1000 draws produce 1000 distinct ids.
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(seen.insert(bare.next()).second);
}

}  // namespace
