// The paper catalog as JSON rows with translated PPD settings, into
// "mediacatalogdesc".
#include "sync/engine/ReaderSupport.h"

#include <Poco/Format.h>
#include <Poco/JSON/Stringifier.h>

#include <map>
#include <sstream>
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

// One row of the edition text, as an array of the rows stringified with an
// indent of 2 writes it, after its texts are made UTF-8 as the manifest's are.
void appendEditionRow(const CVelmarSync& engine, const Poco::JSON::Object::Ptr& row, bool later, std::string& edition)
{
    Poco::Dynamic::Var value = row;
    Poco::Dynamic::Var converted;
    if (engine.ServerTextsToUTF8(value, converted))
        value.swap(converted);
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text, 4, 2, Poco::JSON_WRAP_STRINGS);
    edition += later ? ",\n  " : "  ";
    edition += text.str();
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
    // Opened with the first row, once the catalog could be read.
    OstrelSessionHandle locl{};
    bool loclTried = false;
    bool loclOpen = false;
    Translations translate(server, &locl);
    Poco::JSON::Object::Ptr medialist = new Poco::JSON::Object;
    // The rows' edition is kept as the text the manifest holds, the array's
    // indented form with its texts in UTF-8, made row by row: the catalog's
    // rows as JSON objects take many times the room of their text.
    std::string edition = "[\n";
    int stored = 0;
    const bool read = OstrelSession::GetMediaCatalog(
        server, session->Locale(), [&](Poco::JSON::Object::Ptr row) {
            if (!loclTried) {
                loclTried = true;
                loclOpen = OstrelSession::OpenLoclSession(server, session->LocalisationSelector(),
                                                          session->Locale(), &locl);
            }
            std::string dimension;
            if (!row || !OstrelSession::GetValue<std::string>(*row, "Dimension", dimension) || dimension.empty())
                return;
            if (loclOpen) {
                Poco::JSON::Object::Ptr ppd =
                    OstrelSession::Extract<Poco::JSON::Object::Ptr>(row->get("PPDSettings"));
                if (ppd)
                    translatePPD(translate, *row, *ppd);
            }
            std::string text;
            if (!OstrelSession::ToJSON(row, text) || text.empty())
                return;
            medialist->set(Poco::format("media%d", stored), text);
            appendEditionRow(*this, row, stored++ > 0, edition);
        });
    if (!read) {
        if (loclOpen)
            OstrelSession::CloseLoclSession(server, &locl);
        report(itemPath, "failed", "can't convert current settings");
        return false;
    }
    edition += "\n]";
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("medialist", medialist);
    object->set("jsonedition", std::move(edition));
    if (data)
        *data = object;
    report(itemPath, "success", "paper catalog retrieved");
    if (loclOpen)
        OstrelSession::CloseLoclSession(server, &locl);
    return true;
}
