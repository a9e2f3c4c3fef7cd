/*
 * Runs a check from the command line to the exit status, and holds the text and time helpers that
 * reports share. verifyMain turns the arguments into options and exclusions, then check enters the
 * folder, has it walked into a plan, looks for moves in that plan and hands both to Check, whose
 * run gives the status. The folder must be entered before the walk, which reads paths relative to
 * the current folder.
 */
#include "verify/verify.hpp"

#include <chrono>

#include "platform/platform.hpp"
#include "verify/check.hpp"
#include "verify/exclude.hpp"
#include "verify/moves.hpp"
#include "verify/options.hpp"
#include "verify/output.hpp"
#include "verify/walk.hpp"

std::string checksumShown(std::string_view folder, std::string_view name) {
  std::string path(1, '.');
  bool marked = false;
  const auto part = [&](std::string_view raw) {
    std::string escaped = escapeName(raw);
    if (escaped != raw) {
      // Each escaped part brings its own leading backslash; it is cut off here and one is put
      // before the whole path, so "a/b/" and x\y give \./a/b/checksums256/x\\y.checksum.
      marked = true;
      escaped.erase(0, 1);
    }
    for (char& c : escaped)
      if (c == '/') c = plat::kSeparator;
    path += plat::kSeparator;
    path += escaped;
  };
  // A folder that is not empty must end in '/', which is dropped because part() puts a separator
  // before each piece.
  if (!folder.empty()) part(folder.substr(0, folder.size() - 1));
  part(kOutputDir);
  part(std::string(name) + kSuffix);
  return marked ? "\\" + path : path;
}

namespace {

using verify::Check;
using verify::Clock;
using verify::Keep;
using verify::kInFlight;
using verify::Mode;
using verify::Output;
using verify::showsProgress;

int check(Output& out, const std::string& folder, const Mode& mode, bool recursive,
          const verify::Exclusions& exclusions, Clock::time_point start) {
  // The folder is entered only when one is named, so that by default the current folder is
  // read in place, whatever its path.
  if (folder != ".") {
    if (auto f = plat::enterFolder(folder)) {
      out.error(causeLine(folder, f.code));
      return 2;
    }
  }
  // Sizes for as many names as the engine holds at once, or for all when a progress line tells
  // the bytes of the total.
  verify::Keeping keeping;
  keeping.on = mode.keep != Keep::nothing;
  keeping.changedOnly = mode.keep == Keep::add;
  verify::Plan plan = verify::walk(
      folder, recursive, showsProgress(mode.show) ? SIZE_MAX : kInFlight, keeping, &exclusions);
  verify::findFolderMoves(plan);
  const verify::Moves moves = verify::findMoves(plan);
  return Check(out, mode, plan, moves, start).run();
}

}  // namespace

std::string causeLine(std::string_view what, std::error_code cause) {
  std::string text(kPrefix);
  text += what;
  text += ": ";
  text += plat::errorText(cause);
  text += '\n';
  return text;
}

bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs) {
  // Exactly 2 s later is still within the slack, and a source older than its checksum file gives a
  // negative difference, so both return false.
  return sourceTimeNs - checksumTimeNs > kTimeSlackNs;
}

std::string escapeName(std::string_view name) {
  // An unchanged result tells checksumShown that no mark is needed.
  if (name.find_first_of("\n\\") == std::string_view::npos) return std::string(name);
  std::string out = "\\";
  for (const char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

int verifyMain(const std::vector<std::string>& args, std::string_view version) {
  // Taken before parsing, so the time handed to Check covers the walk too.
  const auto start = Clock::now();
  Output out;
  auto parsed = verify::parseOptions(args, version, out);
  // An int means parsing already settled the run, so nothing is checked.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<verify::Options>(parsed);
  verify::Exclusions exclusions;
  for (const auto& pattern : options.excludes) {
    std::string why;
    if (!exclusions.add(pattern, why))
      return verify::usage(out, "bad pattern '" + pattern + "': " + why);
  }
  return check(out, options.folder, options.mode, options.recursive, exclusions, start);
}
