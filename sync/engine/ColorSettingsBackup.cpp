// Backing the colour settings up around the apply section loop: the current
// settings are read and the system settings reset to factory before the
// first row, so the package's colour properties apply over factory values;
// after the last row the backup is put back when they were not applied.
#include "sync/engine/VelmarSync.h"
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"

#include <Poco/Exception.h>
#include <Poco/Zip/Compress.h>

#include <sstream>

namespace {

void statusLine(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, const std::string& text)
{
    if (iface)
        iface->UpdateDirectiveStatus(directiveId, text, "");
}

} // namespace

bool CVelmarSync::BackupColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                      Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t features,
                                      Lookups& lookups, ReckoningMap* reckoning, Poco::JSON::Object::Ptr* backup)
{
    m_colorSettingsApplied = false;
    Poco::JSON::Object::Ptr holder(new Poco::JSON::Object);
    if (backup)
        *backup = holder;
    if (!(features & kColorProperties))
        return true;
    // Nothing is reset that the package will not set again: not when it
    // carries no colour properties (absent, or deselected to an empty
    // object), and not on a resume, whose colour row already ran before.
    auto section = lookups.find("colorproperties");
    if (section == lookups.end() || !section->second || section->second->size() == 0)
        return true;
    if (m_saveSyncState) {
        Poco::JSON::Object::Ptr saved = m_saveSyncState->Session();
        if (saved && !saved->optValue<std::string>("sectionname", "").empty())
            return true;
    }

    statusLine(iface, directiveId, "Retrieving current color settings...");
    Poco::JSON::Object::Ptr current;
    try {
        std::ostringstream discarded;
        Poco::Zip::Compress zip(discarded, true);
        Poco::Dynamic::Var data;
        if (RetrieveColorProperties(iface, directiveId, session, "colorproperties", SelectionMap(), zip, nullptr,
                                    nullptr, &data))
            current = Extract<Poco::JSON::Object::Ptr>(data);
    } catch (const std::exception& e) {
        Ombrix::AppLogger().error(std::string("BackupColorSettings: ") + e.what());
        current = nullptr;
    }
    if (!current || current->size() == 0) {
        StatusMsgUpdate(iface, directiveId, reckoning, "/colorproperties", "ApplyColorSettings", "failed",
                        "Unable to retrieve current color settings");
        return false;
    }
    if (backup)
        *backup = current;

    statusLine(iface, directiveId, "setting factory settings...");
    try {
        ReckoningMap dropped;
        ApplySelectedColorProperties(iface, directiveId, session, "/colorproperties", current, nullptr,
                                     new Poco::JSON::Object, &dropped, "SYSTEM.SETTINGS", "FACTORY", "CURRENT");
    } catch (const std::exception& e) {
        // The backup is taken, so the restore after the loop still runs.
        Ombrix::AppLogger().error(std::string("BackupColorSettings: factory settings: ") + e.what());
    }
    return true;
}

void CVelmarSync::RestoreColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                       Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t /*features*/,
                                       Lookups& /*lookups*/, ReckoningMap* reckoning, Poco::JSON::Object::Ptr backup)
{
    // Restored whenever a backup was taken (so the factory reset ran) and the
    // colour-properties handler did not bring the system settings group
    // through: it failed in that group, threw, or was never reached. Else the
    // server would keep factory values, or a half-applied group, nobody asked
    // for. Once the group applied, the settings are the package's and stay
    // (its items are reckoned applied), whatever a later separation map does.
    if (!backup || backup->size() == 0 || m_colorSettingsApplied)
        return;
    statusLine(iface, directiveId, "restoring color settings...");
    ReckoningMap own;
    if (!ApplySelectedColorProperties(iface, directiveId, session, "/colorproperties", backup, nullptr, nullptr, &own,
                                      "SYSTEM.SETTINGS", "CURRENT", "CURRENT"))
        StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "warning",
                        "not all color properties could be restored");
}
