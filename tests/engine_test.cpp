// The engine against one-shot digests: files of many lengths at once, so that lanes of
// unequal lengths join and leave, and every length where the last read or block ends on, just
// before or just after a boundary.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "digest/digest.hpp"
#include "engine/engine.hpp"
#include "platform/faults.hpp"
#include "testdir.hpp"

namespace {

struct Collect final : engine::Sink {
  void digested(std::string_view name, const Digest& digest) override {
    std::lock_guard lock(mutex);
    digests[std::string(name)] = digest;
  }
  void failed(std::string_view name, const plat::Failure& failure) override {
    std::lock_guard lock(mutex);
    failures[std::string(name)] = failure.op;
  }
  std::mutex mutex;
  std::map<std::string, Digest> digests;
  std::map<std::string, std::string> failures;
};

std::string content(std::size_t length, unsigned seed) {
  std::string s(length, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

using EngineTest = InTempDir;

TEST_F(EngineTest, ManyFilesOfBoundaryLengthsMatchOneShotDigests) {
  constexpr std::size_t K = 1024;
  const std::size_t lengths[] = {0,
                                 1,
                                 55,
                                 56,
                                 63,
                                 64,
                                 65,
                                 119,
                                 120,
                                 127,
                                 128,
                                 4 * K - 1,
                                 4 * K,
                                 4 * K + 1,
                                 64 * K - 1,
                                 64 * K,
                                 64 * K + 1,
                                 128 * K - 1,
                                 128 * K,
                                 128 * K + 1,
                                 256 * K - 1,
                                 256 * K,
                                 256 * K + 1,
                                 1024 * K + 65,
                                 3 * 1024 * K + 7};
  std::map<std::string, std::string> files;
  unsigned seed = 0;
  for (int copy = 0; copy < 2; ++copy)
    for (const std::size_t length : lengths) {
      std::string name = std::to_string(length);  // a few steps: g++ 12 warns wrongly on a + b + c
      name.append(copy ? "-b" : "-a");
      files[name] = content(length, ++seed);
      writeFile(name, files[name]);
    }
  Collect sink;
  {
    engine::Engine hashing(sink);
    for (const auto& [name, bytes] : files) hashing.submit(name, bytes.size());
  }
  EXPECT_TRUE(sink.failures.empty());
  ASSERT_EQ(sink.digests.size(), files.size());
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(sink.digests[name], sha256(std::as_bytes(std::span(bytes.data(), bytes.size()))))
        << name;
}

TEST_F(EngineTest, FilesThatCannotBeReadGoToTheSinkAsFailures) {
  writeFile("present", "here");
  std::filesystem::create_directory("folder");
  Collect sink;
  {
    engine::Engine hashing(sink);
    hashing.submit("missing", 0);
    hashing.submit("present", 0);
    hashing.submit("folder", 0);
  }
  EXPECT_EQ(sink.digests.size(), 1u);
  EXPECT_EQ(sink.failures,
            (std::map<std::string, std::string>{{"folder", "read"}, {"missing", "open"}}));
}

// A read that comes back short (a file being truncated or written) must not leave a gap or
// take bytes twice: reads already sent after it are dropped and reading goes on from where it
// ended. Whichever read is cut short, the digest is that of the whole file.
TEST_F(EngineTest, ShortReadsAnywhereStillGiveTheWholeFile) {
  const std::string bytes = content(3 * 1024 * 1024 + 5, 7);
  writeFile("f", bytes);
  const Digest want = sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
  for (const long nth : {1, 2, 3, 13, 14, 15}) {
    faults::arm(faults::Call::read, nth, faults::kShortRead);
    Collect sink;
    {
      engine::Engine hashing(sink);
      hashing.submit("f", 0);
    }
    faults::disarm();
    EXPECT_TRUE(sink.failures.empty()) << "short read " << nth;
    EXPECT_EQ(sink.digests["f"], want) << "short read " << nth;
  }
}

}  // namespace
