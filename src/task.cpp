#include "report.hpp"
#include "sweep.hpp"

Scratch::Scratch(std::size_t size) : buffer(new std::byte[size]), bufferSize(size) {}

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
    if (auto f = plat::openSource(name, source)) panic(f, name);
    const std::span<std::byte> buffer(scratch.buffer.get(), scratch.bufferSize);
    for (;;) {
      std::size_t got = 0;
      if (auto f = plat::readSome(source, buffer, got)) panic(f, name);
      if (got == 0) break;
      scratch.sha.update(buffer.first(got));
    }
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
