#include "web/live_output.hpp"

#include <optional>

#include "base/utf8_repair.hpp"
#include "core/script_output.hpp"
#include "http/form.hpp"
#include "web/guards.hpp"

namespace planomat {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of a UTF-8 sequence that `lead` begins, 0 when it begins none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` in a valid sequence (no overlong form, no surrogate,
// nothing above U+10FFFF).
bool secondByteFits(unsigned char lead, unsigned char second) {
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  return second >= low && second <= high;
}

// How many bytes at the end form the valid beginning of a sequence that is not complete yet.
std::size_t unfinishedTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto lead = static_cast<unsigned char>(text[text.size() - back]);
    if (isContinuation(lead)) continue;
    std::size_t length = sequenceLength(lead);
    if (length <= back) return 0;
    if (back >= 2 &&
        !secondByteFits(lead, static_cast<unsigned char>(text[text.size() - back + 1])))
      return 0;
    return back;
  }
  return 0;
}

}  // namespace

std::string liveOutputText(std::string_view output) {
  if (output.size() > kOutputLimit) output = output.substr(0, kOutputLimit);
  output.remove_suffix(unfinishedTail(output));
  return repairUtf8(output);
}

void handleOutput(Service& service, http::ResponseWriter& response, http::Request& request) {
  TaskPtr task = service.findTask(queryValue(request, "name"));
  if (!task) {
    writeError(response, "Task not found", 404);
    return;
  }
  // Repaired once and shared with the other readers of the same moment; the run's writer never
  // waits for it.
  std::optional<SharedLiveOutput> live = task->sharedLiveOutput(liveOutputText);
  if (!live) {
    response.writeHeader(204);
    return;
  }
  response.headers().set("Content-Type", http::kPlainText);
  response.headers().set("X-Run-Started", rfc3339(live->started.wall));
  response.write(*live->output.text);
}

}  // namespace planomat
