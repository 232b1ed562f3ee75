#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bucketdesk {

// The name of the file whose patterns exclude names of its folder's subtree.
inline constexpr const char* kIgnoreFileName = ".bucketdeskignore";

// One pattern in the syntax of ignore files: "*" and "?" match within a name, "**" also
// across "/", "[a-z]" and "[!a-z]" one character; a "/" at the start or in the middle
// anchors the pattern at its base folder, otherwise it matches a name at any depth; a
// "/" at the end matches folders only.
class FilterPattern {
 public:
  // "\\" takes the next character as it stands.
  FilterPattern(std::string_view pattern, bool include);
  // Whether the pattern matches path ("a/b.txt", relative to its base folder).
  bool matches(std::string_view path, bool folder) const;
  bool include;

 private:
  std::string glob;
  bool foldersOnly = false;
};

// A line of an ignore file: nullopt for a blank line or a comment ("#"), "!" before the
// pattern includes.
std::optional<FilterPattern> patternOfLine(std::string line);

// The --include and --exclude patterns of a run, matched against the path below the
// sync's root: the first that matches decides.
class FilterRules {
 public:
  void add(std::string_view pattern, bool include) { patterns.emplace_back(pattern, include); }
  // Each line of file as an ignore file's line ("!" includes), in order; raises FileError.
  void addFrom(const std::string& file);
  // true: included, false: excluded, nullopt: no pattern matched.
  std::optional<bool> decide(std::string_view path, bool folder) const;
  bool empty() const { return patterns.empty(); }

 private:
  std::vector<FilterPattern> patterns;
};

// Decides which names below a local folder (the root) take part in a transfer: the
// rules first, then the ignore files of the folders on the way, the deepest first,
// within one the last matching line deciding; a name nobody matches is included. The
// ignore files are read as the folders are visited, one chain of folders at a time, so
// memory stays flat in the folder's size. Visits in key order (a walk, a listing) read
// each ignore file once.
class PathFilter {
 public:
  // Without ignoreFiles only the rules decide (a sync down into a folder not made yet).
  PathFilter(FilterRules rules, std::string root, bool ignoreFiles = true);

  // Whether the name at path below the root is excluded, its parent folders not being
  // looked at (a walk, which does not enter an excluded folder).
  bool excludedName(std::string_view path, bool folder);
  // Whether the file (or with folder, the folder) at path below the root is excluded,
  // itself or by one of its folders.
  bool excludedKey(std::string_view path, bool folder = false);
  // Whether anything can be excluded at all.
  bool active() const { return active_; }

 private:
  // A folder on the way from the root and its ignore file's patterns.
  struct Level {
    std::string folder;  // "" for the root, else "a/b/"
    std::vector<FilterPattern> patterns;
  };
  // Brings the chain to folder ("" the root, else "a/b/").
  void moveTo(std::string_view folder);
  FilterRules rules;
  std::string root;  // "" when no ignore file is read, else ending with "/"
  std::vector<Level> chain;
  bool active_;
};

}  // namespace bucketdesk
