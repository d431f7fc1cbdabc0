// Ombrix applying a colour server's ICC profiles, profile settings,
// measurement data and media profile associations to another server; a
// second apply creates and deletes no profile; a profile of the same
// description with other bytes is replaced without ever leaving the target
// without it, also when the install fails.
#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kvt_test::Output;

using kvt_test::Json;
using kvt_test::Manifest;
using kvt_test::Node;
using kvt_test::OmbrixHarness;
using kvt_test::Tag;
using ::testing::HasSubstr;

std::string SimPath(const std::string& address, const std::string& document)
{
    return std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + address + "/" + document;
}

Json ReadDocument(const std::string& address, const std::string& document)
{
    Poco::FileInputStream in(SimPath(address, document));
    return Poco::JSON::Parser().parse(in).extract<Json>();
}

// A document of a server changed in place (no program runs meanwhile).
void EditDocument(const std::string& address, const std::string& document, const std::function<void(Json&)>& edit)
{
    Json doc = ReadDocument(address, document);
    edit(doc);
    Poco::FileOutputStream out(SimPath(address, document));
    doc->stringify(out);
}

std::string ReadBytes(const std::string& address, const std::string& file)
{
    Poco::FileInputStream in(SimPath(address, file));
    std::string bytes;
    Poco::StreamCopier::copyToString(in, bytes);
    return bytes;
}

std::string WithoutBOM(const std::string& text)
{
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

std::string Text(const Json& object, const std::string& name)
{
    return object && object->has(name) ? object->getValue<std::string>(name) : std::string();
}

// One server's profiles: description -> number.
std::map<std::string, int> Profiles(const std::string& address)
{
    std::map<std::string, int> out;
    Poco::File folder(SimPath(address, "icc"));
    std::vector<std::string> names;
    folder.list(names);
    for (const std::string& name : names) {
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        Json doc = ReadDocument(address, "icc/" + name);
        if (doc->has("id"))
            out[WithoutBOM(Text(doc, "description"))] = std::stoi(name.substr(0, name.size() - 5));
    }
    return out;
}

std::string ProfileProperty(const std::string& address, int number, const std::string& name)
{
    return Text(ReadDocument(address, "icc/" + std::to_string(number) + ".json")->getObject("properties"), name);
}

std::string ColourProperty(const std::string& address, const std::string& key)
{
    return Text(ReadDocument(address, "colour/properties.json")->getObject("properties"), key);
}

// The description a profile reference ("%3", "3" or a description) names.
std::string Named(const std::string& address, const std::string& reference)
{
    std::string id = !reference.empty() && reference[0] == '%' ? reference.substr(1) : reference;
    for (const auto& profile : Profiles(address)) {
        if (std::to_string(profile.second) == id || profile.first == WithoutBOM(reference))
            return profile.first;
    }
    return reference.empty() ? reference : "(missing " + reference + ")";
}

// Media by name and size: the descriptions their front and back name.
std::map<std::string, std::string> MediaSides(const std::string& address)
{
    std::map<std::string, std::string> out;
    Poco::File folder(SimPath(address, "catalog/media"));
    std::vector<std::string> names;
    folder.list(names);
    for (const std::string& name : names) {
        Json values = ReadDocument(address, "catalog/media/" + name)->getObject("values");
        if (!values)
            continue;
        const std::string key = Text(values, "DescriptiveName") + "|" + Text(values, "Dimension") + "|" +
                                Text(values, "MediaWeight");
        out[key] = Named(address, Text(values, "FrontColorProfile")) + " / " +
                   Named(address, Text(values, "BackColorProfile"));
    }
    return out;
}

class OmbrixApplyProfiles : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef TROVANE_PATH
        h.config["VUPath"] = TROVANE_PATH;
#endif
    }
    void Seed(const std::string& kindB)
    {
        OmbrixHarness::CreateServer("colour", serverA);
        OmbrixHarness::CreateServer(kindB, serverB);
        // A locked profile travels without its data and cannot be installed on
        // a server that lacks it; unlocked, the whole set is carried over.
        EditDocument(serverA, "icc/3.json", [](Json& doc) { doc->set("locked", false); });
        kvt_test::RunResult r = h.Run({serverA, "--ImportPath=" + package});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
        ASSERT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
    }
    Json Apply()
    {
        kvt_test::RunResult r = h.Run({serverB, "--ExportPath=" + package, "--ExportManifestPath=" + summary});
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        OmbrixHarness::ExpectCleanUnload(serverB);
        return Manifest(summary);
    }
    std::vector<std::string> Calls(std::size_t from, const std::string& function) const
    {
        std::vector<std::string> calls;
        const std::vector<Json> journal = OmbrixHarness::SimJournal(serverB);
        for (std::size_t i = from; i < journal.size(); ++i) {
            if (journal[i]->getValue<std::string>("fn") == function)
                calls.push_back(journal[i]->getObject("args")->optValue<std::string>("id", ""));
        }
        return calls;
    }

    OmbrixHarness h;
    const std::string serverA = "127.0.0.71";
    const std::string serverB = "127.0.0.72";
    std::string package = h.dir.file("pkg.zip");
    std::string summary = h.dir.file("summary.zip");
};

TEST_F(OmbrixApplyProfiles, ProfilesSettingsMeasurementsAndMediaArriveThenApplyingAgainChangesNoProfile)
{
    Seed("colour2");
    Json root = Apply();
    EXPECT_EQ("success:profiles applied", Tag(Node(root, {"profilesdesc"}), "RKNG"));
    EXPECT_EQ("success:media associations applied", Tag(Node(root, {"mediaassociations"}), "RKNG"));

    const std::map<std::string, int> profilesA = Profiles(serverA), profilesB = Profiles(serverB);
    ASSERT_EQ(5u, profilesA.size());
    for (const auto& profile : profilesA) {
        SCOPED_TRACE(profile.first);
        ASSERT_TRUE(profilesB.count(profile.first));
        const int a = profile.second, b = profilesB.at(profile.first);
        EXPECT_EQ(ReadBytes(serverA, "icc/" + std::to_string(a) + ".icc"),
                  ReadBytes(serverB, "icc/" + std::to_string(b) + ".icc"));
        for (const char* setting : {"GCR", "INKLIMIT", "RENDERINTENT", "PAPERWHITE", "PRESERVEK"})
            EXPECT_EQ(ProfileProperty(serverA, a, setting), ProfileProperty(serverB, b, setting)) << setting;
        const std::string measurementA = ProfileProperty(serverA, a, "MEAS");
        if (measurementA.empty())
            continue;
        const std::string measurementB = ProfileProperty(serverB, b, "MEAS");
        ASSERT_FALSE(measurementB.empty());
        for (const char* field : {"DESC", "COMMENTS", "RECPAPER", "PRODCODE"}) {
            const std::string key = std::string(".") + field;
            EXPECT_EQ(ColourProperty(serverA, "DATANAME.MEAS." + measurementA + key),
                      WithoutBOM(ColourProperty(serverB, "DATANAME.MEAS." + measurementB + key)))
                << field;
        }
    }
    // Every medium of A that B has (after the merge) holds the same profiles.
    const std::map<std::string, std::string> mediaA = MediaSides(serverA), mediaB = MediaSides(serverB);
    std::size_t compared = 0;
    for (const auto& medium : mediaA) {
        if (!mediaB.count(medium.first))
            continue;
        EXPECT_EQ(medium.second, mediaB.at(medium.first)) << medium.first;
        ++compared;
    }
    EXPECT_LT(20u, compared);

    // Again: no profile created or deleted, each one found equal.
    const std::size_t before = OmbrixHarness::SimJournal(serverB).size();
    root = Apply();
    EXPECT_THAT(Calls(before, "ostrel_ICCM_createProfile"), ::testing::IsEmpty());
    EXPECT_THAT(Calls(before, "ostrel_ICCM_deleteProfile"), ::testing::IsEmpty());
    EXPECT_THAT(Calls(before, "PCAT_updateColorProfileAssociation"), ::testing::IsEmpty());
    EXPECT_EQ("success:profile already applied to Velmar", Tag(Node(root, {"profilesdesc", "OUTPUT", "1"}), "RKNG"));
    EXPECT_EQ("success:profile already applied to Velmar",
              Tag(Node(root, {"profilesdesc", "DEVICELINK", "5"}), "RKNG"));
    EXPECT_EQ("success:profiles applied", Tag(Node(root, {"profilesdesc"}), "RKNG"));
    EXPECT_EQ("success:media associations already applied", Tag(Node(root, {"mediaassociations", "7"}), "RKNG"));
}

// B holds A's "House Coated Press v3" (B's %1) with other bytes; two
// associations and four media name it.
TEST_F(OmbrixApplyProfiles, SameDescriptionOtherBytesIsReplacedOrKeptWhenTheInstallFails)
{
    const std::string coated = "House Coated Press v3";
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "install failing" : "install working");
        Seed("colour");
        std::string old = ReadBytes(serverB, "icc/1.icc");
        old[300] = static_cast<char>(old[300] ^ 0x5A);
        {
            Poco::FileOutputStream out(SimPath(serverB, "icc/1.icc"));
            out << old;
        }
        if (failing)
            OmbrixHarness::PrintSim({"fault", serverB, "ostrel_ICCM_createProfile", "--status", "-3", "--from", "1",
                                     "--count", "1"});
        Json root = Apply();
        const int now = Profiles(serverB).at(coated);
        EXPECT_NE(1, now);
        EXPECT_EQ(failing ? old : ReadBytes(serverA, "icc/1.icc"), ReadBytes(serverB, "icc/" + std::to_string(now) + ".icc"));
        EXPECT_EQ(failing ? "failed:unable to apply profile" : "success:profile applied to Velmar",
                  Tag(Node(root, {"profilesdesc", "OUTPUT", "1"}), "RKNG"));
        for (const char* association : {"DEFAULT", "COATED"})
            EXPECT_EQ(coated, Named(serverB, ColourProperty(serverB, std::string("SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.") +
                                                                       association)))
                << association;
        for (const char* medium : {"7", "8", "10", "12"}) {
            Json values = ReadDocument(serverB, std::string("catalog/media/") + medium + ".json")->getObject("values");
            EXPECT_EQ(coated, Named(serverB, Text(values, "FrontColorProfile"))) << medium;
            EXPECT_EQ(coated, Named(serverB, Text(values, "BackColorProfile"))) << medium;
        }
        Poco::File(SimPath(serverA, "")).remove(true);
        Poco::File(SimPath(serverB, "")).remove(true);
    }
}

} // namespace
