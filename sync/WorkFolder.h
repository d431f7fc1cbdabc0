// The program's own work folder: package copies and updater work live below
// it, and only what lies below it is ever deleted on the word of the saved
// sync session.
#pragma once

#include <string>

namespace Ombrix {

// "<tmp>/Ombrix-work-<uid>", created owner-only on first use; a folder of that
// name that is a link or belongs to another user is refused (exception).
std::string WorkFolder();
// A fresh, not yet existing path below the work folder.
std::string NewWorkPath(const std::string& stem);
// True when path names something strictly below the work folder (links in the
// path's parent folders resolved).
bool IsInsideWorkFolder(const std::string& path);

} // namespace Ombrix
