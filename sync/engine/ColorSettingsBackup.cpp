// Backing the colour settings up around the apply section loop: the current
// settings are read and the system settings reset to factory before the
// first row, so the package's colour properties apply over factory values;
// after the last row the backup is put back when they were not applied.
// The backup is kept in the saved session before the reset, so that a run
// that ends before the settings are the package's or the old ones again
// leaves them for the next run to put back.
#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"

#include <Poco/Exception.h>
#include <Poco/Zip/Compress.h>

#include <map>
#include <sstream>

using kvt_common::OstrelSession;
using velmar_profiles::WithoutPercent;
using velmar_profiles::WithPercent;

namespace {

const char* const kColourKind = "colour";
const std::string kCurrentGroup = "SYSTEM.SETTINGS.CURRENT";
const std::string kNoProfile = "NONE";

void statusLine(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, const std::string& text)
{
    if (iface)
        iface->UpdateDirectiveStatus(directiveId, text, "");
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What puts the current settings back: {"settings": the current group's
// properties, "profiles": each profile id they name -> its description}.
// Profiles keep their description when a replacement gives them a new id,
// so the description finds them again.
Poco::JSON::Object::Ptr keptSettings(const Poco::JSON::Object& current)
{
    // "ICC.<type>.<id>.DESC" -> id -> description.
    std::map<std::string, std::string> descriptions;
    for (const auto& member : current) {
        const std::string& key = member.first;
        const std::size_t type = key.find('.', 4), id = key.find('.', type == std::string::npos ? type : type + 1);
        if (startsWith(key, "ICC.") && id != std::string::npos && key.compare(id, std::string::npos, ".DESC") == 0)
            descriptions[key.substr(type + 1, id - type - 1)] = member.second.toString();
    }
    Poco::JSON::Object::Ptr settings(new Poco::JSON::Object), profiles(new Poco::JSON::Object);
    for (const auto& member : current) {
        if (!startsWith(member.first, kCurrentGroup + "."))
            continue;
        std::string value;
        OstrelSession::GetValue<std::string>(current, member.first, value);
        settings->set(member.first, value);
        const auto description = descriptions.find(WithPercent(value));
        if (!value.empty() && value[0] == '%' && description != descriptions.end())
            profiles->set(value, description->second);
    }
    Poco::JSON::Object::Ptr kept(new Poco::JSON::Object);
    kept->set("settings", settings);
    kept->set("profiles", profiles);
    return kept;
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
    Poco::JSON::Object::Ptr earlier; // kept by a run whose settings could not be put back yet
    if (m_saveSyncState) {
        Poco::JSON::Object::Ptr saved = m_saveSyncState->Session();
        if (saved && !saved->optValue<std::string>("sectionname", "").empty())
            return true;
        earlier = m_saveSyncState->Restores(kColourKind)->getObject(kCurrentGroup);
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
    // The server's settings are still factory ones from that run: the kept
    // settings stay what comes back.
    Poco::JSON::Object::Ptr kept = earlier ? earlier : keptSettings(*current);
    if (!earlier && !KeepForRestore(kColourKind, kCurrentGroup, kept)) {
        StatusMsgUpdate(iface, directiveId, reckoning, "/colorproperties", "ApplyColorSettings", "failed",
                        "unable to keep current color settings; not reset to factory");
        return false;
    }
    if (backup)
        *backup = kept;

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

void CVelmarSync::ColorSettingsApplied()
{
    // The package's values stand now; nothing is to come back.
    m_colorSettingsApplied = true;
    DropRestore(kColourKind, kCurrentGroup);
}

void CVelmarSync::RestoreColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                       Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t /*features*/,
                                       Lookups& lookups, ReckoningMap* reckoning, Poco::JSON::Object::Ptr backup)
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
    if (WriteBackColorSettings(iface, directiveId, session, backup, &own)) {
        DropRestore(kColourKind, kCurrentGroup);
    } else {
        StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "warning",
                        "not all color properties could be restored");
        Ombrix::AppLogger().error("the color settings reset to factory could not all be put back; the next run "
                                  "tries again");
    }
    ReckonPutBackSettings(iface, directiveId, session, lookups, reckoning);
}

void CVelmarSync::ReckonPutBackSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                        Poco::SharedPtr<kvt_common::OstrelSession> session, Lookups& lookups,
                                        ReckoningMap* reckoning)
{
    // A setting of the package's group that was written, or found equal after
    // the factory reset, is not applied once the server holds another value.
    Poco::JSON::Object::Ptr package = lookups["colorproperties"];
    if (!package || !reckoning)
        return;
    OstrelSession::PropertyList pairs;
    session->RetrieveColorProperties(session->DeviceName(), "EDIT", "ADMIN", kCurrentGroup, &pairs);
    std::map<std::string, std::string> held;
    for (const auto& pair : pairs)
        held[kCurrentGroup + "." + pair.first] = velmar_profiles::WithoutBOM(pair.second);
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    for (const auto& member : *package) {
        const std::string path = "/colorproperties/" + member.first;
        const auto result = reckoning->find(path);
        std::string wanted;
        if (!startsWith(member.first, kCurrentGroup + ".") || result == reckoning->end() ||
            !startsWith(result->second, "success") ||
            !OstrelSession::GetValue<std::string>(*package, member.first, wanted) ||
            !LookupProfileXFERID(color, lookups["profilelookup"], wanted, &wanted))
            continue;
        const auto server = held.find(member.first);
        if (server == held.end() || server->second != velmar_profiles::WithoutBOM(wanted))
            StatusMsgUpdate(iface, directiveId, reckoning, path, "ApplySettings", "failed",
                            "not applied: the current color settings were put back");
    }
    if (color)
        session->ReleaseColorICCMHandle(color);
}

bool CVelmarSync::WriteBackColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                         Poco::SharedPtr<kvt_common::OstrelSession> session,
                                         Poco::JSON::Object::Ptr kept, ReckoningMap* reckoning)
{
    Poco::JSON::Object::Ptr settings = kept ? kept->getObject("settings") : nullptr;
    Poco::JSON::Object::Ptr profiles = kept ? kept->getObject("profiles") : nullptr;
    if (!settings)
        return false;
    if (!HasColorProperty(settings, kCurrentGroup))
        return true;
    // Each profile a setting named, by the id that holds its description now.
    Poco::JSON::Object::Ptr now(new Poco::JSON::Object);
    auto lookUp = [&](OstrelSessionHandle* color) {
        for (const auto& profile : *profiles) {
            std::string id;
            const bool found = OstrelSession::LookupProfileByDescription(color, profile.second.toString(), &id);
            const bool marked = !profile.first.empty() && profile.first[0] == '%';
            now->set(profile.first, !found ? kNoProfile : marked ? WithPercent(id) : WithoutPercent(id));
        }
        return true;
    };
    if (profiles && profiles->size() > 0 && !velmar_profiles::InColourSession(session, lookUp))
        return false;
    return UpdateColorProperties(iface, directiveId, session, "/colorproperties", "SYSTEM.SETTINGS", "CURRENT",
                                 kCurrentGroup, nullptr, now, settings, false, reckoning);
}

bool CVelmarSync::PutBackKeptColorSettings(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                           const std::string& /*key*/, const Poco::Dynamic::Var& data)
{
    ReckoningMap own;
    return WriteBackColorSettings(nullptr, std::string(), session, Extract<Poco::JSON::Object::Ptr>(data), &own);
}
