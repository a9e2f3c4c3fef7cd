#include "verify/base/shard.hpp"

#include <span>

#include "digest/digest.hpp"
#include "kernels/kernels.hpp"

namespace verify {

std::uint32_t shareOf(std::string_view path, std::uint32_t n) {
  if (n <= 1) return 1;
  const auto bytes = std::as_bytes(std::span(path.data(), path.size()));
  // Our own kernels where the CPU has one, as the engine does: a path is a block or two, and
  // the facade would load libcrypto for them.
  static const kernels::Kernel* const one = kernels::bestFor(1);
  Digest digest;
  if (one != nullptr) {
    kernels::Stream stream;
    kernels::start(stream);
    kernels::update(stream, bytes, *one);
    digest = kernels::finish(stream, *one);
  } else {
    digest = sha256(bytes);
  }
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) head = head << 8 | digest[i];
  return static_cast<std::uint32_t>(head % n) + 1;
}

std::string shareTag(const Shard& shard) {
  if (shard.n <= 1) return {};
  return std::to_string(shard.k) + "of" + std::to_string(shard.n);
}

}  // namespace verify
