#pragma once
// orvelle_core::project::AudioConfig: how an edited project's sound is mixed.
// (Not the encoder's AudioConfig.) Levels are gain factors, 1 = unchanged.

#include <string>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

struct AudioConfig {
    double volume = 0.5;  // master; every source gets 2 x max(volume, 0)
    double mic_volume = 1.0;
    double device_volume = 1.0;  // system audio
    double music_volume = 0.5;
    bool mute_microphone = false;
    bool mute_system_audio = false;
    bool click_sounds = false;
    std::string click_style = "soft";  // "soft", "crisp", "classic"; empty means "soft"
    double click_volume = 0.6;
    bool key_sounds = false;
    std::string key_style = "mechanical";  // "mechanical", "soft", "thock"; empty: "mechanical"
    double key_volume = 0.5;
    bool duck_music = false;  // lower the music under speech
    double duck_level = 0.3;  // music factor while speech is found
    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::AudioConfig> {
    using T = orvelle_core::project::AudioConfig;
    static constexpr std::string_view name = "AudioConfig";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("volume", &T::volume),
        field("micVolume", &T::mic_volume),
        field("deviceVolume", &T::device_volume),
        field("musicVolume", &T::music_volume),
        field("muteMicrophone", &T::mute_microphone),
        field("muteSystemAudio", &T::mute_system_audio),
        field("clickSounds", &T::click_sounds),
        field("clickStyle", &T::click_style),
        field("clickVolume", &T::click_volume),
        field("keySounds", &T::key_sounds),
        field("keyStyle", &T::key_style),
        field("keyVolume", &T::key_volume),
        field("duckMusic", &T::duck_music),
        field("duckLevel", &T::duck_level),
    };
};
