// SHA-256 behind a small facade: libcrypto on POSIX (digest_openssl.cpp), CNG on Windows
// (digest_cng.cpp). The backend is set up on first use, not at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using Digest = std::array<std::uint8_t, 32>;

// One running digest; reusable: finish() returns the digest and starts a new message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  Digest finish();

 private:
  void* state_;
};

// The digest of one byte string held whole in memory.
Digest sha256(std::span<const std::byte> bytes);

// The 64 lowercase hexadecimal digits of a digest, high nibble first.
std::array<char, 64> toHex(const Digest& digest);
