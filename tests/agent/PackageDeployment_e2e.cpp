// Deployment and undeployment with files fetched from the local cloud
// service's network storage through the cloud-interface library.
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/agent/DeploymentTestSupport.h"
#include "tests/agent/PackageTestSupport.h"
#include "tests/support/LocalCloudFixture.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;
using Poco::JSON::Object;

const char kFiles[] = "/api/agents/packages/files/";

class DeploymentService : public kvt_test::LocalCloudFixture<deploy_test::SignedPackageTest>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LocalCloudFixture::SetUp());
        pkg_test::ResetLibrary();
        root = area.file("pkgs/");
    }

    // Puts the file on the service and names it in a section of the given type.
    Object::Ptr Section(const std::string& file, const std::string& bytes, const std::string& type,
                        const std::string& targetname)
    {
        service.store().write("files/" + file, bytes);
        Object::Ptr section = new Object();
        section->set("type", type);
        section->set("targetname", targetname);
        section->set("netsrcpath", kFiles + file);
        return section;
    }

    std::string VersionDir(const std::string& version) const { return root + "tool/" + version + "/"; }

    bool Deploy(Object::Ptr package)
    {
        const std::string version = package->getValue<std::string>("version");
        TxtSubstitution::ContextPtr context = processor.txt.CreateNewContext();
        context->UpdateSubstitutionTable("{inspath}", VersionDir(version));
        std::stringstream key(Keys().publicPem);
        return processor.DeployPackage(*context, tool, working, package, key, "sha256", "tool", version,
                                       package->getValue<std::string>("pkgsig"), "Hex", root, root + "tool/",
                                       VersionDir(version));
    }

    std::vector<std::string> Downloads() const
    {
        std::vector<std::string> paths;
        for (const Object::Ptr& entry : service.entries("request"))
            paths.push_back(entry->getValue<std::string>("path"));
        return paths;
    }

    kvt_test::TempDir area;
    std::string root;
};

TEST_F(DeploymentService, DeploysFromNetworkStorageAndUndeploysThroughTheUninstaller)
{
    const std::string archive = deploy_test::MakeZip({{"bin/tool.sh", "#!/bin/sh\necho tool\n"}});
    const std::string uninstallLog = area.file("uninstall.log");
    const std::string uninstaller = "#!/bin/sh\necho \"$1\" >> '" + uninstallLog + "'\n";

    Object::Ptr package = new Object();
    package->set("version", "1.0");
    package->set("pkgsig", Sign(archive, "Hex"));
    package->set("deploy", Section("tool-1.0.zip", archive, "compressed", "tool.zip"));
    Object::Ptr undeploy = Section("uninstall.sh", uninstaller, "uninstaller", "uninstall.sh");
    undeploy->set("args", "{inspath}");
    undeploy->set("sig", Sign(uninstaller, "Hex"));
    package->set("undeploy", undeploy);

    ASSERT_TRUE(Deploy(package));
    EXPECT_EQ("#!/bin/sh\necho tool\n", kvt_test::ReadFile(VersionDir("1.0") + "bin/tool.sh"));
    EXPECT_TRUE(Poco::File(VersionDir("1.0") + "package-directive.json").exists());
    EXPECT_EQ(std::vector<std::string>{std::string(kFiles) + "tool-1.0.zip"}, Downloads());

    // A file changed on the service after signing is refused; 1.0 stays as it was.
    Object::Ptr next = new Object();
    next->set("version", "2.0");
    next->set("pkgsig", Sign(archive, "Hex"));
    next->set("deploy", Section("tool-2.0.zip", archive + "tail", "compressed", "tool.zip"));
    next->set("undeploy", undeploy);
    EXPECT_FALSE(Deploy(next));
    EXPECT_FALSE(Poco::File(uninstallLog).exists());
    EXPECT_TRUE(Poco::File(VersionDir("1.0") + "bin/tool.sh").exists());
    EXPECT_FALSE(Poco::File(VersionDir("2.0")).exists());

    TxtSubstitution::ContextPtr context = processor.txt.CreateNewContext();
    std::stringstream key(Keys().publicPem);
    processor.UndeployDirectivePackage(*context, tool, working, package, key, "sha256", "tool",
                                       package->getValue<std::string>("pkgsig"), "Hex", root, root + "tool/",
                                       VersionDir("1.0"), true);
    EXPECT_EQ(VersionDir("1.0") + "\n", kvt_test::ReadFile(uninstallLog));
    EXPECT_FALSE(Poco::File(root + "tool").exists());
    EXPECT_EQ((std::vector<std::string>{std::string(kFiles) + "tool-1.0.zip", std::string(kFiles) + "tool-2.0.zip",
                                        std::string(kFiles) + "uninstall.sh"}),
              Downloads());
}

} // namespace
