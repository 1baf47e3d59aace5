#pragma once
// A process-wide cache of decoded pictures keyed by their image text, with a
// byte budget and least-recently-used eviction.
//
// Entries are found by `content_key` and then confirmed by comparing the
// whole text (two texts of one length that differ only in the middle share a
// key), so different pictures never share an entry. An entry keeps its text
// (shared, not copied) and its value; a failed decode is kept too, as an
// absent value, so a broken text is not decoded again. Values are handed out
// as shared pointers: eviction only drops the cache's reference, never a
// picture somebody still draws. The newest entry always stays, even when it
// alone is over the budget.
//
// Locks: `mutex_` guards every member below it and is held across the
// lookup, the decode of a missing entry and the insertion, so two threads
// asking for the same new picture decode it once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "orvelle_core/project/shared_text.hpp"
#include "orvelle_render/images.hpp"

namespace orvelle_render {

struct PictureCacheStats {
    std::size_t entries = 0;
    std::size_t bytes = 0;      // texts and pictures held
    std::uint64_t decodes = 0;  // decodes run since the cache was made
};

template <typename V>
class PictureCache {
  public:
    using Decode = std::function<std::optional<V>(std::string_view)>;
    using Size = std::function<std::size_t(const V&)>;

    PictureCache(std::size_t budget_bytes, Decode decode, Size size_of)
        : budget_(budget_bytes), decode_(std::move(decode)), size_of_(std::move(size_of)) {}
    PictureCache(const PictureCache&) = delete;
    PictureCache& operator=(const PictureCache&) = delete;

    // The picture of `text`; null when it cannot be decoded.
    std::shared_ptr<const V> get(const orvelle_core::project::SharedText& text) {
        const std::uint64_t key = overlay::content_key(text.view());
        std::lock_guard lock(mutex_);
        auto [first, last] = index_.equal_range(key);
        for (auto it = first; it != last; ++it) {
            const Entry& e = *it->second;
            if (same_text(e.text.view(), text.view())) {
                entries_.splice(entries_.begin(), entries_, it->second);
                return e.value;
            }
        }
        ++decodes_;
        std::shared_ptr<const V> value;
        if (auto decoded = decode_(text.view()))
            value = std::make_shared<const V>(std::move(*decoded));
        const std::size_t bytes = text.size() + (value ? size_of_(*value) : 0);
        entries_.push_front(Entry{key, text, value, bytes});
        index_.emplace(key, entries_.begin());
        bytes_ += bytes;
        while (bytes_ > budget_ && entries_.size() > 1)
            evict_oldest();
        return value;
    }

    PictureCacheStats stats() const {
        std::lock_guard lock(mutex_);
        return {entries_.size(), bytes_, decodes_};
    }

  private:
    struct Entry {
        std::uint64_t key;
        orvelle_core::project::SharedText text;
        std::shared_ptr<const V> value;
        std::size_t bytes;
    };

    static bool same_text(std::string_view a, std::string_view b) {
        return a.size() == b.size() && (a.data() == b.data() || a == b);
    }

    void evict_oldest() {
        auto victim = std::prev(entries_.end());
        auto [first, last] = index_.equal_range(victim->key);
        for (auto it = first; it != last; ++it) {
            if (it->second == victim) {
                index_.erase(it);
                break;
            }
        }
        bytes_ -= victim->bytes;
        entries_.erase(victim);
    }

    const std::size_t budget_;
    const Decode decode_;
    const Size size_of_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_multimap<std::uint64_t, typename std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    std::uint64_t decodes_ = 0;
};

}  // namespace orvelle_render
