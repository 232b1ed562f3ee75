#pragma once

#include <string>

// The user's own files of the program's state: where they live, their folders, and a
// replacement that a reader or a crash never sees half done.
namespace bucketdesk {

// ${XDG_STATE_HOME:-~/.local/state}/bucketdesk (a relative XDG_STATE_HOME is ignored).
std::string stateFolder();

// Makes folder and its missing parents, the ones it makes readable by their owner only;
// false with errno set when one cannot be made.
bool makePrivateFolders(const std::string& folder);

// Replaces the file at path by text, readable by its owner only: written beside it,
// synced, then renamed over it, so that the old text stays whole until the new one is.
// False with errno set when that fails; the old file is then as it was.
bool replaceFile(const std::string& path, const std::string& text);

}  // namespace bucketdesk
