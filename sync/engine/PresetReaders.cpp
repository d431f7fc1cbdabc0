// Presets: their attribute trees into "presets", their template files as
// package files presets/<name>.
#include "sync/engine/ReaderSupport.h"

#include <sstream>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrievePresets(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                  Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                  const std::map<std::string, std::string>& selection, Poco::Zip::Compress& /*package*/,
                                  std::map<std::string, std::string>* descriptions,
                                  std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelServerHandle* server = session->ServerHandle();
    if (!iface || !server)
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrievePresets");
    OstrelSessionHandle resman{};
    if (!OstrelSession::OpenRESMANSession(server, &resman)) {
        report(itemPath, "failed", "unable to open session");
        return false;
    }
    bool result = false;
    OstrelSession::OstrelAttrsMap presets;
    if (!OstrelSession::RetrieveResources(&resman, "preset", &presets)) {
        report(itemPath, "failed", "can't read current settings");
    } else {
        const bool section = velmar_reader::sectionTaken(selection, itemPath);
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (const auto& preset : presets) {
            const std::string path = ChildPath(itemPath, preset.first);
            if (!preset.second || !LookupSetting(selection, path, section))
                continue;
            velmar_reader::describe(descriptions, path, preset.first);
            object->set(preset.first, OstrelSession::ConvertAttributesToDynamicJSONATTRSString(*preset.second));
        }
        if (data)
            *data = object;
        report(itemPath, "success", "presets retrieved");
        result = true;
    }
    OstrelSession::CloseRESMANSession(server, &resman);
    return result;
}

bool CVelmarSync::RetrievePresetsData(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                      Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                      const std::map<std::string, std::string>& /*selection*/,
                                      Poco::Zip::Compress& package, std::map<std::string, std::string>* /*descriptions*/,
                                      std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!iface || !data || data->isEmpty())
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrievePresetsData");
    Poco::JSON::Object::Ptr object = Extract<Poco::JSON::Object::Ptr>(*data);
    if (!object) {
        report(itemPath, "failed", "Malformed manifest");
        return false;
    }
    if (!session)
        throw Poco::NullPointerException();
    OstrelServerHandle* server = session->ServerHandle();
    OstrelSessionHandle resman{};
    if (!OstrelSession::OpenRESMANSession(server, &resman)) {
        report(itemPath, "failed", "unable to open session");
        return false;
    }
    bool result = true;
    for (const auto& preset : *object) {
        const std::string path = ChildPath(itemPath, preset.first);
        std::stringstream file;
        if (!OstrelSession::RetrieveResourceFile(&resman, "preset", preset.first, "template file", file)) {
            report.as("RetrievePresets", path, "failed", "unable to retrieve template file");
            result = false;
            continue;
        }
        if (file.tellp() > 0 && !velmar_reader::addToPackage(*this, package, path, file.str(), report))
            result = false;
    }
    if (result)
        report(itemPath, "success", "preset template files retrieved");
    else
        report(itemPath, "failed", "not all preset template files were retrieved");
    OstrelSession::CloseRESMANSession(server, &resman);
    return result;
}
