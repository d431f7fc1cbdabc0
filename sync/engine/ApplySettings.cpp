// The apply section loop: the 11-row apply table, the lookups handed to the
// handlers, the colour settings backup around the rows, the default resume
// hook and the job-defaults row.
#include "sync/engine/VelmarSync.h"
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"

#include "platform/tavik/TavikInit.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/Zip/ZipArchive.h>

#include <vector>

namespace {

using kvt_common::OstrelSession;

typedef bool (CVelmarSync::*ApplyHandler)(QORQuellisExt::ICloudInterface*, std::string,
                                          Poco::SharedPtr<OstrelSession>, std::istream&, const std::string&,
                                          Poco::JSON::Object::Ptr, CVelmarSync::Lookups&, Poco::JSON::Object::Ptr,
                                          Poco::JSON::Object::Ptr, Poco::Zip::ZipArchive&,
                                          CVelmarSync::ReckoningMap*);

struct ApplyRow {
    std::string section;
    ApplyHandler handler;
    bool supported;
    bool enabled;
    ApplyHandler resume; // null: the section cannot be resumed
    Poco::Dynamic::Var spare;
};

std::vector<ApplyRow> applyTable(int32_t f)
{
    const bool profilesFree = (f & CVelmarSync::kColorProfilesFree) != 0;
    return {
        {"presets", &CVelmarSync::ApplyPresets, (f & CVelmarSync::kJobPresets) != 0, true, nullptr, {}},
        {"logicalprinters", &CVelmarSync::ApplyLogicalPrinters, (f & CVelmarSync::kVirtualPrinters) != 0, true,
         nullptr, {}},
        {"jobproperties", &CVelmarSync::ApplyJobProperties, true, true, nullptr, {}},
        {"profilesdesc", &CVelmarSync::ApplyProfiles, (f & CVelmarSync::kICCProfiles) != 0, profilesFree, nullptr,
         {}},
        {"mediacatalogdesc", (f & CVelmarSync::kReplaceMediaCatalog) ? &CVelmarSync::DeleteMediaCatalog : nullptr,
         (f & CVelmarSync::kPaperCatalogImport) != 0, true, nullptr, {}},
        {"mediacatalogdesc", &CVelmarSync::ApplyMediaCatalog, (f & CVelmarSync::kPaperCatalogImport) != 0, true,
         nullptr, {}},
        {"profilesdesc", &CVelmarSync::ApplyProfilesSettings, (f & CVelmarSync::kICCProfiles) != 0, profilesFree,
         nullptr, {}},
        {"trayassociations", &CVelmarSync::ApplyTrayAssociations, (f & CVelmarSync::kTrayAssociations) != 0, true,
         nullptr, {}},
        {"mediaassociations", &CVelmarSync::ApplyMediaCatalogAssociations,
         (f & (CVelmarSync::kPaperCatalogImport | CVelmarSync::kICCProfiles)) ==
             (CVelmarSync::kPaperCatalogImport | CVelmarSync::kICCProfiles),
         true, nullptr, {}},
        {"colorproperties", &CVelmarSync::ApplyColorProperties, (f & CVelmarSync::kColorProperties) != 0, true,
         nullptr, {}},
        {"patchlog", &CVelmarSync::ApplyPatchlog, (f & CVelmarSync::kPatches) != 0, true,
         &CVelmarSync::ResumePatchlog, {}},
    };
}

void statusLine(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, const std::string& text)
{
    iface->UpdateDirectiveStatus(directiveId, text, "");
}

} // namespace

Poco::JSON::Object::Ptr CVelmarSync::PrepareApplyManifest(Poco::Dynamic::Var manifest, const SelectionMap& selection)
{
    if (!selection.empty())
        CullManifest(manifest, "/", selection, true);
    if (!Extract<Poco::JSON::Object::Ptr>(manifest))
        return nullptr;
    kvt_common::OstrelSession::FlattenManifest(manifest);
    return Extract<Poco::JSON::Object::Ptr>(manifest);
}

CVelmarSync::Lookups CVelmarSync::MakeApplyLookups(Poco::JSON::Object::Ptr manifest, int32_t features)
{
    Lookups lookups;
    for (const ApplyRow& row : applyTable(features)) {
        if (manifest && manifest->has(row.section)) {
            Poco::JSON::Object::Ptr section = Extract<Poco::JSON::Object::Ptr>(manifest->get(row.section));
            if (section)
                lookups[row.section] = section;
        }
    }
    Poco::JSON::Object::Ptr cfg(new Poco::JSON::Object);
    if (features & kReplaceMediaTemplates)
        cfg->set("DeleteMediaCatalog", "all");
    Poco::JSON::Array::Ptr keys(new Poco::JSON::Array);
    keys->add("DescriptiveName");
    if (!(features & kUniqueMediaNames))
        keys->add("Dimension");
    cfg->set("pcprimarykey", keys);
    lookups["cfgsettings"] = cfg;
    return lookups;
}

bool CVelmarSync::ApplySettings(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                Poco::SharedPtr<kvt_common::OstrelSession> session, int features,
                                std::istream& package, Poco::JSON::Object::Ptr manifest,
                                Poco::Zip::ZipArchive& archive, ReckoningMap* reckoning)
{
    std::string resumeAt;
    if (m_saveSyncState) {
        Poco::JSON::Object::Ptr saved = m_saveSyncState->Session();
        if (saved)
            resumeAt = saved->optValue<std::string>("sectionname", "");
    }
    ReckoningMap own;
    if (!reckoning)
        reckoning = &own;
    if (!iface)
        return false;
    if (!session)
        throw Poco::NullPointerException("ApplySettings: no session");

    const std::vector<ApplyRow> table = applyTable(features);
    Lookups lookups = MakeApplyLookups(manifest, features);
    Poco::JSON::Object::Ptr mediaIdMap(new Poco::JSON::Object);
    // Only a section with a resume hook can be resumed; any other saved
    // resume point is not understood, so nothing is applied from it (not
    // even the colour settings' reset and restore).
    bool resumable = resumeAt.empty();
    for (const ApplyRow& row : table)
        resumable = resumable || (row.section == resumeAt && row.resume);
    if (!resumable) {
        StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "failed",
                        "unknown 'sectionname' in sync state");
        StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "failed", "not all items applied");
        return false;
    }

    OstrelSessionHandle cldf{};
    bool cldfOpen = false;
    if (features & kICCProfiles) {
        cldfOpen = OstrelSession::OpenCLDFSession(session->ServerHandle(), session->DeviceName(), &cldf,
                                                  static_cast<ostrel_ColorDefaultSettings>(0), nullptr);
        if (!cldfOpen) {
            StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "failed",
                            "Color manager is already in use");
            return false;
        }
    }

    bool result = true;
    Poco::JSON::Object::Ptr backup;
    if (!BackupColorSettings(iface, directiveId, session, features, lookups, reckoning, &backup))
        result = false;

    for (const ApplyRow& row : table) {
        const std::string itemPath = Poco::format("/%s", row.section);
        statusLine(iface, directiveId, Poco::format("applying %s...", row.section));
        if (!manifest || !manifest->has(row.section))
            continue;
        if (INIT_handleIsValid(session->ServerHandle(), nullptr) != 0) {
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed", "Session expired");
            result = false;
            continue;
        }
        Poco::JSON::Object::Ptr settings = Extract<Poco::JSON::Object::Ptr>(manifest->get(row.section));
        if (!settings) {
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed",
                            "unable to read settings");
            result = false;
            continue;
        }
        ApplyHandler handler = row.handler;
        if (!resumeAt.empty()) {
            if (row.section != resumeAt)
                continue;
            handler = row.resume;
            resumeAt.clear();
        }
        if (!row.supported) {
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed",
                            "unsupported on device");
            result = false;
            continue;
        }
        if (!row.enabled) {
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed",
                            "currently in use on device");
            result = false;
            continue;
        }
        if (!handler)
            continue;
        // One row's fault never stops the others, nor the restore below.
        try {
            if (!(this->*handler)(iface, directiveId, session, package, itemPath, settings, lookups, nullptr,
                                  mediaIdMap, archive, reckoning))
                result = false;
        } catch (const Poco::IllegalStateException& e) {
            Ombrix::AppLogger().error(Poco::format("ApplySettings: %s: %s", itemPath, e.displayText()));
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed",
                            "unable to unzip sync package");
            result = false;
        } catch (const Poco::Exception& e) {
            Ombrix::AppLogger().error(Poco::format("ApplySettings: %s: %s", itemPath, e.displayText()));
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed",
                            "section not applied: unexpected error");
            result = false;
        } catch (const std::exception& e) {
            Ombrix::AppLogger().error(Poco::format("ApplySettings: %s: %s", itemPath, std::string(e.what())));
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplySettings", "failed",
                            "section not applied: unexpected error");
            result = false;
        }
    }
    if (!resumeAt.empty()) {
        // The saved resume point names a section this package lacks.
        StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "failed",
                        Poco::format("no section %s to resume at", resumeAt));
        result = false;
    }

    try {
        RestoreColorSettings(iface, directiveId, session, features, lookups, reckoning, backup);
    } catch (const std::exception& e) {
        Ombrix::AppLogger().error(std::string("ApplySettings: restoring the colour settings failed: ") + e.what());
        result = false;
    }

    if (!result)
        StatusMsgUpdate(iface, directiveId, reckoning, "/", "ApplySettings", "failed", "not all items applied");
    if (cldfOpen)
        OstrelSession::CloseCLDFSession(session->ServerHandle(), &cldf);
    return result;
}

bool CVelmarSync::ResumeDefault(QORQuellisExt::ICloudInterface* /*iface*/, std::string /*directiveId*/,
                                Poco::SharedPtr<kvt_common::OstrelSession> /*session*/, std::istream& /*package*/,
                                const std::string& /*itemPath*/, Poco::JSON::Object::Ptr /*settings*/,
                                Lookups& /*lookups*/, Poco::JSON::Object::Ptr /*profileLookup*/,
                                Poco::JSON::Object::Ptr /*mediaIdMap*/, Poco::Zip::ZipArchive& /*archive*/,
                                ReckoningMap* /*reckoning*/)
{
    return true;
}

bool CVelmarSync::ApplyJobProperties(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                     Poco::SharedPtr<kvt_common::OstrelSession> /*session*/,
                                     std::istream& /*package*/, const std::string& itemPath,
                                     Poco::JSON::Object::Ptr /*settings*/, Lookups& /*lookups*/,
                                     Poco::JSON::Object::Ptr /*profileLookup*/,
                                     Poco::JSON::Object::Ptr /*mediaIdMap*/, Poco::Zip::ZipArchive& /*archive*/,
                                     ReckoningMap* reckoning)
{
    ReckoningMap own;
    if (iface)
        StatusMsgUpdate(iface, directiveId, reckoning ? reckoning : &own, itemPath, "ApplyJobProperties", "warning",
                        "applying job defaults is not supported");
    return true;
}
