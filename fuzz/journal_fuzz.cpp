// libFuzzer target for the journal of an MP4 file and the index rebuilt from
// it: an input is a journal and the media file it describes (a 32-bit
// little-endian length, that many bytes of journal, the rest the file). The
// journal is read, the file given its index from it; a rebuilt file must
// hold what the rebuild says (its video end bounded by its pictures, every
// sound track padded no further than the video's end). Any crash, sanitizer
// report, leak, timeout or runaway allocation is a finding.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "orvelle_encode/journal.hpp"

namespace journal = orvelle_encode::journal;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The two files of an input, in the temporary folder, removed again once
// the input is done (libFuzzer may end a run without running exit handlers).
struct Files {
    std::filesystem::path media, kept;
    Files() {
        const auto base = std::filesystem::temp_directory_path() /
                          ("journal-fuzz-" + std::to_string(::getpid()) + ".mp4");
        media = base;
        kept = base.string() + ".journal";
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove(media, ec);
        std::filesystem::remove(kept, ec);
    }
};

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const std::size_t length = data[0] | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 |
                               std::size_t{data[3]} << 24;
    const std::span<const std::uint8_t> rest(data + 4, size - 4);
    if (length > rest.size())
        return 0;
    const Files files;
    const auto& media = files.media;
    const auto& kept = files.kept;
    write_file(kept, rest.first(length));
    write_file(media, rest.subspan(length));

    auto replay = journal::read(kept);
    if (!replay)
        return 0;
    const std::uint64_t media_size = rest.size() - length;
    std::uint64_t video_in_journal = 0;
    std::vector<std::uint64_t> sound_in_journal(replay->set_up ? replay->set_up->audio.size() : 0);
    for (const auto& s : replay->samples) {
        video_in_journal += s.track == 0;
        if (s.track > 0 && s.track <= sound_in_journal.size())
            ++sound_in_journal[s.track - 1];
    }
    auto rebuilt = journal::rebuild(media, *replay);
    if (!rebuilt)
        return 0;
    // Only whole pictures, each of at least a byte of the file; the end no
    // later than a minute per picture; no more silence than the video's length.
    check(rebuilt->video_samples > 0 && rebuilt->video_samples <= video_in_journal);
    check(rebuilt->video_samples <= media_size);
    check(rebuilt->duration_us > 0 &&
          std::uint64_t(rebuilt->duration_us) <= rebuilt->video_samples * 61'000'000);
    check(rebuilt->audio_samples.size() == sound_in_journal.size());
    for (std::size_t t = 0; t < sound_in_journal.size(); ++t)
        check(rebuilt->audio_samples[t] <=
              sound_in_journal[t] + std::uint64_t(rebuilt->duration_us) / 20'000);
    return 0;
}
