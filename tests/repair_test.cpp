// Repairs from good copies: where a copy is found and in what order, that nothing but bytes
// with the stored digest ever replaces a damaged file, and that no failure and no kill leaves
// it worse than before (a mix of both, a temporary file in the way, the damaged bytes lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "digest/digest.hpp"
#include "format/format.hpp"
#include "platform/faults.hpp"
#include "platform/platform.hpp"
#include "testdir.hpp"
#include "verify/repair/repair.hpp"
#include "verify/repair/repair_index.hpp"

namespace {

namespace fs = std::filesystem;
using How = verify::Repaired::How;

#ifdef _WIN32
// ERROR_WRITE_PROTECT, ERROR_INVALID_FUNCTION (FAT has no hard links), ERROR_ALREADY_EXISTS
constexpr int kReadOnly = 19, kNoLinks = 1, kExists = 183;
#else
constexpr int kReadOnly = EROFS, kNoLinks = EPERM, kExists = EEXIST;
#endif

Digest digestOf(const std::string& s) {
  return sha256(std::as_bytes(std::span(s.data(), s.size())));
}
std::string hexOf(const std::string& s) {
  const auto t = toHex(digestOf(s));
  return {t.begin(), t.end()};
}
std::string sys(int e) { return plat::errorText({e, std::system_category()}); }

void put(const std::string& path, const std::string& bytes) {
  const fs::path p = fs::u8path(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string get(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(fs::u8path(path))); }

std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(fs::u8path(folder))) {
    const auto name = e.path().filename().u8string();
    if (isTemporary({reinterpret_cast<const char*>(name.data()), name.size()}))
      found.push_back(e.path().string());
  }
  return found;
}

const std::string kGood = "the good bytes, as their checksum was taken\n";
const std::string kBad = "the good bytes, as their checksum was takeN\n";  // one bit rotted
const auto kPast = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);

// TREE/PATH holds `bad`, its checksum file says `good`, and its time is well in the past: what
// the check reports as damage. Returns that time as the file system keeps it. Paths are UTF-8
// ('/' between folders).
fs::file_time_type damage(const std::string& path, const std::string& good = kGood,
                          const std::string& bad = kBad, const std::string& tree = "tree") {
  const auto [folder, name] = splitPath(path);
  put(tree + "/" + path, bad);
  put(tree + "/" + std::string(folder) + "checksums256/" + std::string(name) + ".checksum",
      hexOf(good));
  fs::last_write_time(fs::u8path(tree + "/" + path), kPast);
  return fs::last_write_time(fs::u8path(tree + "/" + path));
}

std::string keptOf(const std::string& path, const std::string& tree = "tree") {
  const auto [folder, name] = splitPath(path);
  return tree + "/" + std::string(folder) + "checksums256/" + std::string(name) + ".damaged";
}

verify::RepairOptions from(std::vector<std::string> dirs, bool byContent = false) {
  verify::RepairOptions o;
  o.folder = "tree";
  o.from = std::move(dirs);
  o.byContent = byContent;
  return o;
}

class RepairInTempDir : public InTempDir {
 protected:
  void TearDown() override {
    faults::disarm();
    InTempDir::TearDown();
  }
};

// Where a good copy is found, and which one: each case lays out its folders of copies (a
// path, and the bytes there), the checksum files there (a path, and the bytes whose digest it
// holds), and tells which copy the damaged tree/a/f gets, if any.
TEST_F(RepairInTempDir, TakesTheFirstCopyWhoseBytesHaveTheStoredDigest) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files, checksums;
    bool byContent;
    How how;
    std::string from;
  };
  const std::string other = "some other file's bytes, of another size";
  const std::string sameSize(kGood.size(), 'x');
  const Case cases[] = {
      {"the same path", {{"copies/a/f", kGood}}, {}, false, How::repaired, "copies/a/f"},
      {"another path, by the checksum files there",
       {{"copies/moved/g", kGood}, {"copies/a/f", other}},
       {{"copies/moved/checksums256/g.checksum", kGood}},
       false,
       How::repaired,
       "copies/moved/g"},
      {"a checksum file at the root of the copies",
       {{"copies/g", kGood}},
       {{"copies/checksums256/g.checksum", kGood}},
       false,
       How::repaired,
       "copies/g"},
      {"a checksum file that lies is passed over",
       {{"copies/b/liar", other}, {"copies/c/true", kGood}},
       {{"copies/b/checksums256/liar.checksum", kGood},
        {"copies/c/checksums256/true.checksum", kGood}},
       false,
       How::repaired,
       "copies/c/true"},
      {"only by content", {{"copies/x/y", kGood}}, {}, false, How::noCopy, ""},
      {"only by content, asked for",
       {{"copies/x/same", sameSize}, {"copies/x/y", kGood}, {"copies/z", other}},
       {},
       true,
       How::repaired,
       "copies/x/y"},
      {"the copy is damaged too", {{"copies/a/f", kBad}}, {}, true, How::noCopy, ""},
      {"the first folder's copy is bad, the second's good",
       {{"copies/a/f", kBad}, {"more/a/f", kGood}},
       {},
       false,
       How::repaired,
       "more/a/f"},
      {"the same path bad, another good",
       {{"copies/a/f", kBad}, {"copies/b/g", kGood}, {"more/a/f", kGood}},
       {{"copies/b/checksums256/g.checksum", kGood}},
       false,
       How::repaired,
       "copies/b/g"},
      {"no copy anywhere", {{"copies/a/g", kGood}}, {}, false, How::noCopy, ""},
      {"a copy in a checksums256 is no file of the tree",
       {{"copies/a/checksums256/f", kGood}},
       {{"copies/a/checksums256/checksums256/f.checksum", kGood}},
       true,
       How::noCopy,
       ""},
  };
  for (const auto& c : cases) {
    for (const char* dir : {"tree", "copies", "more"}) fs::remove_all(dir);
    fs::create_directories("more");
    const auto dated = damage("a/f");
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    for (const auto& [path, bytes] : c.checksums) put(path, hexOf(bytes));
    verify::Repairer repairer(from({"copies", "more/"}, c.byContent));
    EXPECT_TRUE(repairer.reports().empty()) << c.label;
    const auto r = repairer.repair("a/f", digestOf(kGood), kBad.size());
    EXPECT_EQ(r.how, c.how) << c.label;
    EXPECT_EQ(r.from, c.how == How::noCopy ? "copies, more/" : c.from) << c.label;
    EXPECT_EQ(r.report, std::nullopt) << c.label;
    const bool repaired = c.how == How::repaired;
    EXPECT_EQ(get("tree/a/f"), repaired ? kGood : kBad) << c.label;
    EXPECT_EQ(fs::last_write_time("tree/a/f"), dated) << c.label;
    EXPECT_EQ(exists(keptOf("a/f")), repaired) << c.label;
    if (repaired) {
      EXPECT_EQ(get(keptOf("a/f")), kBad) << c.label;
    }
    EXPECT_EQ(get("tree/a/checksums256/f.checksum"), hexOf(kGood)) << c.label;
    EXPECT_EQ(temporaries("."), std::vector<std::string>{}) << c.label;
    for (const auto& [path, bytes] : c.files) EXPECT_EQ(get(path), bytes) << c.label;
  }
}

// The folders are opened when the repairer is made: the check enters the folder checked
// afterwards, and the folders of copies were named relative to where the program started.
TEST_F(RepairInTempDir, FoldersAreTheOnesNamedWhenItWasMade) {
  damage("a/f");
  put("copies/a/f", kGood);
  verify::Repairer repairer(from({"copies"}));
  fs::current_path("tree/a");
  const auto r = repairer.repair("a/f", digestOf(kGood), kBad.size());
  fs::current_path("../..");
  EXPECT_EQ(r.how, How::repaired);
  EXPECT_EQ(get("tree/a/f"), kGood);

  // The first folder of copies that cannot be opened is told, for the program to refuse to
  // run; copies are looked for in the others all the same.
  damage("b/f");
  put("copies/b/f", kGood);
  put("a file", kGood);
  verify::Repairer missing(from({"copies", "nowhere", "a file"}));
  EXPECT_EQ(missing.reports(), std::vector<std::string>{});
  ASSERT_TRUE(missing.unopened().has_value());
  EXPECT_EQ(missing.unopened()->given, "nowhere");
  EXPECT_EQ(missing.unopened()->cause.value(), ENOENT);
  EXPECT_FALSE(verify::Repairer(from({"copies"})).unopened().has_value());
  const auto r2 = missing.repair("b/f", digestOf(kGood), kBad.size());
  EXPECT_EQ(r2.how, How::repaired);
  EXPECT_EQ(r2.from, "copies/b/f");

  auto options = from({"copies"});
  options.folder = "no tree";
  verify::Repairer noTree(options);
  EXPECT_EQ(noTree.reports(),
            std::vector<std::string>{"sha256sweep-verify: no tree: " + sys(ENOENT) + "\n"});
  EXPECT_FALSE(noTree.unopened().has_value());
  const auto r3 = noTree.repair("b/f", digestOf(kGood), kBad.size());
  EXPECT_EQ(r3.how, How::failed);
  EXPECT_EQ(r3.report, std::nullopt);
}

TEST_F(RepairInTempDir, AGoneFileIsCopiedBackOnlyWhereItsNameIsFree) {
  put("tree/a/checksums256/f.checksum", hexOf(kGood));
  put("copies/else/where", kGood);
  put("copies/else/checksums256/where.checksum", hexOf(kGood));
  verify::Repairer repairer(from({"copies"}));
  const auto r = repairer.repair("a/f", digestOf(kGood), std::nullopt);
  EXPECT_EQ(r.how, How::repaired);
  EXPECT_EQ(r.from, "copies/else/where");
  EXPECT_EQ(get("tree/a/f"), kGood);
  EXPECT_FALSE(exists(keptOf("a/f")));

  // A gone file has no size to look for: no search by content.
  put("tree/a/checksums256/g.checksum", hexOf("gone"));
  put("copies/unindexed", "gone");
  verify::Repairer byContent(from({"copies"}, true));
  EXPECT_EQ(byContent.repair("a/g", digestOf("gone"), std::nullopt).how, How::noCopy);
  EXPECT_FALSE(exists("tree/a/g"));
  EXPECT_EQ(temporaries("."), std::vector<std::string>{});
}

TEST_F(RepairInTempDir, DiscardedDamageLeavesNoSecondName) {
  damage("f");
  put("copies/f", kGood);
  auto options = from({"copies"});
  options.discardDamaged = true;
  EXPECT_EQ(verify::Repairer(options).repair("f", digestOf(kGood), kBad.size()).how, How::repaired);
  EXPECT_EQ(get("tree/f"), kGood);
  std::vector<fs::path> left(fs::directory_iterator("tree/checksums256"), {});
  EXPECT_EQ(left, std::vector<fs::path>{"tree/checksums256/f.checksum"});
}

// Earlier damaged versions there already (NAME.damaged, NAME.1.damaged, ...): one that holds
// these very bytes (kept by a repair cut short, or the same damage found again) needs no new
// copy; others are never replaced, and these bytes go to the first name free. The same where
// the file system makes no second names, and the damaged bytes are copied instead.
TEST_F(RepairInTempDir, EarlierDamagedVersionsAreNeverReplaced) {
  struct Case {
    const char* label;
    std::vector<std::string> there;  // NAME.damaged, NAME.1.damaged, ...; "link": the file
    std::size_t keptAt;              // where the damaged bytes are kept afterwards
  };
  const std::string older = "older damaged bytes";
  const std::string sameSize(kBad.size(), '?');
  const Case cases[] = {
      {"none", {}, 0},
      {"a second name of the damaged file", {"link"}, 0},
      {"a copy of the same bytes", {kBad}, 0},
      {"older damage", {older}, 1},
      {"the same size, other bytes", {sameSize}, 1},
      {"two older versions", {older, sameSize}, 2},
      {"the same bytes as the second of them", {older, kBad}, 1},
      {"a second name, second", {older, "link"}, 1},
      {"the same bytes before a gap", {kBad, "", older}, 0},
      {"a gap is filled", {older, "", kBad}, 1},
  };
  for (const bool linksRefused : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.label) + (linksRefused ? ", links refused" : "");
      fs::remove_all("tree");
      damage("f");
      put("copies/f", kGood);
      std::vector<std::string> want;  // what each name holds afterwards, "" where none
      for (std::size_t n = 0; n < c.there.size(); ++n) {
        const std::string name = "tree/" + damagedFileOf("f", n);
        want.push_back(c.there[n] == "link" ? kBad : c.there[n]);
        if (c.there[n] == "link") {
          fs::create_hard_link("tree/f", name);
        } else if (!c.there[n].empty()) {
          put(name, c.there[n]);
        }
      }
      if (want.size() <= c.keptAt) want.resize(c.keptAt + 1);
      want[c.keptAt] = kBad;
      if (linksRefused) faults::arm(faults::Call::create, 2, kNoLinks);
      const auto r = verify::Repairer(from({"copies"})).repair("f", digestOf(kGood), kBad.size());
      faults::disarm();
      EXPECT_EQ(r.how, How::repaired) << label;
      EXPECT_EQ(r.report, std::nullopt) << label;
      EXPECT_EQ(get("tree/f"), kGood) << label;
      for (std::size_t n = 0; n < want.size() + 1; ++n) {
        const std::string name = "tree/" + damagedFileOf("f", n);
        const std::string held = n < want.size() ? want[n] : "";
        EXPECT_EQ(exists(name), !held.empty()) << label << " " << n;
        if (!held.empty()) {
          EXPECT_EQ(get(name), held) << label << " " << n;
        }
      }
      EXPECT_EQ(temporaries("."), std::vector<std::string>{}) << label;
    }
  }
}

// Where the damaged bytes are copied, a name taken after it was found free (by another run's
// repair) is passed over for the next one.
void takeTheFirstName() { put("tree/checksums256/f.damaged", "another run's damaged bytes"); }

TEST_F(RepairInTempDir, ANameTakenMeanwhileIsPassedOver) {
  damage("f");
  put("copies/f", kGood);
  faults::arm(faults::Call::create, 2, kNoLinks);
  faults::armChange(faults::Call::rename, 1, takeTheFirstName);
  const auto r = verify::Repairer(from({"copies"})).repair("f", digestOf(kGood), kBad.size());
  faults::disarm();
  EXPECT_EQ(r.how, How::repaired);
  EXPECT_EQ(get("tree/f"), kGood);
  EXPECT_EQ(get("tree/checksums256/f.damaged"), "another run's damaged bytes");
  EXPECT_EQ(get("tree/checksums256/f.1.damaged"), kBad);
  EXPECT_EQ(temporaries("."), std::vector<std::string>{});
}

// A name as long as its checksum file allows: NAME.damaged fits, NAME.1.damaged does not. The
// second repair is undone, and said, naming the name that could not be made.
TEST_F(RepairInTempDir, ANameTooLongForAnotherVersionLeavesTheRepairUndone) {
  const std::string name(255 - std::string_view(kSuffix).size(), 'n');
  for (const bool linksRefused : {false, true}) {
    fs::remove_all("tree");
    damage(name);
    put("copies/" + name, kGood);
    put("tree/" + damagedFileOf(name, 0), "older damaged bytes");
    if (linksRefused) faults::arm(faults::Call::create, 2, kNoLinks);
    const auto r = verify::Repairer(from({"copies"})).repair(name, digestOf(kGood), kBad.size());
    faults::disarm();
    EXPECT_EQ(r.how, How::failed) << linksRefused;
    const std::string on = "sha256sweep-verify: " + damagedFileOf(name, 1) + ": ";
    ASSERT_TRUE(r.report.has_value()) << linksRefused;
    EXPECT_EQ(r.report->substr(0, on.size()), on) << linksRefused;
#ifndef _WIN32
    EXPECT_EQ(*r.report, on + sys(ENAMETOOLONG) + "\n") << linksRefused;
#endif
    EXPECT_EQ(get("tree/" + name), kBad) << linksRefused;
    EXPECT_EQ(get("tree/" + damagedFileOf(name, 0)), "older damaged bytes") << linksRefused;
    EXPECT_EQ(temporaries("."), std::vector<std::string>{}) << linksRefused;
  }
}

// Every step that can fail, made to fail: the damaged file stays as it was, with its time, and
// nothing the repair made is left behind.
TEST_F(RepairInTempDir, AFailingStepLeavesTheDamagedFileAsItWas) {
  struct Trap {
    faults::Call call;
    long nth;
    int error;
  };
  struct Case {
    const char* label;
    std::vector<Trap> traps;
    How how;
    std::string report;  // after "sha256sweep-verify: "
    bool kept = false;   // NAME.damaged made
  };
  // Calls in order: the damaged file opened (open 1), the copy opened (open 2), the temporary
  // file made (create 1), written (write 1-2) and closed (close 1), the second name (create 2)
  // or where links are refused a temporary copy (create 3, write 3-4, close 2, rename 1), and
  // the good copy renamed into place (rename 1, or 2).
  const Case cases[] = {
      {"the damaged file cannot be opened",
       {{faults::Call::open, 1, kDenied}},
       How::failed,
       "a/f: " + sys(kDenied)},
      {"the copy cannot be opened", {{faults::Call::open, 2, kDenied}}, How::noCopy, ""},
      {"the copy cannot be read", {{faults::Call::read, 1, kIo}}, How::noCopy, ""},
      {"a short read is read on",
       {{faults::Call::read, 1, faults::kShortRead}},
       How::repaired,
       "",
       true},
      {"the temporary file cannot be made",
       {{faults::Call::create, 1, kDenied}},
       How::failed,
       "a/f: " + sys(kDenied)},
      {"the disk is full", {{faults::Call::write, 1, kFull}}, How::failed, "a/f: " + sys(kFull)},
      {"a short write is written on",
       {{faults::Call::write, 1, faults::kShortWrite}},
       How::repaired,
       "",
       true},
      {"closing fails", {{faults::Call::close, 1, kIo}}, How::failed, "a/f: " + sys(kIo)},
      {"links refused: the damaged bytes are copied",
       {{faults::Call::create, 2, kNoLinks}},
       How::repaired,
       "",
       true},
      {"links refused, and the copy of the damaged bytes fails",
       {{faults::Call::create, 2, kNoLinks}, {faults::Call::write, 3, kFull}},
       How::failed,
       "a/checksums256/f.damaged: " + sys(kFull)},
      {"links refused, and the copy cannot take its name",
       {{faults::Call::create, 2, kNoLinks}, {faults::Call::rename, 1, kBusy}},
       How::failed,
       "a/checksums256/f.damaged: " + sys(kBusy)},
      {"the final rename fails",
       {{faults::Call::rename, 1, kBusy}},
       How::failed,
       "a/f: " + sys(kBusy)},
  };
  const std::string good(1'500'000, 'g');  // two pieces
  std::string bad = good;
  bad[1'200'000] = 'b';
  for (const auto& c : cases) {
    fs::remove_all("tree");
    const auto dated = damage("a/f", good, bad);
    put("copies/a/f", good);
    verify::Repairer repairer(from({"copies"}));
    for (const auto& t : c.traps) faults::arm(t.call, t.nth, t.error);
    const auto r = repairer.repair("a/f", digestOf(good), bad.size());
    faults::disarm();
    EXPECT_EQ(r.how, c.how) << c.label;
    if (c.report.empty()) {
      EXPECT_EQ(r.report, std::nullopt) << c.label;
    } else {
      EXPECT_EQ(r.report, "sha256sweep-verify: " + c.report + "\n") << c.label;
    }
    EXPECT_TRUE(get("tree/a/f") == (c.how == How::repaired ? good : bad)) << c.label;
    EXPECT_EQ(fs::last_write_time("tree/a/f"), dated) << c.label;
    EXPECT_EQ(exists(keptOf("a/f")), c.kept) << c.label;
    if (c.kept) {
      EXPECT_TRUE(get(keptOf("a/f")) == bad) << c.label;
    }
    EXPECT_EQ(temporaries("."), std::vector<std::string>{}) << c.label;
  }
}

// A file edited while its copy was made is no longer the damaged file: the edit stays.
void edit() {
  put("tree/a/f", "edited meanwhile");
  fs::last_write_time("tree/a/f", fs::file_time_type::clock::now());
}

TEST_F(RepairInTempDir, AFileEditedMeanwhileIsLeftAsItIs) {
  damage("a/f");
  put("copies/a/f", kGood);
  verify::Repairer repairer(from({"copies"}));
  faults::armChange(faults::Call::create, 2, edit);  // before the second name is made
  const auto r = repairer.repair("a/f", digestOf(kGood), kBad.size());
  faults::disarm();
  EXPECT_EQ(r.how, How::failed);
  EXPECT_EQ(r.report, "sha256sweep-verify: a/f: changed while it was being repaired\n");
  EXPECT_EQ(get("tree/a/f"), "edited meanwhile");
  EXPECT_FALSE(exists(keptOf("a/f")));
  EXPECT_EQ(temporaries("."), std::vector<std::string>{});
}

// Other programs hold the files open meanwhile: the copy is read all the same, sharing it
// with them. Windows replaces no file that another holds open without sharing its deletion:
// the damaged file stays as it was, and nothing the repair made is left behind.
TEST_F(RepairInTempDir, FilesHeldOpenByOthers) {
  damage("a/f");
  put("copies/a/f", kGood);
  {
    std::ofstream writer("copies/a/f", std::ios::app | std::ios::binary);
    EXPECT_EQ(verify::Repairer(from({"copies"})).repair("a/f", digestOf(kGood), kBad.size()).how,
              How::repaired);
  }
  damage("b/f");
  put("copies/b/f", kGood);
  {
    std::ifstream reader("tree/b/f", std::ios::binary);
    const auto r = verify::Repairer(from({"copies"})).repair("b/f", digestOf(kGood), kBad.size());
#ifdef _WIN32
    EXPECT_EQ(r.how, How::failed);
    EXPECT_EQ(get("tree/b/f"), kBad);
    EXPECT_FALSE(exists(keptOf("b/f")));
#else
    EXPECT_EQ(r.how, How::repaired);
    EXPECT_EQ(get("tree/b/f"), kGood);
#endif
  }
  EXPECT_EQ(temporaries("."), std::vector<std::string>{});
}

// Read-only media are told once; no repair is tried after that.
TEST_F(RepairInTempDir, ReadOnlyMediaAreToldOnce) {
  damage("a/f");
  damage("b/f");
  put("copies/a/f", kGood);
  put("copies/b/f", kGood);
  verify::Repairer repairer(from({"copies"}));
  faults::arm(faults::Call::create, 1, kReadOnly);
  const auto first = repairer.repair("a/f", digestOf(kGood), kBad.size());
  faults::armEvery(faults::Call::open, 1, kDenied);  // nothing may even be opened
  const auto second = repairer.repair("b/f", digestOf(kGood), kBad.size());
  faults::disarm();
  EXPECT_EQ(first.how, How::readOnly);
  EXPECT_EQ(first.report, "sha256sweep-verify: a/f: " + sys(kReadOnly) + "\n");
  EXPECT_EQ(second.how, How::readOnly);
  EXPECT_EQ(second.report, std::nullopt);
  EXPECT_EQ(get("tree/a/f"), kBad);
  EXPECT_EQ(get("tree/b/f"), kBad);
}

// Names are bytes: a newline, a backslash, bytes that are no UTF-8 (not on Windows, whose
// names are UTF-16).
TEST_F(RepairInTempDir, AwkwardNames) {
#ifdef _WIN32
  const std::vector<std::string> names = {"\xc3\xa9t\xc3\xa9", "sp ace", "\xf0\x9f\x93\xb7 photo"};
#else
  const std::vector<std::string> names = {"new\nline", "back\\slash", "\xc3\xa9t\xc3\xa9",
                                          "\xf0\x9f\x93\xb7 photo", "not \xff\xfe utf-8"};
#endif
  for (const auto& name : names) {
    const std::string path = name + "/" + name;
    for (const char* dir : {"tree", "copies"}) fs::remove_all(dir);
    damage(path);
    put("copies/x/" + name, kGood);
    put("copies/x/checksums256/" + name + ".checksum", hexOf(kGood));
    verify::Repairer repairer(from({"copies"}));
    const auto r = repairer.repair(path, digestOf(kGood), kBad.size());
    EXPECT_EQ(r.how, How::repaired) << name;
    EXPECT_EQ(r.from, "copies/x/" + name) << name;
    EXPECT_EQ(get("tree/" + path), kGood) << name;
    EXPECT_EQ(get(keptOf(path)), kBad) << name;
  }
#ifndef _WIN32
  // A report escapes the name as the check's lines do.
  damage("new\nline/g");
  put("copies/new\nline/g", kGood);
  faults::arm(faults::Call::write, 1, kFull);
  const auto r = verify::Repairer(from({"copies"})).repair("new\nline/g", digestOf(kGood), 1);
  faults::disarm();
  EXPECT_EQ(r.report, "sha256sweep-verify: \\new\\nline/g: " + sys(kFull) + "\n");
#endif
}

// No link in a folder of copies leads out of it, whether at the copy, at a folder on the way
// or at a folder the search would walk; nor is a damaged file that is a link written through.
TEST_F(RepairInTempDir, LinksAreNeverFollowed) {
  put("outside/a/f", kGood);
  put("outside/x/g", kGood);
  put("outside/x/checksums256/g.checksum", hexOf(kGood));
  struct Case {
    const char* label;
    const char* link;
    const char* to;
    bool folder;
  };
  const Case cases[] = {
      {"a link at the copy's name", "copies/a/f", "../../outside/a/f", false},
      {"a link to a folder on the way", "copies/a", "../outside/a", true},
      {"a link to a folder that holds checksums", "copies/x", "../outside/x", true},
  };
  for (const auto& c : cases) {
    fs::remove_all("tree");
    fs::remove_all("copies");
    damage("a/f");
    fs::create_directories(fs::path(c.link).parent_path());
    std::error_code e;
    c.folder ? fs::create_directory_symlink(c.to, c.link, e) : fs::create_symlink(c.to, c.link, e);
    if (e) GTEST_SKIP() << "no symbolic links here: " << e.message();
    ASSERT_TRUE(fs::exists(c.link)) << c.label;
    const auto r =
        verify::Repairer(from({"copies"}, true)).repair("a/f", digestOf(kGood), kBad.size());
    EXPECT_EQ(r.how, How::noCopy) << c.label;
    EXPECT_EQ(get("tree/a/f"), kBad) << c.label;
  }

  // The damaged name is a link: never replaced, nor written through.
  fs::remove_all("tree");
  damage("a/f");
  put("tree/a/target", kBad);
  fs::remove("tree/a/f");
  fs::create_symlink("target", "tree/a/f");
  put("copies/a/f", kGood);
  const auto r = verify::Repairer(from({"copies"})).repair("a/f", digestOf(kGood), kBad.size());
  EXPECT_EQ(r.how, How::failed);
  EXPECT_TRUE(fs::is_symlink("tree/a/f"));
  EXPECT_EQ(get("tree/a/target"), kBad);
  EXPECT_EQ(get("copies/a/f"), kGood);
}

#ifndef _WIN32
TEST_F(RepairInTempDir, TheRepairedFileKeepsModeAndOwner) {
  const auto dated = damage("f");
  put("copies/f", kGood);
  ::chmod("tree/f", 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("tree/f", 4321, 4322), 0);
  }
  ASSERT_EQ(verify::Repairer(from({"copies"})).repair("f", digestOf(kGood), kBad.size()).how,
            How::repaired);
  struct stat st {};
  ASSERT_EQ(::stat("tree/f", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);  // a new file, not the damaged one's inode
  if (root) {
    EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(4321u, 4322u));
  }
  EXPECT_EQ(fs::last_write_time("tree/f"), dated);
}
#endif

// The index of a folder of copies: every checksums256 of its tree, in the walk's order, links
// and checksums256 folders never walked for files, malformed checksum files passed over.
TEST_F(RepairInTempDir, TheIndexHoldsEveryChecksumOfTheTree) {
  put("copies/b/checksums256/one.checksum", hexOf("x"));
  put("copies/checksums256/one.checksum", hexOf("x") + "\n");
  put("copies/a/deep/checksums256/two.checksum", hexOf("x"));
  put("copies/a/checksums256/bad.checksum", "not a digest");
  put("copies/a/checksums256/other.checksum", hexOf("y"));
  put("copies/a/checksums256/inner/checksums256/three.checksum", hexOf("x"));
  put("copies/a/size7", "1234567");
  put("copies/b/size7", "abcdefg");
  // Enough checksum files to be read on several threads at once.
  for (int i = 0; i < 300; ++i)
    put("copies/many/checksums256/n" + std::to_string(i) + ".checksum", hexOf(std::to_string(i)));
  std::error_code e;
  fs::create_directory_symlink("a", "copies/linked", e);
  plat::Root root;
  ASSERT_FALSE(plat::openRoot("copies", root));
  verify::CopyIndex index;
  index.build(root, true);
  std::vector<std::uint32_t> ids;
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const auto id : ids) out.push_back(index.path(id));
    return out;
  };
  index.withDigest(digestOf("x"), ids);
  EXPECT_EQ(paths(), (std::vector<std::string>{"one", "a/deep/two", "b/one"}));
  index.withDigest(digestOf("y"), ids);
  EXPECT_EQ(paths(), std::vector<std::string>{"a/other"});
  index.withDigest(digestOf("z"), ids);
  EXPECT_EQ(paths(), std::vector<std::string>{});
  index.withSize(7, ids);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a/size7", "b/size7"}));
  for (const int i : {0, 150, 299}) {
    index.withDigest(digestOf(std::to_string(i)), ids);
    EXPECT_EQ(paths(), std::vector<std::string>{"many/n" + std::to_string(i)});
  }
  EXPECT_EQ(index.checksums(), 304u);
}

#ifndef _WIN32
// A real full disk and a real read-only medium: a small tmpfs (root on Linux only).
class OnTmpfs : public RepairInTempDir {
 protected:
  void SetUp() override {
    RepairInTempDir::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directory("disk");
    if (std::system("mount -t tmpfs -o size=2m,nr_inodes=64 tmpfs disk 2>/dev/null") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) std::system("umount disk");
    RepairInTempDir::TearDown();
  }
  // Fills the tmpfs: every block, or every inode.
  static void fill(bool inodes) {
    const std::string block(4096, 'z');
    for (int i = 0;; ++i) {
      std::FILE* f = std::fopen(("disk/filler" + std::to_string(i)).c_str(), "wb");
      if (f == nullptr) return;
      while (!inodes && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
             std::fflush(f) == 0) {
      }
      std::fclose(f);
      if (!inodes) return;
    }
  }
  bool mounted_ = false;
};

TEST_F(OnTmpfs, AFullDiskLeavesTheDamagedFileAsItWas) {
  const std::string good(300'000, 'g');
  const std::string bad(300'000, 'b');
  put("copies/f", good);
  verify::RepairOptions o = from({"copies"});
  o.folder = "disk/tree";
  for (const bool inodes : {false, true}) {
    for (const auto& e : fs::directory_iterator("disk")) fs::remove_all(e.path());
    damage("f", good, bad, "disk/tree");
    fill(inodes);
    const auto r = verify::Repairer(o).repair("f", digestOf(good), bad.size());
    EXPECT_EQ(r.how, How::failed) << inodes;
    EXPECT_STREQ(r.failure.op, inodes ? "open" : "write") << inodes;
    EXPECT_EQ(r.report, "sha256sweep-verify: f: " + sys(ENOSPC) + "\n") << inodes;
    EXPECT_TRUE(get("disk/tree/f") == bad) << inodes;
    EXPECT_FALSE(exists(keptOf("f", "disk/tree"))) << inodes;
    EXPECT_EQ(temporaries("disk"), std::vector<std::string>{}) << inodes;
  }
}

TEST_F(OnTmpfs, ReadOnlyMediaAreToldOnceForReal) {
  damage("f", kGood, kBad, "disk/tree");
  damage("g", kGood, kBad, "disk/tree");
  put("copies/f", kGood);
  put("copies/g", kGood);
  ASSERT_EQ(std::system("mount -o remount,ro disk"), 0);
  verify::RepairOptions o = from({"copies"});
  o.folder = "disk/tree";
  verify::Repairer repairer(o);
  const auto first = repairer.repair("f", digestOf(kGood), kBad.size());
  const auto second = repairer.repair("g", digestOf(kGood), kBad.size());
  EXPECT_EQ(first.how, How::readOnly);
  EXPECT_EQ(first.report, "sha256sweep-verify: f: " + sys(EROFS) + "\n");
  EXPECT_EQ(second.how, How::readOnly);
  EXPECT_EQ(second.report, std::nullopt);
  EXPECT_EQ(get("disk/tree/f"), kBad);
}
#endif

// Killed at every step of a repair. A death test runs the repair in a child process that the
// seam kills right before the chosen system call; the test then looks at what it left: the
// damaged file holds its damaged or its good bytes, never a mix, and a NAME.damaged that
// exists holds the damaged bytes; a repair made afterwards completes, and the NAME.damaged
// once made is still there.
#ifdef _WIN32
void die() { plat::writeErrorAndExit("", 9); }  // TerminateProcess: no clean-up runs
const auto kKilled = ::testing::ExitedWithCode(9);
#else
void die() { ::kill(::getpid(), SIGKILL); }
const auto kKilled = ::testing::KilledBySignal(SIGKILL);
#endif

const std::string& bigGood() {
  static const std::string s = [] {
    std::string b(2'600'000, '\0');  // three pieces
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 4096);
    return b;
  }();
  return s;
}
const std::string& bigBad() {
  static const std::string s = [] {
    std::string b = bigGood();
    b[2'000'000] ^= 1;
    return b;
  }();
  return s;
}

// What a file holds, told in a word rather than megabytes.
std::string which(const std::string& bytes) {
  return bytes == bigGood() ? "good" : bytes == bigBad() ? "bad" : "other bytes";
}

void repairThenDie(bool linksRefused, faults::Call call, long nth) {
  verify::Repairer repairer(from({"copies"}));
  if (linksRefused) faults::arm(faults::Call::create, 2, kNoLinks);
  if (nth > 0) faults::armChange(call, nth, die);
  repairer.repair("f", digestOf(bigGood()), bigBad().size());
  die();
}

// A name of this run of the tests that a child process started to run a test again inherits:
// the first process draws it and hands it on in its environment.
std::string runName() {
  static const std::string name = [] {
    constexpr const char* kKey = "SWEEP_TEST_RUN_NAME";
    if (const char* given = std::getenv(kKey)) return std::string(given);
    std::random_device rd;
    const std::string drawn = std::to_string(rd()) + std::to_string(rd());
#ifdef _WIN32
    _putenv_s(kKey, drawn.c_str());
#else
    ::setenv(kKey, drawn.c_str(), 1);
#endif
    return drawn;
  }();
  return name;
}

// For looking at what a killed child left: on Windows it runs the test again in a new process,
// which makes a temporary folder of its own; a folder named after the test and the run is the
// same in both, and another run of the same test at the same time (from another build) has
// its own.
class Killed : public RepairInTempDir {
 protected:
  void SetUp() override {
    RepairInTempDir::SetUp();
    shared_ = fs::temp_directory_path() /
              (std::string("sweep-repair-") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + runName());
    fs::create_directory(shared_);
    for (const auto& e : fs::directory_iterator(shared_)) fs::remove_all(e.path());
    fs::current_path(shared_);
  }
  void TearDown() override {
    RepairInTempDir::TearDown();
    std::error_code ignored;
    fs::remove_all(shared_, ignored);
  }
  fs::path shared_;
};

TEST_F(Killed, AtAnyStepTheFileIsWholeAndTheDamagedBytesKept) {
  struct Moment {
    faults::Call call;
    long nth;
    bool kept, repaired;  // what the kill leaves: NAME.damaged made, the good bytes in place
  };
  // With links: the temporary made (create 1), written (write 1-3), closed (close 1), the
  // second name made (create 2), renamed into place (rename 1). Where links are refused, the
  // damaged bytes are copied (create 3, write 4-6, close 2, rename 1) before the good copy is
  // renamed (rename 2); the seam holds one trap per kind of call, so the refused link leaves
  // none for the copy's create. nth 0: killed once the repair has returned.
  const Moment withLinks[] = {
      {faults::Call::create, 1, false, false}, {faults::Call::write, 1, false, false},
      {faults::Call::write, 3, false, false},  {faults::Call::close, 1, false, false},
      {faults::Call::create, 2, false, false}, {faults::Call::rename, 1, true, false},
      {faults::Call::rename, 0, true, true}};
  const Moment withoutLinks[] = {
      {faults::Call::write, 4, false, false}, {faults::Call::write, 6, false, false},
      {faults::Call::close, 2, false, false}, {faults::Call::rename, 1, false, false},
      {faults::Call::rename, 2, true, false}, {faults::Call::rename, 0, true, true}};
  // With an older damaged version there, kept as NAME.damaged, this one goes to NAME.1.damaged
  // (the link refused as taken is one more create, before the one that is made).
  const std::string older = "older damaged bytes";
  for (const bool olderKept : {false, true}) {
    for (const bool linksRefused : {false, true}) {
      int step = 0;
      for (const auto& m : linksRefused ? std::span<const Moment>(withoutLinks)
                                        : std::span<const Moment>(withLinks)) {
        const std::string label = std::to_string(olderKept) + "/" + std::to_string(linksRefused) +
                                  "/" + std::to_string(step++);
        for (const char* dir : {"tree", "copies"}) fs::remove_all(dir);
        damage("f", bigGood(), bigBad());
        put("copies/f", bigGood());
        if (olderKept) put(keptOf("f"), older);
        const std::string kept = "tree/" + damagedFileOf("f", olderKept ? 1 : 0);
        EXPECT_EXIT(repairThenDie(linksRefused, m.call, m.nth), kKilled, "") << label;
        const std::string now = which(get("tree/f"));
        EXPECT_EQ(now, m.repaired ? "good" : "bad") << label;  // whole, never a mix
        EXPECT_EQ(exists(kept), m.kept) << label;
        if (m.kept) {
          EXPECT_EQ(which(get(kept)), "bad") << label;
        }
        if (olderKept) {
          EXPECT_EQ(get(keptOf("f")), older) << label;
        }
        // Where the file is still damaged, once more to the end.
        if (now == "bad") {
          if (linksRefused) faults::arm(faults::Call::create, 2, kNoLinks);
          const auto r =
              verify::Repairer(from({"copies"})).repair("f", digestOf(bigGood()), bigBad().size());
          faults::disarm();
          EXPECT_EQ(r.how, How::repaired) << label;
        }
        EXPECT_EQ(which(get("tree/f")), "good") << label;
        EXPECT_EQ(which(get(kept)), "bad") << label;
        if (olderKept) {
          EXPECT_EQ(get(keptOf("f")), older) << label;
        }
        EXPECT_FALSE(exists("tree/" + damagedFileOf("f", olderKept ? 2 : 1))) << label;
      }
    }
  }
}

}  // namespace
