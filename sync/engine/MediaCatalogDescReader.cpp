// The paper catalog as JSON rows with translated PPD settings, into
// "mediacatalogdesc".
#include "sync/engine/ReaderSupport.h"

#include <Poco/Format.h>

#include <map>
#include <utility>

using kvt_common::OstrelSession;

namespace {

// The server's translations of one reader call: the catalog repeats the same
// few PPD keys and values in every row, so each is asked for once.
class Translations
{
public:
    Translations(OstrelServerHandle* server, OstrelSessionHandle* locl) : m_server(server), m_locl(locl) {}
    const std::string& operator()(const std::string& text, const std::string& context)
    {
        const auto key = std::make_pair(text, context);
        auto found = m_known.find(key);
        if (found == m_known.end())
            found = m_known.emplace(key, OstrelSession::LookupTranslation(m_server, m_locl, text, context)).first;
        return found->second;
    }

private:
    OstrelServerHandle* m_server;
    OstrelSessionHandle* m_locl;
    std::map<std::pair<std::string, std::string>, std::string> m_known;
};

// Adds "PPDSettingsTranslated" and "PPDSettingsXRef" to a row.
void translatePPD(Translations& translate, Poco::JSON::Object& row, const Poco::JSON::Object& ppd)
{
    Poco::JSON::Object::Ptr translated = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr xref = new Poco::JSON::Object;
    for (const auto& member : ppd) {
        const std::string key = translate(member.first, "");
        const std::string value = OstrelSession::Extract<std::string>(member.second);
        translated->set(key, translate(value, member.first));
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
    Translations translate(server, &locl);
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
                translatePPD(translate, *row, *ppd);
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
