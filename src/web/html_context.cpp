/*
 * A state machine that reads a template's markup and script one character at a time. step()
 * dispatches on the markup state; inside scripts and event-handler attributes a second state
 * follows the JavaScript, so that quotes in comments or regular expressions are not taken for
 * strings. insertionContext() only reads the state reached so far and turns it into an escaping
 * rule or an error. Because the state carries over between calls, the text must be fed in order
 * and without gaps. Look-ahead never goes beyond the given rest, which is why the caller has to
 * say whether a template tag follows.
 */
#include "web/html_context.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/ascii.hpp"

namespace planomat {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using ascii::startsWithIgnoringCase;
using ascii::toLower;

// After an identifier, a number or a closing bracket a "/" divides; elsewhere it begins a
// regular expression. Keywords such as `return` are not told apart: templates avoid that case.
bool endsOperand(char c) {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == ')' ||
         c == ']' || static_cast<unsigned char>(c) >= 0x80;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Markup escaping leaves an address such as "javascript:..." intact, so it does not suffice for
// these attributes. The names are compared exactly, which works because stepTag lowers the letters
// as it collects them.
bool isUrlAttribute(std::string_view name) {
  return isOneOf(name, {"href", "src", "action", "formaction", "srcset", "poster", "cite",
                        "background", "data", "ping", "xlink:href"});
}

enum class EndTagMatch { No, Yes, Split };

// Whether `rest` begins with the end tag of `element`, or a tag cuts such an end tag in two.
EndTagMatch matchEndTag(std::string_view rest, std::string_view element, bool tagFollows) {
  // For "script" the end tag sought is "</script", 8 characters. "</script>" matches and
  // "</scripts" does not, because a blank, "/" or ">" must follow the name. "</scr" directly
  // before a template tag is a split, since the inserted value could complete it.
  std::string endTag = "</" + std::string(element);
  if (startsWithIgnoringCase(rest, endTag)) {
    // The name is complete but what follows it is not known: an inserted value could end the name
    // here or make it longer. At the end of the source nothing more can come, so it counts as the
    // end tag.
    if (rest.size() == endTag.size()) return tagFollows ? EndTagMatch::Split : EndTagMatch::Yes;
    char after = rest[endTag.size()];
    return isSpace(after) || after == '/' || after == '>' ? EndTagMatch::Yes : EndTagMatch::No;
  }
  if (tagFollows && rest.size() < endTag.size() && startsWithIgnoringCase(endTag, rest)) {
    return EndTagMatch::Split;
  }
  return EndTagMatch::No;
}

}  // namespace

// `rest` must not be empty, since each branch reads rest[0].
Result<> HtmlContext::step(std::string_view rest, bool tagFollows) {
  switch (markup_) {
    case Markup::Text:
      return stepText(rest, tagFollows);
    case Markup::Rcdata:
    case Markup::RawText:
    case Markup::Script:
      return stepElementBody(rest, tagFollows);
    case Markup::QuotedValue:
      return stepQuotedValue(rest);
    default:
      return stepTag(rest[0]);
  }
}

Result<> HtmlContext::stepText(std::string_view rest, bool tagFollows) {
  if (rest[0] != '<') return {};
  if (rest.size() == 1) {
    // The inserted value would decide whether this "<" opens a tag or stays text.
    if (tagFollows) return fail("\"<\" directly before a template tag");
    return {};
  }
  char next = rest[1];
  if (isAsciiLetter(next)) {
    // Only the "<" is consumed here. The first letter of the name arrives with the next step, so
    // the name starts out empty.
    markup_ = Markup::TagName;
    tagName_.clear();
  } else if (next == '/' && rest.size() > 2 && isAsciiLetter(rest[2])) {
    markup_ = Markup::EndTag;
  } else if (next == '!' || next == '?') {
    markup_ = Markup::Declaration;
  }
  return {};
}

Result<> HtmlContext::stepTag(char c) {
  switch (markup_) {
    case Markup::TagName:
      if (isSpace(c) || c == '/') {
        // A "/" ends the name just as a blank does. In "<br/>" the ">" then ends the tag in the
        // BeforeAttribute state.
        markup_ = Markup::BeforeAttribute;
      } else if (c == '>') {
        endOfTag();
      } else {
        tagName_ += toLower(c);
      }
      break;
    case Markup::EndTag:
    case Markup::Declaration:
      if (c == '>') enterText();
      break;
    case Markup::BeforeAttribute:
      if (c == '>') {
        endOfTag();
      } else if (!isSpace(c) && c != '/') {
        markup_ = Markup::AttributeName;
        attributeName_.assign(1, toLower(c));
      }
      break;
    case Markup::AttributeName:
    // Blanks may stand between a name and its "=", so the name is kept after a blank until the
    // next character decides. In "value = " the "=" still belongs to "value"; in "disabled value"
    // the "v" begins a new attribute.
    case Markup::AfterAttributeName:
      if (c == '=') {
        markup_ = Markup::BeforeValue;
      } else if (c == '>') {
        endOfTag();
      } else if (c == '/') {
        markup_ = Markup::BeforeAttribute;
      } else if (isSpace(c)) {
        markup_ = Markup::AfterAttributeName;
      } else if (markup_ == Markup::AfterAttributeName) {
        markup_ = Markup::AttributeName;
        attributeName_.assign(1, toLower(c));
      } else {
        attributeName_ += toLower(c);
      }
      break;
    case Markup::BeforeValue:
      if (c == '"' || c == '\'') {
        markup_ = Markup::QuotedValue;
        quote_ = c;
        // Each quoted value starts as fresh code, so an event handler does not inherit the state
        // of earlier script.
        js_ = Js::Code;
        regexAllowed_ = true;
      } else if (c == '>') {
        endOfTag();
      } else if (!isSpace(c)) {
        markup_ = Markup::UnquotedValue;
      }
      break;
    case Markup::UnquotedValue:
      if (c == '>') {
        endOfTag();
      } else if (isSpace(c)) {
        markup_ = Markup::BeforeAttribute;
      }
      break;
    default:
      break;
  }
  return {};
}

Result<> HtmlContext::stepQuotedValue(std::string_view rest) {
  char c = rest[0];
  if (c == quote_) {
    // The browser ends the attribute at this quote whatever the script is in the middle of. A
    // handler that is not back in plain code here has been cut off, and even an open line comment
    // is refused.
    if (inEventHandler() && (js_ != Js::Code || skipNext_)) {
      return fail("event handler \"" + attributeName_ + "\" ends inside a string or comment");
    }
    markup_ = Markup::BeforeAttribute;
    // Must come after the check above, which still needs the attribute name and the script state.
    leaveValue();
    return {};
  }
  if (!inEventHandler()) return {};
  // The browser decodes references before the script sees the text; we do not follow that.
  if (c == '&') return fail("character reference in event handler \"" + attributeName_ + "\"");
  return stepJs(rest);
}

Result<> HtmlContext::stepElementBody(std::string_view rest, bool tagFollows) {
  if (rest[0] == '<') {
    switch (matchEndTag(rest, tagName_, tagFollows)) {
      case EndTagMatch::Split:
        return fail("a template tag splits the end tag of <" + tagName_ + ">");
      case EndTagMatch::Yes:
        // The end tag closes the script even in the middle of a literal. A line comment is let
        // through because it needs no closing mark and simply ends with the script.
        if (markup_ == Markup::Script && js_ != Js::Code && js_ != Js::LineComment) {
          return fail("script ends inside a string, comment or regular expression");
        }
        markup_ = Markup::EndTag;
        return {};
      case EndTagMatch::No:
        break;
    }
    // After "<!--" an HTML parser may read a later "</script>" as part of the script, so the end
    // tag would no longer be a reliable boundary.
    if (markup_ == Markup::Script && rest.substr(0, 4) == "<!--") {
      return fail("\"<!--\" inside a script element");
    }
  }
  if (markup_ == Markup::Script) return stepJs(rest);
  return {};
}

Result<> HtmlContext::stepJs(std::string_view rest) {
  char c = rest[0];
  char next = rest.size() > 1 ? rest[1] : '\0';
  // The skipped character was already accounted for by the one before it, so it must not change
  // the state.
  if (skipNext_) {
    skipNext_ = false;
    return {};
  }
  switch (js_) {
    case Js::Code:
      if (c == '"') {
        js_ = Js::DoubleString;
      } else if (c == '\'') {
        js_ = Js::SingleString;
      } else if (c == '`') {
        js_ = Js::TemplateString;
      } else if (c == '/' && (next == '/' || next == '*')) {
        js_ = next == '/' ? Js::LineComment : Js::BlockComment;
        skipNext_ = true;
      } else if (c == '/' && regexAllowed_) {
        js_ = Js::Regex;
      } else if (!isSpace(c)) {
        // Blanks leave the flag alone. In "a / b" the "a" clears it, so the "/" divides; in "x =
        // /'/" the "=" sets it, so the quote belongs to the regular expression and opens no
        // string.
        regexAllowed_ = !endsOperand(c);
      }
      break;
    case Js::DoubleString:
    case Js::SingleString:
      if (c == '\\') {
        // This also covers a line continuation: a line feed after the backslash is skipped and
        // does not reach the error below.
        skipNext_ = true;
      } else if (c == (js_ == Js::DoubleString ? '"' : '\'')) {
        js_ = Js::Code;
        // A finished literal is an operand, so a "/" after it divides.
        regexAllowed_ = false;
      } else if (c == '\n') {
        return fail("line break inside a script string literal");
      }
      break;
    case Js::TemplateString:
      if (c == '\\') {
        skipNext_ = true;
      } else if (c == '`') {
        js_ = Js::Code;
        regexAllowed_ = false;
      } else if (c == '$' && next == '{') {
        // A substitution holds code that can contain further literals, and the single js_ state
        // has no stack to return from them. An escaped "\${" passes, because the backslash skips
        // the "$".
        return fail("substitution inside a script template literal");
      }
      break;
    case Js::LineComment:
      if (c == '\n') js_ = Js::Code;
      break;
    case Js::BlockComment:
      if (c == '*' && next == '/') {
        js_ = Js::Code;
        skipNext_ = true;
      }
      break;
    case Js::Regex:
    case Js::RegexClass:
      if (c == '\\') {
        skipNext_ = true;
      } else if (c == '\n') {
        return fail("line break inside a regular expression literal");
      } else if (js_ == Js::Regex && c == '[') {
        // Inside brackets a "/" does not end the expression: "/[/]/" is one literal and ends at
        // its last slash.
        js_ = Js::RegexClass;
      } else if (js_ == Js::RegexClass && c == ']') {
        js_ = Js::Regex;
      } else if (js_ == Js::Regex && c == '/') {
        js_ = Js::Code;
        regexAllowed_ = false;
      }
      break;
  }
  return {};
}

// tagName_ is kept for elements with a special body, because matchEndTag needs it to find their
// end tag.
void HtmlContext::endOfTag() {
  if (tagName_ == "script") {
    markup_ = Markup::Script;
    js_ = Js::Code;
    regexAllowed_ = true;
  } else if (isOneOf(tagName_, {"title", "textarea"})) {
    markup_ = Markup::Rcdata;
  } else if (isOneOf(tagName_,
                     {"style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"})) {
    markup_ = Markup::RawText;
  } else {
    enterText();
  }
  attributeName_.clear();
}

// Going back to the initial state also makes positions in element text compare equal whatever tags
// came before them.
void HtmlContext::enterText() { *this = HtmlContext(); }

void HtmlContext::leaveValue() {
  attributeName_.clear();
  quote_ = 0;
  js_ = Js::Code;
  skipNext_ = false;
  regexAllowed_ = true;
}

// Any name that begins with "on" counts, so an unknown one is held to the stricter rules. The name
// is already in lower case, so "onClick" matches too.
bool HtmlContext::inEventHandler() const { return attributeName_.starts_with("on"); }

Result<InsertionContext> HtmlContext::insertionContext() const {
  // Right after a backslash the first character of the value would be taken as escaped, which
  // would break the value's own escape sequences.
  bool inString = (js_ == Js::DoubleString || js_ == Js::SingleString) && !skipNext_;
  switch (markup_) {
    case Markup::Text:
    case Markup::Rcdata:
      return InsertionContext::ElementText;
    case Markup::Script:
      if (inString) return InsertionContext::ScriptString;
      return fail("insertion point in script outside a quoted string literal");
    case Markup::QuotedValue:
      if (inEventHandler()) {
        // The browser undoes the markup escaping before it runs the handler, so the value has to
        // be escaped for the script as well.
        if (inString) return InsertionContext::HandlerString;
        return fail("insertion point in event handler \"" + attributeName_ +
                    "\" outside a quoted string literal");
      }
      // srcdoc holds a document: markup escaping is undone before it is parsed as HTML.
      if (attributeName_ == "style" || attributeName_ == "srcdoc" ||
          isUrlAttribute(attributeName_)) {
        return fail("insertion point in attribute \"" + attributeName_ +
                    "\", which has no escaping");
      }
      return InsertionContext::AttributeValue;
    case Markup::RawText:
      return fail("insertion point inside <" + tagName_ + ">");
    case Markup::UnquotedValue:
    case Markup::BeforeValue:
      return fail("insertion point in an unquoted attribute value");
    default:
      return fail("insertion point inside a tag, outside an attribute value");
  }
}

// Anything but element text is an error, even a "<title>" that was opened and never closed.
Result<> HtmlContext::checkComplete() const {
  if (markup_ == Markup::Text) return {};
  if (markup_ == Markup::Script || markup_ == Markup::Rcdata || markup_ == Markup::RawText) {
    return fail("template ends inside <" + tagName_ + ">");
  }
  return fail("template ends inside a tag");
}

}  // namespace planomat
