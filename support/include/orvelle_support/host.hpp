#pragma once
// This machine's name as the names of our temporary files carry it, so that
// a sweep in a folder shared between machines (a home on NFS) removes only
// what a process of this machine left.

#include <string>

namespace orvelle_support {

// The host name with "/", "\\", " ", "(", ")" and control characters as "-",
// at most 64 bytes on a code point boundary, "localhost" when there is none.
std::string file_host_name();

}  // namespace orvelle_support
