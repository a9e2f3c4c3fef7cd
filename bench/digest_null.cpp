// A digest backend that does no hashing, for the file-system floor: the same program, the same
// system calls, with the digest taken out. No kernel of ours either, so the engine hashes
// through this facade.
#include "digest/digest.hpp"
#include "kernels/kernels.hpp"

Sha256::Sha256() : state_(nullptr) {}
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::byte>) {}
Digest Sha256::finish() { return {}; }

namespace kernels {
std::span<const Kernel> available() { return {}; }
const Kernel* bestFor(unsigned) { return nullptr; }
const Kernel* byName(std::string_view) { return nullptr; }
double speedOf(const Kernel&) { return 1.0; }
void start(Stream&) {}
void update(Stream&, std::span<const std::byte>, const Kernel&) {}
Digest finish(Stream&, const Kernel&) { return {}; }
}  // namespace kernels
