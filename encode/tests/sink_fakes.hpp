#pragma once
// Sinks for tests: one that assembles the file in memory, one that only
// records where each write went (so huge files can be laid out without their
// bytes).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvelle_encode/sink.hpp"

namespace orvelle_encode_test {

using orvelle_encode::error::Result;
using orvelle_encode::types::Bytes;
using orvelle_encode::types::WriteAt;

class MemorySink final : public orvelle_encode::sink::Sink {
  public:
    Result<void> apply(const WriteAt& write) override {
        const std::size_t end = write.offset + write.bytes.size();
        if (file.size() < end)
            file.resize(end, 0);
        std::copy(write.bytes.begin(), write.bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(write.offset));
        return {};
    }
    Bytes file;
};

class RecordingSink final : public orvelle_encode::sink::Sink {
  public:
    struct Entry {
        std::uint64_t offset;
        std::uint64_t size;
    };
    Result<void> apply(const WriteAt& write) override {
        entries.push_back({write.offset, write.bytes.size()});
        return {};
    }
    std::vector<Entry> entries;
};

// Applies every write in order.
inline void apply_all(orvelle_encode::sink::Sink& sink, const std::vector<WriteAt>& writes) {
    for (const auto& w : writes)
        (void)sink.apply(w);
}

}  // namespace orvelle_encode_test
