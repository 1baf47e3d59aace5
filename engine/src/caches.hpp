#pragma once
// The process-wide caches of the soundtrack: decoded music and microphone
// files, and microphone analyses. Each holds one entry per path (per path and
// track): a newer version replaces an older one. Each has a byte budget: an
// insert that takes it over drops the least recently used entries (their
// values live on while someone holds them). Made on first use and never
// destroyed, so threads that outlive main can still use them. The mutex is
// held only to look up and to insert.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "orvelle_engine/soundtrack.hpp"

namespace orvelle_engine::export_::detail {

template <typename Key, typename Stamp, typename Value>
class VersionCache {
  public:
    explicit VersionCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

    // The value stored for key at this stamp when `fits(value)` holds, or
    // null; a value found becomes the most recently used.
    template <typename Fits>
    Value find(const Key& key, const Stamp& stamp, Fits fits) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second.stamp == stamp) || !fits(it->second.value))
            return Value{};
        it->second.used = ++clock_;
        return it->second.value;
    }
    Value find(const Key& key, const Stamp& stamp) {
        return find(key, stamp, [](const Value&) { return true; });
    }

    // Stores value, costing `bytes`, for key at this stamp, replacing whatever
    // the key held; then drops the least recently used other entries until
    // the cache is within its budget. A value over the whole budget is not
    // kept. `erasures_before` is `erasures()` read before the value was
    // worked out: when an erase came since, it may have been meant for this
    // value (its package closed), and the value is not kept either.
    void insert(const Key& key, const Stamp& stamp, Value value, std::size_t bytes,
                std::uint64_t erasures_before) {
        std::lock_guard lock(mutex_);
        if (erasures_ != erasures_before)
            return;
        if (auto it = entries_.find(key); it != entries_.end()) {
            total_ -= it->second.bytes;
            entries_.erase(it);
        }
        if (bytes > budget_)
            return;
        while (total_ + bytes > budget_) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.used < oldest->second.used)
                    oldest = it;
            total_ -= oldest->second.bytes;
            entries_.erase(oldest);
        }
        entries_.emplace(key, Entry{stamp, std::move(value), bytes, ++clock_});
        total_ += bytes;
    }

    // The number of `erase_if` calls so far.
    std::uint64_t erasures() {
        std::lock_guard lock(mutex_);
        return erasures_;
    }

    // Drops every entry whose key `doomed(key)` names (their values live on
    // while someone holds them).
    template <typename Doomed>
    void erase_if(Doomed doomed) {
        std::lock_guard lock(mutex_);
        ++erasures_;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (doomed(it->first)) {
                total_ -= it->second.bytes;
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The bytes the entries cost together.
    std::size_t bytes() {
        std::lock_guard lock(mutex_);
        return total_;
    }

  private:
    struct Entry {
        Stamp stamp;
        Value value;
        std::size_t bytes = 0;
        std::uint64_t used = 0;  // the clock at the last insert or find
    };

    std::mutex mutex_;
    const std::size_t budget_;
    std::map<Key, Entry> entries_;  // guarded by mutex_
    std::size_t total_ = 0;         // guarded by mutex_
    std::uint64_t clock_ = 0;       // guarded by mutex_
    std::uint64_t erasures_ = 0;    // guarded by mutex_
};

// A decoded file: its samples from the start, and whether they are the whole
// file or only as far as some timeline needed.
struct DecodedFile {
    SharedPcm pcm;
    bool whole = false;

    explicit operator bool() const noexcept { return pcm != nullptr; }
};

// Decoded files by path, stamped with the modification second: 1 GiB, about
// 45 minutes of decoded sound.
inline constexpr std::size_t music_cache_budget = std::size_t{1} << 30;
using MusicCache = VersionCache<std::string, std::uint64_t, DecodedFile>;
// Analyses by (screen path, track), stamped with the file length: 16 MiB of
// speech ranges, thousands of recordings.
inline constexpr std::size_t mic_cache_budget = std::size_t{16} << 20;
using MicCache = VersionCache<std::pair<std::string, std::uint32_t>, std::uint64_t, SharedMicInfo>;

MusicCache& music_cache();
MicCache& mic_cache();

}  // namespace orvelle_engine::export_::detail
