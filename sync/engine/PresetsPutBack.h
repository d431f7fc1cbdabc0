// What an apply keeps of a server preset or logical printer before it removes
// it, and putting such an item back.
#pragma once

#include "sync/session/OstrelSession.h"

#include <Poco/Dynamic/Var.h>

#include <map>
#include <string>

namespace item_putback {

// A preset's files: file key -> bytes.
typedef std::map<std::string, std::string> Files;

// The files the server lists for a preset ("resman file"), read into *files;
// false when one could not be read.
bool ReadPresetFiles(OstrelSessionHandle* resman, const std::string& name,
                     const kvt_common::OstrelSession::OstrelAttrs& tree, Files* files);
// What is kept: the attributes and, for a preset, its files.
Poco::Dynamic::Var Kept(const kvt_common::OstrelSession::OstrelAttrs& tree, const Files& files = Files());
// True when the server holds the item again: it already did (only missing
// files of a preset are added), or it was created from what was kept.
bool PresetBack(OstrelSessionHandle* resman, const std::string& name, const Poco::Dynamic::Var& kept);
bool PrinterBack(OstrelSessionHandle* lp, const std::string& name, const Poco::Dynamic::Var& kept);

} // namespace item_putback
