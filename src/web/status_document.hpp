#pragma once

#include <string>

#include "common/time.hpp"
#include "http/http.hpp"
#include "service/task.hpp"

namespace planomat {

// Writes the document as compact JSON plus a line feed, in pieces of about 64 KiB, so that a
// history of hundreds of MiB is never held a second time in memory.
void writeStatusDocument(const TaskStatus& status, http::ResponseWriter& response);

}  // namespace planomat
