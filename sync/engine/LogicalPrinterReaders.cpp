// Logical printers: their attribute trees into "logicalprinters", their
// preflight rules files as package files logicalprinters/<name>.
#include "sync/engine/ReaderSupport.h"

#include <sstream>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveLogicalPrinters(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                          Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                          const std::map<std::string, std::string>& selection,
                                          Poco::Zip::Compress& /*package*/,
                                          std::map<std::string, std::string>* descriptions,
                                          std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelServerHandle* server = session->ServerHandle();
    if (!server)
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveLogicalPrinters");
    OstrelSessionHandle lp{};
    if (!OstrelSession::OpenLPSession(server, &lp)) {
        report(itemPath, "failed", "unable to open session");
        return false;
    }
    bool result = false;
    OstrelSession::OstrelAttrsMap printers;
    if (!OstrelSession::RetrieveLogicalPrinters(&lp, &printers)) {
        report(itemPath, "failed", "can't read current settings");
    } else {
        const bool section = velmar_reader::sectionTaken(selection, itemPath);
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (const auto& printer : printers) {
            const std::string path = ChildPath(itemPath, printer.first);
            if (!printer.second || !LookupSetting(selection, path, section))
                continue;
            velmar_reader::describe(descriptions, path, printer.first);
            object->set(printer.first, OstrelSession::ConvertAttributesToDynamicJSONATTRSString(*printer.second));
        }
        report(itemPath, "success", "logical printers retrieved");
        if (data)
            *data = object;
        result = true;
    }
    OstrelSession::CloseLPSession(server, &lp);
    return result;
}

bool CVelmarSync::RetrieveLogicalPrintersData(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                              Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                              const std::map<std::string, std::string>& /*selection*/,
                                              Poco::Zip::Compress& package,
                                              std::map<std::string, std::string>* /*descriptions*/,
                                              std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!iface || !data || data->isEmpty())
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveLogicalPrintersData");
    Poco::JSON::Object::Ptr object = Extract<Poco::JSON::Object::Ptr>(*data);
    if (!object) {
        report(itemPath, "failed", "Malformed manifest");
        return false;
    }
    for (const auto& printer : *object) {
        const std::string path = ChildPath(itemPath, printer.first);
        OstrelSession::OstrelAttrs attributes;
        // The attribute text is in the server's encoding; the JSON parser takes UTF-8 only.
        const Poco::Dynamic::Var text =
            printer.second.isString() ? Poco::Dynamic::Var(ServerTextToUTF8(printer.second.toString())) : printer.second;
        if (!OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(text, &attributes)) {
            report(path, "failed", "unable to convert attributes");
            continue;
        }
        const auto rules = attributes.find("preflight rules id");
        if (rules == attributes.end() || rules->second.value.empty())
            continue;
        if (!session)
            throw Poco::NullPointerException();
        std::stringstream file;
        if (!session->ReadFile("/not-scsi0" + rules->second.value, file)) {
            report(path, "failed", "unable to retrieve template file");
            continue;
        }
        if (file.tellp() > 0)
            velmar_reader::addToPackage(*this, package, path, file.str(), report);
    }
    report(itemPath, "success", "logical printers were retrieved from the Velmar");
    return true;
}
