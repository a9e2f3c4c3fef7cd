// What exclusion patterns cost a walk: a million paths of a made-up tree, each asked of a set of
// 20 patterns as the walk holds it (the parent folder's path and the name) and as a whole path,
// in ns per path (the loop's own cost included, which it prints alone first).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "verify/tree/exclude.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Path {
  std::uint32_t at, parent, size;  // in the text: the path, and the bytes of its parent's
  bool folder;
};

// Paths of a source tree: folders 1 to 6 deep, names of a few words and common extensions, one
// in ten a folder. Few of them are left out, so that most ask every pattern.
std::string makePaths(std::vector<Path>& paths, std::size_t count) {
  const char* words[] = {"main",  "util",   "test",  "data", "index", "report", "image", "a",
                         "parse", "server", "vec3",  "x",    "notes", "config", "lib",   "io",
                         "core2", "build2", "cache", "src",  "doc",   "gen",    "old",   "tmpl"};
  const char* exts[] = {".c",   ".h",  ".cpp", ".txt", ".md", ".json", ".png", ".py",
                        ".jpg", ".rs", ".go",  ".o",   "",    ".tmp",  ".log", ".html"};
  std::mt19937 random(7);
  auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
  std::string text;
  paths.reserve(count);
  while (paths.size() < count) {
    std::string parent;
    for (auto depth = 1 + random() % 6; depth > 0; --depth) {
      parent.append(pick(words)).append(random() % 3 == 0 ? "_" : "").append("/");
    }
    const bool folder = random() % 10 == 0;
    std::string name = pick(words);
    if (random() % 2 == 0) name.append("_").append(pick(words));
    if (!folder) name.append(pick(exts));
    paths.push_back({static_cast<std::uint32_t>(text.size()),
                     static_cast<std::uint32_t>(parent.size()),
                     static_cast<std::uint32_t>(parent.size() + name.size()), folder});
    text.append(parent).append(name);
  }
  return text;
}

// The paths go in stretches of 10,000, each timed in every round; a stretch's figure is its
// best round, as other load on the machine only ever slows a stretch down, and the figure for
// all the paths is the sum of their stretches'.
template <typename Ask>
double nsPerPath(const std::vector<Path>& paths, const std::string& text, Ask ask,
                 std::size_t& excluded) {
  constexpr std::size_t kStretch = 10'000;
  std::vector<double> best((paths.size() + kStretch - 1) / kStretch, 1e30);
  for (int round = 0; round < 15; ++round) {
    std::size_t n = 0;
    for (std::size_t s = 0; s < best.size(); ++s) {
      const auto start = Clock::now();
      const auto end = std::min(paths.size(), (s + 1) * kStretch);
      for (auto i = s * kStretch; i < end; ++i) {
        const auto& p = paths[i];
        n += ask(std::string_view(text).substr(p.at, p.size), p.parent, p.folder);
      }
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      best[s] = std::min(best[s], ns);
    }
    excluded = n;
  }
  double sum = 0;
  for (const auto b : best) sum += b;
  return sum / static_cast<double>(paths.size());
}

void run(const char* label, const std::vector<const char*>& patterns,
         const std::vector<Path>& paths, const std::string& text) {
  verify::Exclusions exclusions;
  for (const auto* p : patterns) {
    std::string why;
    if (!exclusions.add(p, why)) std::fprintf(stderr, "refused: %s: %s\n", p, why.c_str());
  }
  std::size_t a = 0, b = 0;
  const double split = nsPerPath(
      paths, text,
      [&](std::string_view path, std::size_t parent, bool folder) {
        return exclusions.excluded(path.substr(0, parent), path.substr(parent), folder);
      },
      a);
  const double whole = nsPerPath(
      paths, text,
      [&](std::string_view path, std::size_t, bool folder) {
        return exclusions.excluded(path, folder);
      },
      b);
  std::printf("%-24s %14.1f %12.1f %10zu\n", label, split, whole, a);
  if (a != b) std::printf("  the two calls disagree: %zu and %zu left out\n", a, b);
}

}  // namespace

int main() {
  std::vector<Path> paths;
  const std::string text = makePaths(paths, 1'000'000);
  std::size_t ignored = 0;
  const double floor = nsPerPath(
      paths, text,
      [](std::string_view path, std::size_t parent, bool folder) {
        return folder && path.size() == parent;
      },
      ignored);
  std::printf("%zu paths of %.1f bytes on average; the loop alone takes %.1f ns a path\n\n",
              paths.size(), static_cast<double>(text.size()) / static_cast<double>(paths.size()),
              floor);
  std::printf("%-24s %14s %12s %10s\n", "20 patterns", "ns/path:", "", "");
  std::printf("%-24s %14s %12s %10s\n", "", "parent, name", "whole path", "left out");
  run("mixed",
      {"node_modules/", ".git/", "core",    "Thumbs.db", ".DS_Store",      "__pycache__/", "*.o",
       "*.tmp",         "*.bak", "*~",      "*.swp",     "*.pyc",          "tmp*",         ".#*",
       "*.[oa]",        "#*#",   "/build/", "doc/*.pdf", "**/cache/*.bin", "src/**/gen_*"},
      paths, text);
  run("names", {"node_modules", ".git", "core",  "Thumbs.db",   ".DS_Store", "__pycache__", "CVS",
                ".svn",         ".hg",  "a.out", "x",           "main",      "index",       "gen",
                "vec3",         "tags", "TAGS",  "desktop.ini", ".cache",    "target"},
      paths, text);
  run("suffixes and prefixes",
      {"*.o",     "*.a",   "*.so", "*.obj", "*.exe", "*.tmp", "*.bak", "*~",     "*.swp",  "*.pyc",
       "*.class", "*.log", "tmp*", ".#*",   "~*",    "#*",    "old*",  "test_*", "*.orig", "*.rej"},
      paths, text);
  run("globs on names",
      {"*.[oa]",        "#*#",        "*.sw?",    "[Tt]humbs.db", "*.~*",        "*-old*",
       "a?b*c",         "*_[0-9]*",   "?",        "*.back*",      "x*y",         "*.[ch]pp~",
       "[!a-z]*",       "*.o?",       "?est_*.x", "*test*.tmp",   "*.log.[0-9]", "lib*.so.*",
       "*[[:upper:]]*", "core.[0-9]*"},
      paths, text);
  run("paths",
      {"/build/",        "doc/*.pdf",     "**/cache/*.bin", "src/**/gen_*",     "a/b/c",
       "/x/y",           "lib/*.o",       "*/tmp/*",        "test/data/*.json", "/old/**",
       "gen/**/*.tmp",   "io/*/x",        "cache/",         "/src/main.c",      "util/*.h~",
       "**/notes/*.bak", "doc/**/*.orig", "/*/tmpl_*/",     "parse/*.o",        "server/**/*.swp"},
      paths, text);
  return 0;
}
