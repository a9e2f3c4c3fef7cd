// libcrypto's own compression of whole blocks, as a one-lane kernel beside ours. Where the CPU
// has no SHA-NI, libcrypto's AVX2 code hashes one stream faster than our scalar kernel, and a
// stream alone on its worker must get the fastest one-stream code the machine has. The state
// goes in and out through SHA256_CTX, whose layout libcrypto publishes: SHA256_Update, with
// nothing held back from an earlier call, compresses whole blocks straight from the caller's
// bytes, with whichever code libcrypto picked for this CPU.
//
// Opened on its own, like the digest backend, the first time the kernels are timed.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstring>

#include "kernels/compress.hpp"

namespace kernels::detail {

namespace {

using Update = int (*)(SHA256_CTX*, const void*, std::size_t);
Update gUpdate = nullptr;

}  // namespace

bool opensslLoads() {
  static const bool loaded = [] {
    void* lib = ::dlopen(SWEEP_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    gUpdate = reinterpret_cast<Update>(::dlsym(lib, "SHA256_Update"));
    return gUpdate != nullptr;
  }();
  return loaded;
}

void compressOpenssl(std::uint32_t* const* state, const std::byte* const* data,
                     std::size_t blocks) {
  SHA256_CTX c{};
  static_assert(sizeof c.h == 8 * sizeof(std::uint32_t));
  std::memcpy(c.h, state[0], sizeof c.h);
  c.md_len = SHA256_DIGEST_LENGTH;
  gUpdate(&c, data[0], blocks * 64);
  std::memcpy(state[0], c.h, sizeof c.h);
}

}  // namespace kernels::detail
