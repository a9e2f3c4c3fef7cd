// What repairs cost: a replica tree of 100,000 checksum files (1,000 folders of 100), laid out
// unlike the tree checked, so that every copy is found through the replica's checksum files;
// 100 damaged files of 4 MiB. Prints the time and memory to build the replica's index, and
// the time to repair the 100 files (each copy hashed as it is written, synced, renamed).
//
//   repair_bench [FOLDER] [CHECKSUMS] [--keep] [--replica PATH]
//
// The trees are made in FOLDER/repair-bench (FOLDER: /tmp by default) and removed at the end
// unless --keep. --replica reads the replica at PATH instead, such as a mount of
// FOLDER/repair-bench/replica through bench/slowfs, made after a run with --keep (which the
// next run reuses rather than makes again):
//   repair_bench /tmp 100000 --keep
//   slowfs /tmp/repair-bench/replica /mnt/slow --delay-ms 1 &
//   repair_bench /tmp 100000 --replica /mnt/slow
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "platform/copy.hpp"
#include "platform/iopool.hpp"
#include "verify/repair/repair.hpp"
#include "verify/repair/repair_index.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDamaged = 100;
constexpr std::size_t kFileSize = std::size_t{4} << 20;
constexpr std::size_t kPerFolder = 100;

long peakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string hex(const Digest& d) {
  const auto t = toHex(d);
  return {t.begin(), t.end()};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = "/tmp", replicaAt;
  std::size_t checksums = 100'000;
  bool keep = false;
  for (int i = 1, operand = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
    } else if (arg == "--replica" && i + 1 < argc) {
      replicaAt = argv[++i];
    } else if (operand++ == 0) {
      folder = arg;
    } else {
      checksums = std::strtoul(arg.c_str(), nullptr, 10);
    }
  }
  const fs::path base = folder / "repair-bench";
  const fs::path tree = base / "tree", replica = base / "replica", made = base / "made";
  // A replica of the same size made by an earlier run is used again.
  std::size_t had = 0;
  std::ifstream(made) >> had;
  const bool reuse = had == checksums;
  if (!reuse) fs::remove_all(base);
  fs::remove_all(tree);
  fs::create_directories(tree / "checksums256");

  // The files worth repairing, and their damaged versions in the tree checked.
  std::mt19937_64 random(1);
  std::vector<std::string> names;
  std::vector<Digest> digests;
  std::string bytes(kFileSize, '\0');
  const auto start = Clock::now();
  for (std::size_t i = 0; i < checksums; ++i) {
    const fs::path at = replica / ("year" + std::to_string(i / kPerFolder / 10)) /
                        ("album" + std::to_string(i / kPerFolder));
    const std::string name = "photo-" + std::to_string(i) + ".jpg";
    if (!reuse && i % kPerFolder == 0) fs::create_directories(at / "checksums256");
    Digest digest{};
    if (i % (checksums / kDamaged) == 0 && names.size() < kDamaged) {
      for (std::size_t k = 0; k < bytes.size(); k += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      digest = sha256(std::as_bytes(std::span(bytes)));
      if (!reuse) write(at / name, bytes);
      const std::string damaged = "damaged-" + std::to_string(names.size());
      bytes[kFileSize / 2] ^= 1;
      write(tree / damaged, bytes);
      write(tree / "checksums256" / (damaged + ".checksum"), hex(digest));
      names.push_back(damaged);
      digests.push_back(digest);
    } else {
      for (auto& b : digest) b = static_cast<std::uint8_t>(random());
    }
    if (!reuse) write(at / "checksums256" / (name + ".checksum"), hex(digest));
  }
  std::ofstream(made) << checksums;
  std::printf("trees %s: %zu checksum files, %zu files of %zu MiB, in %.1f s\n",
              reuse ? "made again (the replica reused)" : "made", checksums, names.size(),
              kFileSize >> 20, since(start));
  if (replicaAt.empty()) replicaAt = replica;

  // The index alone: what one folder of copies holds in memory for the whole run.
  plat::Root root;
  if (plat::openRoot(replicaAt.string(), root)) return 1;
  const long before = peakKib();
  auto t = Clock::now();
  verify::CopyIndex index;
  index.build(root, false);
  const double built = since(t);
  std::printf(
      "index: %zu checksums in %.3f s (%.0f per second%s), %.2f MiB held (%.1f bytes per "
      "checksum), peak resident memory %ld KiB above what it was before\n",
      index.checksums(), built, static_cast<double>(index.checksums()) / built,
      plat::io::slow() ? ", the file system judged slow" : "",
      static_cast<double>(index.bytes()) / (1 << 20),
      static_cast<double>(index.bytes()) / static_cast<double>(index.checksums()),
      peakKib() - before);

  // The repairs, the index made again on the first one (as a run makes it).
  verify::RepairOptions options;
  options.folder = tree.string();
  options.from = {replicaAt.string()};
  verify::Repairer repairer(options);
  t = Clock::now();
  std::size_t repaired = 0;
  double first = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto r = repairer.repair(names[i], digests[i], kFileSize);
    repaired += r.how == verify::Repaired::How::repaired;
    if (i == 0) first = since(t);
  }
  const double all = since(t);
  std::printf(
      "repairs: %zu of %zu files of %zu MiB in %.2f s (the first, with the index: %.3f s; "
      "then %.1f ms a file, %.0f MiB/s), peak resident memory %ld KiB\n",
      repaired, names.size(), kFileSize >> 20, all, first,
      1000 * (all - first) / static_cast<double>(names.size() - 1),
      static_cast<double>((names.size() - 1) * (kFileSize >> 20)) / (all - first), peakKib());
  if (!keep) fs::remove_all(base);
  return repaired == names.size() ? 0 : 1;
}
