/*
 * Keeps output-size pictures for reuse. layer_picture takes the newest free picture when its size
 * matches, clears it and hands it out, or makes a new one. In either case, the shared_ptr's
 * deleter give_back returns the picture to the one process-wide list, under its mutex, once the
 * last holder lets go.
 */
#include "layer_pool.hpp"

#include <mutex>
#include <vector>

namespace orvelle_render::overlay {

namespace {

// Free pictures, all of one size. Process-wide, never destroyed.
struct Pool {
    std::mutex mutex;
    std::vector<skia::Pixmap> free;
    std::size_t bytes = 0;
};

Pool& pool() {
    static Pool* const p = new Pool();
    return *p;
}

void give_back(skia::Pixmap* returned) {
    // The picture is owned here and dropped is declared before the lock, so a rejected or replaced
    // picture is freed only after the mutex is released.
    std::unique_ptr<skia::Pixmap> picture(returned);
    std::vector<skia::Pixmap> dropped;  // freed after the lock is released
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const std::size_t size = picture->data().size();
    // A picture of another size empties the list, so a resize frees every older picture.
    if (!p.free.empty() && (p.free.front().width() != picture->width() ||
                            p.free.front().height() != picture->height())) {
        dropped = std::move(p.free);
        p.free.clear();
        p.bytes = 0;
    }
    // At 1920 x 1080 with 4 bytes a pixel (8,294,400 bytes), eight pictures fit the 64 MiB budget
    // and a ninth is freed.
    if (p.bytes + size <= layer_pool_budget_bytes) {
        p.free.push_back(std::move(*picture));
        p.bytes += size;
    }
}

}  // namespace

std::shared_ptr<skia::Pixmap> layer_picture(std::uint32_t width, std::uint32_t height) {
    std::optional<skia::Pixmap> picture;
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        if (!p.free.empty() && p.free.back().width() == width && p.free.back().height() == height) {
            picture.emplace(std::move(p.free.back()));
            p.free.pop_back();
            p.bytes -= picture->data().size();
        }
    }
    if (picture)
        picture->clear();
    else
        picture = skia::Pixmap::create(width, height);
    if (!picture)
        return nullptr;
    return std::shared_ptr<skia::Pixmap>(new skia::Pixmap(std::move(*picture)), give_back);
}

}  // namespace orvelle_render::overlay
