/*
 * Checks the SHA-256 digest and its hex text against known answers: whole messages in one call, a
 * long one fed in pieces, and a hand-made digest for the text alone. Digests are compared as hex,
 * so a fault in toHex can fail the SHA-256 cases too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "digest/digest.hpp"

namespace {

std::string hexOf(const Digest& d) {
  const auto text = toHex(d);
  return {text.begin(), text.end()};
}

// The span only borrows the characters, so the string behind the view must outlive its use.
std::span<const std::byte> bytesOf(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

struct Vector {
  std::string message;
  const char* hex;
};

// FIPS 180-4 examples (NIST CSRC) and the empty message.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrs"
     "mnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(Sha256, FipsVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(hexOf(sha256(bytesOf(v.message))), v.hex) << "message: " << v.message;
  }
}

TEST(Sha256, MillionAInUnevenPiecesAndReuse) {
  const std::string a(1'000'000, 'a');
  Sha256 h;
  // Pieces of 1, 2, 3 ... bytes cross every block boundary at a different offset.
  for (std::size_t at = 0, piece = 1; at < a.size(); at += piece, ++piece) {
    // substr clamps the last piece: after pieces 1 to 1,413 `at` is 998,991, and the piece of
    // 1,414 yields the 1,009 bytes left.
    h.update(bytesOf(std::string_view(a).substr(at, piece)));
  }
  EXPECT_EQ(hexOf(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() starts a new message: the same context gives the empty digest next.
  EXPECT_EQ(hexOf(h.finish()), kVectors[0].hex);
}

TEST(Hex, LowercaseHighNibbleFirst) {
  Digest d{};
  d[0] = 171;  // 0xab
  // A dropped leading zero or swapped nibbles would show here.
  d[1] = 0x0f;
  d[2] = 0xf0;
  d[31] = 0xff;
  const std::string hex = hexOf(d);
  EXPECT_EQ(hex.substr(0, 6), "ab0ff0");
  // Byte 31 fills characters 62 and 63, and nothing may follow.
  EXPECT_EQ(hex.substr(62), "ff");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
