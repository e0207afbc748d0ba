#include "web/page_template.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "web/escape.hpp"

namespace planomat {
namespace {

enum class TagKind { Insertion, Each, EndEach, If, Else, EndIf };

struct Tag {
  TagKind kind;
  std::string name;
  std::size_t offset = 0;  // where the tag begins in the source
};

using ascii::trimBlanks;

// ASCII letters only, whatever the locale. "Task_1" passes; "1Task", "_a" and the empty text do
// not.
bool isIdentifier(std::string_view text) {
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && isLetter(text.front()) &&
         std::all_of(text.begin(), text.end(),
                     [&](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// Blanks just inside the braces do not matter, but the error text quotes the content as written.
// The offset is only carried along for error positions.
Result<Tag> parseTag(std::string_view content, std::size_t offset) {
  std::string_view body = trimBlanks(content);
  auto keyword = [&](std::string_view word, TagKind kind) -> std::optional<Tag> {
    if (!body.starts_with(word)) return std::nullopt;
    std::string_view name = trimBlanks(body.substr(word.size()));
    // Equal sizes mean that no blank was trimmed between keyword and name. "#eachTasks" leaves 5
    // characters both before and after trimming and is refused; "#each Tasks" leaves 6 and then 5
    // and is accepted. A bare "#each" compares 0 with 0 and is refused too.
    if (name.size() == body.size() - word.size() || !isIdentifier(name)) return std::nullopt;
    return Tag{kind, std::string(name), offset};
  };
  if (auto each = keyword("#each", TagKind::Each)) return *each;
  if (auto branch = keyword("#if", TagKind::If)) return *branch;
  if (body == "/each") return Tag{TagKind::EndEach, {}, offset};
  if (body == "/if") return Tag{TagKind::EndIf, {}, offset};
  // Tested before the identifier rule, which "else" would also satisfy; a value of that name can
  // therefore not be inserted.
  if (body == "else") return Tag{TagKind::Else, {}, offset};
  if (isIdentifier(body)) return Tag{TagKind::Insertion, std::string(body), offset};
  return fail("unknown tag {{" + std::string(content) + "}}");
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Rebuilds the tag in its plain spelling for error texts, without the blanks or the enclosing
// comment it may have had in the source.
std::string tagText(const Tag& tag) {
  switch (tag.kind) {
    case TagKind::Insertion:
      return "{{" + tag.name + "}}";
    case TagKind::Each:
      return "{{#each " + tag.name + "}}";
    case TagKind::EndEach:
      return "{{/each}}";
    case TagKind::If:
      return "{{#if " + tag.name + "}}";
    case TagKind::Else:
      return "{{else}}";
    case TagKind::EndIf:
      return "{{/if}}";
  }
  return {};
}

// Turns the source into nodes while following its HTML context, so that every insertion point
// learns its escaping from where it stands.
class Parser {
 public:
  // Name, source and schema are borrowed and must stay alive until run returns.
  Parser(std::string_view name, std::string_view source, const TemplateSchema& schema)
      : name_(name), source_(source), schema_(schema), nextTag_(source.find("{{")) {}

  Result<std::vector<TemplateNode>> run() {
    std::vector<TemplateNode> nodes;
    auto closer = parseNodes(nodes, false);
    if (!closer) return std::unexpected(closer.error());
    // At the top level no block is open, so a closing or else tag that comes back here has no
    // partner.
    if (*closer) return errorAt((*closer)->offset, "unexpected " + tagText(**closer));
    if (auto complete = context_.checkComplete(); !complete) {
      // The offset at the end of the source makes the error name the last line.
      return errorAt(source_.size(), complete.error().message);
    }
    return nodes;
  }

 private:
  // Parses nodes into `out` up to a closing tag ({{else}}, {{/each}}, {{/if}}), which it
  // returns, or up to the end of the source.
  Result<std::optional<Tag>> parseNodes(std::vector<TemplateNode>& out, bool inEach) {
    for (;;) {
      auto tag = readUntilTag(out);
      if (!tag) return std::unexpected(tag.error());
      if (!*tag) return std::nullopt;
      Result<> added;
      switch ((*tag)->kind) {
        case TagKind::Insertion:
          added = addInsertion(**tag, out, inEach);
          break;
        case TagKind::Each:
          added = addEach(**tag, out, inEach);
          break;
        case TagKind::If:
          added = addBranch(**tag, out, inEach);
          break;
        // Closing and else tags go back to the caller, since only the caller knows which of them
        // its block accepts.
        default:
          return *tag;
      }
      if (!added) return std::unexpected(added.error());
    }
  }

  Result<> addInsertion(const Tag& tag, std::vector<TemplateNode>& out, bool inEach) {
    // Row values exist only inside the list's block, while page values may be used anywhere.
    if (!contains(schema_.texts, tag.name) && !(inEach && contains(schema_.itemTexts, tag.name))) {
      return errorAt(tag.offset, "unknown value " + tagText(tag));
    }
    // The place of the tag decides the escaping, and a place where no value may stand is an error
    // here rather than at rendering.
    auto context = context_.insertionContext();
    if (!context) return errorAt(tag.offset, tagText(tag) + ": " + context.error().message);
    out.push_back(TemplateNode{TemplateNode::Kind::Insertion, tag.name, *context, {}, {}});
    return {};
  }

  Result<> addEach(const Tag& tag, std::vector<TemplateNode>& out, bool inEach) {
    if (inEach) return errorAt(tag.offset, tagText(tag) + " inside another {{#each}}");
    if (tag.name != schema_.list) return errorAt(tag.offset, "unknown list " + tagText(tag));
    TemplateNode node{TemplateNode::Kind::Each, tag.name, {}, {}, {}};
    // A copy of the context, compared with the one reached at the closing tag. If the body opened
    // an attribute value and left it open, a second round would start inside that value, and the
    // escaping chosen for its insertions would no longer fit.
    HtmlContext start = context_;
    auto closer = parseNodes(node.body, true);
    if (!closer) return std::unexpected(closer.error());
    if (auto closed = expectCloser(tag, *closer, TagKind::EndEach); !closed) return closed;
    // The block may repeat any number of times, so it must end where it began.
    if (!(context_ == start)) {
      return errorAt(tag.offset, tagText(tag) + " ends in another HTML context than it begins");
    }
    out.push_back(std::move(node));
    return {};
  }

  Result<> addBranch(const Tag& tag, std::vector<TemplateNode>& out, bool inEach) {
    bool known =
        contains(schema_.pageFlags, tag.name) || (inEach && contains(schema_.itemFlags, tag.name));
    if (!known) {
      return errorAt(tag.offset, "unknown flag " + tagText(tag));
    }
    TemplateNode node{TemplateNode::Kind::Branch, tag.name, {}, {}, {}};
    HtmlContext start = context_;
    auto closer = parseNodes(node.body, inEach);
    if (!closer) return std::unexpected(closer.error());
    HtmlContext thenEnd = context_;
    if (*closer && (*closer)->kind == TagKind::Else) {
      context_ = start;
      closer = parseNodes(node.otherwise, inEach);
      if (!closer) return std::unexpected(closer.error());
    } else {
      thenEnd = start;  // without {{else}} the empty branch ends where the tag stands
    }
    if (auto closed = expectCloser(tag, *closer, TagKind::EndIf); !closed) return closed;
    if (!(context_ == thenEnd)) {
      return errorAt(tag.offset, "the branches of " + tagText(tag) + " end in different contexts");
    }
    out.push_back(std::move(node));
    return {};
  }

  // A missing closer is reported at the opening tag, because the end of the source would say
  // little; a wrong closer is reported where it stands.
  Result<> expectCloser(const Tag& opening, const std::optional<Tag>& closer, TagKind kind) const {
    Tag expected{kind, {}, 0};
    if (!closer)
      return errorAt(opening.offset, tagText(opening) + " is not closed by " + tagText(expected));
    if (closer->kind != kind) return errorAt(closer->offset, "unexpected " + tagText(*closer));
    return {};
  }

  // Reads literal text into `out` up to the next tag, which it returns; nothing at the end.
  Result<std::optional<Tag>> readUntilTag(std::vector<TemplateNode>& out) {
    // Collects across dropped comments, so the text before and after such a comment becomes a
    // single literal node.
    std::string literal;
    auto flush = [&] {
      if (!literal.empty())
        out.push_back(TemplateNode{TemplateNode::Kind::Literal, literal, {}, {}, {}});
    };
    while (pos_ < source_.size()) {
      // A tag is recognised wherever the walk stands, in scripts and attributes too. Comments are
      // looked for only in element text, so a comment opener inside a script stays literal.
      if (source_.substr(pos_, 2) == "{{") {
        flush();
        return readTag();
      }
      if (context_.inText() && source_.substr(pos_, 4) == "<!--") {
        auto tag = readComment();
        if (!tag) return std::unexpected(tag.error());
        if (*tag) {
          flush();
          return *tag;
        }
        continue;
      }
      // The next tag is searched for again only once the position has passed the known one, for
      // example after a dropped comment that mentioned a tag. A search for every character would
      // make long texts quadratic. When none is left, npos is never below the position, so the
      // search is not repeated.
      if (nextTag_ < pos_) nextTag_ = source_.find("{{", pos_);
      bool tagFollows = nextTag_ != std::string_view::npos;
      // The context sees the text from this character up to the next tag but not beyond. The flag
      // tells it whether that text is cut off by a tag or by the end of the source.
      std::string_view rest = source_.substr(pos_, tagFollows ? nextTag_ - pos_ : source_.npos);
      if (auto stepped = context_.step(rest, tagFollows); !stepped) {
        return errorAt(pos_, stepped.error().message);
      }
      literal += source_[pos_++];
    }
    flush();
    return std::nullopt;
  }

  Result<std::optional<Tag>> readTag() {
    std::size_t start = pos_;
    std::size_t end = source_.find("}}", start + 2);
    if (end == source_.npos) return errorAt(start, "unclosed tag");
    pos_ = end + 2;
    auto tag = parseTag(source_.substr(start + 2, end - start - 2), start);
    if (!tag) return errorAt(start, tag.error().message);
    return *tag;
  }

  // A comment in element text is dropped, unless it holds exactly one tag, which it stands for.
  Result<std::optional<Tag>> readComment() {
    std::size_t start = pos_;
    // The search begins behind the opener, so the opener's own dashes cannot count towards the
    // end.
    std::size_t end = source_.find("-->", start + 4);
    if (end == source_.npos) return errorAt(start, "unclosed comment");
    pos_ = end + 3;
    std::string_view content = source_.substr(start + 4, end - start - 4);
    // The first closing braces must also be the last two characters. For "{{#each Tasks}}", 15
    // characters long, they are found at 13, which is 15 - 2. For "{{a}} {{b}}" they are found at
    // 3 instead of 9, so the comment is dropped. A blank before the opening braces has the same
    // effect.
    if (!content.starts_with("{{") || content.find("}}") != content.size() - 2) {
      return std::nullopt;
    }
    // A comment that has the shape of a single tag but cannot be parsed is an error, not dropped
    // text, so a misspelt block tag is noticed.
    auto tag = parseTag(content.substr(2, content.size() - 4), start);
    if (!tag) return errorAt(start, tag.error().message);
    return *tag;
  }

  std::unexpected<Error> errorAt(std::size_t offset, const std::string& message) const {
    auto head = source_.substr(0, std::min(offset, source_.size()));
    auto line = std::count(head.begin(), head.end(), '\n') + 1;
    return fail(std::string(name_) + ":" + std::to_string(line) + ": " + message);
  }

  std::string_view name_;
  std::string_view source_;
  const TemplateSchema& schema_;
  std::size_t pos_ = 0;
  std::size_t nextTag_;  // where the next "{{" begins, npos if none
  HtmlContext context_;
};

void appendEscaped(InsertionContext context, std::string_view value, std::string& out) {
  switch (context) {
    case InsertionContext::ElementText:
    case InsertionContext::AttributeValue:
      appendMarkupEscaped(value, out);
      break;
    case InsertionContext::ScriptString:
      appendScriptEscaped(value, out);
      break;
    case InsertionContext::HandlerString:
      // The browser decodes the attribute first and runs the script afterwards, so the escapes go
      // on in reverse order: script first, markup around it. Swapped, the markup decoding could
      // bring back a quote that ends the script string.
      appendMarkupEscaped(scriptEscaped(value), out);
      break;
  }
}

// One scratch buffer serves all levels of the recursion. This works because it is filled and
// passed on before another node is visited; the sink must therefore use or copy the text during
// the call.
Result<> renderNodes(const std::vector<TemplateNode>& nodes, const TemplateData& data,
                     const TextSink& out, std::string& scratch) {
  for (const TemplateNode& node : nodes) {
    Result<> rendered;
    switch (node.kind) {
      case TemplateNode::Kind::Literal:
        out(node.text);
        break;
      case TemplateNode::Kind::Insertion: {
        auto value = data.text(node.text);
        if (!value) return std::unexpected(value.error());
        scratch.clear();
        appendEscaped(node.context, *value, scratch);
        out(scratch);
        break;
      }
      case TemplateNode::Kind::Each:
        // The body is rendered with the element's values. An error inside it returns through
        // forEach, which stops the list and then this loop.
        rendered = data.forEach(node.text, [&](const TemplateData& item) {
          return renderNodes(node.body, item, out, scratch);
        });
        break;
      case TemplateNode::Kind::Branch: {
        auto flag = data.flag(node.text);
        if (!flag) return std::unexpected(flag.error());
        rendered = renderNodes(*flag ? node.body : node.otherwise, data, out, scratch);
        break;
      }
    }
    if (!rendered) return rendered;
  }
  return {};
}

}  // namespace

// The nodes own their strings, so name, source and schema may go away after the call.
Result<PageTemplate> PageTemplate::parse(std::string_view name, std::string_view source,
                                         const TemplateSchema& schema) {
  auto nodes = Parser(name, source, schema).run();
  if (!nodes) return std::unexpected(nodes.error());
  PageTemplate parsed;
  parsed.nodes_ = std::move(*nodes);
  return parsed;
}

Result<> PageTemplate::render(const TemplateData& data, const TextSink& out) const {
  // Local to the call, so renderings of the same template share nothing that changes.
  std::string scratch;
  return renderNodes(nodes_, data, out, scratch);
}

}  // namespace planomat
