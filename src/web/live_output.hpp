#pragma once

#include <string>
#include <string_view>

#include "core/output_encoding.hpp"
#include "http/http.hpp"
#include "service/service.hpp"

namespace planomat {

// The output a running run has produced so far, as the route sends it: at most the bytes the
// run keeps, decoded as the task's encoding asks (as the history entry will be), an unfinished
// UTF-8 sequence at the end held back (its remaining bytes may still arrive), every other byte
// outside valid UTF-8 replaced by U+FFFD.
std::string liveOutputText(std::string_view output, TextEncoding encoding = TextEncoding::utf8);

// GET /api/output?name=<task>, with any method: the running run's output so far as plain
// text with its start in "X-Run-Started"; 204 without a body when the task is not running.
void handleOutput(Service& service, http::ResponseWriter& response, http::Request& request);

}  // namespace planomat
