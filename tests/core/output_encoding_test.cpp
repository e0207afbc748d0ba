// Which runs' output is read from the OEM code page: the choice is made once for all of a
// run's output, and a UTF-8 output is never decoded again.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/output_encoding.hpp"

namespace planomat {
namespace {

// Code page 850 for the bytes the cases use; anything else it does not know.
std::optional<std::string> fromCodePage850(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    switch (static_cast<unsigned char>(c)) {
      case 0x81:
        text += "ü";
        break;
      case 0x84:
        text += "ä";
        break;
      case 0x94:
        text += "ö";
        break;
      case 0xE1:
        text += "ß";
        break;
      case 0xC3:
        text += "├";
        break;
      case 0xBC:
        text += "╝";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        text += c;
    }
  }
  return text;
}

// A system without an OEM code page.
std::optional<std::string> noCodePage(std::string_view) { return std::nullopt; }

struct DecodeCase {
  const char* name;
  std::string output;
  TextEncoding encoding;
  std::optional<std::string> expected;  // none: the bytes stay as they are
};

TEST(OutputEncoding, DecodesAWholeRunOrNothingOfIt) {
  const std::string utf8 = "Sicherung f\xC3\xBCr M\xC3\xBCller\n";
  const std::string oem = "Sicherung f\x81r M\x81ller\n";
  const DecodeCase cases[] = {
      {"UTF-8 as UTF-8", utf8, TextEncoding::utf8, std::nullopt},
      {"OEM bytes as UTF-8 stay for the repair", oem, TextEncoding::utf8, std::nullopt},
      {"valid UTF-8 is kept by auto", utf8, TextEncoding::automatic, std::nullopt},
      {"OEM bytes are decoded by auto", oem, TextEncoding::automatic, "Sicherung für Müller\n"},
      {"one faulty byte decodes all of it, not just its piece",
       "Gr\x81\xE1"
       "e, sch\x94n\n",
       TextEncoding::automatic, "Grüße, schön\n"},
      {"ASCII only is kept", "plain\r\n", TextEncoding::automatic, std::nullopt},
      {"empty output is kept", "", TextEncoding::automatic, std::nullopt},
      {"UTF-8 cut inside its last character by the limit is kept", "f\xC3\xBCr M\xC3",
       TextEncoding::automatic, std::nullopt},
      {"oem decodes even what reads as UTF-8", "\xC3\xBC", TextEncoding::oem, "├╝"},
      {"oem decodes OEM bytes", oem, TextEncoding::oem, "Sicherung für Müller\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodedFromCodePage(c.output, c.encoding, fromCodePage850), c.expected);
  }
}

TEST(OutputEncoding, WithoutACodePageTheBytesStay) {
  EXPECT_EQ(decodedFromCodePage("f\x81r", TextEncoding::automatic, noCodePage), std::nullopt);
  EXPECT_EQ(decodedFromCodePage("f\x81r", TextEncoding::oem, noCodePage), std::nullopt);
}

TEST(OutputEncoding, ReadsTheThreeNamesInAnyCaseAndEmptyAsTheDefault) {
  EXPECT_EQ(parseTextEncoding("utf-8"), TextEncoding::utf8);
  EXPECT_EQ(parseTextEncoding("UTF-8"), TextEncoding::utf8);
  EXPECT_EQ(parseTextEncoding("Oem"), TextEncoding::oem);
  EXPECT_EQ(parseTextEncoding("AUTO"), TextEncoding::automatic);
  EXPECT_EQ(parseTextEncoding(""), defaultTextEncoding());
  for (const char* other : {"utf8", "utf-16", "850", "auto "}) {
    EXPECT_EQ(parseTextEncoding(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace planomat
