// Ignore-file patterns and the filter that applies them along a walk or a listing.

#include "pathFilter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "errors.h"
#include "fileHandle.h"
#include "text.h"

namespace bucketdesk {
namespace {

// The length of the class "[...]" at the start of p, and in taken whether it takes c;
// 0 when p holds no closing "]" (the "[" is then an ordinary character).
std::size_t matchClass(std::string_view p, unsigned char c, bool& taken) {
  std::size_t i = 1;
  const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negated) ++i;
  bool found = false;
  for (const std::size_t first = i; i < p.size(); ++i) {
    if (p[i] == ']' && i > first) {
      taken = found != negated && c != '/';
      return i + 1;
    }
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    const unsigned char low = static_cast<unsigned char>(p[i]);
    unsigned char high = low;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      high = static_cast<unsigned char>(p[i + 2]);
      i += 2;
    }
    if (c >= low && c <= high) found = true;
  }
  return 0;
}

// Whether glob p matches all of t; atSegment says p starts a path segment, where "**"
// spans folders.
bool globMatches(std::string_view p, std::string_view t, bool atSegment) {
  while (!p.empty()) {
    if (atSegment && p.starts_with("**") && (p.size() == 2 || p[2] == '/')) {
      if (p.size() == 2) return true;  // everything below
      const std::string_view rest = p.substr(3);
      for (std::size_t i = 0;;) {  // "**/" is no folder or any number of them
        if (globMatches(rest, t.substr(i), true)) return true;
        i = t.find('/', i);
        if (i == std::string_view::npos) return false;
        ++i;
      }
    }
    atSegment = false;
    if (p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (globMatches(p, t.substr(i), false)) return true;
        if (i < t.size() && t[i] == '/') return false;
      }
      return false;
    }
    if (t.empty()) return false;
    std::size_t used = 1;
    if (p[0] == '?') {
      if (t[0] == '/') return false;
    } else if (bool taken = false; p[0] == '[' && (used = matchClass(p, static_cast<unsigned char>(t[0]), taken)) > 0) {
      if (!taken) return false;
    } else {
      used = 1;
      if (p[0] == '\\' && p.size() > 1) used = 2;
      if (p[used - 1] != t[0]) return false;
      atSegment = t[0] == '/';
    }
    p.remove_prefix(used);
    t.remove_prefix(1);
  }
  return t.empty();
}

}  // namespace

FilterPattern::FilterPattern(std::string_view pattern, bool include) : include(include) {
  if (pattern.size() > 1 && pattern.ends_with('/')) {
    foldersOnly = true;
    pattern.remove_suffix(1);
  }
  // A "/" before the end anchors; otherwise the name may stand at any depth.
  const bool anchored = pattern.find('/') != std::string_view::npos;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  glob = anchored ? std::string(pattern) : "**/" + std::string(pattern);
}

bool FilterPattern::matches(std::string_view path, bool folder) const {
  if (foldersOnly && !folder) return false;
  return globMatches(glob, path, true);
}

std::optional<FilterPattern> patternOfLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Trailing spaces go unless "\" keeps them.
  while (!line.empty() && line.back() == ' ' && !(line.size() > 1 && line[line.size() - 2] == '\\')) line.pop_back();
  if (line.empty() || line[0] == '#') return std::nullopt;
  bool include = false;
  std::string_view pattern = line;
  if (pattern[0] == '!') {
    include = true;
    pattern.remove_prefix(1);
  } else if (pattern.starts_with("\\!") || pattern.starts_with("\\#")) {
    pattern.remove_prefix(1);
  }
  if (pattern.empty() || pattern == "/") return std::nullopt;
  return FilterPattern(pattern, include);
}

namespace {

// The patterns of the ignore file at path, in order; none when there is no such file.
std::vector<FilterPattern> readPatterns(const std::string& path, bool required) {
  std::vector<FilterPattern> patterns;
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    if (!required && (errno == ENOENT || errno == ENOTDIR)) return patterns;
    throw FileError("Cannot read the patterns of \"" + path + "\": " + systemReason(errno));
  }
  std::string text, chunk(8192, '\0');
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) throw FileError("Cannot read the patterns of \"" + path + "\": " + systemReason(errno));
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto pattern = patternOfLine(text.substr(start, end - start))) patterns.push_back(std::move(*pattern));
    start = end + 1;
  }
  return patterns;
}

}  // namespace

void FilterRules::addFrom(const std::string& file) {
  for (FilterPattern& pattern : readPatterns(file, true)) patterns.push_back(std::move(pattern));
}

std::optional<bool> FilterRules::decide(std::string_view path, bool folder) const {
  for (const FilterPattern& pattern : patterns)
    if (pattern.matches(path, folder)) return pattern.include;
  return std::nullopt;
}

PathFilter::PathFilter(FilterRules rules, std::string folder, bool ignoreFiles)
    : rules(std::move(rules)), active_(!this->rules.empty() || ignoreFiles) {
  if (!ignoreFiles) return;
  root = folder.empty() ? "./" : std::move(folder);
  if (!root.ends_with('/')) root += '/';
}

void PathFilter::moveTo(std::string_view folder) {
  if (root.empty()) return;
  while (!chain.empty() && !folder.starts_with(chain.back().folder)) chain.pop_back();
  if (chain.empty()) chain.push_back({"", readPatterns(root + kIgnoreFileName, false)});
  while (chain.back().folder.size() < folder.size()) {
    const std::size_t end = folder.find('/', chain.back().folder.size());
    std::string next(folder.substr(0, end + 1));
    std::vector<FilterPattern> patterns = readPatterns(root + next + kIgnoreFileName, false);
    chain.push_back({std::move(next), std::move(patterns)});
  }
}

bool PathFilter::excludedName(std::string_view path, bool folder) {
  if (!active_) return false;
  if (const std::optional<bool> decided = rules.decide(path, folder)) return !*decided;
  const std::size_t slash = path.rfind('/');
  moveTo(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    const std::string_view below = path.substr(level->folder.size());
    for (auto pattern = level->patterns.rbegin(); pattern != level->patterns.rend(); ++pattern)
      if (pattern->matches(below, folder)) return !pattern->include;
  }
  return false;
}

bool PathFilter::excludedKey(std::string_view path, bool folder) {
  if (!active_) return false;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (excludedName(path.substr(0, slash), true)) return true;
  return excludedName(path, folder);
}

}  // namespace bucketdesk
