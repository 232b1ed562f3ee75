/*
 * Checks how slash-separated object keys are presented as folders. A non-empty path gets a
 * trailing slash if it lacks one, a parent is cut back to the slash before that, and rows and
 * common prefixes merge into one bytewise order. The last test takes the part of a key below a
 * prefix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folders.h"

namespace bucketdesk {
namespace {

TEST(Folders, PathsAndParents) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* parent;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a", "a/", ""},
      {"a/", "a/", ""},
      {"a/b", "a/b/", "a/"},
      {"a/b/", "a/b/", "a/"},
      {"a//", "a//", "a/"},
      {"/", "/", ""},
      {"Fotos/Ärger", "Fotos/Ärger/", "Fotos/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folderPrefix(c.path), c.prefix);
    // Only one level is removed, so "a//" has the parent "a/", an unnamed folder inside "a/".
    EXPECT_EQ(parentFolder(folderPrefix(c.path)), c.parent);
  }
}

TEST(Folders, EntriesMergeFoldersAndObjectsInKeyOrder) {
  Listing listing;
  listing.rows = {{"a-1", "1", 0}, {"a0", "1", 0}, {"zz", "1", 0}, {"é", "1", 0}};
  listing.commonPrefixes = {"a/", "b/", "Ä/"};
  std::vector<std::string> shown;
  for (const FolderEntry& entry : entriesInKeyOrder(listing)) {
    shown.push_back(entry.key + (entry.folder ? " (folder)" : ""));
    EXPECT_EQ(entry.row == nullptr, entry.folder);
    if (entry.row) {
      EXPECT_EQ(entry.row->key, entry.key);
    }
  }
  // Bytewise: "-" < "/" < "0", and every byte of a non-ASCII letter above ASCII.
  EXPECT_THAT(shown, ::testing::ElementsAre("a-1", "a/ (folder)", "a0", "b/ (folder)", "zz", "Ä/ (folder)", "é"));
}

TEST(Folders, PathBelowAFolder) {
  // A key outside the prefix and a key ending in a slash both give an empty path. Dot-dot segments
  // are dropped, so "a/../../x" below "a/" gives "x".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a/b/c.txt", "a/", "b/c.txt"}, {"a/", "a/", ""},           {"a/../../x", "a/", "x"},
      {"a//x", "a/", "x"},             {"other/x", "a/", ""},      {"top.txt", "", "top.txt"},
      {"a/x/", "a/", ""},  // an empty folder's own key
  };
  for (const auto& [key, prefix, path] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(pathBelow(key, prefix), path);
  }
}

}  // namespace
}  // namespace bucketdesk
