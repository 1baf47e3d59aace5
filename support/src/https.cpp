/*
 * HTTPS transfers through libcurl and SHA-256 through OpenSSL. easy builds each handle with the
 * shared rules. get_small collects a capped body in memory, and download_part streams into a new
 * file in dir_fd while hashing it, keeping the file only after status, final URL, size and digest
 * pass and an fsync succeeds. Write callbacks end a transfer by returning 0 and leave flags that
 * are read after curl_easy_perform to choose the Failure, so those flags are checked before
 * check_finish.
 */
#include "orvelle_support/https.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "orvelle_support/fd.hpp"

namespace orvelle_support::https {
namespace {

// Gives ctx_, stored as void*, its OpenSSL type back.
EVP_MD_CTX* md(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

// Only A to F are folded, which is all a hex digest holds.
char lower(char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string errno_text(std::string_view what, int err) {
    return fmt::format("{}: {}", what, std::strerror(err));
}

// ---- libcurl ----------------------------------------------------------------------------

void curl_global() {
    // Initialisation of a function-local static runs once, even when threads race, so
    // curl_global_init is called once per process and a failure is not retried.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A handle with the transfer rules of the top of the header.
Easy easy(const std::string& url, const Rules& rules, long read_size) {
    curl_global();
    Easy h(curl_easy_init(), &curl_easy_cleanup);
    if (!h)
        return h;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // This rule and the next allow only https, for the first request and for every redirect, so a
    // redirect cannot move to plain http.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!rules.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, rules.ca_file.c_str());
    if (!rules.user_agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, rules.user_agent.c_str());
    // A limit of zero or less sets nothing, so libcurl's default of no total limit stays.
    if (rules.total_seconds > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT, rules.total_seconds);
    if (rules.stall_seconds > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, rules.stall_seconds);
        // With a limit of 1 byte per second, a transfer that moves nothing for stall_seconds is
        // aborted.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, rules.stall_seconds);
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, read_size);
    // Stops libcurl from using signals for its timeouts, which matters when transfers run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An HTTP status of 400 or above becomes a curl error, so an error page is never taken as the
    // body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    return h;
}

std::int64_t announced_length(CURL* c) {
    // Stays -1 when the server announced no length.
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length;
}

// After a transfer: a failure of the request, or an end the caller refuses.
std::optional<Error> check_finish(CURL* c, CURLcode code, const char* errbuf,
                                  const AcceptEnd& accept_end) {
    if (code != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A 2xx status with a failing code means the response began and then broke off. No
        // response (status 0), or a 4xx or 5xx status, counts as Request.
        const bool broke_off = status >= 200 && status < 300;
        return Error{broke_off ? Failure::Interrupted : Failure::Request,
                     std::string(errbuf[0] ? errbuf : curl_easy_strerror(code))};
    }
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    // With a checker given, a final URL that cannot be read counts as refused. Without a checker,
    // every end is accepted.
    if (accept_end && (!effective || !accept_end(effective)))
        return Error{Failure::Elsewhere, {}};
    return std::nullopt;
}

struct Capped {
    std::string body;
    std::size_t cap = 0;
    bool over = false;
};

std::size_t write_capped(char* data, std::size_t, std::size_t n, void* user) {
    auto* out = static_cast<Capped*>(user);
    // Example: with cap 100, a body of 90 and a chunk of 20, 110 > 100, so none of the chunk is
    // kept. Returning less than n makes libcurl end the transfer.
    if (out->body.size() + n > out->cap) {
        out->over = true;
        return 0;  // stops the transfer
    }
    out->body.append(data, n);
    return n;
}

struct Sink {
    int fd = -1;
    Sha256* sha = nullptr;
    std::uint64_t received = 0;
    std::uint64_t limit = 0;
    bool over = false;
    int write_errno = 0;
    CURL* curl = nullptr;
    const Progress* progress = nullptr;
    std::stop_token stop;
};

std::size_t write_file(char* data, std::size_t, std::size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->stop.stop_requested())
        return 0;
    const std::int64_t length = announced_length(s->curl);
    // The announced length is checked on every chunk, so a response that claims more than the
    // limit stops at its first chunk.
    if (s->received + n > s->limit ||
        (length >= 0 && static_cast<std::uint64_t>(length) > s->limit)) {
        // The refused chunk is still counted, so the error reports how far the response got.
        s->received += n;
        s->over = true;
        return 0;
    }
    // A write may take only part of the chunk, so this loops until the whole chunk is written,
    // retrying after EINTR.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(s->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            s->write_errno = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    // The hash is updated only after the whole chunk is written, so it covers exactly the bytes in
    // the file.
    s->sha->update({data, n});
    s->received += n;
    // A Progress with no function is skipped; length is -1 when no length was announced.
    if (*s->progress)
        (*s->progress)(s->received, length);
    return n;
}

// libcurl calls this at least once a second, also while nothing arrives.
int stop_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl abort, so a stop is seen even while no chunk reaches
    // write_file.
    return static_cast<Sink*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

// ---- SHA-256 ------------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // When allocation fails, ctx_ stays null and hex returns an empty string.
    if (ctx_)
        EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(md(ctx_));
}

void Sha256::update(std::span<const char> bytes) {
    EVP_DigestUpdate(md(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The empty string on failure is not 64 hex digits, so same_digest treats it as a mismatch.
    if (!ctx_ || EVP_DigestFinal_ex(md(ctx_), digest, &n) != 1)
        return {};
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        // High nibble first: byte 0xA5 gives "a5".
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool same_digest(std::string_view a, std::string_view b) {
    // Malformed input on either side never matches, so two equal malformed strings, or two empty
    // ones, still fail.
    if (!is_sha256_hex(a) || !is_sha256_hex(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::expected<std::string, std::string> sha256_of_file(int fd, std::stop_token stop) {
    Sha256 sha;
    // One 1 MiB buffer is reused for every read.
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0;;) {
        if (stop.stop_requested())
            return std::unexpected(std::string("stopped"));
        // pread reads at an explicit offset, so the descriptor's file position is neither used nor
        // moved. An EINTR retries the same offset.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0)
            break;
        sha.update({buffer.data(), static_cast<std::size_t>(n)});
        at += n;
    }
    return sha.hex();
}

// ---- transfers ----------------------------------------------------------------------------

std::expected<std::string, Error> get_small(const std::string& url, std::size_t cap,
                                            const Rules& rules, const AcceptEnd& accept_end) {
    // A 64 KiB read size is used for small bodies.
    Easy h = easy(url, rules, 64 * 1024);
    if (!h)
        return std::unexpected(Error{Failure::Setup, "could not start a transfer"});
    Capped out{.body = {}, .cap = cap};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &write_capped);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
    // libcurl refuses early a response whose announced size exceeds cap. write_capped catches a
    // body that announced no length or a wrong one.
    curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    const CURLcode code = curl_easy_perform(h.get());
    // Checked before check_finish: the aborted write also shows as a curl failure, which would
    // otherwise be reported as Request or Interrupted.
    if (out.over || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            Error{Failure::TooLarge, {}, out.body.size(), announced_length(h.get())});
    if (auto error = check_finish(h.get(), code, errbuf, accept_end))
        return std::unexpected(std::move(*error));
    return std::move(out.body);
}

std::expected<void, Error> download_part(int dir_fd, const std::string& part,
                                         const std::string& url, const Expected& expected,
                                         const Rules& rules, const Progress& progress,
                                         std::stop_token stop, const AcceptEnd& accept_end) {
    // O_CREAT with O_EXCL and O_NOFOLLOW means the file opened is always new and never reached
    // through a symbolic link.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir_fd, part.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // A leftover of an earlier attempt (or anything planted there): the
        // entry itself goes, whatever it points to stays untouched.
        ::unlinkat(dir_fd, part.c_str(), 0);
        // If the name appears again before this second open, the open fails and is reported below
        // as a File error.
        fd = ::openat(dir_fd, part.c_str(), flags, 0644);
    }
    if (fd < 0)
        return std::unexpected(Error{Failure::File, errno_text(part, errno)});
    UniqueFd file(fd);
    bool keep_part = false;
    struct RemovePart {
        int dir;
        const std::string& part;
        bool& keep;
        // Runs on every return before keep_part is set, so a partial or failed download is
        // removed. It is declared after file, so it is destroyed first and unlinks while the
        // descriptor is still open.
        ~RemovePart() {
            if (!keep)
                ::unlinkat(dir, part.c_str(), 0);
        }
    } remove_part{dir_fd, part, keep_part};

    Sha256 sha;
    // 256 KiB reads: fewer, larger writes and hash updates than the default.
    Easy h = easy(url, rules, 256 * 1024);
    if (!h)
        return std::unexpected(Error{Failure::Setup, "could not start a transfer"});
    // The limit is the expected size, so one byte past it aborts the transfer.
    Sink sink{.fd = file.get(),
              .sha = &sha,
              .limit = expected.size,
              .curl = h.get(),
              .progress = &progress,
              .stop = stop};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &write_file);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    // The progress callback is set only when a stop can be requested, so otherwise libcurl's
    // progress calls stay off.
    if (stop.stop_possible()) {
        curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &stop_check);
        curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &sink);
    }
    const CURLcode code = curl_easy_perform(h.get());
    const std::int64_t length = announced_length(h.get());
    if (sink.over || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(Error{Failure::TooLarge, {}, sink.received, length});
    if (sink.write_errno)
        return std::unexpected(Error{Failure::File, errno_text(part, sink.write_errno)});
    // A stop that comes after the last byte is still reported as Stopped, and the file is removed.
    if (stop.stop_requested())
        return std::unexpected(Error{Failure::Stopped, {}, sink.received, length});
    if (auto error = check_finish(h.get(), code, errbuf, accept_end)) {
        error->received = sink.received;
        error->length = length;
        return std::unexpected(std::move(*error));
    }
    // Example: expected 1000, with 800 received and no announced length, fails as Size. An
    // announced length that differs from the count received also fails.
    if ((length >= 0 && static_cast<std::uint64_t>(length) != sink.received) ||
        sink.received != expected.size)
        return std::unexpected(Error{Failure::Size, {}, sink.received, length});
    // Letters are compared without regard to case, and an expected value that is not 64 hex digits
    // always fails here.
    if (!same_digest(sha.hex(), expected.sha256))
        return std::unexpected(Error{Failure::Checksum, {}, sink.received, length});
    // The data reaches storage before the file is kept.
    if (::fsync(file.get()) != 0)
        return std::unexpected(Error{Failure::File, errno_text(part, errno)});
    // Only from here does RemovePart leave the file in place.
    keep_part = true;
    return {};
}

}  // namespace orvelle_support::https
