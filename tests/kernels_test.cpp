// Every kernel this CPU can run, checked against libcrypto / CNG (the digest facade): several
// messages at once in all lanes, streams ending and starting in a lane between calls, and
// streams handed from one kernel to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.hpp"
#include "kernels/kernels.hpp"

namespace {

using Bytes = std::vector<std::byte>;

std::string hexOf(const Digest& d) {
  const auto text = toHex(d);
  return {text.begin(), text.end()};
}

Bytes bytesOf(std::string_view s) {
  const auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

Bytes randomBytes(std::size_t size, std::mt19937& rng) {
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::byte>(rng());
  return b;
}

// Hashes each lane's messages one after the other, all lanes at once. Every call compresses as
// many blocks as the busy lane with the fewest whole blocks left has (at most kMaxCall), so
// lanes end at different calls; a message with less than a block left is finished at once with
// `kernel` as the one-lane kernel, and the lane's next message starts in the same lane. Idle
// lanes hash filler into spare states. Returns the digests per lane, in order.
constexpr std::size_t kMaxCall = 256;

std::vector<std::vector<Digest>> hashInLanes(const kernels::Kernel& kernel,
                                             const std::vector<std::vector<Bytes>>& queues) {
  struct Lane {
    kernels::Stream stream;
    std::size_t next = 0;  // index of the message in the lane's queue
    std::size_t at = 0;    // bytes of it compressed
  };
  const unsigned lanes = kernel.lanes;
  EXPECT_LE(queues.size(), lanes);
  std::vector<Lane> lane(lanes);
  std::vector<std::vector<Digest>> digests(lanes);
  std::vector<std::array<std::uint32_t, 8>> spare(lanes);
  const Bytes filler(kMaxCall * kernels::kBlock, std::byte{0x5c});
  const auto queueOf = [&](unsigned i) -> const std::vector<Bytes>* {
    return i < queues.size() ? &queues[i] : nullptr;
  };
  for (unsigned i = 0; i < lanes; ++i) kernels::start(lane[i].stream);

  for (;;) {
    std::size_t blocks = kMaxCall;
    bool busy = false;
    for (unsigned i = 0; i < lanes; ++i) {
      const auto* queue = queueOf(i);
      Lane& l = lane[i];
      // Messages with less than a block left end here; the next one starts in this lane.
      while (queue != nullptr && l.next < queue->size() &&
             (*queue)[l.next].size() - l.at < kernels::kBlock) {
        const Bytes& m = (*queue)[l.next];
        kernels::update(l.stream, std::span(m).subspan(l.at), kernel);
        digests[i].push_back(kernels::finish(l.stream, kernel));
        kernels::start(l.stream);
        ++l.next;
        l.at = 0;
      }
      if (queue != nullptr && l.next < queue->size()) {
        busy = true;
        blocks = std::min(blocks, ((*queue)[l.next].size() - l.at) / kernels::kBlock);
      }
    }
    if (!busy) break;
    std::vector<std::uint32_t*> states(lanes);
    std::vector<const std::byte*> data(lanes);
    for (unsigned i = 0; i < lanes; ++i) {
      const auto* queue = queueOf(i);
      if (queue != nullptr && lane[i].next < queue->size()) {
        states[i] = lane[i].stream.h.data();
        data[i] = (*queue)[lane[i].next].data() + lane[i].at;
      } else {
        states[i] = spare[i].data();
        data[i] = filler.data();
      }
    }
    kernel.compress(states.data(), data.data(), blocks);
    for (unsigned i = 0; i < lanes; ++i) {
      if (states[i] == lane[i].stream.h.data()) {
        lane[i].at += blocks * kernels::kBlock;
        lane[i].stream.bytes += blocks * kernels::kBlock;
      }
    }
  }
  return digests;
}

// Every queued message's digest from the lanes equals the facade's.
void expectOracleDigests(const kernels::Kernel& kernel,
                         const std::vector<std::vector<Bytes>>& queues) {
  const auto digests = hashInLanes(kernel, queues);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    ASSERT_EQ(digests[i].size(), queues[i].size()) << "lane " << i;
    for (std::size_t j = 0; j < queues[i].size(); ++j) {
      EXPECT_EQ(hexOf(digests[i][j]), hexOf(sha256(queues[i][j])))
          << "lane " << i << ", message " << j << " of " << queues[i][j].size() << " bytes";
    }
  }
}

// Around one and two blocks, where the padding takes one or two blocks, and around 64 KiB, a
// likely read size.
const std::size_t kLengths[] = {0,   1,   55,  56,  63,        64,    65,
                                119, 120, 127, 128, 65536 - 1, 65536, 65536 + 1};

struct Fips {
  std::string message;
  const char* hex;
};

// FIPS 180-4 examples (NIST CSRC): one block, two blocks, and a million 'a'.
const Fips kFips[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

const char* const kNames[] = {"scalar",     "openssl",    "shani",       "shani-x2",   "shani-x3",
                              "shani-x4",   "avx2-x8",    "avx512vl-x8", "avx512-x16", "armsha2",
                              "armsha2-x2", "armsha2-x3", "neon-x4"};

class KernelTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    kernel_ = kernels::byName(GetParam());
    if (kernel_ == nullptr) {
      GTEST_SKIP() << "this CPU or OS cannot run the " << GetParam() << " kernel";
    }
  }
  const kernels::Kernel& kernel() const { return *kernel_; }

 private:
  const kernels::Kernel* kernel_ = nullptr;
};

TEST_P(KernelTest, FipsVectorsInEveryLane) {
  // Lane i starts at example i: lanes end their messages at different calls.
  std::vector<std::vector<Bytes>> queues(kernel().lanes);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    for (std::size_t j = 0; j < std::size(kFips); ++j) {
      queues[i].push_back(bytesOf(kFips[(i + j) % std::size(kFips)].message));
    }
  }
  const auto digests = hashInLanes(kernel(), queues);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    ASSERT_EQ(digests[i].size(), std::size(kFips));
    for (std::size_t j = 0; j < std::size(kFips); ++j) {
      EXPECT_EQ(hexOf(digests[i][j]), kFips[(i + j) % std::size(kFips)].hex) << "lane " << i;
    }
  }
}

TEST_P(KernelTest, FipsVectorsThroughOneStreamInUnevenPieces) {
  for (const auto& v : kFips) {
    kernels::Stream s;
    kernels::start(s);
    const Bytes m = bytesOf(v.message);
    // Pieces of 1, 2, 3 ... bytes cross every block boundary at a different offset.
    for (std::size_t at = 0, piece = 1; at < m.size(); at += piece, ++piece) {
      kernels::update(s, std::span(m).subspan(at, std::min(piece, m.size() - at)), kernel());
    }
    EXPECT_EQ(hexOf(kernels::finish(s, kernel())), v.hex) << v.message.substr(0, 60);
  }
}

TEST_P(KernelTest, BoundaryLengthsWithDifferentDataPerLane) {
  // All lanes go in step through the same lengths, each with its own data.
  std::mt19937 rng(1);
  std::vector<std::vector<Bytes>> queues(kernel().lanes);
  for (auto& queue : queues) {
    for (const std::size_t length : kLengths) queue.push_back(randomBytes(length, rng));
  }
  expectOracleDigests(kernel(), queues);
}

TEST_P(KernelTest, LanesJoinAndLeaveBetweenCalls) {
  // Each lane takes the lengths in its own order, plus a few odd ones: messages end, and new
  // ones start, in some lanes while the others are midway.
  std::mt19937 rng(2);
  std::vector<std::vector<Bytes>> queues(kernel().lanes);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    for (std::size_t j = 0; j < std::size(kLengths); ++j) {
      queues[i].push_back(randomBytes(kLengths[(i * 5 + j) % std::size(kLengths)], rng));
      if (j % 4 == i % 4) queues[i].push_back(randomBytes(rng() % 3000, rng));
    }
  }
  // One lane left without messages: its neighbours must not depend on it.
  if (queues.size() > 1) queues[queues.size() / 2].clear();
  expectOracleDigests(kernel(), queues);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, testing::ValuesIn(kNames),
                         [](const testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(KernelStreams, MoveBetweenKernelsMidway) {
  const auto all = kernels::available();
  if (all.empty()) {
    GTEST_SKIP() << "no kernel for this CPU: the program uses libcrypto / CNG";
  }
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Started with one kernel, continued with the next (through the stream, then straight in
    // its last lane), finished with the one after.
    const kernels::Kernel& first = all[i];
    const kernels::Kernel& second = all[(i + 1) % all.size()];
    const kernels::Kernel& third = all[(i + 2) % all.size()];
    const Bytes m = randomBytes(1000 + i, rng);
    const auto part = [&](std::size_t from, std::size_t to) {
      return std::span(m).subspan(from, to - from);
    };
    kernels::Stream s;
    kernels::start(s);
    kernels::update(s, part(0, 100), first);  // one block, 36 bytes held
    kernels::update(s, part(100, 128), second);

    constexpr std::size_t kDirect = 10;
    std::vector<std::array<std::uint32_t, 8>> spare(second.lanes);
    std::vector<std::uint32_t*> states(second.lanes);
    std::vector<const std::byte*> data(second.lanes, m.data());
    for (unsigned j = 0; j < second.lanes; ++j) states[j] = spare[j].data();
    states.back() = s.h.data();
    data.back() = m.data() + 128;
    second.compress(states.data(), data.data(), kDirect);
    s.bytes += kDirect * kernels::kBlock;

    kernels::update(s, part(128 + kDirect * kernels::kBlock, m.size()), third);
    EXPECT_EQ(hexOf(kernels::finish(s, third)), hexOf(sha256(m)))
        << first.name << " then " << second.name << " then " << third.name;
  }
}

TEST(KernelDispatch, AvailableAndBestForAgree) {
  const auto all = kernels::available();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.lanes < b.lanes; }));
  for (const auto& k : all) {
    EXPECT_EQ(kernels::byName(k.name), &k);
    EXPECT_LE(k.lanes, kernels::kMaxLanes);
  }
  EXPECT_EQ(kernels::byName("sha1"), nullptr);
  for (unsigned streams = 1; streams <= 2 * kernels::kMaxLanes; ++streams) {
    const kernels::Kernel* best = kernels::bestFor(streams);
    if (all.empty()) {
      EXPECT_EQ(best, nullptr);
    } else {
      ASSERT_NE(best, nullptr) << streams << " streams";
      EXPECT_TRUE(best >= all.data() && best < all.data() + all.size()) << streams << " streams";
    }
  }
  // A single stream gets the kernel that hashes one stream fastest, counting a wide kernel's
  // idle lanes as lost (on a CPU without SHA-NI that may be a wide one, when libcrypto is not
  // there to beat it), and every kernel was timed.
  if (!all.empty()) {
    const auto perStream = [](const kernels::Kernel& k) { return kernels::speedOf(k) / k.lanes; };
    for (const auto& k : all) EXPECT_GE(perStream(*kernels::bestFor(1)), perStream(k)) << k.name;
  }
  for (const auto& k : all) EXPECT_GT(kernels::speedOf(k), 0.0) << k.name;
}

// The choice on machines other than this one, from the speeds their start-up timing gave.
TEST(KernelDispatch, BestForOnOtherMachines) {
  const kernels::Kernel k[] = {{"scalar", 1, nullptr},      {"openssl", 1, nullptr},
                               {"shani", 1, nullptr},       {"shani-x2", 2, nullptr},
                               {"shani-x4", 4, nullptr},    {"avx2-x8", 8, nullptr},
                               {"avx512vl-x8", 8, nullptr}, {"avx512-x16", 16, nullptr}};
  constexpr double no = 0;  // a kernel the CPU cannot run is never timed
  struct Machine {
    const char* name;
    double speeds[std::size(k)];
    std::vector<std::pair<unsigned, std::string_view>> picks;  // streams, kernel
  };
  const Machine machines[] = {
      // Skylake-SP at 2.0 GHz: no SHA-NI; one stream alone is libcrypto's, two already go
      // faster in two of the eight lanes.
      {"xeon without SHA-NI",
       {0.12, 0.19, no, no, no, 0.66, 1.49, 1.50},
       {{1, "openssl"},
        {2, "avx512vl-x8"},
        {8, "avx512vl-x8"},
        {9, "avx512-x16"},
        {16, "avx512-x16"}}},
      // The same CPU where libcrypto is not there (Windows): a wide kernel with one lane full
      // still beats the portable one.
      {"xeon without libcrypto",
       {0.12, no, no, no, no, 0.66, 1.49, 1.50},
       {{1, "avx512vl-x8"}, {8, "avx512vl-x8"}, {16, "avx512-x16"}}},
      // Zen 3 with SHA-NI: interleaved SHA-NI streams win at every count.
      {"epyc with SHA-NI",
       {0.25, 1.48, 1.50, 2.90, 3.20, 1.20, no, no},
       {{1, "shani"}, {2, "shani-x2"}, {4, "shani-x4"}, {16, "shani-x4"}}},
  };
  for (const Machine& m : machines) {
    std::vector<kernels::Kernel> can;
    std::vector<double> speeds;
    for (std::size_t i = 0; i < std::size(k); ++i) {
      if (m.speeds[i] == no) continue;
      can.push_back(k[i]);
      speeds.push_back(m.speeds[i]);
    }
    for (const auto& [streams, name] : m.picks) {
      const kernels::Kernel* best = kernels::bestAmong(can, speeds, streams);
      ASSERT_NE(best, nullptr) << m.name;
      EXPECT_EQ(best->name, name) << m.name << ", " << streams << " streams";
    }
  }
  EXPECT_EQ(kernels::bestAmong({}, {}, 1), nullptr);
}

// g++ only: clang 14's __builtin_cpu_supports does not know "sha".
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
TEST(KernelDispatch, MatchesTheCompilersCpuDetection) {
  // The compiler's runtime reads cpuid and xgetbv on its own: a wrong bit or mask in the
  // dispatch shows up as a difference here, not as a silently slower (or crashing) run.
  __builtin_cpu_init();
  const bool sha = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
                   __builtin_cpu_supports("ssse3");
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512vl = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  const bool avx512bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  EXPECT_EQ(kernels::byName("shani") != nullptr, sha);
  EXPECT_EQ(kernels::byName("shani-x2") != nullptr, sha);
  EXPECT_EQ(kernels::byName("shani-x4") != nullptr, sha);
  EXPECT_EQ(kernels::byName("avx2-x8") != nullptr, avx2);
  EXPECT_EQ(kernels::byName("avx512vl-x8") != nullptr, avx512vl);
  EXPECT_EQ(kernels::byName("avx512-x16") != nullptr, avx512bw);
  EXPECT_EQ(kernels::byName("scalar") != nullptr, sha || avx2);
}
#endif

}  // namespace
