#pragma once

#include <string>

#include "core/task.hpp"
#include "http/http.hpp"
#include "logging/time_text.hpp"

namespace planomat {

// Writes the document as compact JSON plus a line feed, in a piece of 64 KiB and then pieces of
// 1 MiB, so that a history of hundreds of MiB is never held a second time in memory. Each piece is
// handed over to the response, which may send it while the next one is written.
void writeStatusDocument(const TaskStatus& status, http::ResponseWriter& response);

}  // namespace planomat
