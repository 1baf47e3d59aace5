#pragma once
// The process-wide caches of the soundtrack: decoded music and microphone
// files, and microphone analyses. Each holds one entry per path (per path and
// track): a newer version replaces an older one. Made on first use and never
// destroyed, so threads that outlive main can still use them. The mutex is
// held only to look up and to insert.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "orvelle_engine/soundtrack.hpp"

namespace orvelle_engine::export_::detail {

template <typename Key, typename Stamp, typename Value>
class VersionCache {
  public:
    // The value stored for key at this stamp, or null.
    Value find(const Key& key, const Stamp& stamp) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        return it != entries_.end() && it->second.first == stamp ? it->second.second : Value{};
    }
    // Stores value for key at this stamp, replacing whatever the key held.
    void insert(const Key& key, const Stamp& stamp, Value value) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(key, std::pair{stamp, std::move(value)});
    }

  private:
    std::mutex mutex_;
    std::map<Key, std::pair<Stamp, Value>> entries_;  // guarded by mutex_
};

// Decoded files by path, stamped with the modification second.
using MusicCache = VersionCache<std::string, std::uint64_t, SharedPcm>;
// Analyses by (screen path, track), stamped with the file length.
using MicCache = VersionCache<std::pair<std::string, std::uint32_t>, std::uint64_t, SharedMicInfo>;

MusicCache& music_cache();
MicCache& mic_cache();

}  // namespace orvelle_engine::export_::detail
