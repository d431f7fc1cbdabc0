// The program's own work folder: package copies and updater work live below
// it, and only what lies below it is ever deleted on the word of the saved
// sync session.
#pragma once

#include <functional>
#include <string>

namespace Ombrix {

// "<tmp>/Ombrix-work-<uid>", created owner-only on first use; a folder of that
// name that is a link or belongs to another user is refused (exception).
std::string WorkFolder();
// A fresh, not yet existing path below the work folder.
std::string NewWorkPath(const std::string& stem);
// True when path names something strictly below the work folder (links and
// ".." in the path's parent folders resolved as the file system does).
bool IsInsideWorkFolder(const std::string& path);
// The path with its parent folders resolved, when it names a regular file or
// a folder strictly below the work folder; empty for anything else (outside,
// missing, a link, a FIFO or device). What the saved session names is only
// opened or deleted through this.
std::string WorkFolderEntry(const std::string& path);
// Deletes what path names (a folder with its contents) when it is such an
// entry; true when nothing of that name is left or it was never there. A path
// outside the work folder or of another kind is left alone (false, why says so).
bool RemoveWorkFolderEntry(const std::string& path, std::string* why);
// RemoveWorkFolderEntry for what the program made itself; a failure is
// logged. True when nothing of that name is left.
bool RemoveWorkPath(const std::string& path);
// Removes what earlier runs left in the work folder, and only that: entries
// named as the program names them ("tmp", the maker's process id, six
// letters, maybe "-" and a stem), that are regular files or folders (never a
// link), whose maker has ended and that kept() does not claim (what a saved
// sync session still names). Returns how many it removed.
int RemoveLeftovers(const std::function<bool(const std::string& name)>& kept);

} // namespace Ombrix
