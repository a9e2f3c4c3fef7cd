// SHA-256 from libcrypto's EVP interface.
//
// libcrypto is loaded on the first digest, not at start-up: mapping and relocating it costs
// more than everything else a run over an empty folder does.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <string>

#include "digest/digest.hpp"
#include "platform/report.hpp"

namespace {

struct Crypto {
  decltype(&EVP_MD_fetch) mdFetch;
  decltype(&EVP_MD_CTX_new) ctxNew;
  decltype(&EVP_MD_CTX_free) ctxFree;
  decltype(&EVP_DigestInit_ex2) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
  const EVP_MD* sha256;  // fetched once: the provider lookup is the costly part
};

template <typename F>
void bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr) panicMessage(std::string("sha256: ") + SWEEP_LIBCRYPTO + " lacks " + name);
}

const Crypto& crypto() {
  static const Crypto c = [] {
    void* lib = ::dlopen(SWEEP_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) panicMessage(std::string("sha256: ") + ::dlerror());
    Crypto k{};
    bind(lib, k.mdFetch, "EVP_MD_fetch");
    bind(lib, k.ctxNew, "EVP_MD_CTX_new");
    bind(lib, k.ctxFree, "EVP_MD_CTX_free");
    bind(lib, k.init, "EVP_DigestInit_ex2");
    bind(lib, k.update, "EVP_DigestUpdate");
    bind(lib, k.final, "EVP_DigestFinal_ex");
    k.sha256 = k.mdFetch(nullptr, "SHA256", nullptr);
    if (k.sha256 == nullptr) panicMessage("sha256: the digest is not available");
    return k;
  }();
  return c;
}

EVP_MD_CTX* ctx(void* state) { return static_cast<EVP_MD_CTX*>(state); }

void start(EVP_MD_CTX* c) {
  if (crypto().init(c, crypto().sha256, nullptr) != 1) panicMessage("sha256: init failed");
}

}  // namespace

Sha256::Sha256() : state_(crypto().ctxNew()) {
  if (state_ == nullptr) panicMessage("sha256: out of memory");
  start(ctx(state_));
}

Sha256::~Sha256() { crypto().ctxFree(ctx(state_)); }

void Sha256::update(std::span<const std::byte> bytes) {
  if (crypto().update(ctx(state_), bytes.data(), bytes.size()) != 1)
    panicMessage("sha256: update failed");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  if (crypto().final(ctx(state_), d.data(), &n) != 1 || n != d.size())
    panicMessage("sha256: final failed");
  start(ctx(state_));
  return d;
}
