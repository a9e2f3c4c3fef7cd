// The checksum-file parser and the escaping of names in report lines.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "digest/digest.hpp"
#include "verify/verify.hpp"

namespace {

const std::string kDigits = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Appends rather than adds: g++ 12 warns wrongly on some a + b of strings.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const auto part : parts) s.append(part);
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return s;
}

TEST(ParseChecksum, AcceptedAndRefusedContents) {
  const Digest empty = sha256({});
  struct Case {
    const char* label;
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {"as the sweep writes it", kDigits, true},
      {"one final LF", cat({kDigits, "\n"}), true},
      {"one final CRLF", cat({kDigits, "\r\n"}), true},
      {"upper case", upper(kDigits), true},
      {"mixed case and CRLF", cat({upper(kDigits.substr(0, 32)), kDigits.substr(32), "\r\n"}),
       true},
      {"empty", "", false},
      {"only a line end", "\n", false},
      {"63 digits", kDigits.substr(1), false},
      {"63 digits and LF", cat({kDigits.substr(1), "\n"}), false},
      {"65 digits", cat({kDigits, "0"}), false},
      {"two LFs", cat({kDigits, "\n\n"}), false},
      {"lone CR", cat({kDigits, "\r"}), false},
      {"LF CR", cat({kDigits, "\n\r"}), false},
      {"CRLF then more", cat({kDigits, "\r\nx"}), false},
      {"trailing space", cat({kDigits, " "}), false},
      {"leading space", cat({" ", kDigits.substr(1)}), false},
      {"sha256sum line", cat({kDigits, "  name\n"}), false},
      {"byte-order mark", cat({"\xEF\xBB\xBF", kDigits}), false},
      {"letter beyond f", cat({kDigits.substr(0, 63), "g"}), false},
      {"NUL inside", cat({kDigits.substr(0, 10), std::string(1, '\0'), kDigits.substr(11)}), false},
      {"one past the longest read", cat({kDigits, "\r\n\n"}), false},
  };
  for (const auto& c : cases) {
    const auto got = parseChecksum(c.content);
    EXPECT_EQ(got.has_value(), c.accepted) << c.label;
    if (got && c.accepted) {
      EXPECT_EQ(*got, empty) << c.label;
    }
  }
}

TEST(EscapeName, AsSha256sumWritesItsCheckLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\nb", "\\a\\nb"},
      {"back\\slash", "\\back\\\\slash"},
      {"\\\n", "\\\\\\\\n"},
      {"carriage\rreturn", "carriage\rreturn"},
  };
  for (const auto& [name, line] : cases) EXPECT_EQ(escapeName(name), line) << name;
}

}  // namespace
