// SHA-256 from the system's CNG provider (bcrypt.dll).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>

#include "digest/digest.hpp"
#include "platform/report.hpp"

namespace {

// Opened once, on the first digest; a reusable hash object then starts a new message after
// each finish without being created again.
BCRYPT_ALG_HANDLE algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_HASH_REUSABLE_FLAG)))
      panicMessage("sha256: the system's SHA-256 provider is not available");
    return a;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE hash(void* state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

}  // namespace

Sha256::Sha256() : state_(nullptr) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptCreateHash(algorithm(), &h, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG)))
    panicMessage("sha256: cannot create a hash object");
  state_ = h;
}

Sha256::~Sha256() { ::BCryptDestroyHash(hash(state_)); }

void Sha256::update(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // BCryptHashData does not write through its input pointer; the signature lacks the const.
    auto* p = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash(state_), p, n, 0)))
      panicMessage("sha256: hashing failed");
    bytes = bytes.subspan(n);
  }
}

Digest Sha256::finish() {
  Digest d{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash(state_), d.data(), static_cast<ULONG>(d.size()), 0)))
    panicMessage("sha256: finishing the hash failed");
  return d;
}
