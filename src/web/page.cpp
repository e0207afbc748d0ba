#include "web/page.hpp"

#include <optional>
#include <utility>

#include "web/assets.hpp"
#include "web/guards.hpp"

namespace planomat {
namespace {

constexpr std::size_t kFlushSize = 32 * 1024;

// The parsed template: set once at initialisation, read-only while serving.
std::optional<PageTemplate>& pageTemplate() {
  static std::optional<PageTemplate> parsed;
  return parsed;
}

class PageValues final : public TemplateData {
 public:
  explicit PageValues(const PageData& data) : data_(data) {}

  Result<std::string_view> text(std::string_view name) const override {
    if (name == "Title") return data_.Title;
    if (name == "Started") return data_.Started;
    if (name == "CSRFToken") return data_.CSRFToken;
    if (name == "ListenHost") return data_.ListenHost;
    return fail("no value " + std::string(name));
  }

  Result<bool> flag(std::string_view name) const override {
    if (name == "CanOperate") return data_.CanOperate;
    if (name == "CanAdmin") return data_.CanAdmin;
    return fail("no flag " + std::string(name));
  }

  Result<> forEach(std::string_view list,
                   const std::function<Result<>(const TemplateData&)>& item) const override;

 private:
  const PageData& data_;
};

// One row's values; the page's values stay visible beneath them.
class TaskValues final : public TemplateData {
 public:
  TaskValues(TaskSettings task, std::string_view onFailure, const TemplateData& page)
      : task_(std::move(task)), onFailure_(onFailure), page_(page) {}

  Result<std::string_view> text(std::string_view name) const override {
    if (name == "Name") return task_.Name;
    if (name == "Path") return task_.Path;
    if (name == "Interval") return task_.Interval;
    if (name == "Timeout") return task_.Timeout;
    if (name == "OnFailure") return onFailure_;
    return page_.text(name);
  }

  Result<bool> flag(std::string_view name) const override {
    if (name == "Enabled") return task_.Enabled;
    return page_.flag(name);
  }

  Result<> forEach(std::string_view list,
                   const std::function<Result<>(const TemplateData&)>& item) const override {
    return page_.forEach(list, item);
  }

 private:
  TaskSettings task_;
  std::string_view onFailure_;  // fixed in the task, which the page's snapshot keeps alive
  const TemplateData& page_;
};

Result<> PageValues::forEach(std::string_view list,
                             const std::function<Result<>(const TemplateData&)>& item) const {
  if (list != "Tasks") return fail("no list " + std::string(list));
  if (data_.Tasks == nullptr) return {};
  for (const TaskPtr& task : *data_.Tasks) {
    if (!task) return fail("task list holds an empty entry");
    // The snapshot is taken and the lock released before anything of the row is written.
    if (auto rendered = item(TaskValues(task->settings(), task->OnFailure, *this)); !rendered)
      return rendered;
  }
  return {};
}

// Collects the page in pieces and sends each piece once it is large enough.
class PageStream {
 public:
  explicit PageStream(http::ResponseWriter& response) : response_(response) {}

  void append(std::string_view text) {
    pending_ += text;
    // The threshold is tested after appending, so a text is never split: 32,000 pending bytes plus
    // 1,000 new ones leave as one write of 33,000.
    if (pending_.size() >= kFlushSize) flush();
  }

  void flush() {
    // Headers are set before the first body byte and only once, however many pieces follow.
    if (!response_.headerWritten()) {
      response_.headers().set("Content-Type", "text/html; charset=utf-8");
      response_.writeHeader(200);
    }
    if (!pending_.empty()) response_.write(pending_);
    pending_.clear();
  }

  bool anythingRendered() const { return response_.headerWritten() || !pending_.empty(); }

 private:
  http::ResponseWriter& response_;
  std::string pending_;
};

}  // namespace

const TemplateSchema& pageSchema() {
  static const TemplateSchema schema{{"Title", "Started", "CSRFToken", "ListenHost"},
                                     "Tasks",
                                     {"Name", "Path", "Interval", "Timeout", "OnFailure"},
                                     {"Enabled", "CanOperate", "CanAdmin"},
                                     {"CanOperate", "CanAdmin"}};
  return schema;
}

Result<PageTemplate> parsePageTemplate(std::string_view source) {
  return PageTemplate::parse("index.html", source, pageSchema());
}

Result<> loadPageTemplate() {
  auto parsed = parsePageTemplate(assets::indexHtml);
  if (!parsed) return std::unexpected(parsed.error());
  pageTemplate() = std::move(*parsed);
  return {};
}

std::string csrfToken(const Service& service) { return service.loaded.csrfKey + ":1"; }

PageData pageData(const Service& service) {
  ConfigSnapshotPtr snapshot = service.registry->snapshot();
  const auto& tasks = snapshot->config.Tasks;
  PageData data{"Planomat", startTimeText(service.startedAt), tasks ? &*tasks : nullptr,
                csrfToken(service), service.loaded.config.Listen};
  data.Snapshot = std::move(snapshot);
  return data;
}

PageData pageData(const Service& service, const http::Request& request) {
  PageData data = pageData(service);
  const access::Principal* principal = principalOf(request);
  if (!principal) return data;
  data.CSRFToken = pageTokenFor(service, principal);
  data.CanOperate = access::allows(principal->role, access::Role::operator_);
  data.CanAdmin = access::allows(principal->role, access::Role::admin);
  return data;
}

void renderPage(const PageTemplate& page, const TemplateData& data,
                http::ResponseWriter& response) {
  PageStream stream(response);
  auto rendered = page.render(data, [&](std::string_view text) { stream.append(text); });
  // Text still waiting in the stream counts as output. If the third row fails with 5 KB pending,
  // those 5 KB are sent with status 200 and the error text follows them.
  if (!rendered && !stream.anythingRendered()) {
    writeError(response, rendered.error().message, 500);
    return;
  }
  // Sends what stayed below the threshold; for a page that rendered to nothing, this is what sends
  // the status and headers.
  stream.flush();
  // Status and headers have gone out, so the error can only follow the partial page.
  if (!rendered) writeError(response, rendered.error().message, 500);
}

void handleIndex(const Service& service, http::ResponseWriter& response, http::Request& request) {
  const std::optional<PageTemplate>& page = pageTemplate();
  if (!page) {
    writeError(response, "page template not loaded", 500);
    return;
  }
  PageData data = pageData(service, request);
  renderPage(*page, PageValues(data), response);
}

}  // namespace planomat
