// The feature mask: which parts of a server's configuration may be synced.
#include "sync/engine/VelmarSync.h"

#include <Poco/Format.h>
#include <Poco/NumberParser.h>

#include <sstream>

using kvt_common::OstrelSession;

namespace {

int parseNumber(const std::string& text)
{
    int value = 0;
    return Poco::NumberParser::tryParse(text, value, ',') ? value : 0;
}

} // namespace

bool CVelmarSync::ReadMediaConfiguration(Poco::SharedPtr<OstrelSession> session,
                                         std::map<std::string, std::string>* values)
{
    if (!session)
        return false;
    for (const char* form : {"/scsi0/dev%d/papercatalog/data/sysconfig.xml",
                             "/not-scsi0/dev%d/papercatalog/data/sysconfig.xml"}) {
        const std::string path = Poco::format(form, static_cast<int>(session->LocalisationSelector()));
        std::stringstream file;
        if (!session->ReadFile(path, file))
            continue;
        file.seekg(0);
        if (!file)
            continue;
        MediaList list(file, "sysconfig");
        if (!list.entries || list.entries->size() == 0)
            return false;
        Poco::JSON::Object::Ptr first = list.entries->getObject(0);
        if (!first || first->size() == 0)
            return false;
        for (const auto& member : *first)
            if (values)
                (*values)[member.first] = member.second.toString();
        return true;
    }
    return false;
}

bool CVelmarSync::GetVelmarFeatures(Poco::SharedPtr<OstrelSession> session, int32_t* features, int32_t* utf8Version)
{
    if (!session)
        return false;
    int32_t dropMask = 0, dropVersion = 0;
    int32_t& mask = features ? *features : dropMask;
    int32_t& version = utf8Version ? *utf8Version : dropVersion;

    std::map<std::string, std::string> sysconfig;
    ReadMediaConfiguration(session, &sysconfig);
    const std::string catalogText = OstrelSession::LookupKeyAttributeValue(
        session->ServerHandle(), session->LocalisationSelector(), "ZuPaperCatalog", "version");

    version = 0;
    mask = kStartMask;
    auto unique = sysconfig.find("ForceUniqueName");
    if (unique != sysconfig.end() && OstrelSession::IsFeatureOn(unique->second))
        mask |= kUniqueMediaNames;
    const int catalogVersion = parseNumber(catalogText);

    OstrelSessionHandle storage{};
    OstrelSessionHandle* iccm = session->AcquireColorICCMHandle(&storage);
    if (!iccm)
        return false;
    struct Release {
        OstrelSession& s;
        OstrelSessionHandle* h;
        ~Release() { s.ReleaseColorICCMHandle(h); }
    } release{*session, iccm};

    OstrelSession::FeatureMap server;
    if (!OstrelSession::RetrieveFeatures(session->ServerHandle(), &server))
        return false;
    OstrelSession::UserMap users;
    if (!session->GetCOLRUsers(iccm, &users))
        return false;
    for (const auto& user : users)
        if (user.second.APP == "SPOT")
            mask &= ~kColorProfilesFree;

    auto present = [&](const char* name) { return server.count(name) > 0; };
    auto enabled = [&](const char* name) {
        auto it = server.find(name);
        return it != server.end() && OstrelSession::IsFeatureEnabled(it->second);
    };

    if (present("UTF8_VERSION"))
        version = parseNumber(server.find("UTF8_VERSION")->second);

    if (present("PC_MM_SELECTIVE_DISABLE")) {
        if (enabled("PC_Import"))
            mask |= kPaperCatalogImport;
        if (enabled("PC_Export"))
            mask |= kPaperCatalogExport;
    } else if (enabled("PRODUCTION1_PAPER_CATALOG")) {
        if (enabled("PC_ImportExport"))
            mask |= kPaperCatalogImport | kPaperCatalogExport;
    } else if (enabled("NONPPP_PAPER_CATALOG")) {
        if (enabled("PC_NONPPP_Import"))
            mask |= kPaperCatalogImport;
        if (enabled("PC_NONPPP_Export"))
            mask |= kPaperCatalogExport;
    }

    if (catalogVersion >= 30 &&
        ((enabled("PRODUCTION1_PAPER_CATALOG") && enabled("PC_TrayAssociation")) ||
         (enabled("NONPPP_PAPER_CATALOG") && enabled("PC_NONPPP_TrayAssociation"))))
        mask |= kTrayAssociations;

    if (enabled("VelmarBryle") || enabled("BlackAndWhite")) {
        mask &= ~(kICCProfiles | kColorProperties);
        mask |= kBlackAndWhite;
    }
    if (enabled("JOB_PRESET"))
        mask |= kJobPresets;
    if (enabled("VirtualPrinter"))
        mask |= kVirtualPrinters;
    return true;
}
