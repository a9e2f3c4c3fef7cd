#include "verify/options.hpp"

#include <optional>

#include "verify/verify.hpp"

namespace verify {

namespace {

constexpr std::string_view kUsage =
    "Usage: sha256sweep-verify [-r | --recursive] [--quiet | --status] "
    "[-u | --update | -a | --add [--prune]] [FOLDER]\n";
constexpr std::string_view kHelp =
    "Checks every file of FOLDER (by default the current folder) against the SHA-256\n"
    "checksum that sha256sweep stored for it in FOLDER/checksums256, and names the files\n"
    "that sha256sweep would hash but that have no checksum file yet.\n"
    "\n"
    "  -r, --recursive  check every folder below FOLDER too, each against its own\n"
    "                   checksums256; names are then paths relative to FOLDER\n"
    "  --quiet          leave out the OK lines\n"
    "  --status         print nothing on standard output: the exit status tells\n"
    "  -u, --update     check every file as above, and write the checksum of every\n"
    "                   file that is new (ADDED) or edited (UPDATED), and in place of\n"
    "                   an improperly formatted checksum file (REPLACED); a file that\n"
    "                   changed without a later modification time keeps its checksum\n"
    "  -a, --add        write checksums only for files that are new, or dated more\n"
    "                   than 2 s later than their checksum file; no other file is\n"
    "                   read, so damage is not looked for\n"
    "  --prune          with --update or --add: remove the checksum files of files\n"
    "                   that no longer exist (REMOVED)\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "A file whose digest differs is reported as 'FAILED (modified since its checksum)'\n"
    "when its modification time is later than its checksum file's, else as 'FAILED',\n"
    "possible damage.\n"
    "\n"
    "Checksum files are written beside the old ones and then renamed over them, so\n"
    "none is ever left empty or half written. The first checksums of a tree:\n"
    "  sha256sweep-verify -r --add TREE\n"
    "\n"
    "Exit status: 0 when every checksum file matched its file (or was written), 1\n"
    "when any line says FAILED, 2 when a folder or its checksums256 cannot be listed\n"
    "or a checksum file cannot be written.\n";

}  // namespace

std::variant<Options, int> parseOptions(const std::vector<std::string>& args,
                                        std::string_view version, Output& out) {
  Options o;
  Mode& mode = o.mode;
  bool update = false, add = false;
  std::optional<std::string> folder;
  bool options = true;
  // Options may come before or after FOLDER, as with sha256sum; "--" ends them, and of
  // --quiet and --status the last one given counts.
  for (const auto& arg : args) {
    if (options && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options = false;
      } else if (arg == "-r" || arg == "--recursive") {
        o.recursive = true;
      } else if (arg == "--quiet") {
        mode.show = Show::failures;
      } else if (arg == "--status") {
        mode.show = Show::nothing;
      } else if (arg == "-u" || arg == "--update") {
        update = true;
      } else if (arg == "-a" || arg == "--add") {
        add = true;
      } else if (arg == "--prune") {
        mode.prune = true;
      } else if (arg == "--help") {
        out.add(kUsage);
        out.add(kHelp);
        out.flush();
        return 0;
      } else if (arg == "--version") {
        out.add("sha256sweep-verify " + std::string(version) + "\n");
        out.flush();
        return 0;
      } else {
        return usage(out, "unknown option '" + arg + "'");
      }
    } else if (folder) {
      return usage(out, "extra operand '" + arg + "'");
    } else {
      folder = arg;
    }
  }
  if (update && add) return usage(out, "--update and --add cannot be combined");
  if (mode.prune && !update && !add) return usage(out, "--prune needs --update or --add");
  mode.keep = update ? Keep::update : add ? Keep::add : Keep::nothing;
  o.folder = folder.value_or(".");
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
