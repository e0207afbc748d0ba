/*
 * Checks which form fields a request yields from its query and its body: how they are decoded,
 * which source wins and how much of the body is read. The request tests build a FakeRequest,
 * mostly through formPost, and look at it through collectFormFields or queryValue; its counters
 * bodyReads and bytesDelivered show what was consumed. Multipart bodies are strung together from
 * part() and ended with kClose. The last group feeds such bodies straight to MultipartReader,
 * where every feed comes before finish and finish says whether the form was good.
 */
#include "http/form.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/multipart.hpp"
#include "support/fake_http.hpp"

namespace planomat {
namespace {

using testing::FakeRequest;

// 10 MiB, or 10485760 bytes. The tests at and over the bound derive their body sizes from it, so
// it has to agree with the bound collectFormFields applies.
constexpr std::size_t kLimit = 10 * 1048576;
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// The boundary has to match the delimiter spelled out in part() and kClose.
constexpr std::string_view kMultipartType = "multipart/form-data; boundary=XyZ";

// The first value of `key` among the fields collected from `request`; reads its body anew.
std::string collectedValue(http::Request& request, std::string_view key) {
  // An absent field and an empty one both come back as "", so tests that must tell them apart look
  // at collectFormFields itself. The string is built while the temporary field list is still
  // alive, so the result does not refer to it.
  return std::string(firstValue(collectFormFields(request), key).value_or(""));
}

// Sets a Content-Type every time, so a test that needs a request without one builds the
// FakeRequest itself.
FakeRequest formPost(std::string target, std::string body,
                     std::string_view contentType = kFormType) {
  FakeRequest request("POST", std::move(target), std::move(body));
  request.header("Content-Type", contentType);
  return request;
}

// ---- URL-encoded decoding ------------------------------------------------------------------

struct DecodingCase {
  // Becomes the test's name through the generator below, so it must be unique and hold only
  // letters, digits and underscores.
  const char* description;
  std::string query;
  std::string key;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the query in a failure instead of
// the struct's raw bytes.
void PrintTo(const DecodingCase& c, std::ostream* out) { *out << c.query; }

class UrlEncodedDecodingTest : public ::testing::TestWithParam<DecodingCase> {};

// Each case goes through three routes: the query as collected, the query through queryValue, and
// the same text as a POST body. One expected value for all of them keeps the decoders from
// drifting apart.
TEST_P(UrlEncodedDecodingTest, DecodesQueryAndBodyAlike) {
  const DecodingCase& c = GetParam();
  FakeRequest fromQuery("GET", "/api/logs?" + c.query);
  EXPECT_EQ(collectedValue(fromQuery, c.key), c.expected);
  EXPECT_EQ(queryValue(fromQuery, c.key), c.expected);
  FakeRequest fromBody = formPost("/", c.query);
  EXPECT_EQ(collectedValue(fromBody, c.key), c.expected);
}

// Pairs are split at & before anything is decoded, so a%26b%3Dc gives a&b=c as one value, and %2B
// stays a plus while a bare + turns into a blank. A pair with a semicolon or a broken escape is
// dropped whole without ending the scan: in name=a;b&name=c the first pair goes and the answer is
// c, while x=1;name=a is a single pair and leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlEncodedDecodingTest,
    ::testing::Values(DecodingCase{"plain", "name=backup", "name", "backup"},
                      DecodingCase{"plus_is_blank", "name=a+b", "name", "a b"},
                      DecodingCase{"escapes_either_case", "name=%41%c3%a4%2B%26", "name",
                                   "A\xc3\xa4+&"},
                      DecodingCase{"escaped_key", "na%6De=x", "name", "x"},
                      DecodingCase{"value_keeps_further_equals", "name=a=b", "name", "a=b"},
                      DecodingCase{"pair_without_equals_is_empty", "name&other=1", "name", ""},
                      DecodingCase{"first_value_wins", "name=a&name=b", "name", "a"},
                      DecodingCase{"key_is_case_sensitive", "Name=a", "name", ""},
                      DecodingCase{"absent_key", "other=1", "name", ""},
                      DecodingCase{"empty_pairs_skipped", "&&name=a&", "name", "a"},
                      DecodingCase{"semicolon_pair_skipped", "name=a;b&name=c", "name", "c"},
                      DecodingCase{"semicolon_is_no_separator", "x=1;name=a", "name", ""},
                      DecodingCase{"bad_escape_skipped", "name=%zz&name=ok", "name", "ok"},
                      DecodingCase{"cut_escape_skipped", "name=%4", "name", ""},
                      DecodingCase{"bad_escape_in_key_skipped", "na%me=x&name=y", "name", "y"},
                      DecodingCase{"other_pairs_still_count", "a=%&name=kept", "name", "kept"},
                      DecodingCase{"escaped_separator_is_data", "name=a%26b%3Dc", "name", "a&b=c"}),
    [](const auto& info) { return std::string(info.param.description); });

// ---- sources and their precedence ----------------------------------------------------------

TEST(FormFields, BodyFieldBeatsQueryField) {
  // The name stands in both sources and the body wins; only is missing from the body, so the query
  // still fills it.
  FakeRequest request = formPost("/api/run?name=fromQuery&only=q", "name=fromBody");
  EXPECT_EQ(collectedValue(request, "name"), "fromBody");
  EXPECT_EQ(collectedValue(request, "only"), "q");
}

TEST(FormFields, QueryServesAPostWithoutABody) {
  FakeRequest request("POST", "/api/run?name=backup");
  EXPECT_EQ(collectedValue(request, "name"), "backup");
}

TEST(FormFields, BodyIsAFormOnlyForPostWithTheFormMediaType) {
  struct Case {
    std::string method;
    std::string contentType;
    bool bodyCounts;
  };
  // The media type is matched without regard to case or surrounding blanks, and what follows the
  // semicolon is ignored even when it has no value. It must match as a whole, which the type
  // ending in -not shows, and the method is compared with case, so post is not POST.
  for (const Case& c : {Case{"POST", "application/x-www-form-urlencoded", true},
                        Case{"POST", "Application/X-WWW-Form-URLEncoded", true},
                        Case{"POST", "application/x-www-form-urlencoded; charset=UTF-8", true},
                        Case{"POST", " application/x-www-form-urlencoded ;charset", true},
                        Case{"POST", "text/plain", false}, Case{"POST", "", false},
                        Case{"POST", "application/x-www-form-urlencoded-not", false},
                        Case{"PUT", "application/x-www-form-urlencoded", false},
                        Case{"GET", "application/x-www-form-urlencoded", false},
                        Case{"post", "application/x-www-form-urlencoded", false}}) {
    FakeRequest request(c.method, "/?q=1", "name=fromBody");
    // An empty type stands for a request that has no Content-Type header at all.
    if (!c.contentType.empty()) request.header("Content-Type", c.contentType);
    EXPECT_EQ(collectedValue(request, "name"), c.bodyCounts ? "fromBody" : "")
        << c.method << " " << c.contentType;
    // The query counts in every row, whether or not the body does.
    EXPECT_EQ(collectedValue(request, "q"), "1");
  }
}

TEST(FormFields, ReadTheBodyOnce) {
  FakeRequest request = formPost("/?b=2", "a=1");
  EXPECT_EQ(collectFormFields(request), (FormFields{{"a", "1"}, {"b", "2"}}));
  // Both sources are merged from a single pass over the body.
  EXPECT_EQ(request.bodyReads, 1);
}

TEST(FormFields, BodyOfExactlyTheLimitCounts) {
  // The five bytes of "name=" and kLimit - 5 of filler make exactly kLimit, the largest body that
  // still counts.
  std::string body = "name=" + std::string(kLimit - 5, 'x');
  FakeRequest request = formPost("/", body);
  request.chunked(64 * 1024);
  EXPECT_EQ(collectedValue(request, "name").size(), kLimit - 5);
}

TEST(FormFields, BodyOverTheLimitGivesNoBodyFieldAndStopsReading) {
  // Ten bytes over the limit. The field name=body is complete at the very start, yet it must not
  // survive: an oversized body counts as no body, so the query's name shows through.
  std::string body = "name=body&" + std::string(kLimit, 'x');
  FakeRequest request = formPost("/?name=query&q=1", body);
  request.chunked(64 * 1024);
  EXPECT_EQ(collectFormFields(request), (FormFields{{"name", "query"}, {"q", "1"}}));
  // Reading may overshoot by the one 64 KiB piece that crosses the limit, but must not go on after
  // it.
  EXPECT_LE(request.bytesDelivered, kLimit + 64 * 1024);
}

TEST(QueryValue, NeverReadsTheBody) {
  FakeRequest request = formPost("/api/logs", "name=fromBody");
  EXPECT_EQ(queryValue(request, "name"), "");
  EXPECT_EQ(request.bodyReads, 0);
  // A target in absolute form carries its query too, and %20 is decoded there as well.
  FakeRequest absolute("GET", "http://example.test:8080/api/logs?name=a%20b");
  EXPECT_EQ(queryValue(absolute, "name"), "a b");
}

// ---- multipart bodies ----------------------------------------------------------------------

std::string part(std::string_view disposition, std::string_view content,
                 std::string_view extraHeaders = "") {
  // The blank line after the headers starts the content, and the final CRLF belongs to the
  // delimiter that follows, not to the content. So a part is only complete with another part or
  // kClose behind it, and extraHeaders must bring its own CRLF.
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(content) + "\r\n";
}

const std::string kClose = "--XyZ--\r\n";

TEST(FormFields, MultipartTextFieldsCountAndFilePartsDoNot) {
  // Text before the first delimiter and after the closing one is ignored. The part with a filename
  // and the one that is not form-data yield no field, while the empty text part does.
  std::string body = "preamble\r\n" + part("form-data; name=\"name\"", "backup") +
                     part("form-data; name=\"csrf_token\"", "tok", "Content-Type: text/plain\r\n") +
                     part("form-data; name=\"upload\"; filename=\"a.txt\"", "file bytes") +
                     part("form-data; name=\"empty\"", "") +
                     part("attachment; name=\"notform\"", "x") + kClose + "epilogue";
  FakeRequest request = formPost("/", body, kMultipartType);
  EXPECT_EQ(collectedValue(request, "name"), "backup");
  EXPECT_EQ(collectedValue(request, "csrf_token"), "tok");
  EXPECT_EQ(collectedValue(request, "upload"), "");
  EXPECT_EQ(collectedValue(request, "notform"), "");
  EXPECT_EQ(collectFormFields(request).size(), 3u);  // name, csrf_token, empty
}

TEST(FormFields, QueryBeatsMultipartAndUrlEncodedRulesDoNotApplyToIt) {
  // Multipart content is taken literally: URL decoding would turn a+b%41 into "a bA". The unquoted
  // name=q is accepted, and so are the quoted boundary and the mixed-case media type.
  std::string body =
      part("form-data; name=\"name\"", "a+b%41") + part("form-data; name=q", "m") + kClose;
  FakeRequest request = formPost("/?q=query", body, "Multipart/Form-Data; boundary=\"XyZ\"");
  EXPECT_EQ(collectedValue(request, "name"), "a+b%41");
  // The precedence is the reverse of the URL-encoded one, where the body beats the query.
  EXPECT_EQ(collectedValue(request, "q"), "query");
}

TEST(FormFields, MalformedMultipartGivesNoFieldsButKeepsTheQuery) {
  // A well-formed body, so the cases that use it can only fail through their Content-Type.
  std::string complete = part("form-data; name=\"name\"", "backup") + kClose;
  struct Case {
    const char* description;
    std::string contentType;
    std::string body;
  };
  // The form is taken whole or not at all: without the closing delimiter even the finished name
  // part is dropped. A parameter without a value spoils the multipart type, though the URL-encoded
  // type puts up with one.
  for (const Case& c : {
           Case{"no closing delimiter", std::string(kMultipartType),
                part("form-data; name=\"name\"", "backup")},
           Case{"no boundary parameter", "multipart/form-data", complete},
           Case{"empty boundary", "multipart/form-data; boundary=\"\"", complete},
           Case{"other boundary", "multipart/form-data; boundary=Other", complete},
           Case{"malformed parameters", "multipart/form-data; boundary=XyZ; x", complete},
           Case{"header line without colon", std::string(kMultipartType),
                "--XyZ\r\nbroken\r\n\r\nx\r\n" + kClose},
           Case{"junk after delimiter", std::string(kMultipartType), "--XyZ-x\r\n\r\n" + kClose},
           Case{"no body at all", std::string(kMultipartType), ""},
       }) {
    FakeRequest request = formPost("/?q=1", c.body, c.contentType);
    EXPECT_EQ(collectedValue(request, "name"), "") << c.description;
    EXPECT_EQ(collectedValue(request, "q"), "1") << c.description;
  }
}

TEST(FormFields, MultipartTextOverTheLimitGivesNoFields) {
  // The small field is finished before the big one breaks the limit, and it is dropped with the
  // rest of the form.
  std::string body = part("form-data; name=\"small\"", "1") +
                     part("form-data; name=\"big\"", std::string(kLimit, 'x')) + kClose;
  FakeRequest request = formPost("/", body, kMultipartType);
  request.chunked(64 * 1024);
  EXPECT_EQ(collectedValue(request, "small"), "");
  EXPECT_LE(request.bytesDelivered, kLimit + 64 * 1024);
}

TEST(FormFields, LargeFilePartsStreamThroughPastTheLimit) {
  // The file content alone exceeds kLimit, but it is not held, so the text field behind it is
  // still found.
  std::string body =
      part("form-data; name=\"f\"; filename=\"big.bin\"", std::string(kLimit + 10, 'x')) +
      part("form-data; name=\"name\"", "after") + kClose;
  FakeRequest request = formPost("/", body, kMultipartType);
  request.chunked(64 * 1024);
  EXPECT_EQ(collectedValue(request, "name"), "after");
}

// ---- the multipart reader across piece boundaries ------------------------------------------

std::optional<FormFields> readInPieces(std::string_view body, std::size_t pieceSize,
                                       std::size_t limit = kLimit) {
  // A false from feed can mean a finished form as well as a failed one, so the loop just stops and
  // leaves the verdict to finish. The last piece may be shorter, as substr clips it; pieceSize
  // must not be 0 or the loop would not advance.
  MultipartReader reader("XyZ", limit);
  for (std::size_t at = 0; at < body.size(); at += pieceSize) {
    if (!reader.feed(body.substr(at, pieceSize))) break;
  }
  return reader.finish();
}

TEST(MultipartReader, SameFieldsWhateverThePieceSize) {
  // Each part sets a trap. The first content holds a line that begins like a delimiter and ends in
  // half of one; the next delimiter has trailing blanks and its part no headers, so it gives no
  // field. An empty filename still makes a text field, the escaped quote in a name is undone, and
  // a delimiter's text without its line break before it is content. The closing delimiter lacks
  // its CRLF.
  std::string body = "\r\n" + part("form-data; name=a", "one\r\n--XyZnot a delimiter\r\n--Xy") +
                     "--XyZ \t\r\n\r\n\r\nheaderless part\r\n" +
                     part("form-data; name=\"b\"; filename=\"\"", "") +
                     part("form-data; name=\"c\\\"q\"", "--XyZ") + "--XyZ--";
  FormFields expected = {
      {"a", "one\r\n--XyZnot a delimiter\r\n--Xy"}, {"b", ""}, {"c\"q", "--XyZ"}};
  // From single bytes up to the whole body at once, so every delimiter and header gets cut at
  // every possible place.
  for (std::size_t pieceSize = 1; pieceSize <= body.size(); ++pieceSize) {
    std::optional<FormFields> fields = readInPieces(body, pieceSize);
    ASSERT_TRUE(fields) << "piece size " << pieceSize;
    EXPECT_EQ(*fields, expected) << "piece size " << pieceSize;
  }
}

TEST(MultipartReader, BoundIsOnTheTextHeldNotOnTheBody) {
  auto field = [](std::size_t size) {
    return part("form-data; name=ab", std::string(size, 'x')) + kClose;
  };
  EXPECT_TRUE(readInPieces(field(62), 3, 64));  // "ab" and 62 bytes
  // One more byte makes 2 + 63 = 65 against a limit of 64, so the name counts towards the bound
  // along with the content.
  EXPECT_FALSE(readInPieces(field(63), 3, 64));
  // A thousand bytes of file content pass under the same limit of 64, because they are not kept.
  std::string file = part("form-data; name=ab; filename=x", std::string(1000, 'z')) + kClose;
  EXPECT_TRUE(readInPieces(file, 3, 64));
}

TEST(MultipartReader, StopsAskingForMoreAfterTheClosingDelimiter) {
  MultipartReader reader("XyZ", kLimit);
  // False here means that nothing more is wanted, not that something failed: the field is still
  // delivered by finish, and feeding again changes nothing.
  EXPECT_FALSE(reader.feed(part("form-data; name=a", "1") + kClose));
  EXPECT_FALSE(reader.feed("ignored epilogue"));
  EXPECT_EQ(reader.finish(), (FormFields{{"a", "1"}}));
}

}  // namespace
}  // namespace planomat
