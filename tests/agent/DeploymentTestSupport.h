// Helpers of the deployment tests: a fixture that signs packages with a key
// pair of its own, and one that deploys and undeploys them below a package
// root of its own.
#pragma once

#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/agent/PackageTestSupport.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipBytes.h"

#include <Poco/Crypto/RSAKey.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace deploy_test {

// A fresh 2048-bit RSA key pair as PEM texts.
struct KeyPair
{
    std::string publicPem;
    std::string privatePem;
};

inline KeyPair MakeKeyPair()
{
    Poco::Crypto::RSAKey key(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    std::ostringstream pub, pri;
    key.save(&pub, &pri, "");
    return KeyPair{pub.str(), pri.str()};
}

// A suite whose packages are signed with one key pair made for it; the
// processor reports to the log.
class SignedPackageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SignatureTool::Initialize();
        Keys() = MakeKeyPair();
    }

    static void TearDownTestSuite() { SignatureTool::Uninitialize(); }

    static KeyPair& Keys()
    {
        static KeyPair keys;
        return keys;
    }

    // The sha256 signature of the bytes in the format.
    std::string Sign(const std::string& bytes, const std::string& format = "Base64")
    {
        std::istringstream key(Keys().privatePem), message(bytes);
        std::ostringstream signature;
        EXPECT_TRUE(processor.SignMessage(tool, key, "", "sha256", format, message, &signature));
        return signature.str();
    }

    pkg_test::StatusLog log;
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), log.event};
    SignatureTool tool{log.event, Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE};
};

using kvt_test::MakeZip;

using Poco::JSON::Object;

inline Object::Ptr ParseObject(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

inline std::string Compact(const Object& object)
{
    std::ostringstream out;
    object.stringify(out, 0);
    return out.str();
}

inline bool IsExecutable(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

class PackageDeployment : public deploy_test::SignedPackageTest
{
protected:
    void SetUp() override
    {
        pkg_test::ResetLibrary();
        root = area.file("pkgs/");
        Poco::File(root).createDirectories();
        Poco::File(area.file("outside")).createDirectories();
    }

    std::string VersionDir(const std::string& version) const { return root + "tool/" + version + "/"; }

    // A package of "tool" whose deploy section (JSON text) gets a local
    // source holding the bytes, signed unless a signature is given.
    Object::Ptr Package(const std::string& version, const std::string& bytes, const std::string& deploy,
                        const std::string& signature = std::string())
    {
        Object::Ptr section = ParseObject(deploy);
        if (!section->has("locsrcpath") && !section->has("netsrcpath"))
            section->set("locsrcpath", area.write("src/" + version + "-" + std::to_string(++files), bytes));
        Object::Ptr package = new Object();
        package->set("pkgname", "tool");
        package->set("version", version);
        package->set("pkgsig", signature.empty() ? Sign(bytes) : signature);
        package->set("deploy", section);
        return package;
    }

    // An "uninstaller" section for the package: the script is signed and
    // run with the version directory as its argument.
    void AddUninstaller(Object::Ptr package, const std::string& script, const std::string& extra = "{}")
    {
        Object::Ptr section = ParseObject(extra);
        section->set("type", "uninstaller");
        if (!section->has("targetname"))
            section->set("targetname", "uninstall.sh");
        section->set("args", "{inspath}");
        section->set("sig", Sign(script));
        section->set("locsrcpath", area.write("src/uninstall-" + std::to_string(++files), script));
        package->set("undeploy", section);
    }

    TxtSubstitution::ContextPtr Context(const std::string& version)
    {
        TxtSubstitution::ContextPtr context = processor.txt.CreateNewContext();
        context->UpdateSubstitutionTable("{inspath}", VersionDir(version));
        return context;
    }

    bool Deploy(Object::Ptr package)
    {
        const std::string version = package->getValue<std::string>("version");
        std::stringstream key(Keys().publicPem);
        return processor.DeployPackage(*Context(version), tool, cloud.Share(), package, key, "sha256", "tool",
                                       version, package->getValue<std::string>("pkgsig"), "Base64", root,
                                       root + "tool/", VersionDir(version));
    }

    // The undeploy step of an "undeploy" directive; the failure text when it fails.
    std::string Undeploy(Object::Ptr package, bool installed = true)
    {
        const std::string version = package->getValue<std::string>("version");
        std::stringstream key(Keys().publicPem);
        try
        {
            processor.UndeployDirectivePackage(*Context(version), tool, cloud.Share(), package, key, "sha256",
                                               "tool", package->getValue<std::string>("pkgsig"), "Base64", root,
                                               root + "tool/", VersionDir(version), installed);
        }
        catch (const Poco::Exception& exc)
        {
            return exc.message();
        }
        return std::string();
    }

    std::string Delete(Object::Ptr package, bool installed = true)
    {
        const std::string version = package->getValue<std::string>("version");
        try
        {
            processor.DeleteDirectivePackage(package, root, root + "tool/", VersionDir(version), installed);
        }
        catch (const Poco::Exception& exc)
        {
            return exc.message();
        }
        return std::string();
    }

    bool LibraryHolds(const std::string& version)
    {
        const Poco::JSON::Query query(pkg_test::LibraryRoot());
        return !processor.QueryLibrary(query, "tool", version, nullptr).isNull();
    }

    // Names found below the test area outside the package root.
    std::vector<std::string> Outside()
    {
        std::vector<std::string> names;
        Poco::File(area.file("outside")).list(names);
        return names;
    }

    kvt_test::TempDir area;
    std::string root;
    pkg_test::ScriptedCloud cloud;
    int files = 0;
};

constexpr char kToolScript[] = "#!/bin/sh\necho tool-1.0\n";

} // namespace deploy_test
