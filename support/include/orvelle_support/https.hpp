#pragma once
// Checked HTTPS transfers through libcurl (library `orvelle_support_https`,
// linked by the components that download): the program's transfer rules in
// one place, and a download into a file that is checked against a known size
// and SHA-256 before anyone may use it.
//
// Rules of every transfer: HTTPS only, also after redirects (at most 5),
// peer certificate and host name checked, signals never used. A download
// writes "{name}.part" in a folder given by its descriptor, created with
// O_CREAT|O_EXCL|O_NOFOLLOW (an entry already there is unlinked, never
// followed), hashes while writing, stops at the expected size, and keeps the
// file only when the bytes received equal the length the server announced
// (when it did), the expected size and the expected SHA-256; then it is
// fsynced and left for the caller to rename. Any failure removes it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvelle_support::https {

// SHA-256, streamed.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const char> bytes);
    // The digest as 64 lower-case hex digits; the object is spent after it.
    std::string hex();

  private:
    void* ctx_;  // EVP_MD_CTX
};

// Whether `text` is 64 hex digits (either case).
bool is_sha256_hex(std::string_view text);
// Whether two SHA-256 hex texts name the same digest (case ignored).
bool same_digest(std::string_view a, std::string_view b);

// The SHA-256 of a whole open file, read from its start in 1 MiB pieces;
// an error is the file system's text. Stops early (with an error) when
// `stop` is requested.
std::expected<std::string, std::string> sha256_of_file(int fd, std::stop_token stop = {});

struct Rules {
    std::string ca_file;     // empty: the system's certificate authorities
    std::string user_agent;  // empty: none sent
    long total_seconds = 0;  // limit of the whole transfer; 0: none
    long stall_seconds = 0;  // abort after this long without a byte; 0: never
};

enum class Failure {
    Setup,        // libcurl or the hash could not start
    Request,      // no answer, TLS failure, HTTP error status, refused redirect
    Interrupted,  // the answer was 2xx and broke off while its body came
    Elsewhere,    // the transfer ended at an address the caller refused
    TooLarge,     // more bytes than expected (announced or received)
    Size,         // fewer bytes than expected, or not what the server announced
    Checksum,     // the bytes are not the expected ones
    File,         // the partial file could not be created or written
    Stopped,      // the stop token was requested
};

struct Error {
    Failure failure = Failure::Setup;
    std::string text;            // libcurl's or the file system's text, else empty
    std::uint64_t received = 0;  // body bytes received (with a refused piece)
    std::int64_t length = -1;    // the Content-Length announced, -1 when none
};

// What a download must turn out to be.
struct Expected {
    std::uint64_t size = 0;
    std::string sha256;  // 64 hex digits
};

// Body bytes received so far and the announced length (-1 when none).
using Progress = std::function<void(std::uint64_t received, std::int64_t length)>;
// Whether the address a transfer ended at (after redirects) is acceptable.
using AcceptEnd = std::function<bool(std::string_view effective_url)>;

// Fetches `url` into the new file `part` in the folder `dir_fd`, checked
// against `expected` (see the top of this file). On success the file is
// complete, fsynced and still named `part`.
std::expected<void, Error> download_part(int dir_fd, const std::string& part,
                                         const std::string& url, const Expected& expected,
                                         const Rules& rules, const Progress& progress = {},
                                         std::stop_token stop = {},
                                         const AcceptEnd& accept_end = {});

// The whole body of `url` when it is at most `cap` bytes (else TooLarge).
std::expected<std::string, Error> get_small(const std::string& url, std::size_t cap,
                                            const Rules& rules, const AcceptEnd& accept_end = {});

}  // namespace orvelle_support::https
