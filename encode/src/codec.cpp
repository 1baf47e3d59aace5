#include "orvelle_encode/codec.hpp"

namespace orvelle_encode::codec {

error::Result<void> check_picture_size(const types::I420& picture, std::uint32_t width,
                                       std::uint32_t height) {
    if (picture.width != width || picture.height != height) {
        return std::unexpected(error::Error::invalid_settings("frame size changed mid-stream"));
    }
    return {};
}

}  // namespace orvelle_encode::codec
