/*
 * Turns the argument list into checked Options, or into the exit status of a run that stops here.
 * The arguments are first rearranged for CLI11, which splits them into options with their values
 * and leftovers; values, conflicts and operands are then judged here. Amounts, sizes and shares go
 * through small parsers at the end, which return nothing on malformed text and leave the complaint
 * to the caller. CLI11's record of the order of options is walked twice: first for --help and
 * --version, and near the end for the settings in which order matters.
 */
#include "verify/program/options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/tree/exclude.hpp"

namespace verify {

namespace {

// Shared by --help, by usage() and by the complaint about an unreadable --exclude-from file, so an
// option added to parseOptions needs an entry here too.
constexpr std::string_view kUsage =
    "Usage: sha256sweep-verify [-r | --recursive] [--quiet | --status] "
    "[-u | --update | -a | --add [--prune]] [--exclude PATTERN]... [--exclude-from FILE]... "
    "[--scrub AMOUNT] [--max-size SIZE] [--json] [--metrics FILE] [--shard K/N] "
    "[--files-from FILE [-0]] "
    "[--repair-from DIR]... [--repair-missing] [--search-by-content] [--discard-damaged] "
    "[--import MANIFEST]... [--export FORMAT] "
    "[FOLDER]\n";
// Written after kUsage for --help. CLI11's own help is switched off in parseOptions, so nothing
// ties this text to the options declared there: a changed unit, conflict or default must be
// changed here by hand.
constexpr std::string_view kHelp =
    "Checks every file of FOLDER (by default the current folder) against the SHA-256\n"
    "checksum that sha256sweep stored for it in FOLDER/checksums256, and names the files\n"
    "that sha256sweep would hash but that have no checksum file yet.\n"
    "\n"
    "  -r, --recursive      check every folder below FOLDER too, each against its own\n"
    "                       checksums256; names are then paths relative to FOLDER\n"
    "  --quiet              leave out the OK lines\n"
    "  --status             print nothing on standard output: the exit status tells\n"
    "  -u, --update         check every file as above, and write the checksum of\n"
    "                       every file that is new (ADDED) or edited (UPDATED), and\n"
    "                       in place of an improperly formatted checksum file\n"
    "                       (REPLACED); a file that changed without a modification\n"
    "                       time that shows an edit keeps its checksum\n"
    "  -a, --add            write checksums only for files that are new, or dated\n"
    "                       later than their checksum file (by more than 2 s where\n"
    "                       either time is a whole second); no other file is read,\n"
    "                       so damage is not looked for\n"
    "  --prune              with --update or --add: remove the checksum files of\n"
    "                       files that no longer exist (REMOVED)\n"
    "  --exclude PATTERN    leave out the files and folders that PATTERN matches;\n"
    "                       may be given more than once\n"
    "  --exclude-from FILE  the same for each line of FILE as a PATTERN; empty lines\n"
    "                       and lines that start with '#' are skipped\n"
    "  --scrub AMOUNT       check only the files whose checksums were confirmed\n"
    "                       longest ago, until AMOUNT is spent: N% of the bytes\n"
    "                       with checksums, a size in binary units (500G, 2T, 64M;\n"
    "                       G = GiB) or a time (90m, 2h, 30s, 1d: no file started\n"
    "                       after it); each file that matches has its checksum\n"
    "                       file dated to when its read began; not with --update\n"
    "  --max-size SIZE      take files up to SIZE (500M, 2G, 1T) where checksums\n"
    "                       are written or new files told; by default, as with\n"
    "                       sha256sweep, files of 256 MiB or more get none, and a\n"
    "                       warning counts them; a checksum file that exists is\n"
    "                       checked whatever its file's size\n"
    "  --json               the report as JSON Lines: one object per name, then\n"
    "                       one with the totals\n"
    "  --metrics FILE       after the run, write its figures to FILE in\n"
    "                       node_exporter's textfile format\n"
    "  --shard K/N          take only the names in share K of N (1 <= K <= N), so\n"
    "                       that N runs check a tree together\n"
    "  --files-from FILE    only the files and folders named in FILE ('-': standard\n"
    "                       input), one path relative to FOLDER a line\n"
    "  -0, --null           with --files-from: the paths end with NUL bytes\n"
    "  --repair-from DIR    mend a damaged file from a good copy in DIR: the same\n"
    "                       path, or one DIR's checksum files give that digest; may\n"
    "                       be given more than once; not with --update or --add\n"
    "  --repair-missing     with --repair-from: copy back gone files too\n"
    "  --search-by-content  with --repair-from: also hash DIR's files of the size\n"
    "  --discard-damaged    with --repair-from: do not keep the damaged bytes as\n"
    "                       checksums256/NAME.damaged\n"
    "  --import MANIFEST    check the files that MANIFEST lists against its digests:\n"
    "                       sha256sum's lines (plain, binary, escaped), BSD's or\n"
    "                       --tag's 'SHA256 (NAME) = HEX', a BagIt bag's\n"
    "                       manifest-sha256.txt or hashdeep's listing; paths are\n"
    "                       relative to MANIFEST's folder (a bag's top); with --add,\n"
    "                       a file that matches gets its checksum file (IMPORTED);\n"
    "                       one that differs is 'FAILED (differs from the\n"
    "                       manifest)'; a checksum file that keeps another digest\n"
    "                       is never overwritten: 'FAILED (the manifest and its\n"
    "                       checksum file disagree)'; implies -r; may be given more\n"
    "                       than once; not with --update, --scrub or --files-from\n"
    "  --export FORMAT      print a manifest of FOLDER from its checksum files, no\n"
    "                       file read: FORMAT sha256sum ('HEX  NAME', for sha256sum\n"
    "                       -c and shasum -a 256 -c), bsd ('SHA256 (NAME) = HEX')\n"
    "                       or bagit (FOLDER as a bag's data folder: the bag's\n"
    "                       manifest-sha256.txt); names escaped as each format\n"
    "                       escapes them; an improperly formatted checksum file\n"
    "                       is left out (status 1); not with --update, --add,\n"
    "                       --scrub, --repair-from, --import or --json\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "A file whose digest differs is reported as 'FAILED (modified since its checksum)'\n"
    "when its modification time is later than its checksum file's (by more than 2 s\n"
    "where either time is a whole second; for a link, the later of its own time and\n"
    "its target's), else as 'FAILED', possible damage.\n"
    "\n"
    "Patterns are read as rsync reads its --exclude patterns: '*' and '?' match\n"
    "within a name, [...] one byte of a class, '**' across folders. A pattern\n"
    "without a '/' matches a name at any depth; one with a '/' inside matches the\n"
    "end of the path from FOLDER, and with a leading '/' the whole of it; a trailing\n"
    "'/' matches folders only.\n"
    "\n"
    "Checksum files are written beside the old ones and then renamed over them, so\n"
    "none is ever left empty or half written. The first checksums of a tree:\n"
    "  sha256sweep-verify -r --add TREE\n"
    "\n"
    "Exit status: 0 when every checksum file matched its file (or was written), 1\n"
    "when any line says FAILED, 2 when a folder or its checksums256 cannot be listed\n"
    "or a checksum file cannot be written.\n";

// A null option, which is what the lookup gives for an unknown name, counts as taking no value.
// Flags expect 0 items and the others at least 1, so the minimum tells them apart.
bool takesValue(const CLI::Option* option) {
  return option != nullptr && option->get_items_expected_min() > 0;
}

// The arguments as CLI11 takes them: the last one first. Given "--name=" with nothing after the
// '=', CLI11 would take the argument after it as the value; the value given is the empty one,
// so that form goes to it as "--name" and an empty argument. The value after an option that
// takes one is stepped over unread, whatever it looks like, and so is all that follows "--".
std::vector<std::string> forParser(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The "--" itself is copied along with the rest: CLI11 needs it to stop looking for options,
    // and parseOptions looks for it again among the leftovers.
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // The first '=' ends the name, so "--exclude=a=b" is looked up as "--exclude". Without any
    // '=', substr(0, npos) is the whole argument.
    const std::size_t equals = arg.find('=');
    const bool named = arg.starts_with("--") || (arg.size() == 2 && arg[0] == '-');
    if (named && takesValue(app.get_option_no_throw(arg.substr(0, equals)))) {
      if (equals == std::string::npos) {
        out.push_back(arg);
        // Taking the next argument here keeps the loop from reading it as an option or as "--".
        // When there is none, the option goes in alone, the parse fails, and parseOptions words
        // the complaint from the last argument.
        if (i + 1 < args.size()) out.push_back(args[++i]);
        continue;
      }
      if (equals + 1 == arg.size()) {
        // Only the empty value is split off. "--exclude=x" falls through to the end of the loop
        // and reaches CLI11 in one piece.
        out.push_back(arg.substr(0, equals));
        out.emplace_back();
        continue;
      }
    }
    out.push_back(arg);
  }
  // CLI11 takes arguments from the back of the vector. For example "-r", "--exclude=", "dir"
  // becomes "-r", "--exclude", "", "dir" and is handed over as "dir", "", "--exclude", "-r".
  std::reverse(out.begin(), out.end());
  return out;
}

// The system's error after a failed open or read of a stream: errno, which the C library sets
// there on every system this is built for.
std::error_code streamError() {
  // The fallback matters because readPatterns returns this code and its caller tests it for being
  // nonzero: an errno of 0 would otherwise read as success.
  return errno != 0 ? std::error_code(errno, std::generic_category())
                    : std::make_error_code(std::errc::io_error);
}

// Appends the patterns of an --exclude-from file. The file is read as a stream to its end, so
// that it may be a pipe (--exclude-from <(...)) as well as a file; its name is UTF-8 on every
// system.
std::error_code readPatterns(const std::string& name, std::vector<std::string>& into) {
  // Clears what an earlier call may have left, so that streamError() does not report an error
  // unrelated to this file.
  errno = 0;
  // A path built from char8_t text is taken as UTF-8, where plain char text would be read in the
  // system's own encoding on Windows. Binary mode keeps the bytes as they are stored.
  std::ifstream in(std::filesystem::path(std::u8string(name.begin(), name.end())),
                   std::ios::binary);
  if (!in) return streamError();
  std::string content;
  char buffer[16 << 10];
  // The last read usually comes up short and fails, yet still delivers bytes, hence the test of
  // gcount(). A file of 20000 bytes gives one full block of 16384, then 3616 from a failed read,
  // and the next read gives 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  // Reaching the end sets the stream's fail bit as well, so only bad() separates a read error from
  // a normal end. The patterns are appended after this test, so a file that fails midway adds
  // none.
  if (in.bad()) return streamError();
  for (auto& pattern : patternLines(content)) into.push_back(std::move(pattern));
  return {};
}

}  // namespace

// The order of the steps decides which complaint is shown when several apply, since the first one
// returns. --help and --version come before everything, then parse failures, operands, values and
// conflicts; the pattern files are opened after nearly all of these, so most bad command lines are
// refused without reading any file.
std::variant<Options, int> parseOptions(const std::vector<std::string>& args,
                                        std::string_view version, Output& out) {
  CLI::App app;
  app.set_help_flag();                     // --help shows the text above
  app.allow_extras();                      // unknown options and operands are named below
  app.allow_windows_style_options(false);  // "/name" is a folder on Windows too
  // No variable is bound to an option: counts and values are read later through these pointers.
  // The app owns the options, so the pointers are good only while it lives, which is to the end of
  // this function.
  CLI::Option* const recursive = app.add_flag("-r,--recursive");
  CLI::Option* const quiet = app.add_flag("--quiet");
  CLI::Option* const status = app.add_flag("--status");
  CLI::Option* const update = app.add_flag("-u,--update");
  CLI::Option* const add = app.add_flag("-a,--add");
  CLI::Option* const prune = app.add_flag("--prune");
  CLI::Option* const help = app.add_flag("--help");
  CLI::Option* const showVersion = app.add_flag("--version");
  // take_all() keeps every value of a repeated option, in the order given. The walk at the end of
  // this function relies on that to pair each occurrence with its value.
  CLI::Option* const exclude = app.add_option("--exclude")->take_all();
  CLI::Option* const excludeFrom = app.add_option("--exclude-from")->take_all();
  CLI::Option* const scrub = app.add_option("--scrub");
  CLI::Option* const maxSize = app.add_option("--max-size");
  CLI::Option* const json = app.add_flag("--json");
  CLI::Option* const metrics = app.add_option("--metrics");
  CLI::Option* const shard = app.add_option("--shard");
  CLI::Option* const filesFrom = app.add_option("--files-from");
  CLI::Option* const null = app.add_flag("-0,--null");
  CLI::Option* const repairFrom = app.add_option("--repair-from")->take_all();
  CLI::Option* const repairMissing = app.add_flag("--repair-missing");
  CLI::Option* const byContent = app.add_flag("--search-by-content");
  CLI::Option* const discard = app.add_flag("--discard-damaged");
  CLI::Option* const import = app.add_option("--import")->take_all();
  CLI::Option* const exportAs = app.add_option("--export");

  // A parse error is kept rather than returned at once, so that a --help or --version read before
  // the error still wins.
  std::optional<std::string> failure;
  try {
    app.parse(forParser(app, args));
  } catch (const CLI::ParseError& e) {
    failure = e.what();
  }

  // --help and --version end the run before anything else is looked at; the first one counts.
  for (const CLI::Option* option : app.parse_order()) {
    if (option == help) {
      out.add(kUsage);
      out.add(kHelp);
      out.flush();
      return 0;
    }
    if (option == showVersion) {
      out.add("sha256sweep-verify " + std::string(version) + "\n");
      out.flush();
      return 0;
    }
  }
  if (failure) {
    // What is left to fail: an option that takes a value came last, without it.
    if (!args.empty() && takesValue(app.get_option_no_throw(args.back())))
      return usage(out, "option '" + args.back() + "' needs an argument");
    // Other parse errors are passed on in CLI11's own words.
    return usage(out, *failure);
  }

  // Options may come before or after FOLDER, as with sha256sum, and "--" ends them: what CLI11
  // did not take is, in the order given, unknown options and operands, and the "--".
  Options o;
  // Left unset until an operand is seen, so a folder given as an empty argument still counts as
  // given, and a second operand is refused after it.
  std::optional<std::string> folder;
  bool operands = false;
  // Only the first "--" is dropped. After it everything is an operand, so "-- -x" names the folder
  // "-x". A lone "-" is an operand even before it, being too short for an option.
  for (const std::string& arg : app.remaining()) {
    if (!operands && arg == "--") {
      operands = true;
    } else if (!operands && arg.size() > 1 && arg[0] == '-') {
      return usage(out, "unknown option '" + arg + "'");
    } else if (folder) {
      return usage(out, "extra operand '" + arg + "'");
    } else {
      folder = arg;
    }
  }
  // CLI11 gives a flag what follows its '=' ("--quiet=yes"); none of ours takes a value.
  for (const CLI::Option* flag : {recursive, quiet, status, update, add, prune, json, null,
                                  repairMissing, byContent, discard}) {
    // CLI11 records "true" for a flag given bare, so another text means that something came after
    // an '='. --help and --version are not in the list because they have already ended the run.
    for (const std::string& value : flag->results()) {
      if (value != "true") return usage(out, "option '" + flag->get_name() + "' takes no argument");
    }
  }
  // From here on these two are never both set, which the later checks and the choice of mode.keep
  // rely on.
  const bool updating = update->count() > 0, adding = add->count() > 0;
  if (updating && adding) return usage(out, "--update and --add cannot be combined");
  if (prune->count() > 0 && !updating && !adding)
    return usage(out, "--prune needs --update or --add");

  // A value given twice: the last one counts, as with most tools.
  const auto last = [](const CLI::Option* option) { return option->results().back(); };
  if (scrub->count() > 0) {
    const auto amount = parseScrub(last(scrub));
    if (!amount)
      return usage(out, "bad amount '" + last(scrub) +
                            "' for --scrub: give a share of the bytes (10%, at most 100%), a "
                            "size (500G, 2TiB: " +
                            std::string(kSizeUnits) + ") or a time (90m, 2h: s, m, h or d)");
    // Only --update is refused: --add passes this check, and so may be given with --scrub.
    if (updating) return usage(out, "--scrub and --update cannot be combined");
    o.scrub = *amount;
  }
  if (maxSize->count() > 0) {
    const auto size = parseSize(last(maxSize));
    if (!size)
      return usage(out, "bad size '" + last(maxSize) + "' for --max-size: give a size (500M, " +
                            "2GiB: " + std::string(kSizeUnits) + ")");
    o.mode.maxSize = *size;
  }
  if (shard->count() > 0) {
    const auto share = parseShard(last(shard));
    if (!share) return usage(out, "bad share '" + last(shard) + "' for --shard: K/N, 1 <= K <= N");
    o.shard = *share;
  }
  if (metrics->count() > 0) {
    o.metrics = last(metrics);
    // An empty name can get this far because forParser hands "--metrics=" over as an explicit
    // empty value. The checks for --repair-from and --import below catch the same form.
    if (o.metrics.empty()) return usage(out, "--metrics needs a file name");
  }
  if (filesFrom->count() > 0) o.filesFrom = last(filesFrom);
  o.nulSeparated = null->count() > 0;
  // Tests whether --files-from was given at all, not what its value is.
  if (o.nulSeparated && !o.filesFrom) return usage(out, "-0 needs --files-from");
  o.repairFrom = repairFrom->results();
  o.repairMissing = repairMissing->count() > 0;
  o.searchByContent = byContent->count() > 0;
  o.discardDamaged = discard->count() > 0;
  // With this and the next check, the three helper flags can be set only when there is a folder to
  // repair from, and so never together with --update or --add.
  if (!o.repairFrom.empty() && (updating || adding))
    return usage(out, "--repair-from cannot be combined with --update or --add");
  for (const CLI::Option* needy : {repairMissing, byContent, discard}) {
    // get_name() gives the long form with its dashes, which is why it can open the complaint as it
    // stands.
    if (needy->count() > 0 && o.repairFrom.empty())
      return usage(out, needy->get_name() + " needs --repair-from");
  }
  for (const auto& dir : o.repairFrom) {
    if (dir.empty()) return usage(out, "--repair-from needs a folder");
  }

  o.imports = import->results();
  if (!o.imports.empty()) {
    // --add is not refused here, as a matching file then gets its checksum file.
    if (updating) return usage(out, "--import and --update cannot be combined");
    if (scrub->count() > 0) return usage(out, "--import and --scrub cannot be combined");
    if (filesFrom->count() > 0) return usage(out, "--import and --files-from cannot be combined");
    for (const auto& name : o.imports) {
      if (name.empty()) return usage(out, "--import needs a file name");
    }
  }
  if (exportAs->count() > 0) {
    // last() returns by value; binding the result to a const reference keeps that string alive to
    // the end of the block, where the complaint still uses it.
    const std::string& format = last(exportAs);
    // Export::none doubles as the mark of an unknown name. The comparison is exact, so "BSD" is
    // refused.
    o.exportAs = format == "sha256sum" ? Export::sha256sum
                 : format == "bsd"     ? Export::bsd
                 : format == "bagit"   ? Export::bagit
                                       : Export::none;
    if (o.exportAs == Export::none)
      return usage(out, "bad format '" + format + "' for --export: sha256sum, bsd or bagit");
    // A manifest is printed from what is stored: nothing is written, hashed or mended.
    for (const CLI::Option* other : {update, add, scrub, repairFrom, import, json}) {
      if (other->count() > 0)
        return usage(out, "--export and " + other->get_name() + " cannot be combined");
    }
  }

  // Fields are set one at a time through the reference, because mode.maxSize may already hold the
  // value of --max-size and a fresh Mode would lose it.
  Mode& mode = o.mode;
  mode.keep = updating ? Keep::update : adding ? Keep::add : Keep::nothing;
  mode.prune = prune->count() > 0;
  mode.json = json->count() > 0;
  // A manifest lists paths anywhere below the folder it lies in.
  o.recursive = recursive->count() > 0 || !o.imports.empty();
  o.folder = folder.value_or(".");
  // Of --quiet and --status the last one given counts; the patterns keep their order, those of
  // a file in its place among the others.
  std::size_t nextPattern = 0, nextFile = 0;
  // The parse order has one entry per occurrence, so the two counters step through the stored
  // values in parallel with it. "--exclude a --exclude-from f --exclude b" gives a, then the lines
  // of f, then b.
  for (const CLI::Option* option : app.parse_order()) {
    if (option == quiet) {
      mode.show = Show::failures;
    } else if (option == status) {
      mode.show = Show::nothing;
    } else if (option == exclude) {
      o.excludes.push_back(exclude->results()[nextPattern++]);
    } else if (option == excludeFrom) {
      const std::string& name = excludeFrom->results()[nextFile++];
      if (const auto cause = readPatterns(name, o.excludes)) {
        out.error(causeLine(name, cause) + std::string(kUsage));
        return 2;
      }
    }
  }
  // Has to wait for the walk above, which settles mode.show. "--json --status --quiet" passes,
  // because --quiet came last.
  if (mode.json && mode.show == Show::nothing)
    return usage(out, "--json and --status cannot be combined");
  return o;
}

namespace {

// A decimal number and what follows it: "2.5G" gives 2.5 and "G". Nothing when the text does
// not start with digits, or holds a second point.
std::optional<std::pair<double, std::string_view>> number(std::string_view text) {
  // For "2.5G" the digit 2 gives value 2, the point sets scale to 0.1, the 5 adds 0.5 and lowers
  // scale to 0.01, and the G ends the loop with "G" left over.
  std::size_t i = 0;
  double value = 0, scale = 0;  // scale: 0 before the point, then 0.1, 0.01, ...
  bool digits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (scale == 0) {
        value = value * 10 + (c - '0');
      } else {
        value += scale * (c - '0');
        scale /= 10;
      }
    } else if (c == '.' && scale == 0 && digits) {
      // A point counts only after a digit, so ".5G" is refused while "0.5G" is taken. A second
      // point ends the loop: "1.2.3" leaves ".3", which matches no unit.
      scale = 0.1;
    } else {
      break;
    }
  }
  // A point needs a digit after it, so "5." and "5.G" give nothing. The cap keeps later products
  // finite: 1e18 times the largest unit, 2^50, is about 1.1e33, well within a double.
  if (!digits || (i > 0 && text[i - 1] == '.') || value > 1e18) return std::nullopt;
  return std::pair{value, text.substr(i)};
}

// The units of a size, binary all (G = GiB), and of a time.
struct Unit {
  std::string_view name;
  double scale;
};
// Names are matched whole and by case. "M" is a size and "m" in the next table is minutes; no name
// is in both tables, and a new one must keep it so, or parseScrub would always take it as a size.
constexpr Unit kSizes[] = {
    {"B", 1},        {"K", 0x1p10}, {"KiB", 0x1p10}, {"M", 0x1p20}, {"MiB", 0x1p20}, {"G", 0x1p30},
    {"GiB", 0x1p30}, {"T", 0x1p40}, {"TiB", 0x1p40}, {"P", 0x1p50}, {"PiB", 0x1p50},
};
constexpr Unit kTimes[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};

// A positive number and one of `units` after it, as that many of the smallest unit.
template <std::size_t N>
std::optional<double> scaled(std::string_view text, const Unit (&units)[N]) {
  const auto parsed = number(text);
  // Zero is refused together with malformed text, so callers get either an amount above 0 or
  // nothing.
  if (!parsed || parsed->first <= 0) return std::nullopt;
  for (const auto& u : units) {
    // The leftover text must equal a unit, so a bare "500" or a "500GB" gives nothing. "90m" gives
    // 90 * 60 = 5400 and "2T" gives 2 * 2^40 = 2199023255552.
    if (u.name == parsed->second) return parsed->first * u.scale;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Scrub> parseScrub(std::string_view text) {
  if (text.ends_with('%')) {
    const auto parsed = number(text);
    // The leftover must be exactly "%", which turns away "5%%" and "10K%". A share above 100 is
    // refused, but 100% itself is allowed.
    if (!parsed || parsed->second != "%" || parsed->first <= 0 || parsed->first > 100)
      return std::nullopt;
    return Scrub{Scrub::Unit::percent, parsed->first};
  }
  // Sizes are tried before times. Since the tables share no name, at most one of the two can
  // match.
  if (const auto bytes = scaled(text, kSizes)) return Scrub{Scrub::Unit::bytes, *bytes};
  if (const auto seconds = scaled(text, kTimes)) return Scrub{Scrub::Unit::seconds, *seconds};
  return std::nullopt;
}

std::optional<std::uint64_t> parseSize(std::string_view text) {
  const auto bytes = scaled(text, kSizes);
  if (!bytes) return std::nullopt;
  // Past what 64 bits hold, no file can be larger anyway.
  if (*bytes >= 0x1p64) return UINT64_MAX;
  // Drops any fraction of a byte. The test above must come first, because converting a double too
  // large for the type is undefined: "16384P" is 2^14 * 2^50 = 2^64 and already takes the other
  // way out.
  return static_cast<std::uint64_t>(*bytes);
}

std::optional<Shard> parseShard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto whole = [](std::string_view digits) -> std::optional<std::uint32_t> {
    // Nine digits make at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    // A longer number is refused even when leading zeros make it small.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
  };
  // The split is at the first slash, so "1/2/3" leaves "2/3" for n and fails on its slash. Signs
  // and spaces fail the digit test in the same way.
  const auto k = whole(text.substr(0, slash)), n = whole(text.substr(slash + 1));
  // 1 <= k <= n also keeps n from being 0. "3/8" passes; "0/4" and "5/4" do not.
  if (!k || !n || *k < 1 || *k > *n) return std::nullopt;
  return Shard{*k, *n};
}

// Returning the status lets parseOptions write "return usage(...)": the int becomes the exit
// status alternative of its result.
int usage(Output& out, std::string_view complaint) {
  out.error(std::string(kPrefix) + std::string(complaint) + "\n" + std::string(kUsage));
  return 2;
}

}  // namespace verify
