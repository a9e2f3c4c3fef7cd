// The checker's command line: what each accepted one asks for, what each refused one says, the
// patterns of --exclude and --exclude-from in the order given, and --help and --version before
// everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "testdir.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/program/options.hpp"
#include "verify/report/output.hpp"

namespace {

using verify::Keep;
using verify::Show;
using Args = std::vector<std::string>;
using Patterns = std::vector<std::string>;

// The variant tells the two endings apart: Options when the command line is accepted, or an int
// exit status when the run ends there, 0 after --help or --version and 2 after a refusal.
struct Parsed {
  std::variant<verify::Options, int> result;
  std::string out, err;  // what it wrote on standard output and standard error
};

// Both streams are captured before the Output exists, and it is flushed before the captures are
// read, so text it still holds is counted for this command line and not for a later one. Both
// captures have ended by the time this returns. GoogleTest allows one capture of a stream at a
// time, so parse must not be called while another capture is running.
Parsed parse(const Args& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  verify::Output output;
  // The version is a fixed one, which the --version case expects back word for word.
  auto result = verify::parseOptions(args, "1.2.3", output);
  output.flush();
  Parsed p{std::move(result), {}, {}};
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// The usage line (and its line end) as --help shows it first, which complaints repeat.
std::string usageLine() {
  // Taken from a fresh run of --help, so no test holds a second copy of the line. Were there no
  // line end in the output, npos + 1 would wrap to 0 and the result would be empty, which the test
  // of --help would then catch.
  const std::string help = parse({"--help"}).out;
  return help.substr(0, help.find('\n') + 1);
}

// The defaults are what an empty command line gives, as the first accepted case checks, so a case
// names only what differs. Designated initializers must follow the order of declaration, so moving
// a field here breaks the tables that use it.
struct Expected {
  Show show = Show::all;
  Keep keep = Keep::nothing;
  bool prune = false;
  bool recursive = false;
  std::string folder = ".";
  Patterns excludes = {};
};

// Compares the six settings that Expected holds and no others; options such as --scrub or --shard
// have checks of their own further down. The trace adds the arguments to a failure message, since
// many cases share these lines.
void expectOptions(const Args& args, const Parsed& p, const Expected& want) {
  SCOPED_TRACE(::testing::PrintToString(args));
  // A fatal failure leaves only this function, so the caller's loop goes on with the next case. It
  // has to come before std::get, which throws when the variant holds the exit status.
  ASSERT_TRUE(std::holds_alternative<verify::Options>(p.result)) << p.err;
  const auto& o = std::get<verify::Options>(p.result);
  EXPECT_EQ(o.mode.show, want.show);
  EXPECT_EQ(o.mode.keep, want.keep);
  EXPECT_EQ(o.mode.prune, want.prune);
  EXPECT_EQ(o.recursive, want.recursive);
  EXPECT_EQ(o.folder, want.folder);
  EXPECT_EQ(o.excludes, want.excludes);
  // An accepted command line is silent on both streams; joining them checks this at once.
  EXPECT_EQ(p.out + p.err, "");
}

// A refusal is status 2, nothing on standard output, and on standard error the complaint followed
// by the usage line. The whole text is compared, so a second complaint or a missing line end fails
// as well.
void expectRefused(const Args& args, const Parsed& p, const std::string& complaint) {
  SCOPED_TRACE(::testing::PrintToString(args));
  ASSERT_TRUE(std::holds_alternative<int>(p.result));
  EXPECT_EQ(std::get<int>(p.result), 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "sha256sweep-verify: " + complaint + "\n" + usageLine());
}

TEST(ParseOptions, AcceptedCommandLines) {
  struct Case {
    Args args;
    Expected want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"dir"}, {.folder = "dir"}},
      // Options before and after the folder, short and long, and two short ones together.
      {{"-r", "dir", "--update", "--prune"},
       {.keep = Keep::update, .prune = true, .recursive = true, .folder = "dir"}},
      {{"dir", "-a", "--recursive"}, {.keep = Keep::add, .recursive = true, .folder = "dir"}},
      {{"-u"}, {.keep = Keep::update}},
      {{"--add", "--prune"}, {.keep = Keep::add, .prune = true}},
      {{"-ru"}, {.keep = Keep::update, .recursive = true}},
      // Of --quiet and --status the last one counts.
      {{"--quiet"}, {.show = Show::failures}},
      {{"--quiet", "--status"}, {.show = Show::nothing}},
      {{"--status", "dir", "--quiet"}, {.show = Show::failures, .folder = "dir"}},
      // "--" ends the options, once; "-" is a folder.
      {{"--", "-x"}, {.folder = "-x"}},
      {{"-r", "--", "--quiet"}, {.recursive = true, .folder = "--quiet"}},
      {{"--", "--"}, {.folder = "--"}},
      {{"-"}, {.folder = "-"}},
      // Folders pass unchanged, whatever their bytes; "/name" is no option on Windows either.
      {{"/quiet"}, {.folder = "/quiet"}},
      {{"[a,b]"}, {.folder = "[a,b]"}},
      {{"caf\xc3\xa9 \xff\xfe"}, {.folder = "caf\xc3\xa9 \xff\xfe"}},
      {{""}, {.folder = ""}},
      // Patterns in the order given, in either form, and whatever they hold: the argument
      // after --exclude is its pattern even where it looks like an option.
      {{"--exclude", "a", "dir", "--exclude=b", "--exclude", "c"},
       {.folder = "dir", .excludes = {"a", "b", "c"}}},
      {{"--exclude", "-r", "--exclude", "--", "--exclude", "--exclude"},
       {.excludes = {"-r", "--", "--exclude"}}},
      {{"--exclude=a=b", "--exclude==", "--exclude", "[a,b]", "--exclude", "{}"},
       {.excludes = {"a=b", "=", "[a,b]", "{}"}}},
      {{"--exclude", "*.tmp", "--", "--exclude"}, {.folder = "--exclude", .excludes = {"*.tmp"}}},
      {{"--exclude", "caf\xc3\xa9 \xff", "--exclude", ""}, {.excludes = {"caf\xc3\xa9 \xff", ""}}},
      // An empty value after '=' is the value: the next argument stays the folder.
      {{"--exclude=", "dir"}, {.folder = "dir", .excludes = {""}}},
  };
  // The arguments are parsed before expectOptions is entered, so the captures are over when a
  // failed check prints its message; otherwise the message would end up in the captured text.
  for (const auto& c : cases) expectOptions(c.args, parse(c.args), c.want);
}

TEST(ParseOptions, RefusedCommandLines) {
  struct Case {
    Args args;
    std::string complaint;
  };
  // Short options in one argument are taken singly: in "-rq" the r is accepted and the complaint
  // names '-q', not the whole argument. Long names must be complete and in the right case, so
  // '--exclud' and '--Quiet' are unknown. A conflict is worded the same way whatever the order or
  // form: "-a", "-u" gives the text of "--update", "--add", and it is reported even when --prune
  // is there too.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-q"}, "unknown option '-q'"},
      {{"--bogus=3"}, "unknown option '--bogus=3'"},
      {{"-rq"}, "unknown option '-q'"},
      {{"-5"}, "unknown option '-5'"},
      {{"--Quiet"}, "unknown option '--Quiet'"},
      {{"--exclud", "x"}, "unknown option '--exclud'"},
      {{"x", "y"}, "extra operand 'y'"},
      {{"--status", "x", "y"}, "extra operand 'y'"},
      {{"x", "--", "y"}, "extra operand 'y'"},
      // The first fault in the order given is named.
      {{"x", "y", "--bogus"}, "extra operand 'y'"},
      {{"--bogus", "x", "y"}, "unknown option '--bogus'"},
      {{"--exclude"}, "option '--exclude' needs an argument"},
      {{"dir", "-r", "--exclude-from"}, "option '--exclude-from' needs an argument"},
      {{"--quiet=yes"}, "option '--quiet' takes no argument"},
      {{"--recursive=no"}, "option '--recursive' takes no argument"},
      {{"--update", "--add"}, "--update and --add cannot be combined"},
      {{"-a", "-u", "--prune"}, "--update and --add cannot be combined"},
      {{"--prune"}, "--prune needs --update or --add"},
      {{"-r", "--prune", "--quiet"}, "--prune needs --update or --add"},
  };
  for (const auto& c : cases) expectRefused(c.args, parse(c.args), c.complaint);
}

// The options of rolling checks, shares, lists and repairs: what each value becomes, and the
// values and combinations refused before anything is looked at.
TEST(ParseOptions, ScrubShardListAndRepair) {
  using Unit = verify::Scrub::Unit;
  // The value is in the base of its unit: percent as written, sizes in bytes and times in seconds.
  struct Scrubbed {
    std::string text;
    Unit unit;
    double value;
  };
  // Sizes count in powers of 1024, so "1.5M" is 1.5 * 1048576 = 1572864 bytes, and times in
  // seconds, so "90m" is 90 * 60 = 5400. The case of the letter decides between them: M is a size,
  // m is minutes. The shift by 40 needs the 64-bit 1ull, as it is wider than an int.
  const Scrubbed amounts[] = {
      {"10%", Unit::percent, 10},
      {"0.5%", Unit::percent, 0.5},
      {"100%", Unit::percent, 100},
      {"500G", Unit::bytes, 500.0 * (1 << 30)},
      {"2T", Unit::bytes, 2.0 * (1ull << 40)},
      {"2TiB", Unit::bytes, 2.0 * (1ull << 40)},
      {"1.5M", Unit::bytes, 1.5 * (1 << 20)},
      {"64K", Unit::bytes, 64 << 10},
      {"4096B", Unit::bytes, 4096},
      {"90m", Unit::seconds, 5400},
      {"2h", Unit::seconds, 7200},
      {"30s", Unit::seconds, 30},
      {"1d", Unit::seconds, 86400},
  };
  for (const auto& a : amounts) {
    SCOPED_TRACE(a.text);
    const auto s = verify::parseScrub(a.text);
    // In the body of a test a failed ASSERT ends the whole test, so the amounts and blocks after
    // it are not looked at.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->unit, a.unit);
    EXPECT_DOUBLE_EQ(s->value, a.value);
    // --max-size reads the sizes, and only those, alike.
    const auto size = verify::parseSize(a.text);
    // A percentage or a time must be refused as a size, not read as a plain number.
    EXPECT_EQ(size.has_value(), a.unit == Unit::bytes);
    if (size) {
      // Exact equality is sound here: the sizes in the table are whole numbers well below 2^53,
      // which a double holds without rounding.
      EXPECT_EQ(static_cast<double>(*size), a.value);
    }
  }
  // Refused by both readers: a number without a unit, zero, more than 100%, a sign, blanks, an
  // exponent, and a point without digits on both sides. "5g" fails for its small letter and "5GB"
  // because the suffixes are G and GiB.
  for (const char* bad : {"", "10", "0%", "101%", "-5%", "5 %", "1.5.5G", ".5G", "5.G", "5g", "5GB",
                          "5 G", "2w", "0m", "%", "G", "1e3G", "10%%"}) {
    EXPECT_FALSE(verify::parseScrub(bad).has_value()) << bad;
    EXPECT_FALSE(verify::parseSize(bad).has_value()) << bad;
  }
  struct Shared {
    std::string text;
    std::uint32_t k, n;
  };
  // Leading zeros do not make a number octal: "007/010" is share 7 of 10, not of 8.
  for (const auto& s :
       {Shared{"1/1", 1, 1}, Shared{"3/8", 3, 8}, Shared{"8/8", 8, 8}, Shared{"007/010", 7, 10}}) {
    const auto share = verify::parseShard(s.text);
    ASSERT_TRUE(share.has_value()) << s.text;
    EXPECT_EQ(share->k, s.k);
    EXPECT_EQ(share->n, s.n);
  }
  // K must lie between 1 and N, which refuses "0/4", "5/4" and "1/0". The last one has a valid K
  // and an N that would fit in 32 bits, so N has a limit of its own below that.
  for (const char* bad :
       {"", "0/4", "5/4", "1/0", "1", "/4", "1/", "a/4", "1/4/2", " 1/4", "-1/4", "1/1000000000"}) {
    EXPECT_FALSE(verify::parseShard(bad).has_value()) << bad;
  }

  {
    // Many options in one line, to show that each takes its own argument and no more: the "-"
    // after --files-from is its value and not the folder, -0 takes none, and "dir" is left as the
    // only operand.
    const Args args{"-r",      "--scrub", "10%",          "--json", "--metrics", "m.prom",
                    "--shard", "2/4",     "--files-from", "-",      "-0",        "dir"};
    const Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<verify::Options>(p.result)) << p.err;
    const auto& o = std::get<verify::Options>(p.result);
    EXPECT_EQ(o.scrub.unit, Unit::percent);
    EXPECT_TRUE(o.mode.json);
    EXPECT_EQ(o.metrics, "m.prom");
    EXPECT_EQ(o.shard.k, 2u);
    EXPECT_EQ(o.shard.n, 4u);
    EXPECT_EQ(o.filesFrom, "-");
    EXPECT_TRUE(o.nulSeparated);
    EXPECT_EQ(o.folder, "dir");
  }
  {
    // --repair-from adds a folder each time it is given, in either form, and the three switches
    // after it are accepted because it is there. A scrub may go with a repair, though --add may
    // not.
    const Args args{"--repair-from",
                    "a",
                    "--repair-from=b",
                    "--repair-missing",
                    "--search-by-content",
                    "--discard-damaged",
                    "--scrub",
                    "1h"};
    const Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<verify::Options>(p.result)) << p.err;
    const auto& o = std::get<verify::Options>(p.result);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments. The
    // order of the folders is compared too.
    EXPECT_EQ(o.repairFrom, (Args{"a", "b"}));
    EXPECT_TRUE(o.repairMissing && o.searchByContent && o.discardDamaged);
    EXPECT_EQ(o.scrub.unit, Unit::seconds);
  }
  {
    // --add does its own work first, then the scrub; --quiet leaves out OK objects.
    const Parsed p = parse({"--add", "--scrub", "5%", "--json", "--quiet"});
    ASSERT_TRUE(std::holds_alternative<verify::Options>(p.result)) << p.err;
    // --add goes with --scrub, while --update with --scrub is among the refused lines below.
    EXPECT_EQ(std::get<verify::Options>(p.result).mode.keep, Keep::add);
  }

  {
    // --max-size: the sizes of --scrub; none by default.
    struct Sized {
      Args args;
      std::optional<std::uint64_t> maxSize;
    };
    // "1.5K" is 1.5 * 1024 = 1536 bytes. "100000P" is 100000 * 2^50, about 1.1e20 and more than
    // 2^64 (about 1.8e19), so it is held at the largest value instead of being refused or wrapping
    // round to a small limit.
    const Sized sized[] = {
        {{}, std::nullopt},
        {{"--max-size", "2G"}, 2ull << 30},
        {{"--max-size=500MiB"}, 500ull << 20},
        {{"--max-size", "1.5K"}, 1536},
        {{"--max-size", "4096B", "--add"}, 4096},
        {{"--max-size", "100000P"}, UINT64_MAX},  // past 64 bits: every file
    };
    for (const auto& c : sized) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      const Parsed p = parse(c.args);
      ASSERT_TRUE(std::holds_alternative<verify::Options>(p.result)) << p.err;
      EXPECT_EQ(std::get<verify::Options>(p.result).mode.maxSize, c.maxSize);
    }
  }

  // What a refused amount or size says is accepted: exactly what parseScrub and parseSize take.
  constexpr std::string_view kAmounts =
      "give a share of the bytes (10%, at most 100%), a size (500G, 2TiB: B, K, M, G, T or P, or "
      "KiB to PiB) or a time (90m, 2h: s, m, h or d)";
  // Compared word for word with what the program says, so a change of its wording or of the
  // suffixes it takes must be made here as well.
  constexpr std::string_view kSizes = "give a size (500M, 2GiB: B, K, M, G, T or P, or KiB to PiB)";
  struct Refused {
    Args args;
    std::string complaint;
  };
  // A missing argument and an empty one are different faults: "--max-size" alone needs an
  // argument, while "--metrics=" has one that is empty and is told it needs a file name. An empty
  // pattern for --exclude, by contrast, is accepted above. "10%" and "2h" are good amounts for
  // --scrub, yet --max-size refuses them with its own text.
  const Refused refused[] = {
      {{"--scrub", "10"}, "bad amount '10' for --scrub: " + std::string(kAmounts)},
      {{"--scrub", "5MB"}, "bad amount '5MB' for --scrub: " + std::string(kAmounts)},
      {{"--max-size", "5MB"}, "bad size '5MB' for --max-size: " + std::string(kSizes)},
      {{"--max-size", "10%"}, "bad size '10%' for --max-size: " + std::string(kSizes)},
      {{"--max-size", "2h"}, "bad size '2h' for --max-size: " + std::string(kSizes)},
      {{"--max-size", "0G"}, "bad size '0G' for --max-size: " + std::string(kSizes)},
      {{"--max-size"}, "option '--max-size' needs an argument"},
      {{"--scrub"}, "option '--scrub' needs an argument"},
      {{"--scrub", "10%", "--update"}, "--scrub and --update cannot be combined"},
      {{"--shard", "5/4"}, "bad share '5/4' for --shard: K/N, 1 <= K <= N"},
      {{"--shard", "0/4"}, "bad share '0/4' for --shard: K/N, 1 <= K <= N"},
      {{"--metrics="}, "--metrics needs a file name"},
      {{"-0"}, "-0 needs --files-from"},
      {{"--json=yes"}, "option '--json' takes no argument"},
      {{"--json", "--status"}, "--json and --status cannot be combined"},
      {{"--repair-from", "b", "--add"}, "--repair-from cannot be combined with --update or --add"},
      {{"--repair-missing"}, "--repair-missing needs --repair-from"},
      {{"--discard-damaged", "-r"}, "--discard-damaged needs --repair-from"},
      {{"--repair-from="}, "--repair-from needs a folder"},
      {{"--import", "m", "--update"}, "--import and --update cannot be combined"},
      {{"--import", "m", "--scrub", "5%"}, "--import and --scrub cannot be combined"},
      {{"--import="}, "--import needs a file name"},
      {{"--export", "md5"}, "bad format 'md5' for --export: sha256sum, bsd or bagit"},
      {{"--export", "bsd", "-a"}, "--export and --add cannot be combined"},
      {{"--export", "bagit", "--repair-from", "b"},
       "--export and --repair-from cannot be combined"},
  };
  for (const auto& r : refused) expectRefused(r.args, parse(r.args), r.complaint);
}

TEST(ParseOptions, HelpAndVersionComeFirst) {
  const std::string usage = usageLine();
  // The refusal tests take their usage line from the program itself and would agree with any
  // wording, so this check and the next tie it to fixed text.
  EXPECT_TRUE(usage.starts_with("Usage: sha256sweep-verify ")) << usage;
  EXPECT_NE(usage.find(" [--exclude PATTERN]... [--exclude-from FILE]... [--scrub AMOUNT]"),
            std::string::npos)
      << usage;
  struct Case {
    Args args;
    bool help;  // else the version
  };
  // The first of the two counts, and either one before any complaint; no file is read.
  const Case cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"--help", "--version"}, true},
      {{"--version", "--help"}, false},
      {{"--version", "--bogus"}, false},
      {{"x", "y", "--help"}, true},
      {{"--update", "--add", "--version"}, false},
      {{"--help", "--exclude"}, true},
      {{"--exclude-from", "no such file", "--version"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    // The variant holds an int for refusals too, so only the value 0 shows that the request was
    // answered and the faults beside it were passed over.
    EXPECT_EQ(std::get<int>(p.result), 0);
    EXPECT_EQ(p.err, "");
    if (c.help) {
      // Only the start is compared with the usage line; the rest of the help is searched for a
      // choice of options, so its layout can change freely.
      EXPECT_TRUE(p.out.starts_with(usage)) << p.out;
      for (const char* option :
           {"--recursive", "--update", "--prune", "--exclude PATTERN", "--exclude-from FILE",
            "--scrub AMOUNT", "--json", "--metrics FILE", "--shard K/N", "--files-from FILE",
            "--repair-from DIR", "--version"})
        EXPECT_NE(p.out.find(option), std::string::npos) << option;
    } else {
      EXPECT_EQ(p.out, "sha256sweep-verify 1.2.3\n");
    }
  }
}

class ExcludeFrom : public InTempDir {};

TEST_F(ExcludeFrom, LinesTakeTheirPlaceAmongThePatterns) {
  // What each line gives: the two starting with '#' and the two empty ones, one of them only a
  // carriage return, give nothing. "*.o" loses its carriage return, "  spaced  " keeps its blanks,
  // "\#literal" keeps its backslash, and "last" counts although no line end follows it.
  writeFile("list", "# build output\nbuild/\n\n*.o\r\n#\n  spaced  \n\r\n\\#literal\nlast");
  writeFile("crlf", "a\r\nb\r\n");
  writeFile("empty", "");
  // A name beyond ASCII, which Windows opens through its wide-character interface.
  std::ofstream(std::filesystem::path(u8"r\u00e9sum\u00e9"), std::ios::binary) << "x\n";
  struct Case {
    Args args;
    Patterns want;
  };
  // A file's patterns go in where its option stands, and a file named twice is put in twice:
  // "first", then a and b, then "z", then a and b again, with no duplicates dropped. An empty file
  // adds nothing and is no fault.
  const Case cases[] = {
      {{"--exclude-from", "list"}, {"build/", "*.o", "  spaced  ", "\\#literal", "last"}},
      {{"--exclude", "first", "--exclude-from=crlf", "--exclude", "z", "--exclude-from", "crlf"},
       {"first", "a", "b", "z", "a", "b"}},
      {{"--exclude-from", "empty", "--exclude", "only"}, {"only"}},
      {{"--exclude-from", "r\xc3\xa9sum\xc3\xa9"}, {"x"}},
  };
  // Only the excludes are given, so the other settings are checked to be still at their defaults.
  for (const auto& c : cases) expectOptions(c.args, parse(c.args), {.excludes = c.want});
}

TEST_F(ExcludeFrom, UnreadableFileEndsTheRun) {
  const std::string usage = usageLine();
  const Args missing = {"-r", "--exclude-from", "missing", "dir"};
  const Parsed p = parse(missing);
  SCOPED_TRACE(::testing::PrintToString(missing));
  ASSERT_TRUE(std::holds_alternative<int>(p.result));
  EXPECT_EQ(std::get<int>(p.result), 2);
  EXPECT_EQ(p.out, "");
  // The same shape as a refused command line: one line naming the file and the system's cause,
  // then the usage line, with status 2.
  EXPECT_EQ(
      p.err,
      causeLine("missing", std::make_error_code(std::errc::no_such_file_or_directory)) + usage);

  // A folder opens on POSIX and fails only when read; the cause is the system's either way.
  std::filesystem::create_directory("folder");
  const Parsed f = parse({"--exclude-from", "folder"});
  ASSERT_TRUE(std::holds_alternative<int>(f.result));
  EXPECT_EQ(std::get<int>(f.result), 2);
  // The cause differs between systems, so only the text around it is compared: the file's name
  // before it and the usage line after it.
  EXPECT_TRUE(f.err.starts_with("sha256sweep-verify: folder: ")) << f.err;
  EXPECT_TRUE(f.err.ends_with("\n" + usage)) << f.err;
  // Two line ends mean one complaint and the usage line; the checks of the start and the end alone
  // would let a further line between them pass.
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 2) << f.err;
}

}  // namespace
