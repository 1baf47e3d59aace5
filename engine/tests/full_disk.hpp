#pragma once
// A small file system of its own (tmpfs) on a new folder, filled up to the
// last byte on request, so a test can watch a write fail with "No space left
// on device". Unmounted and removed with the object.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orvelle_engine_test {

class FullDisk {
  public:
    // Mounts a tmpfs of `kib` KiB; null with the reason in `why` where
    // mounting is impossible (no privilege to mount).
    static std::unique_ptr<FullDisk> mount(std::size_t kib, std::string& why) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvelle-disk-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            why = std::string("cannot make a folder: ") + std::strerror(errno);
            return nullptr;
        }
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            ::rmdir(pattern.c_str());
            return nullptr;
        }
        return std::unique_ptr<FullDisk>(new FullDisk(pattern));
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    ~FullDisk() {
        ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }

    const std::filesystem::path& path() const { return path_; }

    // Writes "filler" until the file system has no byte left.
    void fill() const {
        std::ofstream out(path_ / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            out.flush();
        }
    }

    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    explicit FullDisk(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace orvelle_engine_test
