// Cloud requests of package processing through SendHTTPRequest, answered by
// a scripted cloud interface: package information and directives, the
// resolution of a package with its latest-version refresh, the trust of
// signature keys and the transfer of package bytes.
#include "agent/packages/PackageProcessor.h"
#include "tests/agent/PackageTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

namespace {

using pkg_test::ScriptedCloud;
using pkg_test::StatusLog;
using kvt_test::TempDir;
using CmdPackages::StatusUpdate;
using Poco::JSON::Object;

const std::string kLibrary = "/api/agents/packages/library/";

Object::Ptr Parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// An answer of the scripted service and the failure it must cause.
struct CannedAnswer
{
    const char* body;
    int status;
    int result;
    const char* error;
};

class PackageCloud : public ::testing::Test
{
protected:
    void SetUp() override { pkg_test::ResetLibrary(); }

    // Serves the package information and directive of name and version.
    void Publish(const std::string& name, const std::string& version, const std::string& package,
                 const std::string& hash)
    {
        cloud.Route("GET", kLibrary + "pkginfo_" + name + "_" + version,
                    R"({"files": [{"fname": "package_)" + name + "_" + version + R"(", "fhash": ")" + hash + "\"}]}");
        cloud.Route("GET", kLibrary + "directive_" + name + "_" + version, R"({"package": )" + package + "}");
    }

    Object::Ptr Query(const std::string& name, const std::string& version, Poco::Timestamp* checkTime = nullptr)
    {
        const Poco::JSON::Query query(pkg_test::LibraryRoot());
        return processor.QueryLibrary(query, name, version, checkTime);
    }

    Object::Ptr Resolve(const std::string& name, std::string& version, bool& newPackage,
                        const std::string& packet = "{}", const std::string& pkghash = "")
    {
        const Poco::JSON::Query query(Parse(packet));
        return processor.ResolvePackage(cloud.Share(), name, version, pkghash, query, Poco::Timestamp(), newPackage);
    }

    // Pretends the latest record of the name was checked seconds ago.
    static void AgeLatestCheck(const std::string& name, Poco::Int64 seconds)
    {
        Object::Ptr versions = pkg_test::LibraryRoot()->getObject(name);
        versions->set("latesttimecheck", Poco::Int64((Poco::Timestamp() - seconds * Poco::Timespan::SECONDS).epochMicroseconds()));
    }

    ScriptedCloud cloud;
    StatusLog log;
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), log.event};
};

TEST_F(PackageCloud, PackageInformationIsTheEntryOfThePackagesOwnName)
{
    struct Case
    {
        const char* files;
        const char* expectedHash;  // null: no entry
    };
    const Case cases[] = {
        {R"([{"fname": "package_printtool_1.0", "fhash": "other"}, {"fname": "package_print_1.0", "fhash": "own"}])", "own"},
        {R"([{"fname": "package_printer.zip", "fhash": "other"}, {"fname": "package_print.zip", "fhash": "own"}])", "own"},
        {R"([{"fname": "package_print", "fhash": "own"}])", "own"},
        {R"(["package_print", 7, [], {"fhash": "x"}, {"fname": ""}, {"fname": "package_pri"},
            {"fname": "Package_print_1.0"}, {"fname": "package_print_1.0", "fhash": "own"}])", "own"},
        {R"([{"fname": "package_printtool_1.0", "fhash": "other"}])", nullptr},
        {R"({"fname": "package_print_1.0"})", nullptr},
    };
    for (const Case& c : cases)
    {
        cloud.Route("GET", kLibrary + "pkginfo_print_1.0", std::string(R"({"files": )") + c.files + "}");
        Object::Ptr info = Parse(R"({"untouched": true})");
        const bool found = processor.RetrievePackageInfo(cloud.Share(), "print", "1.0", &info);
        EXPECT_EQ(c.expectedHash != nullptr, found) << c.files;
        if (c.expectedHash)
            EXPECT_EQ(c.expectedHash, info->getValue<std::string>("fhash")) << c.files;
        else
            EXPECT_TRUE(info->has("untouched")) << c.files;
    }
    EXPECT_EQ("GET /api/agents/packages/library/pkginfo_print_1.0 HTTP/1.1\r\n\r\n", cloud.log.front().head);
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "requesting package info: /api/agents/packages/library/pkginfo_print_1.0"));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception retrieving package info",
                                                                        "unable to get package information")));
}

TEST_F(PackageCloud, PackageDirectiveFailuresLeaveCallerAndLibraryUnchanged)
{
    struct Case
    {
        const char* what;
        const char* version;
        const char* info;      // null: information request fails
        const char* directive;
        int result;
        const char* error;
    };
    const Case cases[] = {
        {"latest without hash", "latest", nullptr, R"({"package": {}})", 0, "unable to get package info for latest version"},
        {"exchange failed", "1.0", R"({"files": [{"fname": "package_tool_1.0", "fhash": "h"}]})", "", -1,
         "failed API request to download package directive"},
        {"error page", "1.0", R"({"files": [{"fname": "package_tool_1.0", "fhash": "h"}]})", "<html>500</html>", 0,
         "invalid downloaded package directive"},
        {"array", "1.0", nullptr, "[{}]", 0, "invalid downloaded package directive"},
        {"no package", "1.0", nullptr, R"({"package": "text"})", 0, "downloaded package directive missing package section"},
    };
    for (const Case& c : cases)
    {
        cloud.routes.clear();
        if (c.info)
            cloud.Route("GET", kLibrary + "pkginfo_tool_" + c.version, c.info);
        cloud.Route("GET", kLibrary + "directive_tool_" + c.version, c.directive, 200, c.result);
        Object::Ptr mine = Parse(R"({"mine": 1})");
        EXPECT_FALSE(processor.RetrievePackageDirective(cloud.Share(), "tool", c.version, &mine)) << c.what;
        EXPECT_TRUE(mine->has("mine")) << c.what;
        EXPECT_TRUE(Query("tool", c.version).isNull()) << c.what;
        EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception retrieving package directive", c.error)))
            << c.what;
    }

    EXPECT_FALSE(processor.RetrievePackageDirective(PackageProcessor::CloudInterfacePtr(), "tool", "1.0", nullptr));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception retrieving package directive",
                                                                        "Invalid cloud interface")));
}

TEST_F(PackageCloud, PackageDirectiveCarriesTheInformationHash)
{
    Publish("tool", "latest", R"({"version": "1.2", "pkghash": "stale", "pkgsig": "s"})", "abc123");
    Object::Ptr package;
    ASSERT_TRUE(processor.RetrievePackageDirective(cloud.Share(), "tool", "latest", &package));
    EXPECT_EQ("abc123", package->getValue<std::string>("pkghash"));
    Poco::Timestamp checkTime;
    EXPECT_EQ(package.get(), Query("tool", "latest", &checkTime).get());
    EXPECT_EQ(0, checkTime.epochMicroseconds());
    ASSERT_EQ(2u, cloud.log.size());
    EXPECT_EQ("GET /api/agents/packages/library/directive_tool_latest HTTP/1.1\r\n\r\n", cloud.log[1].head);

    // A specific version goes on without information.
    cloud.Route("GET", kLibrary + "directive_tool_1.0", R"({"package": {"pkgsig": "s"}})");
    ASSERT_TRUE(processor.RetrievePackageDirective(cloud.Share(), "tool", "1.0", &package));
    EXPECT_EQ("", package->getValue<std::string>("pkghash"));
}

TEST_F(PackageCloud, UnsafeNamesAreRefusedBeforeAnyRequest)
{
    for (const char* name : {"../etc", "a/b", "..", ".", "", "a%2f", "a b", "a?b", "a#b", "a\\b"})
    {
        EXPECT_FALSE(processor.RetrievePackageDirective(cloud.Share(), name, "1.0", nullptr)) << name;
        EXPECT_FALSE(processor.RetrievePackageInfo(cloud.Share(), name, "1.0", nullptr)) << name;
        std::string version = "latest";
        bool newPackage = false;
        EXPECT_THROW(Resolve(name, version, newPackage), Poco::Exception) << name;
    }
    for (const char* version : {"..", "../x", "1/2"})
        EXPECT_FALSE(processor.RetrievePackageDirective(cloud.Share(), "tool", version, nullptr)) << version;
    EXPECT_TRUE(cloud.log.empty());
}

TEST_F(PackageCloud, LatestFromAnEmptyLibraryFetchesTheVersionItNames)
{
    Publish("tool", "latest", R"({"version": "1.2", "pkgversioncheck": "60"})", "hl");
    Publish("tool", "1.2", R"({"version": "1.2", "pkgsig": "s", "deploy": {}, "execute": {"sig": "e12"}})", "h12");
    std::string version = "latest";
    bool newPackage = false;
    const Poco::Timestamp before;
    Object::Ptr package = Resolve("tool", version, newPackage);
    EXPECT_TRUE(newPackage);
    EXPECT_EQ("1.2", version);
    EXPECT_EQ("h12", package->getValue<std::string>("pkghash"));
    EXPECT_EQ("60", package->getValue<std::string>("pkgversioncheck"));
    Poco::Timestamp checkTime;
    EXPECT_EQ(package.get(), Query("tool", "latest", &checkTime).get());
    EXPECT_EQ(package.get(), Query("tool", "1.2").get());
    EXPECT_GE(checkTime, before);

    // The same directive again: served from the library without a request.
    const std::size_t requests = cloud.log.size();
    version = "latest";
    EXPECT_EQ(package.get(), Resolve("tool", version, newPackage).get());
    EXPECT_FALSE(newPackage);
    EXPECT_EQ("1.2", version);
    EXPECT_EQ(requests, cloud.log.size());
}

TEST_F(PackageCloud, RefreshDecision)
{
    struct Case
    {
        const char* what;
        const char* packet;
        const char* stored;  // pkghash and pkgversioncheck of the stored latest package
        const char* pkghash;
        Poco::Int64 age;
        bool refresh;
    };
    const Case cases[] = {
        {"no interval anywhere", "{}", R"("pkghash": "h1")", "", 100000, false},
        {"hash matches", R"({"directive": {"pkgversioncheck": "1"}})", R"("pkghash": "h1")", "h1", 100000, false},
        {"packet interval elapsed", R"({"directive": {"pkgversioncheck": "3,600"}})", R"("pkghash": "h1")", "other", 3600, true},
        {"packet interval not elapsed", R"({"directive": {"pkgversioncheck": "3,600"}})", R"("pkghash": "h1")", "", 3590, false},
        {"package interval", "{}", R"("pkghash": "h1", "pkgversioncheck": 10)", "", 11, true},
        {"zero interval", R"({"directive": {"pkgversioncheck": "0"}})", R"("pkghash": "h1")", "", 100000, false},
        {"not a number", R"({"directive": {"pkgversioncheck": "soon"}})", R"("pkghash": "h1")", "", 100000, false},
    };
    for (const Case& c : cases)
    {
        pkg_test::ResetLibrary();
        cloud.routes.clear();
        cloud.log.clear();
        Object::Ptr stored = Parse(std::string(R"({"version": "1.0", "pkgsig": "s", "deploy": {}, "execute": {}, )") +
                                   c.stored + "}");
        PackageProcessor::UpdateLibrary("tool", "latest", true, stored);
        AgeLatestCheck("tool", c.age);
        Publish("tool", "latest", R"({"version": "1.0"})", "h1");

        std::string version = "latest";
        bool newPackage = true;
        EXPECT_EQ(stored.get(), Resolve("tool", version, newPackage, c.packet, c.pkghash).get()) << c.what;
        EXPECT_FALSE(newPackage) << c.what;
        EXPECT_EQ("1.0", version) << c.what;
        EXPECT_EQ(c.refresh ? 2u : 0u, cloud.log.size()) << c.what;
        Poco::Timestamp checkTime;
        Query("tool", "latest", &checkTime);
        EXPECT_EQ(c.refresh, Poco::Timestamp() - checkTime < 60 * Poco::Timespan::SECONDS) << c.what;
    }
}

TEST_F(PackageCloud, RefreshUpgradesToANewerLatestVersion)
{
    Object::Ptr old = Parse(R"({"version": "1.0", "pkgsig": "s", "pkghash": "h1", "deploy": {}, "execute": {"sig": "old-exe"}})");
    PackageProcessor::UpdateLibrary("tool", "latest", true, old);
    PackageProcessor::UpdateLibrary("tool", "1.0", false, old);
    AgeLatestCheck("tool", 120);
    Publish("tool", "latest", R"({"version": "2.0", "pkgversioncheck": "90"})", "h2");
    Publish("tool", "2.0", R"({"version": "2.0", "pkgsig": "s2", "deploy": {}, "execute": {"sig": "new-exe"}})", "h2");

    std::string version = "latest";
    bool newPackage = false;
    Object::Ptr package = Resolve("tool", version, newPackage, R"({"directive": {"pkgversioncheck": "60"}})", "h2");
    EXPECT_TRUE(newPackage);
    EXPECT_EQ("2.0", version);
    EXPECT_EQ("s2", package->getValue<std::string>("pkgsig"));
    EXPECT_EQ("90", package->getValue<std::string>("pkgversioncheck"));
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "Stopping command monitor before upgrade"));
    EXPECT_EQ(package.get(), Query("tool", "latest").get());
    EXPECT_EQ(package.get(), Query("tool", "2.0").get());
    EXPECT_EQ(old.get(), Query("tool", "1.0").get());
    ASSERT_EQ(4u, cloud.log.size());
    EXPECT_EQ(kLibrary + "directive_tool_2.0", cloud.log[3].target);
}

TEST_F(PackageCloud, ExplicitVersionsAndMissingPackages)
{
    Object::Ptr complete = Parse(R"({"version": "1.0", "pkgsig": "s", "deploy": {}, "execute": {}})");
    PackageProcessor::UpdateLibrary("tool", "1.0", false, complete);
    std::string version = "1.0";
    bool newPackage = true;
    EXPECT_EQ(complete.get(), Resolve("tool", version, newPackage).get());
    EXPECT_FALSE(newPackage);
    EXPECT_TRUE(cloud.log.empty());

    // Without an "execute" member the package is fetched again.
    PackageProcessor::UpdateLibrary("tool", "1.0", false, Parse(R"({"pkgsig": "s", "deploy": {}})"));
    Publish("tool", "1.0", R"({"version": "1.0", "pkgsig": "s", "deploy": {}, "execute": {}})", "h");
    Object::Ptr fetched = Resolve("tool", version, newPackage);
    EXPECT_TRUE(newPackage);
    EXPECT_TRUE(fetched->has("execute"));

    version = "3.0";
    EXPECT_THROW(Resolve("tool", version, newPackage), Poco::Exception);

    // A latest directive that names a path is refused before it is fetched.
    Publish("evil", "latest", R"({"version": "../../etc"})", "h");
    version = "latest";
    EXPECT_THROW(Resolve("evil", version, newPackage), Poco::Exception);
    EXPECT_NE(kLibrary + "directive_evil_../../etc", cloud.log.back().target);
}

TEST_F(PackageCloud, KeysAreChosenInOrderConfirmedOnceAndRemembered)
{
    const std::string verify = "/api/agents/packages/key/verify";
    cloud.Route("POST", verify, R"({"response": "success"})");
    std::stringstream chosen;
    ASSERT_TRUE(processor.RetrievePublicKey(cloud.Share(), nullptr, "caller-key-1", "packet-key-1", &chosen));
    EXPECT_EQ("packet-key-1", chosen.str());
    ASSERT_EQ(1u, cloud.log.size());
    EXPECT_EQ("POST", cloud.log[0].method);
    EXPECT_EQ(verify, cloud.log[0].target);
    EXPECT_EQ(R"({"signaturekey":"packet-key-1"})", cloud.log[0].body);
    EXPECT_EQ(std::to_string(cloud.log[0].body.size()), cloud.log[0].contentLength);

    // Confirmed once: later directives need no request.
    ASSERT_TRUE(processor.RetrievePublicKey(cloud.Share(), nullptr, "", "packet-key-1", nullptr));
    EXPECT_EQ(1u, cloud.log.size());
    EXPECT_TRUE(log.Has(StatusUpdate::information, "public key has been verified to be legitimate"));

    // A refused packet key falls back to the caller's key; refusals are asked again.
    const CannedAnswer refusals[] = {
        {R"({"response": "failure"})", 200, 0, "the key failed verification check"},
        {R"({"response": "success"})", 403, 0, "the key failed verification check"},
        {R"({"result": "success"})", 200, 0, "the key failed verification check"},
        {"not json", 200, 0, "invalid 'verifykey' response format"},
        {"[]", 200, 0, "invalid 'verifykey' response format"},
        {R"({"response": "success"})", 200, 7, "failed API request to verify key"},
    };
    int round = 0;
    for (const CannedAnswer& r : refusals)
    {
        const std::string callerKey = "caller-key-" + std::to_string(++round + 1);
        log.updates.clear();
        cloud.log.clear();
        cloud.routes.clear();
        cloud.Route("POST", verify, r.body, r.status, r.result);
        std::stringstream out;
        EXPECT_FALSE(processor.VerifyPublicKey("refused-key", cloud.Share())) << r.error;
        EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception verify key", r.error))) << r.error;
        EXPECT_TRUE(log.Has(StatusUpdate::failed, "unable to verify public key")) << r.error;
        EXPECT_EQ(1u, cloud.log.size()) << r.error;

        // The caller's key is confirmed by a second route answer.
        cloud.routes.clear();
        cloud.Route("POST", verify, R"({"response": "success"})");
        ASSERT_TRUE(processor.RetrievePublicKey(cloud.Share(), nullptr, callerKey, "packet-key-1", &out));
        EXPECT_EQ("packet-key-1", out.str());
    }

    // A packet key the service refuses: the caller's key is next.
    cloud.routes.clear();
    cloud.log.clear();
    std::stringstream out;
    cloud.Route("POST", verify, R"({"response": "failure"})");
    EXPECT_FALSE(processor.RetrievePublicKey(cloud.Share(), nullptr, "", "never-trusted", &out));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception when verifing signature key",
                                                                        "unable to secure a valid public key")));
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(PackageProcessor::s_VerifiedKeys.LookupValue("never-trusted", PackageProcessor::SIGDATA())->verified);

    EXPECT_FALSE(processor.VerifyCustomKey("", cloud.Share()));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception verify key",
                                                                        "Unable to update package accounting cache")));
}

// The cloud's own key: every failure first, since a received key stays for the process.
TEST_F(PackageCloud, CloudKeyIsRequestedUntilReceivedThenServedFromTheTable)
{
    const std::string keyPath = "/api/agents/packages/key";
    const CannedAnswer failures[] = {
        {R"({"response": "success"})", 200, 0, "missing key in response"},
        {R"({"response": "success", "signaturekey": ""})", 200, 0, "missing key in response"},
        {R"({"response": "failure", "signaturekey": "K"})", 200, 0, "the key failed verification check"},
        {R"({"response": "success", "signaturekey": "K"})", 500, 0, "the key failed verification check"},
        {"<html/>", 200, 0, "invalid 'requestkey' response format"},
        {"", 200, 1, "failed API request to download signature key"},
    };
    for (const CannedAnswer& f : failures)
    {
        cloud.routes.clear();
        cloud.Route("GET", keyPath, f.body, f.status, f.result);
        std::string key = "unchanged";
        EXPECT_FALSE(processor.RequestPublicKey(cloud.Share(), &key)) << f.error;
        EXPECT_EQ("unchanged", key);
        EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception retrieve key", f.error))) << f.error;
    }
    EXPECT_EQ(6u, cloud.log.size());
    EXPECT_TRUE(log.Has(StatusUpdate::failed, "unable to retrieve public key"));

    cloud.routes.clear();
    cloud.log.clear();
    cloud.Route("GET", keyPath, R"({"response": "success", "signaturekey": "CLOUD-KEY"})");
    std::stringstream out;
    ASSERT_TRUE(processor.RetrievePublicKey(cloud.Share(), nullptr, "", "", &out));
    EXPECT_EQ("CLOUD-KEY", out.str());
    ASSERT_EQ(1u, cloud.log.size());
    EXPECT_EQ("GET /api/agents/packages/key HTTP/1.1\r\n\r\n", cloud.log[0].head);
    EXPECT_EQ("", cloud.log[0].body);

    log.updates.clear();
    std::string key;
    ASSERT_TRUE(processor.RequestPublicKey(PackageProcessor::CloudInterfacePtr(), &key));
    EXPECT_EQ("CLOUD-KEY", key);
    EXPECT_EQ(1, log.Count(StatusUpdate::processing, "requesting public key"));
    EXPECT_EQ(1u, cloud.log.size());
}

// Records the size of every block written or read through it.
class BlockRecorder : public std::streambuf
{
public:
    explicit BlockRecorder(std::string source = std::string()): source_(std::move(source)) {}

    std::vector<std::streamsize> blocks;
    std::string written;

protected:
    std::streamsize xsputn(const char* data, std::streamsize n) override
    {
        blocks.push_back(n);
        written.append(data, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
        {
            blocks.push_back(1);
            written.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsgetn(char* data, std::streamsize n) override
    {
        blocks.push_back(n);
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), source_.size() - offset_);
        source_.copy(data, count, offset_);
        offset_ += count;
        return static_cast<std::streamsize>(count);
    }
    int_type underflow() override { return offset_ < source_.size() ? traits_type::to_int_type(source_[offset_]) : traits_type::eof(); }

private:
    std::string source_;
    std::size_t offset_ = 0;
};

std::string Bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 8192) & 0xff);
    return bytes;
}

TEST_F(PackageCloud, LocalCopiesAreByteExactIn8192ByteBlocks)
{
    TempDir dir;
    const std::string bytes = Bytes(24 * 1024 * 1024 + 5);
    const std::string source = dir.write("package.bin", bytes);

    BlockRecorder sink;
    std::ostream out(&sink);
    ASSERT_TRUE(processor.CopyPackage(source, out));
    EXPECT_TRUE(sink.written == bytes);
    EXPECT_EQ(bytes.size() / 8192 + 1, sink.blocks.size());
    EXPECT_EQ(8192, *std::max_element(sink.blocks.begin(), sink.blocks.end()));
    EXPECT_EQ((std::vector<std::string>{"local packaged copied"}), log.Messages(StatusUpdate::information));

    BlockRecorder feed(bytes);
    std::istream in(&feed);
    const std::string target = dir.write("target.bin", "old content that is much longer than nothing");
    ASSERT_TRUE(processor.SavePackage(in, target));
    EXPECT_TRUE(kvt_test::ReadFile(target) == bytes);
    EXPECT_EQ(8192, *std::max_element(feed.blocks.begin(), feed.blocks.end()));
    EXPECT_TRUE(log.Has(StatusUpdate::information, "package copied to local file storage"));

    std::istringstream small("new");
    ASSERT_TRUE(processor.SavePackage(small, target));
    EXPECT_EQ("new", kvt_test::ReadFile(target));
}

TEST_F(PackageCloud, LocalCopyFailures)
{
    TempDir dir;
    struct Case
    {
        std::function<bool()> run;
        std::vector<std::string> failed;
    };
    const std::string empty = dir.write("empty.bin", "");
    std::ostringstream sink;
    std::istringstream nothing("");
    std::istringstream some("bytes");
    const Case cases[] = {
        {[&] { return processor.CopyPackage(dir.file("missing.bin"), sink); },
         {"can't open local package", "exception when copying package", "unable to copy local package"}},
        {[&] { return processor.CopyPackage(empty, sink); },
         {"can't copy local package", "exception when copying package", "unable to copy local package"}},
        {[&] { return processor.SavePackage(nothing, dir.file("out.bin")); },
         {"can't copy to local file storage", "exception copying package to local storage",
          "unable to copy package to local file storage"}},
        {[&] { return processor.SavePackage(some, dir.file("no/such/dir/out.bin")); },
         {"can't create local file storage", "exception copying package to local storage",
          "unable to copy package to local file storage"}},
    };
    for (const Case& c : cases)
    {
        log.updates.clear();
        EXPECT_FALSE(c.run());
        EXPECT_EQ(c.failed, log.Messages(StatusUpdate::failed));
    }
    EXPECT_FALSE(dir.exists("no"));

    // An output stream that fails part-way.
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    log.updates.clear();
    EXPECT_FALSE(processor.CopyPackage(dir.write("some.bin", "abc"), broken));
    EXPECT_EQ("can't completely read local package", log.Messages(StatusUpdate::failed).front());
}

TEST_F(PackageCloud, DownloadPassesThePathUnchangedAndStreamsTheBody)
{
    const std::string bytes = Bytes(3 * 8192 + 17);
    cloud.Route("GET", "/api/agents/packages/files/tool/1.0/pkg%20v1.zip", bytes);
    std::ostringstream out;
    ASSERT_TRUE(processor.DownloadPackage(cloud.Share(), "/api/agents/packages/files/tool/1.0/pkg%20v1.zip", out));
    EXPECT_TRUE(out.str() == bytes);
    EXPECT_EQ("GET /api/agents/packages/files/tool/1.0/pkg%20v1.zip HTTP/1.1\r\n\r\n", cloud.log[0].head);
    EXPECT_EQ((std::vector<std::string>{"downloading package from network storage",
                                        "download package path (/api/agents/packages/files/tool/1.0/pkg%20v1.zip)",
                                        "requesting agent package"}),
              log.Messages(StatusUpdate::processing));
    EXPECT_TRUE(log.Has(StatusUpdate::information, "agent package has been retrieved"));

    cloud.Route("GET", "/broken", "", 200, 5);
    EXPECT_FALSE(processor.DownloadPackage(cloud.Share(), "/broken", out));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("failed to download agent package",
                                                                        "failed API request to download agent package")));
    EXPECT_FALSE(processor.DownloadPackage(PackageProcessor::CloudInterfacePtr(), "/x", out));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("failed to download agent package",
                                                                        "Invalid cloud interface")));
}

} // namespace
