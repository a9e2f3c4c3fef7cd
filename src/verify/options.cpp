#include "verify/options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "verify/exclude.hpp"
#include "verify/verify.hpp"

namespace verify {

namespace {

constexpr std::string_view kUsage =
    "Usage: sha256sweep-verify [-r | --recursive] [--quiet | --status] "
    "[-u | --update | -a | --add [--prune]] [--exclude PATTERN]... [--exclude-from FILE]... "
    "[FOLDER]\n";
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
    "                       (REPLACED); a file that changed without a later\n"
    "                       modification time keeps its checksum\n"
    "  -a, --add            write checksums only for files that are new, or dated\n"
    "                       more than 2 s later than their checksum file; no other\n"
    "                       file is read, so damage is not looked for\n"
    "  --prune              with --update or --add: remove the checksum files of\n"
    "                       files that no longer exist (REMOVED)\n"
    "  --exclude PATTERN    leave out the files and folders that PATTERN matches;\n"
    "                       may be given more than once\n"
    "  --exclude-from FILE  the same for each line of FILE as a PATTERN; empty lines\n"
    "                       and lines that start with '#' are skipped\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "A file whose digest differs is reported as 'FAILED (modified since its checksum)'\n"
    "when its modification time is later than its checksum file's, else as 'FAILED',\n"
    "possible damage.\n"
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
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const std::size_t equals = arg.find('=');
    const bool named = arg.starts_with("--") || (arg.size() == 2 && arg[0] == '-');
    if (named && takesValue(app.get_option_no_throw(arg.substr(0, equals)))) {
      if (equals == std::string::npos) {
        out.push_back(arg);
        if (i + 1 < args.size()) out.push_back(args[++i]);
        continue;
      }
      if (equals + 1 == arg.size()) {
        out.push_back(arg.substr(0, equals));
        out.emplace_back();
        continue;
      }
    }
    out.push_back(arg);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The system's error after a failed open or read of a stream: errno, which the C library sets
// there on every system this is built for.
std::error_code streamError() {
  return errno != 0 ? std::error_code(errno, std::generic_category())
                    : std::make_error_code(std::errc::io_error);
}

// Appends the patterns of an --exclude-from file. The file is read as a stream to its end, so
// that it may be a pipe (--exclude-from <(...)) as well as a file; its name is UTF-8 on every
// system.
std::error_code readPatterns(const std::string& name, std::vector<std::string>& into) {
  errno = 0;
  std::ifstream in(std::filesystem::path(std::u8string(name.begin(), name.end())),
                   std::ios::binary);
  if (!in) return streamError();
  std::string content;
  char buffer[16 << 10];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return streamError();
  for (auto& pattern : patternLines(content)) into.push_back(std::move(pattern));
  return {};
}

}  // namespace

std::variant<Options, int> parseOptions(const std::vector<std::string>& args,
                                        std::string_view version, Output& out) {
  CLI::App app;
  app.set_help_flag();                     // --help shows the text above
  app.allow_extras();                      // unknown options and operands are named below
  app.allow_windows_style_options(false);  // "/name" is a folder on Windows too
  CLI::Option* const recursive = app.add_flag("-r,--recursive");
  CLI::Option* const quiet = app.add_flag("--quiet");
  CLI::Option* const status = app.add_flag("--status");
  CLI::Option* const update = app.add_flag("-u,--update");
  CLI::Option* const add = app.add_flag("-a,--add");
  CLI::Option* const prune = app.add_flag("--prune");
  CLI::Option* const help = app.add_flag("--help");
  CLI::Option* const showVersion = app.add_flag("--version");
  CLI::Option* const exclude = app.add_option("--exclude")->take_all();
  CLI::Option* const excludeFrom = app.add_option("--exclude-from")->take_all();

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
    return usage(out, *failure);
  }

  // Options may come before or after FOLDER, as with sha256sum, and "--" ends them: what CLI11
  // did not take is, in the order given, unknown options and operands, and the "--".
  Options o;
  std::optional<std::string> folder;
  bool operands = false;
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
  for (const CLI::Option* flag : {recursive, quiet, status, update, add, prune}) {
    for (const std::string& value : flag->results()) {
      if (value != "true") return usage(out, "option '" + flag->get_name() + "' takes no argument");
    }
  }
  const bool updating = update->count() > 0, adding = add->count() > 0;
  if (updating && adding) return usage(out, "--update and --add cannot be combined");
  if (prune->count() > 0 && !updating && !adding)
    return usage(out, "--prune needs --update or --add");

  Mode& mode = o.mode;
  mode.keep = updating ? Keep::update : adding ? Keep::add : Keep::nothing;
  mode.prune = prune->count() > 0;
  o.recursive = recursive->count() > 0;
  o.folder = folder.value_or(".");
  // Of --quiet and --status the last one given counts; the patterns keep their order, those of
  // a file in its place among the others.
  std::size_t nextPattern = 0, nextFile = 0;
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
  return o;
}

int usage(Output& out, std::string_view complaint) {
  out.error(std::string(kPrefix) + std::string(complaint) + "\n" + std::string(kUsage));
  return 2;
}

bool showsProgress(Show show) {
  return show != Show::nothing && plat::isTerminal(plat::Stream::error);
}

}  // namespace verify
