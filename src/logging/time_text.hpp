#pragma once

#include <chrono>
#include <string>

#include "base/time_point.hpp"

namespace planomat {

// RFC 3339 in the local zone, fraction trimmed of trailing zeros, "Z" for a zero offset:
// 2025-03-04T05:06:07.25+01:00.
std::string rfc3339(std::chrono::system_clock::time_point wall);

// The page's start-time text: 2024-03-05 09:07:03.25 +0100 CET m=+0.018204300, where m= is
// the monotonic reading in seconds since the process began.
std::string startTimeText(const TimePoint& time);

// The log prefix "2024/03/05 09:07:03" in the local zone.
std::string logTimestamp(std::chrono::system_clock::time_point wall);

// The local zone's offset from UTC at an instant, such as +3600 s for Berlin in winter.
std::chrono::seconds localUtcOffset(std::chrono::sys_seconds instant);

}  // namespace planomat
