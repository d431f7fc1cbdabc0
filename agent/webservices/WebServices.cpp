#include "agent/webservices/WebServices.h"

#include "agent/webservices/ReportFailures.h"
#include "common/HeldFiles.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/Timespan.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace {

const char kSeparator = '/';

// Runs the writer with the key file and a replacement for the certificate
// file, which takes the certificate file's place only when the writer succeeds.
bool writeCertificateFile(const std::string& certificatePath, const std::string& privateKeyPath,
                          const std::function<bool(std::istream&, std::ostream&)>& writer)
{
    if (certificatePath.empty())
        throw Poco::Exception("certificate path is empty");
    std::unique_ptr<kvt_common::ReplacementFile> certificate;
    try
    {
        certificate.reset(new kvt_common::ReplacementFile(certificatePath, 0666));
    }
    catch (const Poco::Exception& exc)
    {
        throw Poco::CreateFileException("unable to open certificate file for writing", exc.message());
    }
    if (privateKeyPath.empty())
        throw Poco::Exception("private key path is empty");
    std::ifstream key(privateKeyPath, std::ios::in | std::ios::binary);
    if (!key.is_open())
        throw Poco::OpenFileException("unable to open private key file for reading");
    if (!writer(key, certificate->Stream()))
        return false;
    try
    {
        certificate->Commit();
    }
    catch (const Poco::Exception& exc)
    {
        throw Poco::WriteFileException("unable to write certificate file", exc.message());
    }
    return true;
}

std::string property(const std::map<std::string, std::string>& properties, const std::string& name)
{
    const auto it = properties.find(name);
    return it == properties.end() ? std::string() : it->second;
}

// The text as UTC date and time (a zone offset in it is not applied): the
// help's month/day/year form first, then the formats POCO recognises. A year
// a certificate cannot hold does not count as a date.
bool parseUTC(const std::string& text, Poco::Timestamp& out)
{
    if (text.empty())
        return false;
    Poco::DateTime parsed;
    int tzd = 0;
    if (!Poco::DateTimeParser::tryParse("%m/%d/%Y", text, parsed, tzd) &&
        !Poco::DateTimeParser::tryParse(text, parsed, tzd))
        return false;
    if (parsed.year() < 1950 || parsed.year() > 9999)
        return false;
    out = parsed.timestamp();
    return true;
}

std::string bufferText(const Poco::Buffer<char>& buffer)
{
    if (buffer.begin() == nullptr || buffer.size() == 0)
        return std::string();
    return std::string(buffer.begin(), ::strnlen(buffer.begin(), buffer.size()));
}

std::string expandOrThrow(const TxtSubstitution& table, const std::string& text, const std::string& failure)
{
    std::string out;
    if (!table.ExpandString(text, "def", &out))
        throw Poco::Exception(failure);
    return out;
}

} // namespace

WebServices::WebServices() = default;

WebServices::WebServices(StatusEventType& statusEvent): CmdPackages::StatusUpdater(statusEvent)
{
}

WebServices::~WebServices() = default;

void WebServices::DefineCertificateTokens(TxtSubstitution& table)
{
    table.UpdateSubstitutionTable("{cert-subject-cn}", "127.0.0.1");
    table.UpdateSubstitutionTable("{cert-subject-sn}", "");
    table.UpdateSubstitutionTable("{cert-issuer}", "");
    table.UpdateSubstitutionTable("{cert-issuer-cn}", "127.0.0.1");
    table.UpdateSubstitutionTable("{cert-issuer-sn}", "");
    table.UpdateSubstitutionTable("{cert-timestamp}", "");
}

std::string WebServices::FormatConfigItem(const std::string& section, const std::string& key, int index)
{
    if (index == 0)
        return Poco::format("%s.%s", section, key);
    return Poco::format("%s.%s[%d]", section, key, index);
}

bool WebServices::ReadCfgServerProps(const std::string& section, const std::string& key,
                                     const Poco::Util::AbstractConfiguration& config,
                                     std::vector<std::map<std::string, std::string>>* list)
{
    bool result = false;
    try
    {
        result = config.has(section);
        for (int index = 0;; ++index)
        {
            const std::string name = FormatConfigItem(section, key, index);
            if (!config.has(name))
                break;
            const std::string value = config.getString(name, "");
            if (!value.empty())
                ReadCfgServerProps(value, list);
        }
    }
    catch (const Poco::Exception& e)
    {
        Exception(e, "exception when reading configuration properties");
    }
    return result;
}

bool WebServices::ReadCfgServerProps(const std::string& item,
                                     std::vector<std::map<std::string, std::string>>* list)
{
    return ReportFailures(*this, "exception when reading configuration properties", [&] {
        const std::string::size_type colon = item.find(':');
        if (colon == std::string::npos)
            throw Poco::SyntaxException("configuration property is not in the form key:value");
        const std::string name = item.substr(0, colon);
        const std::string value = item.substr(colon + 1);
        if (!list)
            return true;
        if (list->empty() || list->back().count(name) != 0)
            list->emplace_back();
        list->back()[name] = value;
        return true;
    });
}

bool WebServices::CreateCertificate(const std::string& certificatePath, const std::string& privateKeyPath,
                                    const std::string& passphrase,
                                    const std::map<std::string, std::string>& properties,
                                    TxtSubstitution& table)
{
    return ReportFailures(*this, "exception when creating a self-signed certificate", [&] {
        return writeCertificateFile(certificatePath, privateKeyPath, [&](std::istream& key, std::ostream& out) {
            return CreateCertificate(key, passphrase, properties, table, &out);
        });
    });
}

bool WebServices::CreateCertificateList(const std::string& certificatePath, const std::string& privateKeyPath,
                                        const std::string& passphrase,
                                        const std::vector<std::map<std::string, std::string>>& properties,
                                        TxtSubstitution& table)
{
    return ReportFailures(*this, "exception when creating a self-signed certificate list", [&] {
        return writeCertificateFile(certificatePath, privateKeyPath, [&](std::istream& key, std::ostream& out) {
            return CreateCertificateList(key, passphrase, properties, table, &out);
        });
    });
}

bool WebServices::CreateCertificate(std::istream& privateKey, const std::string& passphrase,
                                    const std::map<std::string, std::string>& properties,
                                    TxtSubstitution& table, std::ostream* output,
                                    const Poco::Crypto::RSAKey* issuerKey)
{
    return ReportFailures(*this, "exception when creating a self-signed certificate", [&] {
        // A date that does not parse is named, then replaced by its default.
        Poco::Timestamp start;
        const std::string startText = property(properties, "startdate");
        if (!parseUTC(startText, start) && !startText.empty())
            Warning("unable to read the certificate start date (%s): using the current time", startText);
        Poco::Timestamp expiration;
        const std::string expirationText = property(properties, "expiration");
        if (!parseUTC(expirationText, expiration))
        {
            if (!expirationText.empty())
                Warning("unable to read the certificate expiration (%s): using the start date plus 365 days",
                        expirationText);
            expiration = start + Poco::Timespan(365, 0, 0, 0, 0);
        }
        const std::string serialText = property(properties, "serial");
        Poco::Int64 serial = 0;
        if (!serialText.empty() && !Poco::NumberParser::tryParse64(serialText, serial, ','))
            throw Poco::SyntaxException("unable to parse serial number");
        return CreateCertificate(privateKey, passphrase, property(properties, "subject"),
                                 property(properties, "issuer"), property(properties, "exts"), start,
                                 expiration, static_cast<long>(serial), table, output, issuerKey);
    });
}

bool WebServices::CreateCertificate(std::istream& privateKey, const std::string& passphrase,
                                    const std::string& subject, const std::string& issuer,
                                    const std::string& extensions,
                                    const Poco::Timestamp& start, const Poco::Timestamp& expiration,
                                    long serial, TxtSubstitution& table, std::ostream* output,
                                    const Poco::Crypto::RSAKey* issuerKey)
{
    return ReportFailures(*this, "exception when creating self-signed certificates", [&] {
        SignatureTool tool(StatusEvent(), Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
        const Poco::Timestamp now;

        TxtSubstitution::ContextPtr copy = table.CreateNewContext();
        if (!copy)
            throw Poco::Exception("unable to create substitution context");
        const std::string issuerCertText = expandOrThrow(*copy, "{cert-issuer}", "failed to expand issuer certificate");
        const std::string timestamp = expandOrThrow(*copy, "{cert-timestamp}", "failed to expand certificate timestamp");
        const std::string issuerSN = expandOrThrow(*copy, "{cert-issuer-sn}", "failed to expand certificate issuer serial number");
        const std::string subjectSN = expandOrThrow(*copy, "{cert-subject-sn}", "failed to expand certificate subject serial number");

        Poco::Int64 tokenSerial = 0;
        long serialValue = serial;
        if (Poco::NumberParser::tryParse64(subjectSN, tokenSerial, ',') && tokenSerial != 0)
            serialValue = static_cast<long>(tokenSerial);
        if (serialValue == 0)
            serialValue = static_cast<long>(now.epochMicroseconds());
        const std::string serialText = tool.BignumToString(serialValue);
        if (timestamp.empty())
            copy->UpdateSubstitutionTable("{cert-timestamp}", serialText);
        if (subjectSN.empty())
            copy->UpdateSubstitutionTable("{cert-subject-sn}", serialText);
        if (issuerSN.empty())
            copy->UpdateSubstitutionTable("{cert-issuer-sn}", serialText);

        // A path or PEM text of an issuing certificate; one that yields no
        // certificate leaves the certificate self-issued.
        Poco::SharedPtr<Poco::Net::X509Certificate> issuerCertificate;
        if (!issuerCertText.empty())
        {
            PKIInfo reader;
            PKIInfo record;
            if (reader.CreatePKIInfoFromEither(issuerCertText, "", passphrase, "", &record))
                tool.CreateSSLCertificate(record.certificate, &issuerCertificate);
        }

        std::string issuerText = issuer;
        std::string subjectText = subject;
        std::string extensionText = extensions;
        MergeCertificateDefaults(&issuerText, &subjectText, &extensionText);

        subjectText = expandOrThrow(*copy, subjectText, "Unable to process subsitutions in the certificate subject string");
        issuerText = expandOrThrow(*copy, issuerText, "Unable to process subsitutions in the certificate issuer string");
        extensionText = expandOrThrow(*copy, extensionText, "Unable to process subsitutions in the certificate extensions string");

        SignatureTool::NameList subjectList;
        if (!tool.ParseCertificateSettings<unsigned char>("subject", subjectText, kSeparator,
                                                          SignatureTool::AddNameFunctor(&subjectList)))
            throw Poco::Exception("Unable to parse certificate subject string");
        subjectList.sort(SignatureTool::comparepair<SignatureTool::NamePair>);
        SignatureTool::NameList issuerList;
        if (!tool.ParseCertificateSettings<unsigned char>("issuer", issuerText, kSeparator,
                                                          SignatureTool::AddNameFunctor(&issuerList)))
            throw Poco::Exception("Unable to parse certificate issuer string");
        issuerList.sort(SignatureTool::comparepair<SignatureTool::NamePair>);
        SignatureTool::SettingList extensionList;
        if (!tool.ParseCertificateSettings<char>("exts", extensionText, kSeparator,
                                                 SignatureTool::AddSettingFunctor(&extensionList)))
            throw Poco::Exception("Unable to parse certificate extension string");
        extensionList.sort(SignatureTool::comparepair<SignatureTool::SettingPair>);

        if (!tool.CreateSelfCertificate(privateKey, passphrase, subjectList, issuerList, extensionList, start,
                                        expiration, serialValue, issuerCertificate.get(), output, issuerKey))
            throw Poco::Exception("Unable to create a self-signed certtificate");
        return true;
    });
}

bool WebServices::CreateCertificateList(std::istream& privateKey, const std::string& passphrase,
                                        const std::vector<std::map<std::string, std::string>>& properties,
                                        TxtSubstitution& table, std::ostream* output)
{
    return ReportFailures(*this, "failed to create PKI certificate", [&] {
        for (const auto& certificate : properties)
        {
            privateKey.clear();
            privateKey.seekg(0, std::ios::beg);
            if (!CreateCertificate(privateKey, passphrase, certificate, table, output))
                throw Poco::Exception("unable to create SSL certificate for local webserver");
        }
        return true;
    });
}

const WebServices::CertDefaultTable& WebServices::defissuer()
{
    static const CertDefaultTable table = {
        {"CN", "commonName", "{cert-issuer-cn}"},
        {"C", "countryName", "US"},
        {"ST", "stateOrProvinceName", "Westmarch"},
        {"L", "localityName", "Larkford"},
        {"O", "organizationName", "Halvane, Inc."},
        {"OU", "organizationalUnitName", "QOR-WM"},
        {"SN", "serialNumber", "{cert-issuer-sn}"},
        {"DC", "domainComponent", ""},
    };
    return table;
}

const WebServices::CertDefaultTable& WebServices::defsubject()
{
    // The issuer's rows with the subject's tokens, and four name rows more.
    static const CertDefaultTable table = [] {
        CertDefaultTable rows = defissuer();
        for (auto& row : rows)
        {
            if (row.shortName == "CN")
                row.value = "{cert-subject-cn}";
            else if (row.shortName == "SN")
                row.value = "{cert-subject-sn}";
        }
        rows.push_back({"S", "surName", ""});
        rows.push_back({"G", "givenName", ""});
        rows.push_back({"", "pseudonym", ""});
        rows.push_back({"", "title", ""});
        return rows;
    }();
    return table;
}

const WebServices::CertDefaultTable& WebServices::defextensions()
{
    static const CertDefaultTable table = {
        {"authorityKeyIdentifier", "X509v3 Authority Key Identifier", "keyid,issuer"},
        {"subjectKeyIdentifier", "X509V3 SUBJECT KEY IDENTIFIER", "hash"},
        {"keyUsage", "X509v3 Key Usage", ""},
        {"privateKeyUsagePeriod", "X509v3 Private Key Usage Period", ""},
        {"certificatePolicies", "X509v3 Certificate Policies", ""},
        {"policyMappings", "X509v3 Policy Mappings", ""},
        {"subjectAltName", "X509v3 Subject Alternative Name", ""},
        {"issuerAltName", "X509v3 Issuer Alternative Name", ""},
        {"subjectDirectoryAttributes", "X509v3 Subject Directory Attributes", ""},
        {"basicConstraints", "X509v3 Basic Constraints", "critical,CA:TRUE"},
        {"nameConstraints", "X509v3 Name Constraints", ""},
        {"policyConstraints", "X509v3 Policy Constraints", ""},
        {"extendedKeyUsage", "X509v3 Extended Key Usage", ""},
        {"crlDistributionPoints", "X509v3 CRL Distribution Points", ""},
        {"inhibitAnyPolicy", "X509v3 Inhibit Any Policy", ""},
    };
    return table;
}

void WebServices::MergeCertificateDefaults(std::string* issuer, std::string* subject, std::string* extensions)
{
    SignatureTool tool(StatusEvent(), Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    const struct
    {
        std::string* text;
        const CertDefaultTable& defaults;
        const char* name;
    } passes[] = {
        {issuer, defissuer(), "issuer"},
        {subject, defsubject(), "subject"},
        {extensions, defextensions(), "exts"},
    };
    for (const auto& pass : passes)
    {
        if (!pass.text)
            continue;
        SignatureTool::SettingList list;
        tool.ParseCertificateSettings<char>(pass.name, *pass.text, kSeparator, SignatureTool::AddSettingFunctor(&list));
        std::set<std::string> present;
        for (const auto& entry : list)
            present.insert(entry.first);
        for (const auto& row : pass.defaults)
        {
            if (present.count(row.shortName) != 0 || present.count(row.longName) != 0)
                continue;
            if (row.value.empty())
                continue;
            list.emplace_back(row.shortName.empty() ? row.longName : row.shortName, SignatureTool::SettingBuffer<char>(row.value));
        }
        tool.JoinCertificateSettings<char>(pass.name, list, kSeparator, pass.text);
    }
}

void WebServices::MergeCertificateSettings(const std::string& name, const std::string& extra, std::string* target)
{
    ReportFailures(*this, "failed to merge certificate settings", [&] {
        SignatureTool tool(StatusEvent(), Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
        SignatureTool::SettingList extraList;
        tool.ParseCertificateSettings<char>(name, extra, kSeparator, SignatureTool::AddSettingFunctor(&extraList));
        SignatureTool::SettingList targetList;
        if (target)
            tool.ParseCertificateSettings<char>(name, *target, kSeparator, SignatureTool::AddSettingFunctor(&targetList));
        std::set<std::string> present;
        for (const auto& entry : targetList)
            present.insert(entry.first);
        for (const auto& entry : extraList)
        {
            if (entry.first.empty() || bufferText(entry.second).empty() || present.count(entry.first) != 0)
                continue;
            targetList.push_back(entry);
        }
        std::string joined;
        if (tool.JoinCertificateSettings<char>(name, targetList, kSeparator, &joined) && target)
            *target = joined;
        return true;
    });
}
