// Package resolution, key trust and package transfer against the local
// cloud service, through the cloud-interface library; the requests the
// service received are read back from its journal.
#include "agent/packages/PackageProcessor.h"
#include "tests/agent/PackageTestSupport.h"
#include "tests/support/LocalCloudFixture.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using CmdPackages::StatusUpdate;
using Poco::JSON::Object;

std::string Sha256(const std::string& data)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(data);
    return Poco::Crypto::DigestEngine::digestToHex(engine.digest());
}

class PackageService : public kvt_test::LocalCloudFixture<>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LocalCloudFixture::SetUp());
        pkg_test::ResetLibrary();
    }

    // "METHOD path" of every request the service received since the mark.
    std::vector<std::string> Requests(std::size_t from = 0) const
    {
        std::vector<std::string> result;
        const std::vector<Object::Ptr> entries = service.entries("request");
        for (std::size_t i = from; i < entries.size(); ++i)
            result.push_back(entries[i]->getValue<std::string>("method") + " " + entries[i]->getValue<std::string>("path"));
        return result;
    }

    std::string Publish(const std::string& name, const std::string& version, const std::string& package)
    {
        const std::string text = R"({"package": )" + package + "}";
        service.store().write("library/directive_" + name + "_" + version + ".json", text);
        return Sha256(text);
    }

    Object::Ptr Resolve(const std::string& name, std::string& version, bool& newPackage, const std::string& pkghash = "")
    {
        const Poco::JSON::Query query(Poco::JSON::Parser().parse(R"({"directive": {"pkgversioncheck": "60"}})"));
        return processor.ResolvePackage(working, name, version, pkghash, query, Poco::Timestamp(), newPackage);
    }

    pkg_test::StatusLog log;
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), log.event};
};

TEST_F(PackageService, FetchesByNameRefreshesAfterTheIntervalAndUpgrades)
{
    Publish("tool", "latest", R"({"version": "1.0"})");
    const std::string hash10 = Publish("tool", "1.0", R"({"version": "1.0", "pkgsig": "s1", "deploy": {}, "execute": {"sig": "e1"}})");

    std::string version = "latest";
    bool newPackage = false;
    Object::Ptr package = Resolve("tool", version, newPackage);
    EXPECT_TRUE(newPackage);
    EXPECT_EQ("1.0", version);
    EXPECT_EQ(hash10, package->getValue<std::string>("pkghash"));
    const std::string library = "GET /api/agents/packages/library/";
    EXPECT_EQ((std::vector<std::string>{library + "pkginfo_tool_latest", library + "directive_tool_latest",
                                        library + "pkginfo_tool_1.0", library + "directive_tool_1.0"}),
              Requests());

    // Within the interval: from the library, no request.
    version = "latest";
    EXPECT_EQ(package.get(), Resolve("tool", version, newPackage).get());
    EXPECT_FALSE(newPackage);
    EXPECT_EQ(4u, Requests().size());

    // The interval has passed and the service names a newer version.
    pkg_test::LibraryRoot()->getObject("tool")->set(
        "latesttimecheck", Poco::Int64((Poco::Timestamp() - 61 * Poco::Timespan::SECONDS).epochMicroseconds()));
    Publish("tool", "latest", R"({"version": "2.0"})");
    const std::string hash20 = Publish("tool", "2.0", R"({"version": "2.0", "pkgsig": "s2", "deploy": {}, "execute": {"sig": "e2"}})");
    version = "latest";
    package = Resolve("tool", version, newPackage, "sender-has-another-hash");
    EXPECT_TRUE(newPackage);
    EXPECT_EQ("2.0", version);
    EXPECT_EQ(hash20, package->getValue<std::string>("pkghash"));
    EXPECT_EQ((std::vector<std::string>{library + "pkginfo_tool_latest", library + "directive_tool_latest",
                                        library + "pkginfo_tool_2.0", library + "directive_tool_2.0"}),
              Requests(4));
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "Stopping command monitor before upgrade"));
}

TEST_F(PackageService, NothingLeavesThePackageRoot)
{
    kvt_test::TempDir area;
    const std::string root = area.file("pkgs/");
    Poco::File(root).createDirectories();

    const std::size_t before = Requests().size();
    for (const char* name : {"../escape", "..", "a/b", "%2e%2e"})
    {
        std::string version = "latest";
        bool newPackage = false;
        EXPECT_THROW(Resolve(name, version, newPackage), Poco::Exception) << name;
    }
    EXPECT_EQ(before, Requests().size());

    // A latest version that names a path is not fetched, and no directory is formed for it.
    Publish("tool", "latest", R"({"version": "../../escape"})");
    std::string version = "latest";
    bool newPackage = false;
    EXPECT_THROW(Resolve("tool", version, newPackage), Poco::Exception);
    for (const std::string& request : Requests(before))
        EXPECT_EQ(std::string::npos, request.find("escape")) << request;
    std::string directory;
    EXPECT_FALSE(processor.FormPackageDirectory(root + "tool/", "..", &directory));

    std::vector<std::string> entries;
    Poco::File(area.directory()).list(entries);
    EXPECT_EQ(std::vector<std::string>{"pkgs"}, entries);
}

TEST_F(PackageService, KeysAreConfirmedOnceInOrderAndTheServiceKeyIsKept)
{
    service.store().write("keys/signature.pem", "-----CLOUD KEY-----\n");
    service.store().write("keys/trusted/caller.pem", "-----CALLER KEY-----\n");

    std::stringstream chosen;
    ASSERT_TRUE(processor.RetrievePublicKey(working, nullptr, "-----CALLER KEY-----\n", "-----PACKET KEY-----\n", &chosen));
    EXPECT_EQ("-----CALLER KEY-----\n", chosen.str());

    // The refused packet key is asked again; the confirmed caller key is not.
    chosen.str("");
    ASSERT_TRUE(processor.RetrievePublicKey(working, nullptr, "-----CALLER KEY-----\n", "-----PACKET KEY-----\n", &chosen));
    EXPECT_EQ("-----CALLER KEY-----\n", chosen.str());

    // Neither key: the service's own, requested once.
    for (int i = 0; i < 2; ++i)
    {
        chosen.str("");
        ASSERT_TRUE(processor.RetrievePublicKey(working, nullptr, "", "", &chosen));
        EXPECT_EQ("-----CLOUD KEY-----\n", chosen.str());
    }

    const std::vector<Object::Ptr> entries = service.entries("request");
    const std::vector<std::string> verify = {"POST", "/api/agents/packages/key/verify"};
    struct Expected
    {
        const char* method;
        const char* path;
        const char* body;
    };
    const Expected expected[] = {
        {"POST", "/api/agents/packages/key/verify", R"({"signaturekey":"-----PACKET KEY-----\n"})"},
        {"POST", "/api/agents/packages/key/verify", R"({"signaturekey":"-----CALLER KEY-----\n"})"},
        {"POST", "/api/agents/packages/key/verify", R"({"signaturekey":"-----PACKET KEY-----\n"})"},
        {"GET", "/api/agents/packages/key", nullptr},
    };
    ASSERT_EQ(4u, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        EXPECT_EQ(expected[i].method, entries[i]->getValue<std::string>("method")) << i;
        EXPECT_EQ(expected[i].path, entries[i]->getValue<std::string>("path")) << i;
        if (expected[i].body)
            EXPECT_EQ(expected[i].body, entries[i]->getValue<std::string>("body")) << i;
        else
            EXPECT_EQ(0, entries[i]->getValue<int>("bodySize")) << i;
    }
    EXPECT_EQ(1, log.Count(StatusUpdate::information, "public key has been retrieved"));
}

TEST_F(PackageService, LargePackageFilesArriveByteExact)
{
    std::string bytes(32 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7919 + (i >> 13)) & 0xff);
    service.store().write("files/tool/2.0/tool.zip", bytes);

    kvt_test::TempDir area;
    std::string nameDir, versionDir;
    ASSERT_TRUE(processor.FormPackageDirectory(area.file("pkgs"), "tool", &nameDir));
    ASSERT_TRUE(processor.FormPackageDirectory(nameDir, "2.0", &versionDir));
    ASSERT_TRUE(processor.CreatePackageDirectory(versionDir));

    std::stringstream download;
    ASSERT_TRUE(processor.DownloadPackage(working, "/api/agents/packages/files/tool/2.0/tool.zip", download));
    ASSERT_TRUE(processor.SavePackage(download, versionDir + "tool.zip"));
    EXPECT_TRUE(kvt_test::ReadFile(versionDir + "tool.zip") == bytes);

    std::stringstream copy;
    ASSERT_TRUE(processor.CopyPackage(versionDir + "tool.zip", copy));
    EXPECT_TRUE(copy.str() == bytes);
    EXPECT_EQ((std::vector<std::string>{"GET /api/agents/packages/files/tool/2.0/tool.zip"}), Requests());
}

} // namespace
