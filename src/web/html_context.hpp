#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace planomat {

// Where an insertion point stands in the page, which decides how its value is escaped.
enum class InsertionContext {
  ElementText,     // text of an element, the title's included: markup escaping
  AttributeValue,  // a quoted attribute value: markup escaping
  HandlerString,   // a string literal in an event-handler attribute: script, then markup escaping
  ScriptString,    // a string literal inside a script element: script escaping
};

// Follows a template's literal text through HTML and JavaScript syntax, one character at a
// time, far enough to tell which context an insertion point stands in. What it cannot follow
// safely it reports as an error, so a template is refused rather than rendered unescaped.
class HtmlContext {
 public:
  // Consumes rest[0]. `rest` is the literal text from here up to the next template tag (or the
  // end of the source); `tagFollows` says whether a tag comes right after it.
  Result<> step(std::string_view rest, bool tagFollows);

  // The context of an insertion point at the current position, or why there can be none.
  Result<InsertionContext> insertionContext() const;

  // Whether the position is in element text, where "<!--" opens a comment.
  bool inText() const { return markup_ == Markup::Text; }

  // Whether the position is back in element text, where a template may end.
  Result<> checkComplete() const;

  bool operator==(const HtmlContext&) const = default;

 private:
  enum class Markup {
    Text,
    Rcdata,   // title and textarea: text up to the end tag, references decoded
    RawText,  // style and the like: text up to the end tag, nothing decoded
    Script,
    TagName,
    EndTag,
    Declaration,
    BeforeAttribute,
    AttributeName,
    AfterAttributeName,
    BeforeValue,
    QuotedValue,
    UnquotedValue,
  };
  enum class Js {
    Code,
    DoubleString,
    SingleString,
    TemplateString,
    LineComment,
    BlockComment,
    Regex,
    RegexClass,
  };

  Result<> stepText(std::string_view rest, bool tagFollows);
  Result<> stepTag(char c);
  Result<> stepQuotedValue(std::string_view rest);
  Result<> stepElementBody(std::string_view rest, bool tagFollows);
  Result<> stepJs(std::string_view rest);
  void endOfTag();
  void enterText();   // forgets everything about the tag or element just left
  void leaveValue();  // forgets the attribute whose value just ended
  bool inEventHandler() const;

  Markup markup_ = Markup::Text;
  std::string tagName_;        // the tag being read, or the element whose body this is
  std::string attributeName_;  // the attribute being read
  char quote_ = 0;             // the quote around the attribute value being read
  Js js_ = Js::Code;
  bool skipNext_ = false;     // the next character is escaped or ends a two-character token
  bool regexAllowed_ = true;  // a "/" here would begin a regular expression literal
};

}  // namespace planomat
