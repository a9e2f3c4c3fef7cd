#include "verify/check/export.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "format/checksum_file.hpp"
#include "format/format.hpp"
#include "platform/iopool.hpp"
#include "verify/base/text.hpp"
#include "verify/report/manifest_line.hpp"

namespace verify {

namespace {

// As many checksum files as are read at once before their lines are written: enough that
// every processor has a long run, few enough that a batch stays small in memory.
constexpr std::size_t kBatch = 8192;

// A checksum file on its way to its line.
struct Entry {
  std::string path;
  bool regular = false;  // as listed: one read suffices for a well-formed one
  bool gone = false;     // its file is not there
  ChecksumFile::Is is = ChecksumFile::Is::improper;
  Digest digest{};
  std::error_code cause;  // unreadable
};

class Exporter final : public Sink {
 public:
  Exporter(Output& out, Export format) : out_(out), format_(format) {}

  void take(const Segment& segment) override {
    if (segment.dropped) return;
    if (segment.folder == nullptr) {
      tellReport(segment);
      return;
    }
    const Folder& folder = *segment.folder;
    for (std::size_t i = segment.from; i < segment.to; ++i) {
      const Listing::Item item(folder.lines[i]);
      const Facts facts = factsOf(item);
      if (facts.listed != Listed::checksum) {
        ++unsummed_;
        continue;
      }
      Entry& e = batch_.emplace_back();
      e.path.assign(folder.path).append(item.name());
      if (facts.gone) {
        // A checksum whose file is gone would fail any check of the manifest.
        e.is = ChecksumFile::Is::unreadable;
        e.cause = std::make_error_code(std::errc::no_such_file_or_directory);
        e.gone = true;
      } else {
        e.regular = facts.checksumRegular;
      }
      if (batch_.size() == kBatch) flush();
    }
  }

  int finish() {
    flush();
    out_.flush();
    if (unsummed_ != 0)
      out_.error(plural(unsummed_, "file has no checksum and is left out",
                        "files have no checksum and are left out"));
    return status_;
  }

 private:
  void tellReport(const Segment& segment) {
    flush();
    if (segment.missing) {
      out_.error(std::string(kPrefix) + escapeName(segment.at) +
                 ": recorded folder is missing or has lost its checksums, left out\n");
      status_ = std::max(status_, 1);
    } else if (segment.absent) {
      out_.error(segment.report);
      status_ = std::max(status_, 1);
    } else if (!segment.report.empty()) {
      out_.error(segment.report);
      status_ = 2;
    }
  }

  // Reads the batch's checksum files on every processor, then writes their lines in order.
  void flush() {
    if (batch_.empty()) return;
    plat::io::Spread(batch_.size(), [&](std::size_t i, std::string& scratch) {
      Entry& e = batch_[i];
      if (e.gone) return;
      checksumFileOf(e.path, scratch);
      if (e.regular) {
        if (const auto digest = readChecksumStart(scratch)) {
          e.is = ChecksumFile::Is::proper;
          e.digest = *digest;
          return;
        }
      }
      const ChecksumFile file = readChecksumFile(scratch);
      e.is = file.is;
      e.digest = file.digest;
      e.cause = file.failure.code;
    }).finish();
    text_.clear();
    for (const Entry& e : batch_) {
      switch (e.is) {
        case ChecksumFile::Is::proper:
          appendManifestLine(text_, format_, e.path, e.digest);
          continue;
        case ChecksumFile::Is::improper:
          error(std::string(kPrefix) + escapeName(e.path) +
                ": improperly formatted checksum file, left out\n");
          continue;
        case ChecksumFile::Is::unreadable: {
          const auto [folder, name] = splitPath(e.path);
          error(causeLine(e.gone ? escapeName(e.path) : checksumShown(folder, name), e.cause));
          continue;
        }
      }
    }
    out_.add(text_);
    batch_.clear();
  }

  // A report among the lines: those before it go out first.
  void error(const std::string& report) {
    out_.add(text_);
    text_.clear();
    out_.error(report);
    status_ = std::max(status_, 1);
  }

  Output& out_;
  const Export format_;
  std::vector<Entry> batch_;
  std::string text_;
  std::size_t unsummed_ = 0;
  int status_ = 0;
};

}  // namespace

int exportManifest(Output& out, Export format, const std::function<void(Sink&)>& walk) {
  Exporter exporter(out, format);
  walk(exporter);
  return exporter.finish();
}

}  // namespace verify
