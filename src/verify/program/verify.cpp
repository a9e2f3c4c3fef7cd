#include "verify/program/verify.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

#include "format/format.hpp"
#include "platform/descriptors.hpp"
#include "platform/platform.hpp"
#include "verify/check/check.hpp"
#include "verify/check/export.hpp"
#include "verify/check/scrub.hpp"
#include "verify/program/options.hpp"
#include "verify/repair/repair.hpp"
#include "verify/report/json.hpp"
#include "verify/report/metrics.hpp"
#include "verify/report/output.hpp"
#include "verify/report/summary.hpp"
#include "verify/store/store.hpp"
#include "verify/tree/exclude.hpp"
#include "verify/tree/filelist.hpp"
#include "verify/tree/imports.hpp"
#include "verify/tree/manifest.hpp"
#include "verify/tree/moves.hpp"
#include "verify/tree/walk.hpp"

namespace {

using verify::Check;
using verify::Clock;
using verify::Keep;
using verify::kInFlight;
using verify::Mode;
using verify::Options;
using verify::Output;
using verify::showsProgress;

// FOLDER or a file named on the command line as a whole path, for use once FOLDER is entered
// (in the system's own form: Windows takes no '/' after its long-path prefix) or, `shown`, in
// the metrics' labels with '/' between folders; as given where the system cannot tell.
std::string absolute(const std::string& name, bool shown) {
  std::error_code error;
  const auto path = std::filesystem::absolute(
                        std::filesystem::path(std::u8string(name.begin(), name.end())), error)
                        .lexically_normal();
  if (error) return name;
  const std::u8string text = shown ? path.generic_u8string() : path.u8string();
  std::string out(text.begin(), text.end());
  if (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// Sizes for as many names as the engine holds at once, or for all when a progress line tells
// the bytes of the total or a scrub weighs them.
verify::Plan plan(const Options& options, const Mode& mode, bool allSizes,
                  const verify::Exclusions& exclusions, const verify::FileList* list,
                  bool noSizes = false, verify::Sink* sink = nullptr) {
  verify::Keeping keeping;
  keeping.on = mode.keep != Keep::nothing;
  // An import checks every file that the manifest may list against its checksum file too.
  keeping.changedOnly = mode.keep == Keep::add && options.imports.empty();
  // --max-size SIZE: files of SIZE are still taken, one byte more is too large.
  const std::int64_t sizeLimit = !mode.maxSize ? kSizeLimit
                                 : *mode.maxSize >= static_cast<std::uint64_t>(INT64_MAX)
                                     ? INT64_MAX
                                     : static_cast<std::int64_t>(*mode.maxSize) + 1;
  return verify::walk(options.folder, options.recursive,
                      noSizes                                ? 0
                      : allSizes || showsProgress(mode.show) ? SIZE_MAX
                                                             : kInFlight,
                      keeping, &exclusions, verify::Scope{options.shard, list, sizeLimit}, sink);
}

// The run's figures into FILE, where --metrics names one; the status, 2 where they could not
// be written.
int writeFigures(Output& out, const std::string& file, const std::string& label,
                 const verify::Counts& counts, double seconds, int status) {
  if (file.empty()) return status;
  const auto text = verify::metricsText(label, counts, seconds, status, verify::wallClock());
  if (auto report = verify::writeMetrics(file, text)) {
    out.error(*report);
    return 2;
  }
  return status;
}

int check(Output& out, const Options& options, const verify::Exclusions& exclusions,
          Clock::time_point start) {
  const Mode& mode = options.mode;
  std::string metrics, label;
  if (!options.metrics.empty()) {
    metrics = absolute(options.metrics, false);
    label = absolute(options.folder, true);
  }
  // A list is read before FOLDER is entered: its name is relative to where the run starts.
  verify::FileList files;
  if (options.filesFrom) {
    if (auto complaint = verify::readFileList(*options.filesFrom, options.nulSeparated, files))
      return verify::usage(out, *complaint);
  }
  const verify::FileList* list = options.filesFrom ? &files : nullptr;
  // Manifests too are read before FOLDER is entered, whole, before anything is written.
  verify::Manifest manifest;
  for (const auto& name : options.imports) {
    if (auto complaint = verify::readManifest(name, options.folder, manifest)) {
      out.error(std::string(kPrefix) + *complaint + "\n");
      return 2;
    }
  }
  // The folders of copies are opened where the program started, before FOLDER is entered.
  std::unique_ptr<verify::Repairer> repairer;
  if (!options.repairFrom.empty()) {
    repairer = std::make_unique<verify::Repairer>(verify::RepairOptions{
        options.folder, options.repairFrom, options.searchByContent, options.discardDamaged});
    // A folder of copies that cannot be used is a mistake on the command line, told before
    // anything is checked rather than found out at the first damaged file.
    if (const auto& unopened = repairer->unopened()) {
      return verify::usage(out, "bad folder '" + unopened->given +
                                    "' for --repair-from: " + plat::errorText(unopened->cause));
    }
    for (const auto& report : repairer->reports()) out.error(report);
  }
  const verify::Mending mending{repairer.get(), options.repairMissing};
  // The folder is entered only when one is named, so that by default the current folder is
  // read in place, whatever its path.
  if (options.folder != ".") {
    if (auto f = plat::enterFolder(options.folder)) {
      out.error(causeLine(options.folder, f.code));
      // Told in the figures too: a tree that is not there tonight (an archive not mounted)
      // must not leave last night's figures standing.
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return writeFigures(out, metrics, label, verify::Counts{}, seconds, 2);
    }
  }
  if (options.exportAs != verify::Export::none) {
    // Only the checksum files are read: no file's size is wanted. The lines go out as the
    // walk goes.
    return verify::exportManifest(out, options.exportAs, [&](verify::Sink& sink) {
      plan(options, mode, false, exclusions, list, true, &sink);
    });
  }
  verify::Counts counts;
  const bool scrub = options.scrub.unit != verify::Scrub::Unit::none;
  if (!scrub || mode.keep != Keep::nothing) {
    verify::Plan keeping = plan(options, mode, false, exclusions, list);
    // What runs that were killed left half written goes before this one writes.
    verify::removeLeftovers(keeping.leftovers, keeping.share);
    verify::findFolderMoves(keeping);
    const verify::Moves moves = verify::findMoves(keeping);
    counts.large = keeping.large;
    if (!options.imports.empty()) verify::placeImports(keeping, manifest, &exclusions);
    Check checking(out, mode, keeping, moves, start, counts, nullptr, mending);
    if (!options.imports.empty()) checking.importing(&manifest);
    checking.run();
  }
  if (scrub) {
    // After --add's own work, the files whose checksums were confirmed longest ago: only
    // files with checksums, so no move is looked for.
    Mode checking = mode;
    checking.keep = Keep::nothing;
    checking.prune = false;
    const verify::Plan scrubbing = plan(options, checking, true, exclusions, list);
    counts.large = scrubbing.large;  // the tree as the run ends
    verify::Pick pick(scrubbing, options.scrub, start, mode.keep == Keep::nothing);
    Check(out, checking, scrubbing, verify::Moves{}, start, counts, &pick, mending).run();
    counts.scrub = pick.summary();
  }
  int status = counts.status();
  verify::tell(out, mode, counts);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  status = writeFigures(out, metrics, label, counts, seconds, status);
  if (mode.json) {
    verify::JsonTotals totals;
    const auto& c = counts;
    totals.outcomes = c.outcomes();
    totals.reasons.assign(c.reasons.begin(), c.reasons.end());
    totals.files = c.files;
    totals.bytes = c.bytes;
    totals.tooLarge = c.large;
    totals.seconds = seconds;
    totals.status = status;
    if (c.scrub) {
      const auto& s = *c.scrub;
      totals.scrub = verify::JsonTotals::Scrub{
          s.files, s.ofFiles, s.bytes, s.ofBytes,
          s.oldest != INT64_MAX ? std::optional<std::int64_t>(s.oldest) : std::nullopt};
    }
    std::string text;
    verify::appendJson(text, totals);
    out.add(text);
    out.flush();
  }
  return status;
}

}  // namespace

int verifyMain(const std::vector<std::string>& args, std::string_view version) {
  const auto start = Clock::now();
  // A file that no descriptor was left to open is no sign of damage: no FAILED line for it,
  // but the run cannot go on as a check either.
  plat::fds::onExhausted([](std::string_view path, std::error_code cause) {
    plat::writeErrorAndExit(causeLine(escapeName(path), cause), 2);
  });
  Output out;
  auto parsed = verify::parseOptions(args, version, out);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<verify::Options>(parsed);
  verify::Exclusions exclusions;
  for (const auto& pattern : options.excludes) {
    std::string why;
    if (!exclusions.add(pattern, why))
      return verify::usage(out, "bad pattern '" + pattern + "': " + why);
  }
  return check(out, options, exclusions, start);
}
