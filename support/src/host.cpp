/*
 * Turns the machine's host name into text fit for a file name: valid UTF-8, with separators,
 * spaces, parentheses and control bytes as '-', at most 64 bytes, and "localhost" when empty.
 */
#include "orvelle_support/host.hpp"

#include <unistd.h>

#include <array>

#include "orvelle_support/utf8.hpp"

namespace orvelle_support {

std::string file_host_name() {
    std::array<char, 256> buffer{};
    std::string host;
    // Passing size() - 1 keeps the zeroed last byte as a terminator when a long name is cut.
    if (::gethostname(buffer.data(), buffer.size() - 1) == 0)
        host = utf8::to_valid(buffer.data());
    for (char& c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ' ' || c == '(' || c == ')' || u < 0x20 || u == 0x7f)
            c = '-';
    }
    host = std::string(utf8::cut_bytes(host, 64));
    return host.empty() ? std::string("localhost") : host;
}

}  // namespace orvelle_support
