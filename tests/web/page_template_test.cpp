/*
 * Tests the template engine in two stages: parsing, which checks tags against a schema and works
 * out the HTML context of each insertion point, and rendering, which pulls values from a
 * TemplateData. FakeData supplies those values from plain maps. The render helper goes through
 * both stages, while parseError stops after the first and returns its message. Most tests are
 * tables of template sources with the expected output or a fragment of the expected error.
 */
#include "web/page_template.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace planomat {
namespace {

// In order: the page's values, the name of its list, the values of a list element and the flags of
// an element. "A" can be used everywhere, "Name" and "Enabled" only inside {{#each Tasks}}.
const TemplateSchema kSchema{{"A"}, "Tasks", {"Name"}, {"Enabled"}};

// Page values by name; each list element sees its own values, then the page's.
class FakeData final : public TemplateData {
 public:
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> flags;
  std::vector<FakeData> items;
  // Not owned. It is set on the copy that forEach hands out and stays null for the page itself.
  const FakeData* parent = nullptr;

  // Own values win over the parent's. The returned view points into the map, so it is valid only
  // as long as this object and its entry are.
  Result<std::string_view> text(std::string_view name) const override {
    if (auto found = texts.find(name); found != texts.end()) return found->second;
    if (parent) return parent->text(name);
    return fail("no value " + std::string(name));
  }
  // Unlike text(), this does not ask the parent: the schema has flags for list elements only.
  Result<bool> flag(std::string_view name) const override {
    if (auto found = flags.find(name); found != flags.end()) return found->second;
    return fail("no flag " + std::string(name));
  }
  // Ignores the list name, as the schema has a single list, and ends at the first element that
  // fails, passing its error on.
  Result<> forEach(std::string_view,
                   const std::function<Result<>(const TemplateData&)>& item) const override {
    // Copies each element, because this method is const and has to set the parent. The copy lives
    // for one round, so the callback must not keep views into it.
    for (FakeData element : items) {
      element.parent = this;
      if (auto rendered = item(element); !rendered) return rendered;
    }
    return {};
  }
};

// Parses and renders in one go and returns the error of whichever stage fails. Output produced
// before a render error is lost here.
Result<std::string> render(std::string_view source, const FakeData& data) {
  auto parsed = PageTemplate::parse("t.html", source, kSchema);
  if (!parsed) return std::unexpected(parsed.error());
  std::string out;
  auto rendered = parsed->render(data, [&](std::string_view text) { out += text; });
  if (!rendered) return std::unexpected(rendered.error());
  return out;
}

// A source that is accepted gives "(parsed)", which matches none of the expected messages, so the
// test fails and shows that text.
std::string parseError(std::string_view source) {
  auto parsed = PageTemplate::parse("t.html", source, kSchema);
  return parsed ? std::string("(parsed)") : parsed.error().message;
}

const std::string kHostile = "\"'<&+ \\/`";
// Quotes, the angle bracket, the ampersand and the plus sign become character references; the
// blank, backslash, slash and backtick have no special meaning here and stay.
const std::string kMarkup = "&#34;&#39;&lt;&amp;&#43; \\/`";
const std::string kScript = "\\u0022\\u0027\\u003c\\u0026\\u002b \\\\\\/\\u0060";

struct ContextCase {
  std::string source;
  std::string expected;  // with @ standing for the escaped value
  std::string escaped;
};

TEST(PageTemplate, EscapesEachInsertionPointForWhereItStands) {
  // The rows with regular expressions and comments hold stray quotes. In /"[/]/ the quote opens no
  // string and the slash in the brackets does not end the expression; a scanner that got either
  // wrong would misjudge the string that follows.
  const std::vector<ContextCase> cases = {
      {"<p>{{A}}</p>", "<p>@</p>", kMarkup},
      {"<title>{{A}}</title>", "<title>@</title>", kMarkup},
      {"<textarea>{{A}}</textarea>", "<textarea>@</textarea>", kMarkup},
      {"<p title=\"x{{A}}\">", "<p title=\"x@\">", kMarkup},
      {"<p title='{{A}}'>", "<p title='@'>", kMarkup},
      {"<input value=\"{{A}}\" disabled>", "<input value=\"@\" disabled>", kMarkup},
      {"<b onclick=\"f('{{A}}', 1)\">", "<b onclick=\"f('@', 1)\">", kScript},
      {"<b ONCLICK=\"f('a', '{{A}}')\">", "<b ONCLICK=\"f('a', '@')\">", kScript},
      {"<script>const c = \"{{A}}\";</script>", "<script>const c = \"@\";</script>", kScript},
      {"<script>const c = '{{A}}';</script>", "<script>const c = '@';</script>", kScript},
      // The script is followed past division, regular expressions, comments and escapes.
      {"<script>a = b / 2; c = \"{{A}}\";</script>", "<script>a = b / 2; c = \"@\";</script>",
       kScript},
      {"<script>r = /\"[/]/; c = '{{A}}';</script>", "<script>r = /\"[/]/; c = '@';</script>",
       kScript},
      {"<script>/* \" */ // '\nc = '{{A}}';</script>", "<script>/* \" */ // '\nc = '@';</script>",
       kScript},
      {"<script>c = \"a\\\"{{A}}\";</script>", "<script>c = \"a\\\"@\";</script>", kScript},
      {"<script>if (a < b) c = \"</b>{{A}}\";</script>",
       "<script>if (a < b) c = \"</b>@\";</script>", kScript},
      // After a tag or its end, element text again.
      {"<p a=\"1\" b='2'>{{A}}</p>", "<p a=\"1\" b='2'>@</p>", kMarkup},
      {"<script>x = '>';</script>{{A}}", "<script>x = '>';</script>@", kMarkup},
      {"<style>p > a { }</style>{{A}}", "<style>p > a { }</style>@", kMarkup},
  };
  FakeData data;
  data.texts["A"] = kHostile;
  for (const ContextCase& c : cases) {
    std::string expected = c.expected;
    // Replaces the first @ only, so each expected text needs exactly one. Without any, replace()
    // would throw std::out_of_range.
    expected.replace(expected.find('@'), 1, c.escaped);
    auto out = render(c.source, data);
    ASSERT_TRUE(out) << c.source << ": " << out.error().message;
    EXPECT_EQ(*out, expected) << c.source;
  }
}

TEST(PageTemplate, RefusesInsertionPointsWithoutSafeEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<{{A}}>", "\"<\" directly before a template tag"},
      {"<p {{A}}>", "inside a tag"},
      {"<p{{A}}>", "inside a tag"},
      {"<p class={{A}}>", "unquoted attribute value"},
      {"<a href=\"{{A}}\">", "attribute \"href\""},
      {"<img src='{{A}}'>", "attribute \"src\""},
      {"<p style=\"{{A}}\">", "attribute \"style\""},
      {"<iframe srcdoc=\"<p>{{A}}</p>\">", "attribute \"srcdoc\""},
      {"<style>{{A}}</style>", "inside <style>"},
      {"<script>x = {{A}};</script>", "outside a quoted string literal"},
      {"<script>// {{A}}\n</script>", "outside a quoted string literal"},
      {"<script>/* '{{A}}' */</script>", "outside a quoted string literal"},
      {"<script>x = `{{A}}`;</script>", "outside a quoted string literal"},
      {"<script>x = /{{A}}/;</script>", "outside a quoted string literal"},
      {"<script>x = \"\\{{A}}\";</script>", "outside a quoted string literal"},
      {"<b onclick=\"f({{A}})\">", "event handler \"onclick\" outside a quoted string literal"},
      {"<b onclick=\"f(&quot;x&quot;)\">", "character reference in event handler"},
      {"<b onclick=\"f('x)\">", "ends inside a string or comment"},
      {"<script>x = \"</scr{{A}}ipt>\";</script>", "splits the end tag of <script>"},
      {"<script>x = `${a}`;</script>", "substitution inside a script template literal"},
      {"<script>x = \"a\nb\";</script>", "line break inside a script string literal"},
      {"<script>x = \"</script>\";", "script ends inside a string"},
      {"<script><!-- x = 1;</script>", "\"<!--\" inside a script element"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_NE(parseError(source).find(message), std::string::npos)
        << source << " gave: " << parseError(source);
  }
}

TEST(PageTemplate, RefusesMalformedTags) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{B}}", "t.html:1: unknown value {{B}}"},
      {"{{Name}}", "t.html:1: unknown value {{Name}}"},
      {"{{#each Tasks}}{{#if A}}{{/if}}{{/each}}", "t.html:1: unknown flag {{#if A}}"},
      {"{{#if Enabled}}{{/if}}", "t.html:1: unknown flag {{#if Enabled}}"},
      {"{{#each Others}}{{/each}}", "t.html:1: unknown list {{#each Others}}"},
      {"a\n{{#each Tasks}}\n", "t.html:2: {{#each Tasks}} is not closed by {{/each}}"},
      {"{{#each Tasks}}{{#if Enabled}}{{/each}}", "t.html:1: unexpected {{/each}}"},
      {"{{#each Tasks}}\n{{#if Enabled}}", "t.html:2: {{#if Enabled}} is not closed by {{/if}}"},
      {"{{#each Tasks}}{{#each Tasks}}{{/each}}{{/each}}", "inside another {{#each}}"},
      {"\n\n{{/each}}", "t.html:3: unexpected {{/each}}"},
      {"{{else}}", "t.html:1: unexpected {{else}}"},
      {"{{#each Tasks}}{{else}}{{/each}}", "unexpected {{else}}"},
      {"{{A", "t.html:1: unclosed tag"},
      {"{{ A B }}", "unknown tag {{ A B }}"},
      {"{{#eachTasks}}", "unknown tag {{#eachTasks}}"},
      {"{{}}", "unknown tag {{}}"},
      {"<p>\n<!-- x", "t.html:2: unclosed comment"},
      {"<p class=\"x", "t.html:1: template ends inside a tag"},
      {"<script>x = 1;", "template ends inside <script>"},
      {"{{#each Tasks}}<p class=\"{{/each}}\">",
       "{{#each Tasks}} ends in another HTML context than it begins"},
      {"{{#each Tasks}}<p class=\"{{#if Enabled}}\"{{else}}x{{/if}}\">{{/each}}",
       "the branches of {{#if Enabled}} end in different contexts"},
      {"{{#each Tasks}}{{#if Enabled}}<p x=\"{{/if}}\">{{/each}}",
       "the branches of {{#if Enabled}} end in different contexts"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_NE(parseError(source).find(message), std::string::npos)
        << source << " gave: " << parseError(source);
  }
}

// The first element, x with the flag on, takes the "on" branch and the "!"; the second takes "off"
// and nothing. The page value "p" is reached from within each element through its parent.
TEST(PageTemplate, RepeatsTheBlockAndChoosesBranches) {
  FakeData data;
  data.texts["A"] = "p";
  for (auto [name, enabled] : {std::pair{"x", true}, std::pair{"y", false}}) {
    FakeData item;
    item.texts["Name"] = name;
    item.flags["Enabled"] = enabled;
    data.items.push_back(item);
  }
  auto out = render(
      "<ul>{{#each Tasks}}<li class=\"{{#if Enabled}}on{{else}}off{{/if}}\">{{Name}}{{A}}"
      "{{#if Enabled}}!{{/if}}</li>{{/each}}</ul>",
      data);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "<ul><li class=\"on\">xp!</li><li class=\"off\">yp</li></ul>");

  // An empty list is not an error; the block just leaves nothing behind.
  data.items.clear();
  out = render("<ul>{{#each Tasks}}<li>{{Name}}</li>{{/each}}</ul>", data);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "<ul></ul>");
}

// A comment that holds nothing but one tag is replaced by that tag, so the block runs for both
// items and gives [n][n]. Other comments vanish unread, which is why the unknown {{Anything}}
// raises no error. Inside an attribute value the same characters are ordinary text and stay.
TEST(PageTemplate, DropsCommentsAndTakesLoneTagsFromThem) {
  FakeData data;
  FakeData item;
  item.texts["Name"] = "n";
  data.items = {item, item};
  auto out = render(
      "<!-- {{Anything}} goes -->a<!--{{#each Tasks}}-->[{{Name}}]<!--{{/each}}-->"
      "<p title=\"<!--kept-->\"><!--{{x}} y-->",
      data);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "a[n][n]<p title=\"<!--kept-->\">");
}

TEST(PageTemplate, StopsAtTheFirstRenderError) {
  FakeData data;  // no value "A"
  // Parsing succeeds because the schema knows "A"; only the data lacks it. The stages are called
  // directly, since the helper would discard the partial output checked below.
  auto parsed = PageTemplate::parse("t.html", "<p>before {{A}} after</p>", kSchema);
  ASSERT_TRUE(parsed);
  std::string out;
  auto rendered = parsed->render(data, [&](std::string_view text) { out += text; });
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().message, "no value A");
  // Text before the failing tag has already reached the sink and is not taken back, so a caller
  // that needs all or nothing must buffer.
  EXPECT_EQ(out, "<p>before ");
}

}  // namespace
}  // namespace planomat
