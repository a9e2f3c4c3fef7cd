#include "report.hpp"
#include "sweep.hpp"

std::string checksumPath(std::string_view name) {
  std::string path = ".";
  path += plat::kSeparator;
  path += kOutputDir;
  path += plat::kSeparator;
  path += name;
  path += kSuffix;
  return path;
}

void iterThisFile(const std::string& name, CompletionCounter& pending, const plat::File& outDir,
                  Scratch& scratch) {
  struct Done {
    CompletionCounter& counter;
    ~Done() { counter.done(); }
  } done{pending};

  // The source is read and digested before the checksum file is touched, so a source that
  // cannot be read leaves its earlier checksum file as it was.
  Digest digest;
  {
    plat::File source;
    std::int64_t size = 0;
    if (auto f = plat::openSource(name, source, size)) panic(f, name);
    const bool readAhead = scratch.processorFree && size >= scratch.readAheadFrom;
    if (auto f = scratch.reader.digest(source, readAhead, scratch.sha)) panic(f, name);
    digest = scratch.sha.finish();
  }

  scratch.fileName.assign(name).append(kSuffix);
  plat::File out;
  if (auto f = plat::createChecksum(outDir, scratch.fileName, out)) panic(f, checksumPath(name));
  const auto text = toHex(digest);
  std::size_t written = 0;
  if (auto f = plat::writeOnce(out, text, written)) panic(f, checksumPath(name));
  if (written != text.size()) panicMessage("short write");
  if (auto f = plat::closeFile(out)) panic(f, checksumPath(name));
}
