// The GIF89a stream on giflib's encoder, fed through an output function of
// ours that buffers 8 KiB and remembers the first failed write, so that a
// failure giflib does not report (its trailer write) still reaches the caller.

#include <fmt/format.h>
#include <gif_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "orvelle_engine/gif.hpp"

namespace orvelle_engine::gif {

// Owns the file descriptor from `start` on, whether or not `start` succeeds, and closes it on
// destruction unless `finish` already has. It cannot be copied and is held through a unique_ptr
// because giflib keeps its address as UserData, which must stay valid while a GifWriter is moved.
struct GifWriter::State {
    int fd = -1;
    std::string name;
    GifFileType* gif = nullptr;
    // Width times height of the screen: `add_frame` takes exactly this many indices, one
    // full-screen frame per call.
    std::size_t pixels = 0;
    std::array<GifByteType, buffer_bytes> buffer{};
    std::size_t used = 0;
    int write_errno = 0;  // the first failed write's error; 0 while none failed

    State(int fd_in, std::string name_in) : fd(fd_in), name(std::move(name_in)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (gif != nullptr) {
            int ignored = 0;
            // Nothing more may reach the file: the stream is abandoned.
            write_errno = write_errno != 0 ? write_errno : ECANCELED;
            // Since `put` now refuses every byte, closing only frees giflib's state, and whatever
            // is still in the buffer is dropped.
            EGifCloseFile(gif, &ignored);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Loops over partial writes and retries on EINTR; a write of 0 bytes counts as EIO. On failure
    // it records the errno and leaves `used` as it is, and every later `put` then refuses its
    // bytes.
    bool drain() {
        std::size_t done = 0;
        while (done < used) {
            const ssize_t n = ::write(fd, buffer.data() + done, used - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                write_errno = n < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        used = 0;
        return true;
    }

    // Returns the number of bytes taken: all of them, or 0 for a negative length or once any write
    // has failed, which giflib sees as a failed write. It drains only when the buffer is full, so
    // the last bytes stay buffered until `finish` drains them.
    int put(const GifByteType* bytes, int length) {
        if (write_errno != 0 || length < 0) {
            return 0;
        }
        const auto total = static_cast<std::size_t>(length);
        std::size_t done = 0;
        while (done < total) {
            if (used == buffer.size() && !drain()) {
                return 0;
            }
            const std::size_t n = std::min(total - done, buffer.size() - used);
            std::memcpy(buffer.data() + used, bytes + done, n);
            used += n;
            done += n;
        }
        return length;
    }

    // giflib's output function.
    static int output(GifFileType* gif, const GifByteType* bytes, int length) {
        return static_cast<State*>(gif->UserData)->put(bytes, length);
    }

    // A remembered write failure wins: the message is then the system's, and the kind comes from
    // Failure::of_errno (ENOSPC gives NoSpace). Otherwise giflib's code is turned into text.
    Failure error(int gif_error) const {
        if (write_errno != 0) {
            return Failure::of_errno(
                write_errno,
                fmt::format("cannot write {}: {}", name,
                            std::error_code(write_errno, std::system_category()).message()));
        }
        const char* text = GifErrorString(gif_error);
        return fmt::format("cannot write {}: {}", name,
                           text != nullptr ? text : "unknown GIF error");
    }
};

GifWriter::GifWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
GifWriter::GifWriter(GifWriter&&) noexcept = default;
GifWriter& GifWriter::operator=(GifWriter&&) noexcept = default;
GifWriter::~GifWriter() = default;

Result<GifWriter> GifWriter::start(int fd, std::string name, std::uint16_t width,
                                   std::uint16_t height) {
    auto state = std::make_unique<State>(fd, std::move(name));
    // Rejected before EGifOpen; the state's destructor still closes `fd`.
    if (width == 0 || height == 0) {
        return std::unexpected(state->error(E_GIF_ERR_DATA_TOO_BIG));
    }
    int error = 0;
    state->gif = EGifOpen(state.get(), State::output, &error);
    if (state->gif == nullptr) {
        return std::unexpected(state->error(error));
    }
    GifFileType* gif = state->gif;
    state->pixels = std::size_t{width} * height;
    // The looping and graphics-control extensions belong to GIF89a, so the header must say so.
    EGifSetGifVersion(gif, true);
    static const GifByteType app_id[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // Sub-block 1 of the looping extension: a loop count of 0, for ever.
    static const GifByteType loop[] = {1, 0, 0};
    // No global colour map: each frame carries its own 256-entry local map. The application
    // extension is its identifier block followed by the loop sub-block.
    if (EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_ERROR ||
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof app_id, app_id) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif) == GIF_ERROR) {
        return std::unexpected(state->error(gif->Error));
    }
    return GifWriter(std::move(state));
}

Result<void> GifWriter::add_frame(std::span<const std::uint8_t, 768> palette,
                                  std::span<std::uint8_t> indices) {
    State& s = *state_;
    // `finish` has already closed the stream.
    if (s.gif == nullptr) {
        return std::unexpected(s.error(E_GIF_ERR_NOT_WRITEABLE));
    }
    if (indices.size() != s.pixels) {
        return std::unexpected(s.error(E_GIF_ERR_DATA_TOO_BIG));
    }
    GifFileType* gif = s.gif;
    // Each frame stays for delay_cs hundredths of a second, is not disposed, and has no
    // transparent entry.
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.UserInputFlag = false;
    control.DelayTime = delay_cs;
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType control_bytes[4];
    const auto control_size = EGifGCBToExtension(&control, control_bytes);

    std::array<GifColorType, 256> colours{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        colours[i] = {palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]};
    }
    // giflib keeps a copy of the map it is handed.
    ColorMapObject map{};
    map.ColorCount = 256;
    map.BitsPerPixel = 8;
    map.SortFlag = false;
    map.Colors = colours.data();
    // Each frame covers the whole screen, is not interlaced, and hands giflib all width × height
    // indices in one call.
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(control_size),
                         control_bytes) == GIF_ERROR ||
        EGifPutImageDesc(gif, 0, 0, gif->SWidth, gif->SHeight, false, &map) == GIF_ERROR ||
        EGifPutLine(gif, indices.data(), static_cast<int>(indices.size())) == GIF_ERROR) {
        return std::unexpected(s.error(gif->Error));
    }
    return {};
}

Result<void> GifWriter::finish() {
    State& s = *state_;
    if (s.gif == nullptr) {
        return std::unexpected(s.error(E_GIF_ERR_NOT_WRITEABLE));
    }
    int error = 0;
    // giflib writes the trailer through `output` without looking at the
    // result; the state remembers a failure.
    const int closed = EGifCloseFile(std::exchange(s.gif, nullptr), &error);
    // EGifCloseFile frees giflib's state even when it fails; the exchange keeps the destructor
    // from closing it a second time.
    if (closed == GIF_ERROR || s.write_errno != 0) {
        return std::unexpected(s.error(error));
    }
    // The trailer may still be sitting in the buffer.
    if (!s.drain()) {
        return std::unexpected(s.error(E_GIF_ERR_WRITE_FAILED));
    }
    // Exchanged first so the destructor never closes `fd` again; a failed close is recorded so
    // that `error` gives the system's reason.
    if (::close(std::exchange(s.fd, -1)) != 0) {
        s.write_errno = errno;
        return std::unexpected(s.error(E_GIF_ERR_CLOSE_FAILED));
    }
    return {};
}

}  // namespace orvelle_engine::gif
