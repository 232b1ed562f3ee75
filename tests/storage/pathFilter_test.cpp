/*
 * Checks how paths are included or excluded by patterns of the kind found in ignore files. A table
 * runs single patterns against paths, then lines of an ignore file are parsed, and PathFilter
 * combines explicit rules with the ignore files it finds in a temporary tree. The order of
 * decision runs from the rules, through the ignore file nearest to the path, up to the root's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "pathFilter.h"
#include "sandboxProcess.h"

namespace bucketdesk::testing {
namespace {

// A pattern, a path and whether that path is a folder, with the expected result; name goes into
// the failure message.
struct PatternCase {
  const char* name;
  const char* pattern;
  const char* path;
  bool folder;
  bool matches;
};

// A pattern without a slash is tried at any depth, while a slash at the start or in the middle
// ties it to the top: x/a.tmp does not match y/x/a.tmp. A slash at the end asks for a folder
// instead. ** crosses slashes where it stands as a whole path part; inside a name, as in a**b, it
// acts like *.
const PatternCase kPatternCases[] = {
    {"name at the top", "a.tmp", "a.tmp", false, true},
    {"name at any depth", "a.tmp", "x/y/a.tmp", false, true},
    {"name is not a part of one", "a.tmp", "xa.tmp", false, false},
    {"star within a name", "*.tmp", "x/b.tmp", false, true},
    {"star stops at a slash", "x*.tmp", "x/b.tmp", false, false},
    {"star matches nothing", "b*.tmp", "b.tmp", false, true},
    {"question mark one character", "?.tmp", "b.tmp", false, true},
    {"question mark not two", "?.tmp", "bb.tmp", false, false},
    {"question mark not a slash", "x?b", "x/b", false, false},
    {"class", "[ab].tmp", "b.tmp", false, true},
    {"class not taken", "[ab].tmp", "c.tmp", false, false},
    {"range", "file[0-9]", "file7", false, true},
    {"negated class", "file[!0-9]", "file7", false, false},
    {"negated class taken", "file[!0-9]", "filex", false, true},
    {"unclosed bracket is a character", "a[b", "a[b", false, true},
    {"leading slash anchors", "/a.tmp", "a.tmp", false, true},
    {"leading slash not deeper", "/a.tmp", "x/a.tmp", false, false},
    {"slash in the middle anchors", "x/a.tmp", "y/x/a.tmp", false, false},
    {"slash in the middle at the top", "x/a.tmp", "x/a.tmp", false, true},
    {"trailing slash takes a folder", "build/", "src/build", true, true},
    {"trailing slash not a file", "build/", "src/build", false, false},
    {"leading double star", "**/cache", "a/b/cache", true, true},
    {"leading double star at the top", "**/cache", "cache", false, true},
    {"trailing double star inside", "logs/**", "logs/a/b.txt", false, true},
    {"trailing double star not the folder", "logs/**", "logs", true, false},
    {"middle double star none", "a/**/b", "a/b", false, true},
    {"middle double star several", "a/**/b", "a/x/y/b", false, true},
    {"middle double star anchored", "a/**/b", "z/a/x/b", false, false},
    {"double star in a name is a star", "a**b", "axxb", false, true},
    {"escaped star", "a\\*", "a*", false, true},
    {"escaped star not a star", "a\\*", "ab", false, false},
    {"non-ASCII name", "中文*", "x/中文件", false, true},
};

TEST(FilterPatternTest, MatchesAsIgnoreFilesDo) {
  for (const PatternCase& row : kPatternCases) {
    const FilterPattern pattern(row.pattern, false);
    EXPECT_EQ(pattern.matches(row.path, row.folder), row.matches)
        << row.name << ": \"" << row.pattern << "\" against \"" << row.path << "\"";
  }
}

TEST(FilterPatternTest, LinesOfAnIgnoreFile) {
  EXPECT_FALSE(patternOfLine(""));
  EXPECT_FALSE(patternOfLine("# a comment"));
  EXPECT_FALSE(patternOfLine("   "));
  EXPECT_FALSE(patternOfLine("!"));
  ASSERT_TRUE(patternOfLine("!keep.tmp"));
  EXPECT_TRUE(patternOfLine("!keep.tmp")->include);
  EXPECT_FALSE(patternOfLine("\\!bang")->include);
  EXPECT_TRUE(patternOfLine("\\!bang")->matches("!bang", false));
  EXPECT_TRUE(patternOfLine("\\#hash")->matches("#hash", false));
  // Blanks at the end and a carriage return are cut, so files with CRLF line ends give the same
  // patterns.
  EXPECT_TRUE(patternOfLine("trailing  \r")->matches("trailing", false));
}

// Real ignore files in a folder and its subfolders, read as the filter goes.
TEST(PathFilterTest, IgnoreFilesAndRulesDecideInTheirOrder) {
  TempDir root;
  // Within one ignore file the later line wins, so !keep.tmp has to follow *.tmp to take effect.
  root.write(kIgnoreFileName, "*.tmp\n!keep.tmp\nbuild/\n/top-only\n");
  root.write(std::string("sub/") + kIgnoreFileName, "!*.tmp\nlocal\n");
  root.write(std::string("sub/deeper/") + kIgnoreFileName, "*.log\n");
  FilterRules rules;
  rules.add("forced.tmp", true);
  rules.add("*.secret", false);
  PathFilter filter(rules, root.path());
  struct Case {
    // sub/deeper/a.tmp shows the climb: the nearest file speaks of *.log alone, so the decision
    // passes to sub, whose !*.tmp re-includes it before the root's *.tmp is asked.
    const char* path;
    bool excluded;
  } cases[] = {
      {"a.tmp", true},            // the root's ignore file
      {"keep.tmp", false},        // re-included by a later line
      {"x/a.tmp", true},          // below, no file of its own
      {"forced.tmp", false},      // the rules come first
      {"sub/a.tmp", false},       // the deeper file re-includes
      {"sub/local", true},        // the deeper file's own line
      {"local", false},           // that line holds for its subtree only
      {"sub/deeper/a.log", true},
      {"sub/deeper/a.tmp", false},
      {"a.log", false},
      {"top-only", true},
      {"sub/top-only", false},    // anchored at the root
      {"build/x.c", true},        // its folder is excluded
      {"build", false},           // a file of that name is not
      {"sub/b.secret", true},     // rules at any depth
      {"readme", false},
  };
  for (const Case& row : cases) EXPECT_EQ(filter.excludedKey(row.path), row.excluded) << row.path;
}

TEST(PathFilterTest, WithoutIgnoreFilesOnlyTheRulesDecide) {
  TempDir root;
  // The pattern * would exclude a.txt too, so a.txt passing shows that the file had no say.
  root.write(kIgnoreFileName, "*\n");
  FilterRules rules;
  rules.add("*.tmp", false);
  PathFilter filter(rules, root.path(), false);
  EXPECT_TRUE(filter.excludedKey("a.tmp"));
  EXPECT_FALSE(filter.excludedKey("a.txt"));
}

TEST(PathFilterTest, AnUnreadableIgnoreFileIsAFailureNamingIt) {
  TempDir root;
  // A folder where the file should be: it cannot be read as patterns.
  root.write(std::string(kIgnoreFileName) + "/x", "");
  // Building the filter does not fail, since the ignore file is read when a path is asked about;
  // the exception is expected from excludedKey().
  PathFilter filter({}, root.path());
  try {
    filter.excludedKey("a");
    FAIL() << "no failure";
  } catch (const FileError& failure) {
    EXPECT_NE(std::string(failure.what()).find(kIgnoreFileName), std::string::npos) << failure.what();
  }
}

TEST(FilterRulesTest, ExcludeFromReadsIgnoreFileLines) {
  TempDir dir;
  const std::string file = dir.write("patterns", "# comment\n!keep.tmp\n*.tmp\n\n");
  FilterRules rules;
  rules.addFrom(file);
  // The answer has three states: true for included, false for excluded, nullopt when no rule
  // matches. keep.tmp stays included although *.tmp further down matches it too, where an ignore
  // file would let the later line win.
  EXPECT_EQ(rules.decide("keep.tmp", false), true);
  EXPECT_EQ(rules.decide("a.tmp", false), false);
  EXPECT_EQ(rules.decide("a.txt", false), std::nullopt);
  EXPECT_THROW(rules.addFrom(dir.path() + "/missing"), FileError);
}

}  // namespace
}  // namespace bucketdesk::testing
