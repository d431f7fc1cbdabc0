// Server certificates made by the web services object from property maps.
#include "WsTestSupport.h"

#include "agent/webservices/WebServices.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DateTime.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Timespan.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using CmdPackages::StatusUpdate;
using namespace wstest;

namespace {

typedef std::map<std::string, std::string> Props;

struct CertView
{
    std::string subject;
    std::string issuer;
    Poco::UInt64 serial = 0;
    Poco::Timestamp notBefore;
    Poco::Timestamp notAfter;
    std::vector<std::string> extensions;
    std::string basicConstraints;
};

std::string oneline(const X509_NAME* name)
{
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof(buffer));
    return buffer;
}

std::vector<CertView> readAll(const std::string& pem)
{
    std::vector<CertView> out;
    std::string::size_type pos = 0;
    const std::string endMarker = "-----END CERTIFICATE-----";
    while ((pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos)
    {
        const std::string::size_type end = pem.find(endMarker, pos) + endMarker.size();
        std::istringstream in(pem.substr(pos, end - pos));
        Poco::Crypto::X509Certificate cert(in);
        const X509* x = cert.certificate();
        CertView view;
        view.subject = oneline(X509_get_subject_name(x));
        view.issuer = oneline(X509_get_issuer_name(x));
        uint64_t serial = 0;
        ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x));
        view.serial = serial;
        view.notBefore = Poco::DateTime(cert.validFrom()).timestamp();
        view.notAfter = Poco::DateTime(cert.expiresOn()).timestamp();
        for (int i = 0; i < X509_get_ext_count(x); ++i)
            view.extensions.push_back(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i)))));
        const int bc = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
        if (bc >= 0)
        {
            BIO* bio = BIO_new(BIO_s_mem());
            X509V3_EXT_print(bio, X509_get_ext(x, bc), 0, 0);
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            view.basicConstraints.assign(data, static_cast<std::size_t>(size));
            BIO_free(bio);
        }
        out.push_back(view);
        pos = end;
    }
    return out;
}

std::string expanded(const TxtSubstitution& table, const std::string& token)
{
    std::string out;
    table.ExpandString(token, "def", &out);
    return out;
}

class ServerCertificateTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_key = new std::string(makeKeys("server pass").privateKey); }
    static void TearDownTestSuite() { delete s_key; }

    bool create(const Props& props, std::string* pem, TxtSubstitution* table = nullptr)
    {
        TxtSubstitution defaults = certActionTable();
        WebServices ws(status.event);
        std::istringstream key(*s_key);
        std::ostringstream out;
        const bool ok = ws.CreateCertificate(key, "server pass", props, table ? *table : defaults, &out);
        if (pem)
            *pem = out.str();
        return ok;
    }

    CertView createOne(const Props& props, TxtSubstitution* table = nullptr)
    {
        std::string pem;
        EXPECT_TRUE(create(props, &pem, table)) << status.failure();
        const auto certs = readAll(pem);
        EXPECT_EQ(certs.size(), 1u);
        return certs.empty() ? CertView() : certs.front();
    }

    StatusRecorder status;
    static std::string* s_key;
};

std::string* ServerCertificateTest::s_key = nullptr;

TEST_F(ServerCertificateTest, EmptyMapWithCertificateActionTable)
{
    TxtSubstitution table = certActionTable();
    const Poco::Timestamp before;
    const CertView cert = createOne({}, &table);
    const Poco::Timestamp after;
    EXPECT_EQ(status.count(StatusUpdate::warning), 0u);
    EXPECT_EQ(status.count(StatusUpdate::failed), 0u);

    const std::string serial = Poco::NumberFormatter::format(cert.serial);
    const std::string name = "/C=US/CN=127.0.0.1/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN=" + serial + "/ST=Westmarch";
    EXPECT_EQ(cert.subject, name);
    EXPECT_EQ(cert.issuer, name);
    EXPECT_EQ(cert.extensions, (std::vector<std::string>{"authorityKeyIdentifier", "basicConstraints", "subjectKeyIdentifier"}));
    EXPECT_TRUE(contains(cert.basicConstraints, "CA:TRUE"));
    EXPECT_GE(cert.serial, static_cast<Poco::UInt64>(before.epochMicroseconds()));
    EXPECT_LE(cert.serial, static_cast<Poco::UInt64>(after.epochMicroseconds()));
    // Validity counts whole seconds.
    EXPECT_LE(cert.notBefore, after);
    EXPECT_GE(cert.notBefore, before - Poco::Timespan(1, 0));
    EXPECT_EQ(cert.notAfter - cert.notBefore, Poco::Timespan(365, 0, 0, 0, 0).totalMicroseconds());

    // The caller's table is never changed.
    EXPECT_EQ(expanded(table, "{cert-timestamp}"), "");
    EXPECT_EQ(expanded(table, "{cert-subject-sn}"), "");
}

TEST_F(ServerCertificateTest, MissingTokenFails)
{
    const struct
    {
        const char* token;
        const char* failure;
    } cases[] = {
        {"{cert-issuer}", "failed to expand issuer certificate"},
        {"{cert-timestamp}", "failed to expand certificate timestamp"},
        {"{cert-issuer-sn}", "failed to expand certificate issuer serial number"},
        {"{cert-subject-sn}", "failed to expand certificate subject serial number"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.token);
        TxtSubstitution table;
        table.UpdateSubstitutionTable("{cert-subject-cn}", "127.0.0.1");
        table.UpdateSubstitutionTable("{cert-issuer-cn}", "127.0.0.1");
        for (const char* token : {"{cert-issuer}", "{cert-timestamp}", "{cert-issuer-sn}", "{cert-subject-sn}"})
            if (std::string(token) != c.token)
                table.UpdateSubstitutionTable(token, "");
        status.clear();
        std::string pem;
        EXPECT_FALSE(create({}, &pem, &table));
        EXPECT_TRUE(pem.empty());
        const std::string failure = status.failure();
        EXPECT_TRUE(contains(failure, "exception when creating self-signed certificates")) << failure;
        EXPECT_TRUE(contains(failure, c.failure)) << failure;
    }
}

TEST_F(ServerCertificateTest, SerialNumberSources)
{
    const struct
    {
        const char* mapSerial;
        const char* subjectSN;
        Poco::UInt64 expected;
    } cases[] = {
        {"12,345", "", 12345},
        {"7", "42", 42},
        {"7", "0", 7},
        {"7", "word", 7},
        {"-1", "", 18446744073709551615u},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.mapSerial) + " / " + c.subjectSN);
        TxtSubstitution table = certActionTable();
        table.UpdateSubstitutionTable("{cert-subject-sn}", c.subjectSN);
        const CertView cert = createOne({{"serial", c.mapSerial}}, &table);
        EXPECT_EQ(cert.serial, c.expected);
    }
}

TEST_F(ServerCertificateTest, UnreadableSerialFails)
{
    std::string pem;
    EXPECT_FALSE(create({{"serial", "abc"}}, &pem));
    EXPECT_TRUE(pem.empty());
    const std::string failure = status.failure();
    EXPECT_TRUE(contains(failure, "exception when creating a self-signed certificate")) << failure;
    EXPECT_TRUE(contains(failure, "unable to parse serial number")) << failure;
}

TEST_F(ServerCertificateTest, SettingsMergeWithDefaults)
{
    const struct
    {
        Props props;
        const char* subject;
        std::vector<std::string> extensions;
        const char* basicConstraints;
    } cases[] = {
        {{{"subject", "/CN=host/O=Acme"}, {"serial", "5"}},
         "/C=US/CN=host/L=Larkford/O=Acme/OU=QOR-WM/SN=5/ST=Westmarch",
         {"authorityKeyIdentifier", "basicConstraints", "subjectKeyIdentifier"},
         "CA:TRUE"},
        {{{"subject", "commonName=host"}, {"serial", "5"}},
         "/C=US/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN=5/ST=Westmarch/CN=host",
         {"authorityKeyIdentifier", "basicConstraints", "subjectKeyIdentifier"},
         "CA:TRUE"},
        {{{"exts", "basicConstraints=CA:FALSE"}, {"serial", "5"}},
         "/C=US/CN=127.0.0.1/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN=5/ST=Westmarch",
         {"authorityKeyIdentifier", "basicConstraints", "subjectKeyIdentifier"},
         "CA:FALSE"},
        {{{"subject", "/CN={cert-timestamp}/O=Acme"}, {"serial", "99"}},
         "/C=US/CN=99/L=Larkford/O=Acme/OU=QOR-WM/SN=99/ST=Westmarch",
         {"authorityKeyIdentifier", "basicConstraints", "subjectKeyIdentifier"},
         "CA:TRUE"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.subject);
        const CertView cert = createOne(c.props);
        EXPECT_EQ(cert.subject, c.subject);
        EXPECT_EQ(cert.extensions, c.extensions);
        EXPECT_TRUE(contains(cert.basicConstraints, c.basicConstraints)) << cert.basicConstraints;
    }
}

TEST_F(ServerCertificateTest, ValidityDates)
{
    const Poco::Timestamp start = Poco::DateTime(2030, 1, 2, 3, 4, 5).timestamp();
    const Poco::Timestamp newYear2016 = Poco::DateTime(2016, 1, 1).timestamp();
    const struct
    {
        Props props;
        bool startIsNow;
        Poco::Timestamp notBefore;
        Poco::Timestamp notAfter;
        std::vector<std::string> warnings;  // each names the text that did not parse
    } cases[] = {
        {{{"startdate", "2030-01-02T03:04:05Z"}, {"expiration", "2031-01-01T00:00:00+05:00"}},
         false, start, Poco::DateTime(2031, 1, 1, 0, 0, 0).timestamp(), {}},
        {{{"startdate", "2030-01-02T03:04:05Z"}, {"expiration", "not a date"}},
         false, start, start + Poco::Timespan(365, 0, 0, 0, 0),
         {"unable to read the certificate expiration (not a date): using the start date plus 365 days"}},
        {{{"startdate", "not a date"}}, true, Poco::Timestamp(), Poco::Timestamp(),
         {"unable to read the certificate start date (not a date): using the current time"}},
        // The help's own examples: month/day/year.
        {{{"startdate", "01/01/2016"}, {"expiration", "12/31/2030"}},
         false, newYear2016, Poco::DateTime(2030, 12, 31).timestamp(), {}},
        {{{"startdate", "1/1/2016"}}, false, newYear2016, newYear2016 + Poco::Timespan(365, 0, 0, 0, 0), {}},
        // A year no certificate can hold is no date.
        {{{"startdate", "01/01/0001"}, {"expiration", "0016-01-01"}}, true, Poco::Timestamp(), Poco::Timestamp(),
         {"unable to read the certificate start date (01/01/0001): using the current time",
          "unable to read the certificate expiration (0016-01-01): using the start date plus 365 days"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.props.begin()->second);
        status.clear();
        const Poco::Timestamp before;
        const CertView cert = createOne(c.props);
        if (c.startIsNow)
        {
            EXPECT_GE(cert.notBefore, before - Poco::Timespan(1, 0));
            EXPECT_EQ(cert.notAfter - cert.notBefore, Poco::Timespan(365, 0, 0, 0, 0).totalMicroseconds());
        }
        else
        {
            EXPECT_EQ(cert.notBefore, c.notBefore);
            EXPECT_EQ(cert.notAfter, c.notAfter);
        }
        EXPECT_EQ(status.Messages(StatusUpdate::warning), c.warnings);
    }
}

TEST_F(ServerCertificateTest, IssuingCertificateFromFileOrText)
{
    TempDir dir;
    TxtSubstitution caTable = certActionTable();
    std::string caPem;
    ASSERT_TRUE(create({{"subject", "/CN=Test CA/O=CA Org"}, {"serial", "1"}}, &caPem, &caTable));
    WriteFile(dir.file("ca.pem"), caPem);

    const struct
    {
        std::string issuerToken;
        const char* issuer;
    } cases[] = {
        {dir.file("ca.pem"), "/C=US/CN=Test CA/L=Larkford/O=CA Org/OU=QOR-WM/SN=1/ST=Westmarch"},
        {caPem, "/C=US/CN=Test CA/L=Larkford/O=CA Org/OU=QOR-WM/SN=1/ST=Westmarch"},
        {dir.file("missing.pem"), "/C=US/CN=127.0.0.1/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN=2/ST=Westmarch"},
        {"no certificate here", "/C=US/CN=127.0.0.1/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN=2/ST=Westmarch"},
    };
    for (const auto& c : cases)
    {
        status.clear();
        TxtSubstitution table = certActionTable();
        table.UpdateSubstitutionTable("{cert-issuer}", c.issuerToken);
        const CertView cert = createOne({{"subject", "/CN=server"}, {"serial", "2"}}, &table);
        EXPECT_EQ(cert.issuer, c.issuer);
        EXPECT_EQ(status.count(StatusUpdate::failed), 0u);
    }
}

TEST_F(ServerCertificateTest, ListFormWritesOneCertificatePerMap)
{
    TxtSubstitution table = certActionTable();
    WebServices ws(status.event);
    const struct
    {
        std::vector<Props> maps;
        bool result;
        std::vector<Poco::UInt64> serials;
    } cases[] = {
        {{}, true, {}},
        {{{{"serial", "1"}}, {{"serial", "2"}}}, true, {1, 2}},
        {{{{"serial", "1"}}, {{"serial", "abc"}}, {{"serial", "3"}}}, false, {1}},
    };
    for (const auto& c : cases)
    {
        status.clear();
        std::istringstream key(*s_key);
        std::ostringstream out;
        EXPECT_EQ(ws.CreateCertificateList(key, "server pass", c.maps, table, &out), c.result);
        std::vector<Poco::UInt64> serials;
        for (const auto& cert : readAll(out.str()))
            serials.push_back(cert.serial);
        EXPECT_EQ(serials, c.serials);
        if (!c.result)
        {
            const auto failed = status.Messages(StatusUpdate::failed);
            ASSERT_FALSE(failed.empty());
            EXPECT_TRUE(contains(failed.back(), "failed to create PKI certificate"));
            EXPECT_TRUE(contains(failed.back(), "unable to create SSL certificate for local webserver"));
        }
    }
}

TEST_F(ServerCertificateTest, PathFormsReplaceTheFileOnlyOnSuccess)
{
    TempDir dir;
    TxtSubstitution table = certActionTable();
    const std::string keyPath = dir.file("key.pem");
    const std::string certPath = dir.file("cert.pem");
    WriteFile(keyPath, *s_key);
    WriteFile(certPath, "previous certificate");

    const struct
    {
        std::string certPath;
        std::string keyPath;
        const char* passphrase;
        Props props;
        const char* failure;
    } failures[] = {
        {"", keyPath, "server pass", {}, "certificate path is empty"},
        {dir.file("no/such/dir/cert.pem"), keyPath, "server pass", {}, "unable to open certificate file for writing"},
        {certPath, "", "server pass", {}, "private key path is empty"},
        {certPath, dir.file("missing.pem"), "server pass", {}, "unable to open private key file for reading"},
        {certPath, keyPath, "wrong pass", {}, "exception when creating self-signed certificate"},
        {certPath, keyPath, "server pass", {{"serial", "abc"}}, "unable to parse serial number"},
    };
    WebServices ws(status.event);
    for (const auto& f : failures)
    {
        SCOPED_TRACE(f.failure);
        status.clear();
        EXPECT_FALSE(ws.CreateCertificate(f.certPath, f.keyPath, f.passphrase, f.props, table));
        bool found = false;
        for (const auto& m : status.Messages(StatusUpdate::failed))
            found = found || contains(m, f.failure);
        EXPECT_TRUE(found);
        EXPECT_EQ(ReadFile(certPath), "previous certificate");
    }

    status.clear();
    ASSERT_TRUE(ws.CreateCertificate(certPath, keyPath, "server pass", {{"serial", "77"}}, table)) << status.failure();
    auto certs = readAll(ReadFile(certPath));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].serial, 77u);

    ASSERT_TRUE(ws.CreateCertificateList(certPath, keyPath, "server pass", {{{"serial", "8"}}, {{"serial", "9"}}}, table));
    certs = readAll(ReadFile(certPath));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[1].serial, 9u);

    // Nothing but the two files stays in the folder.
    std::set<std::string> files;
    for (Poco::DirectoryIterator it(Poco::Path(certPath).parent()), end; it != end; ++it)
        files.insert(it.name());
    EXPECT_EQ(files, (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST(CertificateDefaults, MergeAddsMissingDefaults)
{
    WebServices ws;
    std::string issuer;
    std::string subject;
    std::string exts;
    ws.MergeCertificateDefaults(&issuer, &subject, &exts);
    EXPECT_EQ(issuer, "/CN={cert-issuer-cn}/C=US/ST=Westmarch/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN={cert-issuer-sn}");
    EXPECT_EQ(subject, "/CN={cert-subject-cn}/C=US/ST=Westmarch/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN={cert-subject-sn}");
    EXPECT_EQ(exts, "/authorityKeyIdentifier=keyid,issuer/subjectKeyIdentifier=hash/basicConstraints=critical,CA:TRUE");

    const struct
    {
        const char* in;
        const char* out;
    } subjects[] = {
        {"/commonName=h/countryName=DE/ST=x/L=y/O=/organizationalUnitName=u/serialNumber=1",
         "/commonName=h/countryName=DE/ST=x/L=y/organizationalUnitName=u/serialNumber=1/O=Halvane, Inc."},
        {"/CN=a/DC=example", "/CN=a/DC=example/C=US/ST=Westmarch/L=Larkford/O=Halvane, Inc./OU=QOR-WM/SN={cert-subject-sn}"},
    };
    for (const auto& c : subjects)
    {
        std::string text = c.in;
        ws.MergeCertificateDefaults(nullptr, &text, nullptr);
        EXPECT_EQ(text, c.out);
    }
}

TEST(CertificateDefaults, MergeSettingsAddsOnlyNewKeys)
{
    StatusRecorder status;
    WebServices ws(status.event);
    std::string target = "/CN=a/O=b";
    ws.MergeCertificateSettings("subject", "/O=x/L=y/OU=/L=z", &target);
    EXPECT_EQ(target, "/CN=a/O=b/L=y/L=z");
    ws.MergeCertificateSettings("subject", "/O=x", nullptr);
    EXPECT_TRUE(status.updates.empty());
}

} // namespace
