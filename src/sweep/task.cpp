#include "platform/report.hpp"
#include "sweep/sweep.hpp"

std::string checksumPath(std::string_view name) {
  std::string path = ".";
  path += plat::kSeparator;
  path += kOutputDir;
  path += plat::kSeparator;
  path += name;
  path += kSuffix;
  return path;
}

// The engine reads and digests the source before this runs, so a source that cannot be read
// never reaches here and keeps its earlier checksum file as it was.
void iterThisFile(std::string_view name, const Digest& digest, CompletionCounter& pending,
                  const plat::File& outDir, std::string& fileName) {
  struct Done {
    CompletionCounter& counter;
    ~Done() { counter.done(); }
  } done{pending};

  fileName.assign(name).append(kSuffix);
  plat::File out;
  if (auto f = plat::createChecksum(outDir, fileName, out)) panic(f, checksumPath(name));
  const auto text = toHex(digest);
  std::size_t written = 0;
  if (auto f = plat::writeOnce(out, text, written)) panic(f, checksumPath(name));
  if (written != text.size()) panicMessage("short write");
  if (auto f = plat::closeFile(out)) panic(f, checksumPath(name));
}
