// temporary: no own kernels until the kernels branch lands
#include "kernels/kernels.hpp"
namespace kernels {
std::span<const Kernel> available() { return {}; }
const Kernel* bestFor(unsigned) { return nullptr; }
const Kernel* byName(std::string_view) { return nullptr; }
void start(Stream&) {}
void update(Stream&, std::span<const std::byte>, const Kernel&) {}
Digest finish(Stream&, const Kernel&) { return {}; }
}  // namespace kernels
