#include "core/entry_output.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_string.hpp"

namespace planomat {
namespace {

EntryOutput outputOf(std::string text) {
  return EntryOutput(std::make_shared<const std::string>(std::move(text)));
}

// A long text of the kind scripts print, with every kind of byte the JSON form escapes.
std::string mixedText() {
  std::string text;
  while (text.size() < (1 << 20)) {
    text += "Zeile \"K\xC3\xA4se\" C:\\Temp\\<a> & b\ttab\r\n\x01\x1F\xE2\x80\xA8\xE2\x80\xA9 ";
  }
  return text;
}

// The document form is the JSON string form of the text, and gives the text back byte for
// byte, for every kind of character that form escapes.
TEST(EntryOutput, DocumentFormIsTheJsonStringAndGivesTheTextBack) {
  const std::vector<std::string> texts{
      "",
      "fertig\n",
      "\"zitiert\" und \\ zur\xC3\xBC"
      "ck",
      "<b>&amp;</b>",
      std::string("\0\x01\x08\x0C\x1F\x7F", 6),
      "\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80",
      "\\u0041 bleibt Text",
      mixedText(),
  };
  for (const std::string& text : texts) {
    EntryOutput kept = outputOf(text).inDocumentForm();
    ASSERT_TRUE(kept.documentForm()) << text.substr(0, 40);
    EXPECT_TRUE(*kept.documentForm() == jsonString(text)) << text.substr(0, 40);
    EXPECT_TRUE(*kept == text) << text.substr(0, 40);
    EXPECT_EQ(kept.inDocumentForm().get(), kept.get()) << "made once";
  }
}

TEST(EntryOutput, TextWithStrayBytesKeepsItsBytes) {
  for (const char* text : {"out\xFF", "\xC3", "a\xED\xA0\x80z", "\xC0\xAF"}) {
    EntryOutput kept = outputOf(text).inDocumentForm();
    EXPECT_FALSE(kept.documentForm()) << text;
    EXPECT_EQ(*kept, text);
  }
}

TEST(EntryOutput, NoOutputStaysNone) {
  EntryOutput none = EntryOutput().inDocumentForm();
  EXPECT_FALSE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(none.get(), nullptr);
}

// Copies share one form, and readers on many threads decode it once, to the same text.
TEST(EntryOutput, CopiesShareTheFormAndDecodeItOnce) {
  EntryOutput kept = outputOf(mixedText()).inDocumentForm();
  std::vector<EntryOutput> copies(8, kept);
  std::vector<const std::string*> seen(copies.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    readers.emplace_back([&, i] { seen[i] = &*copies[i]; });
  }
  for (auto& reader : readers) reader.join();
  for (const std::string* text : seen) EXPECT_EQ(text, seen.front());
  EXPECT_TRUE(*seen.front() == mixedText());
}

}  // namespace
}  // namespace planomat
