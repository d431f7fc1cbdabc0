// Reading the manifest of a sync package or summary manifest.
#pragma once

#include <ostream>
#include <string>

namespace printsim {

// The "manifest" entry of a zip; throws std::runtime_error when there is none.
std::string readManifestEntry(const std::string& zipPath);
// One line per section: its items, and of them applied, equal, skipped,
// warned about, failed; then each failed item with its reason.
void printSummary(const std::string& manifestText, std::ostream& out);

} // namespace printsim
