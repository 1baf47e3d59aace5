#pragma once
// A one-hour project and the input log of a busy hour, shared by the
// benchmarks of the render track and of scene building: 2,000 clips (a fade
// on every other one), 1,000 zoom regions, 50 camera layout regions;
// 450,000 moves, 7,200 clicks, 11,000 keys and 20,000 caret samples.
// Both are built once and never destroyed. The editor's measurements use
// the full form, which adds what an edited project holds besides: 500
// captions, 100 annotations, 3 music clips and a 5 MB data-URL background.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"

namespace bench {

using namespace orvelle_core;

inline constexpr int clip_count = 2000;
inline constexpr double clip_ms = 1800.0;    // output length of every clip
inline constexpr double clip_step = 1950.0;  // a 150 ms cut between clips
inline constexpr double recording_ms = clip_count * clip_step;

inline const project::Project& hour_project() {
    static const project::Project* const p = [] {
        auto* out = new project::Project;
        out->media.duration_ms = recording_ms;
        std::mt19937_64 random(7);
        for (int k = 0; k < clip_count; ++k) {
            project::Slice s;
            s.id = "slice-" + std::to_string(k);
            s.source_start_ms = k * clip_step;
            s.source_end_ms = k * clip_step + clip_ms;
            if (k % 2 == 1)
                s.transition = project::Transition{"fade", 500.0};
            out->scene.slices.push_back(s);
        }
        for (int r = 0; r < 1000; ++r) {
            project::ZoomRegion z;
            z.source_start_ms = r * (recording_ms / 1000) + static_cast<double>(random() % 1000);
            z.source_end_ms = z.source_start_ms + 2500.0;
            z.kind = r % 10 == 0 ? project::ZoomKind::Manual : project::ZoomKind::FollowCursor;
            z.instant = r % 17 == 0;
            out->scene.zooms.push_back(z);
        }
        for (int r = 0; r < 50; ++r) {
            const double start = r * (recording_ms / 50);
            out->scene.camera_layouts.push_back({"layout-" + std::to_string(r),
                                                 start,
                                                 start + 30000.0,
                                                 r % 2 ? "large" : "side-left",
                                                 {}});
        }
        out->config.cursor.hide_not_moving_after_ms = 3000.0;
        return out;
    }();
    return *p;
}

// Gives `p` lists of its own: a copy of a project shares them with the
// original until changed, and a figure for "one project" or "a copy" means
// one that holds all its data.
inline void own_every_list(project::Project& p) {
    auto& scene = p.scene;
    scene.slices.edit();
    scene.zooms.edit();
    scene.music_clips.edit();
    scene.annotations.edit();
    scene.camera_layouts.edit();
    scene.subtitles.edit();
}

// A picture data URL of `bytes` base64 characters (not a real picture: the
// editor only copies and compares it).
inline std::string data_url(std::size_t bytes) {
    std::string image = "data:image/png;base64,";
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; image.size() < bytes; ++i)
        image += alphabet[(i * 7919) % 64];
    return image;
}

inline const project::Project& full_hour_project() {
    static const project::Project* const p = [] {
        auto* out = new project::Project(hour_project());
        for (int c = 0; c < 500; ++c) {
            const double start = c * (recording_ms / 500);
            out->scene.subtitles.push_back({"cap-" + std::to_string(c),
                                            start,
                                            start + 2400.0,
                                            "words spoken here, about one line of them",
                                            {start, start + 400.0, start + 900.0, start + 1500.0}});
        }
        for (int a = 0; a < 100; ++a) {
            project::Annotation note;
            note.id = "annot-" + std::to_string(a);
            note.kind = a % 2 ? "box" : "text";
            note.text = a % 2 ? "" : "Look here";
            note.source_start_ms = a * (recording_ms / 100);
            note.source_end_ms = note.source_start_ms + 3500.0;
            out->scene.annotations.push_back(std::move(note));
        }
        for (int m = 0; m < 3; ++m)
            out->scene.music_clips.push_back(
                {"music-" + std::to_string(m), "music-" + std::to_string(m) + ".m4a", "Song",
                 m * 1'200'000.0, 0.0, 1'100'000.0, 1'100'000.0, 1000.0, 2000.0});
        out->config.styles.background.kind = "image";
        out->config.styles.background.image = project::SharedText(data_url(5'000'000));
        return out;
    }();
    return *p;
}

inline const input::InputLog& hour_log() {
    static const input::InputLog* const log = [] {
        auto* out = new input::InputLog;
        out->bounds = {0, 0, 2560, 1440};
        std::mt19937_64 random(11);
        const double step = recording_ms / 450'000;
        double x = 1280;
        double y = 720;
        for (int i = 0; i < 450'000; ++i) {
            const double t = i * step;
            x = std::clamp(x + static_cast<double>(static_cast<int>(random() % 31) - 15), 0.0,
                           2560.0);
            y = std::clamp(y + static_cast<double>(static_cast<int>(random() % 31) - 15), 0.0,
                           1440.0);
            out->moves.push_back(
                {t, x, y,
                 random() % 10 == 0 ? input::CursorKind::IBeam : input::CursorKind::Arrow});
            if (i % 125 == 0 && out->clicks.size() < 7200) {
                const auto button = random() % 8 == 0 ? input::Button::Right : input::Button::Left;
                out->clicks.push_back({t, x, y, button, true});
                out->clicks.push_back({t + 90.5, x, y, button, false});
            }
            if (i % 41 == 0 && out->keys.size() < 11'000)
                out->keys.push_back({t, std::to_string(random() % 50), true,
                                     static_cast<std::uint8_t>(random() % 3 == 0 ? 1 : 0),
                                     random() % 3 == 0 ? "A" : ""});
            if (i % 22 == 0 && out->carets.size() < 20'000)
                out->carets.push_back({t, 400 + static_cast<double>(random() % 800), 300, 2, 18});
        }
        out->refine_carets();
        return out;
    }();
    return *log;
}

}  // namespace bench
