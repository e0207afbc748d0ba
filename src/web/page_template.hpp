#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/html_context.hpp"

namespace planomat {

// The names a template may use: the page's texts, its one repeated list, and the texts and
// flags of each element of that list (inside the list's block the page's texts stay visible).
struct TemplateSchema {
  std::vector<std::string> texts;
  std::string list;
  std::vector<std::string> itemTexts;
  std::vector<std::string> itemFlags;
  // Flags of the page itself, usable outside the list as well.
  std::vector<std::string> pageFlags = {};
};

// The values of one rendering.
class TemplateData {
 public:
  virtual ~TemplateData() = default;
  virtual Result<std::string_view> text(std::string_view name) const = 0;
  virtual Result<bool> flag(std::string_view name) const = 0;
  // Calls `item` with each element of the list in order and stops at the first error.
  virtual Result<> forEach(std::string_view list,
                           const std::function<Result<>(const TemplateData&)>& item) const = 0;
};

// Receives the rendered text piece by piece.
using TextSink = std::function<void(std::string_view)>;

struct TemplateNode {
  enum class Kind { Literal, Insertion, Each, Branch };
  Kind kind = Kind::Literal;
  std::string text;  // Literal: the text itself; otherwise the name of the value
  InsertionContext context = InsertionContext::ElementText;  // Insertion only
  std::vector<TemplateNode> body;       // Each: the repeated part; Branch: when the flag is set
  std::vector<TemplateNode> otherwise;  // Branch: when the flag is clear
};

// A parsed HTML template: literal text, insertion points whose escaping follows from where
// they stand, one repeated block and two-way branches.
//
// Syntax: {{Name}} inserts a value; {{#each List}}...{{/each}} repeats for each element;
// {{#if Flag}}...{{else}}...{{/if}} chooses ({{else}} optional). A comment holding nothing but
// one tag, such as <!--{{#each Tasks}}-->, acts as that tag; every other comment in element text
// is dropped from the output and may mention tags freely.
class PageTemplate {
 public:
  // `name` prefixes error texts: "index.html:12: unknown value {{Nmae}}".
  static Result<PageTemplate> parse(std::string_view name, std::string_view source,
                                    const TemplateSchema& schema);

  // Writes the page to `out` as it is produced; an error ends the output where it arose.
  Result<> render(const TemplateData& data, const TextSink& out) const;

  const std::vector<TemplateNode>& nodes() const { return nodes_; }

 private:
  std::vector<TemplateNode> nodes_;
};

}  // namespace planomat
