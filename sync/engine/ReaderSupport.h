// What the section readers share: reporting under one operation name, the
// section's selection, description entries and package files.
#pragma once

#include "sync/engine/VelmarSync.h"

#include <Poco/Zip/Compress.h>

#include <map>
#include <string>
#include <utility>

namespace velmar_reader {

typedef std::map<std::string, std::string> TextMap;

// One reader's reports: every result goes to the reckoning through the engine.
class Reporter
{
public:
    Reporter(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, TextMap* reckoning,
             const char* operation)
        : m_iface(iface), m_directiveId(directiveId), m_reckoning(reckoning ? reckoning : &m_own),
          m_operation(operation)
    {
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    void operator()(const std::string& path, const std::string& status, const std::string& message) const
    {
        CVelmarSync::StatusMsgUpdate(m_iface, m_directiveId, m_reckoning, path, m_operation, status, message);
    }
    void as(const char* operation, const std::string& path, const std::string& status,
            const std::string& message) const
    {
        CVelmarSync::StatusMsgUpdate(m_iface, m_directiveId, m_reckoning, path, operation, status, message);
    }

private:
    QORQuellisExt::ICloudInterface* m_iface;
    std::string m_directiveId;
    TextMap m_own;
    TextMap* m_reckoning;
    std::string m_operation;
};

// The section's answer, from the root's.
inline bool sectionTaken(const TextMap& selection, const std::string& sectionPath)
{
    return CVelmarSync::LookupSetting(selection, sectionPath, CVelmarSync::LookupSetting(selection, "/", true));
}

// Insert-if-absent; a missing map is a map of the reader's own, dropped.
inline void describe(TextMap* descriptions, const std::string& path, const std::string& name)
{
    if (descriptions)
        descriptions->insert({path, name});
}

// Adds one file to the package under the UTF-8 form of its item path, as the
// manifest names the item; an item whose name would leave the package's
// folders is not written and is reckoned failed.
inline bool addToPackage(const CVelmarSync& engine, Poco::Zip::Compress& package, const std::string& itemPath,
                         std::string data, const Reporter& report)
{
    if (engine.AddPackageFile(package, engine.ServerTextToUTF8(itemPath), std::move(data)))
        return true;
    report(itemPath, "failed", "item name not allowed in a package entry");
    return false;
}

} // namespace velmar_reader
