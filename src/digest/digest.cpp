// The backend-independent parts of the digest facade.
#include "digest/digest.hpp"

// Hashes a whole buffer through one temporary Sha256, and spells digests as hex.
Digest sha256(std::span<const std::byte> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::array<char, 64> toHex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 64> text{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  // No terminating NUL follows the 64 digits, so readers need the length.
  return text;
}
