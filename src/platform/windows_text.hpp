#pragma once

// Text at the Windows boundary: UTF-8 inside the program, UTF-16 in the system's calls.

#include <cstdint>
#include <string>
#include <string_view>

namespace planomat::platform {

// Invalid UTF-8 becomes U+FFFD; the conversions never fail.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, in the lower case of the error texts and without the
// closing period: "the system cannot find the file specified".
std::string systemReason(std::uint32_t error);

// An NTSTATUS as "status 0xc0000001".
std::string ntStatusText(long status);

}  // namespace planomat::platform
