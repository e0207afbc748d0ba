#include "web/live_output.hpp"

#include <optional>

#include "base/utf8.hpp"
#include "base/utf8_repair.hpp"
#include "core/script_output.hpp"
#include "http/form.hpp"
#include "web/guards.hpp"

namespace planomat {

std::string liveOutputText(std::string_view output, TextEncoding encoding) {
  if (output.size() > kOutputLimit) output = output.substr(0, kOutputLimit);
  std::optional<std::string> decoded = decodedFromCodePage(output, encoding);
  std::string_view text = decoded ? std::string_view(*decoded) : output;
  text.remove_suffix(utf8::unfinishedTail(text));
  return repairUtf8(text);
}

namespace {

// The shared text is made by a plain function, one for each encoding a task may name.
std::string asUtf8(std::string_view kept) { return liveOutputText(kept, TextEncoding::utf8); }
std::string asOem(std::string_view kept) { return liveOutputText(kept, TextEncoding::oem); }
std::string asFound(std::string_view kept) { return liveOutputText(kept, TextEncoding::automatic); }

ScriptOutput::Shape shapeFor(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::oem:
      return asOem;
    case TextEncoding::automatic:
      return asFound;
    case TextEncoding::utf8:
      break;
  }
  return asUtf8;
}

}  // namespace

void handleOutput(Service& service, http::ResponseWriter& response, http::Request& request) {
  TaskPtr task = service.findTask(queryValue(request, "name"));
  if (!task) {
    writeError(response, "Task not found", 404);
    return;
  }
  // Decoded and repaired once and shared with the other readers of the same moment; the run's
  // writer never waits for it.
  std::optional<SharedLiveOutput> live = task->sharedLiveOutput(shapeFor(task->outputEncoding()));
  if (!live) {
    response.writeHeader(204);
    return;
  }
  response.headers().set("Content-Type", http::kPlainText);
  response.headers().set("X-Run-Started", rfc3339(live->started.wall));
  response.write(*live->output.text);
}

}  // namespace planomat
