/*
 * Computes SHA-256 through OpenSSL's EVP interface; each object owns one context, kept initialised
 * between messages so that it can hash several in turn.
 */
#include <openssl/evp.h>

#include "digest.hpp"
#include "report.hpp"

namespace {

// Fetched once: the provider lookup is the costly part, and the digest method is shared
// read-only by every context.
const EVP_MD* method() {
  // Threads that get here together wait for a single fetch, since a local static is initialised
  // once.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) panicMessage("sha256: the digest is not available");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* ctx(void* state) { return static_cast<EVP_MD_CTX*>(state); }

void start(EVP_MD_CTX* c) {
  if (EVP_DigestInit_ex2(c, method(), nullptr) != 1) panicMessage("sha256: init failed");
}

}  // namespace

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
  if (state_ == nullptr) panicMessage("sha256: out of memory");
  start(ctx(state_));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(state_)); }

void Sha256::update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(ctx(state_), bytes.data(), bytes.size()) != 1)
    panicMessage("sha256: update failed");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx(state_), d.data(), &n) != 1 || n != d.size())
    panicMessage("sha256: final failed");
  // A finalised context takes no more updates until it is initialised again, so the next message
  // starts here.
  start(ctx(state_));
  return d;
}
