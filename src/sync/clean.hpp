#pragma once
// The clean phase: the walk of the software directory and the deletion of what the list does
// not name.
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace talvio::sync {

// The items of the walk, with the kind each listing gave (DT_UNKNOWN where it gave none):
// the clean step then needs no metadata call for most of them.
struct Walk {
  std::vector<std::string> paths;
  std::vector<unsigned char> kinds;
  int error = 0;  // why `root` could not be looked at, when the walk is empty
};

// The software directory itself first, then parents before their contents, in the order the
// listing gives; links are items, never entered; a directory that cannot be read for lack of
// permission, or that vanished, is an item whose contents are skipped. Any other failure to
// list a directory or to look at an item stops with "Failed to list the directory" or "Failed
// to read the metadata of": it would leave items unseen. Empty, with the reason in `error`,
// when `root` cannot be looked at.
Walk walk(const std::string& root);

// What the clean phase leaves: every listed file, and the updater's own files, which sit in
// the software directory when the configuration and data bases are the same: the settings
// file, its temporary files, an old lock file, and the temporary files of a store still
// under way in another process (those of a run that has ended are leftovers).
struct Keep {
  std::unordered_set<std::string> paths;  // in keep form
  std::string main_dir;
};

// Adds the updater's own files to `keep`. The listed ones are added, in keep form, by the
// check as it reads them: the list is read once.
void keep_own_files(Keep& keep, const std::string& software_dir);

// Deletes the item at `path` if it is a file neither the list nor the updater keeps, or an
// empty directory; true when it deleted it. A directory is listed following a link, as
// listing does. Stops with "Failed to read the metadata of", "Failed to list the directory",
// "Failed to remove the file" or "Failed to remove the directory".
bool clean_item(const std::string& path, unsigned char kind, const Keep& keep);

}  // namespace talvio::sync
