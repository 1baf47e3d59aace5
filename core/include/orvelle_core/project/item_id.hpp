#pragma once
// Item ids the editor gives new clips, regions and other timeline items:
// "{kind}-{time in µs since the UNIX epoch, lower-case hex}-{counter}", the
// counter advanced before each id is formed. The time is passed in: core
// reads no clock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle_core::project {

// One item id, e.g. item_id("slice", 0x5f3a, 7) is "slice-5f3a-7".
std::string item_id(std::string_view kind, std::uint64_t time_us, std::uint64_t counter);

// Hands out item ids of one kind, never the same id twice. The `prepared`
// ids an operation expects to need are formed at once (counter + 1 up to
// counter + prepared) and handed out from the last formed to the first; once
// they are used up, every call forms a new id with the next counter value.
class IdSupply {
  public:
    IdSupply(std::string kind, std::uint64_t time_us, std::uint64_t counter, std::size_t prepared);

    std::string next();
    std::string operator()() { return next(); }

    // The counter of the last id formed: the caller keeps it as its item
    // counter, so its later ids stay fresh.
    std::uint64_t counter() const noexcept { return counter_; }

  private:
    std::string kind_;
    std::uint64_t time_us_ = 0;
    std::uint64_t counter_ = 0;
    std::vector<std::string> prepared_;  // handed out from the back
};

}  // namespace orvelle_core::project
