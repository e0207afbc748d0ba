#include "web/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/task_lock_probe.hpp"
#include "support/fake_http.hpp"
#include "support/test_service.hpp"
#include "web/assets.hpp"
#include "web/escape.hpp"

namespace planomat {
namespace {

using testing::FakeRequest;
using testing::makeTask;
using testing::RecordingResponse;
using testing::TestCredentials;

class PageTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. render only builds a service and calls the
  // handler, so the template has to be in place by then.
  static void SetUpTestSuite() { ASSERT_TRUE(loadPageTemplate()); }

  // Builds the service with these tasks and secret and renders the page for `request`.
  RecordingResponse render(std::optional<std::vector<TaskPtr>> tasks,
                           const std::string& csrfKey = TestCredentials{}.csrfKey,
                           FakeRequest request = FakeRequest("GET", "/")) {
    testing::TestSetup setup;
    setup.credentials.csrfKey = csrfKey;
    setup.tasks = std::move(tasks);
    // Destroys the service of an earlier render and builds a new one, so a reference taken from
    // service() before a second render dangles. Keeping it in the fixture lets a test read
    // startedAt after the page was made.
    fixture_.emplace(setup);
    RecordingResponse response;
    handleIndex(service(), response, request);
    return response;
  }

  // Call this only after render: the optional is empty until then, and dereferencing it empty is
  // undefined.
  Service& service() { return fixture_->service; }

  // Returns what lies between the two tags. The 7 is the length of the opening tag: with "ab"
  // between the tags and the opening one at index 0, end is 9 and the result is the 2 characters
  // from index 7.
  static std::string tableBody(const std::string& page) {
    auto start = page.find("<tbody>");
    auto end = page.find("</tbody>");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return page.substr(start + 7, end - start - 7);
  }

  std::optional<testing::TestService> fixture_;
};

TEST_F(PageTest, AnswersHtmlWithNoOtherHeader) {
  RecordingResponse response = render(std::vector<TaskPtr>{});
  EXPECT_EQ(response.status, 200);
  const auto& fields = response.finalHeaders().fields();
  // Stops the test on a mismatch, because fields[0] on an empty list would be out of range.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "Content-Type");
  EXPECT_EQ(fields[0].second, "text/html; charset=utf-8");
}

TEST_F(PageTest, FillsThePageValues) {
  RecordingResponse response = render(std::vector<TaskPtr>{});
  const std::string& page = response.body;
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Planomat</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Planomat</h1>"), std::string::npos);
  // Taken from the same startedAt the page was rendered with, so no second clock reading can make
  // the texts differ. It is escaped before the search because it contains a plus sign.
  std::string started = startTimeText(service().startedAt);
  EXPECT_NE(page.find("<p class=\"muted small\">Gestartet: " + markupEscaped(started) +
                      " &middot; Lauscht auf: 127.0.0.1:8080</p>"),
            std::string::npos);
  EXPECT_NE(page.find("const CSRF = \"" + TestCredentials{}.token() + "\";"), std::string::npos);
  // Nothing of the template's own syntax or notes reaches the browser.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_EQ(page.find("<!--"), std::string::npos);
}

TEST_F(PageTest, WritesThePlusSignsOfTheStartTimeAsReferences) {
  std::string page = render(std::vector<TaskPtr>{}).body;
  // Cuts out the start time line alone, so a plus sign elsewhere on the page, in the script for
  // example, cannot fail the last check.
  auto line = page.substr(page.find("Gestartet: "));
  line = line.substr(0, line.find("</p>"));
  EXPECT_NE(line.find(" m=&#43;"), std::string::npos) << line;
  EXPECT_EQ(line.find('+'), std::string::npos) << line;
}

TEST_F(PageTest, RendersOneRowPerTaskInOrder) {
  std::string page = render(std::vector<TaskPtr>{makeTask("backup", "b.ps1", "5m", true),
                                                 makeTask("report", "sub/r.ps1", "", false),
                                                 makeTask("backup", "b2.ps1", "1h", true)})
                         .body;
  std::string rows = tableBody(page);
  auto first = rows.find("<tr id=\"row-backup\">");
  auto second = rows.find("<tr id=\"row-report\">");
  // Two tasks may share a name and each still gets its row. The search starts one past the first
  // hit, otherwise it would find the first row again.
  auto third = rows.find("<tr id=\"row-backup\">", first + 1);
  // npos is the largest size value, so a missing third row would pass the order checks below.
  // These assertions rule that out first.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(rows.find("<td><code>sub/r.ps1</code></td>"), std::string::npos);
  EXPECT_NE(rows.find("<td><code>b2.ps1</code></td>"), std::string::npos);
}

TEST_F(PageTest, ShowsTheEnabledBranch) {
  std::string rows = tableBody(render(std::vector<TaskPtr>{makeTask("on", "a.ps1", "5m", true),
                                                           makeTask("off", "b.ps1", "5m", false)})
                                   .body);
  EXPECT_NE(rows.find("<span id=\"status-on\" class=\"pill on\">Aktiv</span>"), std::string::npos);
  EXPECT_NE(rows.find("<span id=\"status-off\" class=\"pill off\">Deaktiviert</span>"),
            std::string::npos);
  // The running badge starts hidden whatever the task does.
  EXPECT_NE(rows.find("<span id=\"running-on\" class=\"pill run\" style=\"display: none\">"
                      "Läuft…</span>"),
            std::string::npos);
  EXPECT_NE(rows.find("<span id=\"next-on\" class=\"muted\">–</span>"), std::string::npos);
  EXPECT_NE(rows.find("<span id=\"waiting-off\" class=\"pill wait\" style=\"display: none\">"
                      "wartet</span>"),
            std::string::npos);
}

TEST_F(PageTest, RendersAnEmptyIntervalAsAnEmptyInput) {
  std::string rows = tableBody(render(std::vector<TaskPtr>{makeTask("t", "a.ps1", "", true)}).body);
  // The piece runs to the end of the tag, so it proves that the value attribute stays when the
  // interval is empty and that nothing is added after the placeholder.
  EXPECT_NE(
      rows.find("<input class=\"grow\" id=\"ival-t\" value=\"\" placeholder=\"z.B. 5m, 1h\">"),
      std::string::npos);
}

TEST_F(PageTest, RendersAnEmptyTableBodyWithoutTasks) {
  // An empty list and no list at all must look the same: no row, just the blanks of the template.
  for (auto tasks : {std::optional<std::vector<TaskPtr>>{std::vector<TaskPtr>{}},
                     std::optional<std::vector<TaskPtr>>{}}) {
    std::string rows = tableBody(render(tasks).body);
    EXPECT_EQ(rows.find_first_not_of(" \n"), std::string::npos) << rows;
  }
}

TEST_F(PageTest, EscapesAHostileTaskAtEveryInsertionPoint) {
  // Mixes characters that an escaper changes with some that must pass. The bytes c3 a4 are an
  // a-umlaut in UTF-8 and stay in both forms; e2 80 a8 are the line separator U+2028, which only
  // the script form rewrites.
  const std::string name = "a\"b'c<d>&e+f g\\h/i\xc3\xa4\xe2\x80\xa8";
  const std::string path = "C:\\x\\<y>&\"z\".ps1";
  const std::string interval = "5m\" autofocus onfocus=\"alert(1)";
  std::string page = render(std::vector<TaskPtr>{makeTask(name, path, interval, true)}).body;
  const std::string m = markupEscaped(name);
  const std::string s = scriptEscaped(name);
  // Pins both escapers to literal text. The pieces below are built from their output, so on their
  // own they would agree with a broken escaper too.
  EXPECT_EQ(m, "a&#34;b&#39;c&lt;d&gt;&amp;e&#43;f g\\h/i\xc3\xa4\xe2\x80\xa8");
  EXPECT_EQ(s, "a\\u0022b\\u0027c\\u003cd\\u003e\\u0026e\\u002bf g\\\\h\\/i\xc3\xa4\\u2028");

  // Element text and plain attributes take the markup form, the strings inside onclick take the
  // script form. That form has no raw quotation mark, apostrophe, angle bracket or ampersand left,
  // so it fits into the attribute without a second escape.
  const std::vector<std::string> expected = {
      "<tr id=\"row-" + m + "\">",
      "<td><strong>" + m + "</strong></td>",
      "<td><code>" + markupEscaped(path) + "</code></td>",
      "<span id=\"status-" + m + "\" class=\"pill on\">",
      "<span id=\"running-" + m + "\"",
      "<input class=\"grow\" id=\"ival-" + m + "\" value=\"" + markupEscaped(interval) + "\"",
      "onclick=\"setInterval('" + s + "', document.getElementById('ival-" + s +
          "').value, 1)\">Setzen</button>",
      "<span id=\"next-" + m + "\" class=\"muted\">",
      "onclick=\"runNow('" + s + "')\">Jetzt starten</button>",
      "onclick=\"toggle('" + s + "', true)\">Aktivieren</button>",
      "onclick=\"toggle('" + s + "', false)\">Deaktivieren</button>",
      "onclick=\"cancelRun('" + s + "')\">Abbrechen</button>",
      "onclick=\"openLogs('" + s + "')\">Logs</button>",
  };
  for (const std::string& piece : expected) {
    EXPECT_NE(page.find(piece), std::string::npos) << piece;
  }
  // The two short pieces, one from the name and one from the path, catch a half-done escape: if
  // only the quotation marks were replaced, the full strings would no longer match, but these
  // still would.
  for (const std::string& raw : {name, path, interval, std::string("c<d>&e"), std::string("<y>")}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
}

TEST_F(PageTest, EscapesTheTokenForTheScriptString) {
  // The token is the key followed by ":1", so the key's characters land in the script string. The
  // slash is escaped as well, because an HTML parser ends a script element at its closing tag even
  // inside a string.
  std::string page = render(std::vector<TaskPtr>{}, "k\"</script>'\\").body;
  EXPECT_NE(page.find("const CSRF = \"k\\u0022\\u003c\\/script\\u003e\\u0027\\\\:1\";"),
            std::string::npos);
}

TEST_F(PageTest, IgnoresTheRequest) {
  std::string plain = render(std::vector<TaskPtr>{makeTask("t", "a.ps1", "5m", true)}).body;
  // Differs from the plain request in method, path, query, body and type. handleIndex is called
  // directly, so no route or guard comes in between.
  FakeRequest post("POST", "/favicon.ico?x=1", "name=t&csrf_token=x");
  post.header("Content-Type", "application/x-www-form-urlencoded");
  RecordingResponse response = render(std::vector<TaskPtr>{makeTask("t", "a.ps1", "5m", true)},
                                      TestCredentials{}.csrfKey, post);
  EXPECT_EQ(response.status, 200);
  // Only the start time differs between two services.
  auto withoutStart = [](std::string page) {
    auto start = page.find("Gestartet: ");
    return page.erase(start, page.find(" &middot;") - start);
  };
  EXPECT_EQ(withoutStart(response.body), withoutStart(plain));
}

TEST(PageTemplateLoad, EmbedsTheTemplateByteForByte) {
  // Binary mode keeps the line ends as stored; text mode on Windows would turn CR LF into LF and
  // spoil the comparison.
  std::ifstream file(PLANOMAT_SOURCE_DIR "/web/index.html", std::ios::binary);
  ASSERT_TRUE(file);
  // The extra parentheses keep this from being read as a function declaration.
  std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(assets::indexHtml, source);
}

TEST(PageTemplateLoad, ReportsAParseError) {
  // The line feed puts the unknown name on the second line, hence the 2 in the message. The pair
  // below shows that a value in an attribute is accepted only between quotation marks.
  auto parsed = parsePageTemplate("<p>\n{{Nope}}</p>");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "index.html:2: unknown value {{Nope}}");
  EXPECT_FALSE(parsePageTemplate("<p title={{Title}}>"));
  EXPECT_TRUE(parsePageTemplate("<p title=\"{{Title}}\">"));
}

// Fails the given value; every other value reads "v".
class FailingData final : public TemplateData {
 public:
  explicit FailingData(std::string failing) : failing_(std::move(failing)) {}
  Result<std::string_view> text(std::string_view name) const override {
    if (name == failing_) return fail("cannot read " + failing_);
    return "v";
  }
  Result<bool> flag(std::string_view) const override { return true; }
  // Succeeds without calling the function, so the body of a loop is not rendered with this data.
  Result<> forEach(std::string_view,
                   const std::function<Result<>(const TemplateData&)>&) const override {
    return {};
  }

 private:
  std::string failing_;
};

TEST(RenderPage, AnswersAnErrorBeforeAnyOutputWith500) {
  auto page = parsePageTemplate("{{Title}}<p>x</p>");
  ASSERT_TRUE(page);
  RecordingResponse response;
  // The failing value comes first in the template, so nothing has been written and status and type
  // can still be chosen.
  renderPage(*page, FailingData("Title"), response);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "cannot read Title\n");
  EXPECT_EQ(response.finalHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.finalHeaders().get("X-Content-Type-Options"), "nosniff");
}

TEST(RenderPage, AppendsAnErrorAfterOutputBegan) {
  auto page = parsePageTemplate("<p>{{Title}}</p>{{ListenHost}}<p>never</p>");
  ASSERT_TRUE(page);
  RecordingResponse response;
  // The first paragraph is already out when ListenHost fails, so the status stays 200. The message
  // is appended to the body and rendering stops before the last paragraph.
  renderPage(*page, FailingData("ListenHost"), response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<p>v</p>cannot read ListenHost\n");
  EXPECT_EQ(response.finalHeaders().get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PageTest, StreamsWithoutHoldingATaskLock) {
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < 300; ++i) {
    tasks.push_back(makeTask("task" + std::to_string(i), "t.ps1", "5m", i % 2 == 0));
  }
  render(tasks);
  RecordingResponse probe;
  int lockedDuringWrite = 0;
  probe.onWrite = [&](std::string_view) {
    for (const TaskPtr& task : tasks) {
      if (!TaskLockProbe::isFree(*task)) ++lockedDuringWrite;
    }
  };
  FakeRequest request("GET", "/");
  handleIndex(service(), probe, request);
  EXPECT_GT(probe.writeSizes.size(), 1u)
      << "the page went out in one piece, not as it was produced";
  EXPECT_EQ(lockedDuringWrite, 0);
}

}  // namespace
}  // namespace planomat
