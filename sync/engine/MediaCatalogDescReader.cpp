// The paper catalog as JSON rows with translated PPD settings, into
// "mediacatalogdesc".
#include "sync/engine/ReaderSupport.h"

#include <Poco/Format.h>

using kvt_common::OstrelSession;

namespace {

// Adds "PPDSettingsTranslated" and "PPDSettingsXRef" to a row.
void translatePPD(OstrelServerHandle* server, OstrelSessionHandle* locl, Poco::JSON::Object& row,
                  const Poco::JSON::Object& ppd)
{
    Poco::JSON::Object::Ptr translated = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr xref = new Poco::JSON::Object;
    for (const auto& member : ppd) {
        const std::string key = OstrelSession::LookupTranslation(server, locl, member.first, "");
        const std::string value = OstrelSession::Extract<std::string>(member.second);
        translated->set(key, OstrelSession::LookupTranslation(server, locl, value, member.first));
        xref->set(member.first, key);
    }
    row.set("PPDSettingsTranslated", translated);
    row.set("PPDSettingsXRef", xref);
}

} // namespace

bool CVelmarSync::RetrieveMediaCatalogDesc(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                           Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                           const std::map<std::string, std::string>& selection,
                                           Poco::Zip::Compress& /*package*/,
                                           std::map<std::string, std::string>* /*descriptions*/,
                                           std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!velmar_reader::sectionTaken(selection, itemPath))
        return true;
    if (!session)
        throw Poco::NullPointerException();
    OstrelServerHandle* server = session->ServerHandle();
    if (!server)
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveMediaCatalogDesc");
    Poco::JSON::Array rows;
    Poco::JSON::Array::Ptr edition = new Poco::JSON::Array;
    Poco::JSON::Object::Ptr medialist = new Poco::JSON::Object;
    if (!OstrelSession::GetMediaCatalog(server, session->Locale(), &rows)) {
        report(itemPath, "failed", "can't convert current settings");
        return false;
    }
    OstrelSessionHandle locl{};
    const bool loclOpen =
        OstrelSession::OpenLoclSession(server, session->LocalisationSelector(), session->Locale(), &locl);
    int stored = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Poco::JSON::Object::Ptr row = OstrelSession::Extract<Poco::JSON::Object::Ptr>(rows.get(i));
        if (!row)
            continue;
        std::string dimension;
        if (!OstrelSession::GetValue<std::string>(*row, "Dimension", dimension) || dimension.empty())
            continue;
        if (loclOpen) {
            Poco::JSON::Object::Ptr ppd = OstrelSession::Extract<Poco::JSON::Object::Ptr>(row->get("PPDSettings"));
            if (ppd)
                translatePPD(server, &locl, *row, *ppd);
        }
        std::string text;
        if (!OstrelSession::ToJSON(row, text) || text.empty())
            continue;
        medialist->set(Poco::format("media%d", stored++), text);
        edition->add(row);
    }
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("medialist", medialist);
    object->set("jsonedition", edition);
    if (data)
        *data = object;
    report(itemPath, "success", "paper catalog retrieved");
    if (loclOpen)
        OstrelSession::CloseLoclSession(server, &locl);
    return true;
}
