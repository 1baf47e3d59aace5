// libFuzzer target for the MP4 reader: indexes arbitrary bytes as a file,
// then reads samples and splits AVC configurations of whatever it found. Any
// crash, sanitizer report, leak or runaway allocation is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvelle_encode/mp4read.hpp"

using namespace orvelle_encode::mp4read;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = Mp4File::from_source(std::make_unique<MemorySource>(Bytes(data, data + size)));
    if (!file) {
        return 0;
    }
    for (const Track& track : file->tracks()) {
        (void)parse_avcc(track.config);
        if (!track.samples.empty()) {
            // Random access into the index, in either of its forms.
            (void)file->read_sample(track.samples[track.samples.size() / 2]);
            (void)file->read_sample(track.samples.back());
        }
        std::size_t reads = 0;
        for (const SampleRef& sample : track.samples) {
            if (++reads > 16) {
                break;
            }
            (void)file->read_sample(sample);
        }
    }
    return 0;
}
