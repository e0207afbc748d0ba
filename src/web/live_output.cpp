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

void handleOutput(Service& service, http::ResponseWriter& response, http::Request& request) {
  TaskPtr task = service.findTask(queryValue(request, "name"));
  if (!task) {
    writeError(response, "Task not found", 404);
    return;
  }
  // Shared with the other readers of the same moment; the run's writer never waits for it.
  std::optional<SharedLiveOutput> live = task->sharedLiveOutput();
  if (!live) {
    response.writeHeader(204);
    return;
  }
  std::string text = liveOutputText(*live->output.text, task->outputEncoding());
  response.headers().set("Content-Type", http::kPlainText);
  response.headers().set("X-Run-Started", rfc3339(live->started.wall));
  response.write(text);
}

}  // namespace planomat
