// The V4L2 camera backend: devices are found under /dev (video capture nodes
// that stream and offer a format we decode), named by their stable name in
// /dev/v4l/by-id, and streamed through memory-mapped buffers with poll.
// libv4l2 wraps the device calls with its format conversion switched off, so
// frames arrive in the camera's own format.

#include <fcntl.h>
#include <fmt/format.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "camera_modes.hpp"
#include "orvelle_capture/camera_device.hpp"

namespace orvelle_capture::camera {

namespace {

namespace fs = std::filesystem;
using modes::Mode;

// The number of buffers asked of the driver; map_buffers uses the count the driver grants instead,
// which may differ.
constexpr uint32_t buffer_count = 4;
// The poll timeout of next_frame; when it runs out, the call returns an error instead of blocking.
constexpr int frame_wait_ms = 100;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Repeats the call while a signal interrupts it (EINTR); any other failure returns -1 with errno
// left set.
int xioctl(int fd, unsigned long request, void* arg) {
    int r = 0;
    do {
        r = v4l2_ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Both MJPEG and JPEG fourccs map to Mjpeg; other formats give nullopt, and offered_modes skips
// them.
std::optional<PixelFormat> our_format(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return PixelFormat::Mjpeg;
        case V4L2_PIX_FMT_YUYV:
            return PixelFormat::Yuyv;
        case V4L2_PIX_FMT_NV12:
            return PixelFormat::Nv12;
        case V4L2_PIX_FMT_RGB24:
            return PixelFormat::Rgb;
        case V4L2_PIX_FMT_BGR24:
            return PixelFormat::Bgr;
        default:
            return std::nullopt;
    }
}

// V4L2 text fields are fixed arrays that need not end in a NUL when full, so the copy stops at the
// first NUL or at the array's end.
std::string fixed_text(const uint8_t* bytes, size_t size) {
    const auto* end = std::find(bytes, bytes + size, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(end));
}

// A descriptor opened through libv4l2, closed on destruction.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The moved-from descriptor becomes -1, so only the new owner closes it.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            v4l2_close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::expected<Fd, DeviceError> open_device(const std::string& path) {
    // Opened non-blocking; next_frame waits with poll instead of blocking in the dequeue call.
    const int raw = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        const int error = errno;
        // The flag in the error is set only when the device is busy (EBUSY).
        return std::unexpected(DeviceError{path + ": " + errno_text(error), error == EBUSY});
    }
    const int fd = v4l2_fd_open(raw, V4L2_DISABLE_CONVERSION);
    if (fd < 0) {
        const int error = errno;
        ::close(raw);
        return std::unexpected(DeviceError{path + ": " + errno_text(error)});
    }
    return Fd(fd);
}

// The fastest frame interval of one format and size; 0/0 when unknown.
std::pair<uint32_t, uint32_t> fastest_interval(int fd, uint32_t fourcc, uint32_t w, uint32_t h) {
    // Keeps the smallest fraction. Example: with best at 1/30, offering 1/60 compares 1*30 < 1*60,
    // which is true, so 1/60 replaces it. Fractions with a zero part are ignored.
    std::pair<uint32_t, uint32_t> best{0, 0};
    auto faster = [&](const v4l2_fract& f) {
        if (f.numerator == 0 || f.denominator == 0)
            return;
        // a/b < c/d  <=>  a*d < c*b
        if (best.first == 0 ||
            uint64_t{f.numerator} * best.second < uint64_t{best.first} * f.denominator)
            best = {f.numerator, f.denominator};
    };
    v4l2_frmivalenum ival{};
    ival.pixel_format = fourcc;
    ival.width = w;
    ival.height = h;
    // Enumeration ends when the call fails past the last index. A stepwise or continuous range is
    // reported as one entry whose minimum is its fastest interval, hence the break.
    for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            faster(ival.discrete);
        } else {
            faster(ival.stepwise.min);
            break;
        }
    }
    return best;
}

// Every mode of the formats we decode, in the device's order.
std::vector<Mode> offered_modes(int fd) {
    std::vector<Mode> modes_found;
    auto add = [&](PixelFormat format, uint32_t fourcc, uint32_t w, uint32_t h) {
        auto [num, den] = fastest_interval(fd, fourcc, w, h);
        modes_found.push_back(Mode{format, w, h, num, den});
    };
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Only formats our_format knows get their sizes enumerated; a failed enumeration leaves the
    // result empty.
    for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        const auto format = our_format(desc.pixelformat);
        if (!format)
            continue;
        v4l2_frmsizeenum size{};
        size.pixel_format = desc.pixelformat;
        for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                add(*format, desc.pixelformat, size.discrete.width, size.discrete.height);
                continue;
            }
            // A range: the sizes we ask for that it holds, then its largest.
            const auto& s = size.stepwise;
            auto holds = [&](uint32_t w, uint32_t h) {
                // A step of 0 is treated as 1 so the modulo never divides by zero. Example:
                // min_width 160, step 16 holds 1920, since (1920 - 160) % 16 == 0.
                const uint32_t sw = std::max(s.step_width, 1u), sh = std::max(s.step_height, 1u);
                return w >= s.min_width && w <= s.max_width && (w - s.min_width) % sw == 0 &&
                       h >= s.min_height && h <= s.max_height && (h - s.min_height) % sh == 0;
            };
            for (auto [w, h] :
                 {std::pair{3840u, 2160u}, {2560u, 1440u}, {1920u, 1080u}, {1280u, 720u}}) {
                if (holds(w, h))
                    add(*format, desc.pixelformat, w, h);
            }
            // The range's largest size is always added and may repeat one of the sizes above;
            // choose then keeps the earlier entry on ties.
            add(*format, desc.pixelformat, s.max_width, s.max_height);
            // A range is reported as a single entry, so the enumeration stops here.
            break;
        }
    }
    return modes_found;
}

// A capture node that streams and offers a format we decode.
std::optional<CameraListing> probe(const std::string& path) {
    // A node that cannot be opened, including one that is busy, is left out of the listing.
    auto fd = open_device(path);
    if (!fd)
        return std::nullopt;
    v4l2_capability cap{};
    if (xioctl(fd->get(), VIDIOC_QUERYCAP, &cap) != 0)
        return std::nullopt;
    // When DEVICE_CAPS is set, device_caps describes this node alone, while capabilities covers
    // the whole physical device.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
        return std::nullopt;
    // Needs at least one decodable mode; only emptiness is checked here, and open asks for the
    // modes again.
    if (offered_modes(fd->get()).empty())
        return std::nullopt;
    return CameraListing{fixed_text(cap.bus_info, sizeof cap.bus_info),
                         fixed_text(cap.card, sizeof cap.card)};
}

// A listing together with the node path that open uses.
struct Found {
    CameraListing listing;
    std::string path;
};

// The cameras under /dev in device-number order, each identifier once.
std::vector<Found> find_cameras() {
    // Passing ec makes directory and path errors skip entries or leave a loop empty, with no
    // exception thrown. The same code is reused by the later canonical calls.
    std::error_code ec;
    // A map keyed by the number, so video2 comes before video10, unlike in name order.
    std::map<uint32_t, std::string> nodes;  // /dev/videoN by N
    for (const auto& entry : fs::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("video"))
            continue;
        uint32_t n = 0;
        const char* end = name.data() + name.size();
        // Parses the digits after "video": "video12" gives 12, while names such as "video0p" fail
        // because parsing must reach the end.
        auto [ptr, err] = std::from_chars(name.data() + 5, end, n);
        if (err == std::errc() && ptr == end)
            nodes.emplace(n, entry.path().string());
    }
    // Stable names: the by-id links, the first name (in byte order) for each node.
    std::map<std::string, std::string> stable;
    for (const auto& entry : fs::directory_iterator("/dev/v4l/by-id", ec)) {
        // Resolves the link to the node it points at; links that do not resolve are skipped.
        const fs::path target = fs::canonical(entry.path(), ec);
        if (ec)
            continue;
        const std::string name = entry.path().filename().string();
        auto [it, added] = stable.emplace(target.string(), name);
        // Keeping the smallest name makes the choice independent of the order in which the
        // directory lists entries.
        if (!added && name < it->second)
            it->second = name;
    }
    std::vector<Found> found;
    std::set<std::string> ids;
    for (const auto& [n, path] : nodes) {
        auto listing = probe(path);
        if (!listing)
            continue;
        // The node's canonical path is matched against the resolved link targets, so the stable
        // name replaces the listing's id when there is one.
        if (auto it = stable.find(fs::canonical(path, ec).string()); !ec && it != stable.end())
            listing->id = it->second;
        if (listing->id.empty())
            listing->id = path;
        // Nodes of one device that share an identifier: the first stands for it.
        if (ids.insert(listing->id).second)
            found.push_back({std::move(*listing), path});
    }
    return found;
}

class V4l2Device final : public CameraDevice {
  public:
    // MAP_FAILED marks a buffer that was never mapped, so the destructor leaves it alone.
    struct Buffer {
        void* start = MAP_FAILED;
        size_t length = 0;
    };

    V4l2Device(Fd fd, Mode mode, uint32_t stride)
        : fd_(std::move(fd)), mode_(mode), stride_(stride) {}

    ResolutionRequest picture_size() const override { return {mode_.width, mode_.height}; }

    // The order matters: the stream is stopped first, then the buffers are unmapped, then the
    // driver's buffers are freed by asking for zero.
    ~V4l2Device() override {
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
        }
        for (Buffer& b : buffers_) {
            if (b.start != MAP_FAILED)
                v4l2_munmap(b.start, b.length);
        }
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        req.count = 0;
        xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
    }

    // Asks for the buffers and maps them.
    std::expected<void, DeviceError> map_buffers() {
        // Must run before start_stream. If a later buffer fails, the ones already mapped are in
        // buffers_ and the destructor unmaps them.
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        req.count = buffer_count;
        if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) != 0)
            return fail("asking for buffers");
        if (req.count == 0)
            return std::unexpected(DeviceError{"the camera gave no buffers"});
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buf) != 0)
                return fail("asking for a buffer");
            Buffer b;
            b.length = buf.length;
            b.start = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                                buf.m.offset);
            if (b.start == MAP_FAILED)
                return fail("mapping a buffer");
            buffers_.push_back(b);
        }
        return {};
    }

    // Every mapped buffer is queued before streaming starts; streaming_ tells the destructor to
    // stop the stream.
    std::expected<void, DeviceError> start_stream() override {
        for (uint32_t i = 0; i < buffers_.size(); ++i) {
            if (!queue(i))
                return fail("queueing a buffer");
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) != 0)
            return fail("starting the stream");
        streaming_ = true;
        return {};
    }

    std::expected<RawFrame, std::string> next_frame() override {
        // Requeues the buffer behind the previous frame, so the bytes of that frame are only valid
        // until this call.
        if (held_) {
            queue(*held_);
            held_.reset();
        }
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, frame_wait_ms);
        if (ready == 0)
            return std::unexpected("no frame in time");
        if (ready < 0)
            return std::unexpected(errno_text(errno));
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_.get(), VIDIOC_DQBUF, &buf) != 0)
            return std::unexpected(errno_text(errno));
        if (buf.index >= buffers_.size())
            return std::unexpected("a buffer the camera never gave");
        // A damaged buffer goes straight back to the driver and is not held.
        if (buf.flags & V4L2_BUF_FLAG_ERROR) {
            queue(buf.index);
            return std::unexpected("a damaged frame");
        }
        held_ = buf.index;
        const Buffer& b = buffers_[buf.index];
        // A bytesused of 0 is read as the whole buffer; larger values are clamped to the mapped
        // length.
        const size_t used =
            buf.bytesused == 0 ? b.length : std::min<size_t>(buf.bytesused, b.length);
        // Motion JPEG is compressed and has no rows, so its stride is passed as 0.
        return RawFrame{mode_.format,
                        mode_.width,
                        mode_.height,
                        mode_.format == PixelFormat::Mjpeg ? 0 : stride_,
                        {static_cast<const uint8_t*>(b.start), used}};
    }

  private:
    std::unexpected<DeviceError> fail(const char* what) const {
        // errno is read first, before building the message can change it.
        const int error = errno;
        return std::unexpected(
            DeviceError{std::string(what) + ": " + errno_text(error), error == EBUSY});
    }

    bool queue(uint32_t index) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = index;
        return xioctl(fd_.get(), VIDIOC_QBUF, &buf) == 0;
    }

    Fd fd_;
    Mode mode_;
    uint32_t stride_;
    std::vector<Buffer> buffers_;
    // Set after each dequeue so the next call can hand the buffer back; while set, the driver
    // cannot refill that buffer.
    std::optional<uint32_t> held_;  // the buffer behind the last frame handed out
    bool streaming_ = false;
};

// Maps each format back to a fourcc, using MJPEG for Mjpeg; 0 only for a value outside the
// enumeration.
uint32_t fourcc_of(PixelFormat format) {
    switch (format) {
        case PixelFormat::Mjpeg:
            return V4L2_PIX_FMT_MJPEG;
        case PixelFormat::Yuyv:
            return V4L2_PIX_FMT_YUYV;
        case PixelFormat::Nv12:
            return V4L2_PIX_FMT_NV12;
        case PixelFormat::Rgb:
            return V4L2_PIX_FMT_RGB24;
        case PixelFormat::Bgr:
            return V4L2_PIX_FMT_BGR24;
    }
    return 0;
}

class V4l2Backend final : public CameraBackend {
  public:
    // Scans the devices again on every call; a camera's position here is the index open accepts.
    std::vector<CameraListing> list() override {
        std::vector<CameraListing> out;
        for (Found& f : find_cameras())
            out.push_back(std::move(f.listing));
        return out;
    }

    std::expected<std::unique_ptr<CameraDevice>, DeviceError> open(
        const CameraSelector& camera, const FormatRequest& request) override {
        // Scans again, so an index counts positions in the list found now, and an identifier must
        // equal a stable name or fallback path.
        const std::vector<Found> cameras = find_cameras();
        const Found* found = nullptr;
        if (const auto* index = std::get_if<uint32_t>(&camera)) {
            if (*index < cameras.size())
                found = &cameras[*index];
        } else {
            const auto& id = std::get<std::string>(camera);
            for (const Found& f : cameras) {
                if (f.listing.id == id) {
                    found = &f;
                    break;
                }
            }
        }
        if (!found)
            return std::unexpected(DeviceError{"no such camera"});

        auto fd = open_device(found->path);
        if (!fd)
            return std::unexpected(fd.error());
        std::vector<Mode> offered = offered_modes(fd->get());
        // Tells a camera that offers nothing apart from one whose every mode is too large, so the
        // error can name the size limit.
        const bool any = !offered.empty();
        std::erase_if(offered, [](const Mode& m) {
            return m.width > max_camera_side || m.height > max_camera_side;
        });
        if (any && offered.empty())
            return std::unexpected(
                DeviceError{fmt::format("the camera {} offers only pictures larger than {} x {}",
                                        found->listing.name, max_camera_side, max_camera_side)});
        const auto mode = modes::choose(offered, request);
        if (!mode)
            return std::unexpected(DeviceError{"the camera offers no such picture format"});

        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = mode->width;
        fmt.fmt.pix.height = mode->height;
        fmt.fmt.pix.pixelformat = fourcc_of(mode->format);
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        // The driver may adjust the format it is given, so the result is checked below.
        if (xioctl(fd->get(), VIDIOC_S_FMT, &fmt) != 0) {
            const int error = errno;
            return std::unexpected(
                DeviceError{"setting the picture format: " + errno_text(error), error == EBUSY});
        }
        // Any substitution of format or size is refused, since frames would otherwise be read with
        // the wrong layout.
        if (our_format(fmt.fmt.pix.pixelformat) != mode->format ||
            fmt.fmt.pix.width != mode->width || fmt.fmt.pix.height != mode->height)
            return std::unexpected(DeviceError{"the camera did not take the picture format"});
        uint32_t stride = fmt.fmt.pix.bytesperline;
        // With no stride reported, it is derived from the width. For example, YUYV at 640 gives
        // 1280 (2 bytes a pixel), NV12 gives 640 (the luma row), and RGB or BGR gives 1920.
        if (stride == 0 && mode->format != PixelFormat::Mjpeg)
            stride = mode->format == PixelFormat::Yuyv   ? mode->width * 2
                     : mode->format == PixelFormat::Nv12 ? mode->width
                                                         : mode->width * 3;

        // An interval of 0 means the rate is unknown, so the device keeps its own.
        if (mode->interval_num != 0) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd->get(), VIDIOC_G_PARM, &parm) == 0 &&
                (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
                parm.parm.capture.timeperframe = {mode->interval_num, mode->interval_den};
                xioctl(fd->get(), VIDIOC_S_PARM, &parm);  // a rate it refuses leaves its own
            }
        }

        // The device now owns the descriptor; if mapping fails, destroying it releases the buffers
        // and closes the descriptor.
        auto device = std::make_unique<V4l2Device>(std::move(*fd), *mode, stride);
        if (auto mapped = device->map_buffers(); !mapped)
            return std::unexpected(mapped.error());
        return device;
    }
};

}  // namespace

// Each call makes a new backend; the backend keeps no device state between list and open.
std::shared_ptr<CameraBackend> v4l2_backend() {
    return std::make_shared<V4l2Backend>();
}

}  // namespace orvelle_capture::camera
