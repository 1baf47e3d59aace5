/*
 * Builds item ids from a kind, a hex time and a counter: kind "clip", time 255 and counter 3 give
 * "clip-ff-3". IdSupply makes its prepared ids up front and serves them from the back, highest
 * counter first, then makes fresh ones past the counter.
 */
#include "orvelle_core/project/item_id.hpp"

#include <fmt/format.h>

#include <utility>

namespace orvelle_core::project {

std::string item_id(std::string_view kind, std::uint64_t time_us, std::uint64_t counter) {
    return fmt::format("{}-{:x}-{}", kind, time_us, counter);
}

IdSupply::IdSupply(std::string kind, std::uint64_t time_us, std::uint64_t counter,
                   std::size_t prepared)
    : kind_(std::move(kind)), time_us_(time_us), counter_(counter) {
    prepared_.reserve(prepared);
    for (std::size_t i = 0; i < prepared; ++i)
        prepared_.push_back(item_id(kind_, time_us_, ++counter_));
}

std::string IdSupply::next() {
    if (prepared_.empty())
        return item_id(kind_, time_us_, ++counter_);
    std::string id = std::move(prepared_.back());
    prepared_.pop_back();
    return id;
}

}  // namespace orvelle_core::project
