// Ombrix applying a colour server's package to another colour server: colour
// groups and separation maps arrive with the target's profile ids, applying
// again rewrites nothing of them, a deselected colour section leaves the
// current settings alone, and a colour row that fails puts them back.
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvt_test::Output;

using kvt_test::Json;
using kvt_test::Manifest;
using kvt_test::Node;
using kvt_test::OmbrixHarness;
using kvt_test::RunProcess;
using kvt_test::Tag;
using ::testing::HasSubstr;
using ::testing::Not;

typedef std::map<std::string, std::string> TextMap;

const std::string kCurrent = "SYSTEM.SETTINGS.CURRENT.";
// What the colour section applies, as printsim compares it.
const char* const kAppliedPrefixes[] = {
    "colour/properties/SYSTEM.SETTINGS.CURRENT.", "colour/properties/SYSTEM.ARCH.APP.ICCM.SIMULATION.ASSOC.",
    "colour/properties/SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.", "colour/spot/separations/"};

// A document of a server in the simulator root, changed in place (no program runs meanwhile).
void EditDocument(const std::string& address, const std::string& document, const std::function<void(Json&)>& edit)
{
    const std::string path = std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + address + "/" + document;
    Json doc;
    {
        Poco::FileInputStream in(path);
        doc = Poco::JSON::Parser().parse(in).extract<Json>();
    }
    edit(doc);
    Poco::FileOutputStream out(path);
    doc->stringify(out);
}

class OmbrixApplyColour : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef TROVANE_PATH
        h.config["VUPath"] = TROVANE_PATH;
#endif
        OmbrixHarness::CreateServer("colour", serverA);
        OmbrixHarness::PrintSim({"create", "colour2", serverB, "--all-features"});
        // A's locked simulation profile would not be installed on B, and the
        // associations naming it could not be translated.
        EditDocument(serverA, "icc/3.json", [](Json& doc) { doc->set("locked", false); });
    }
    void Retrieve()
    {
        kvt_test::RunResult r = h.Run({serverA, "--ImportPath=" + package});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
        ASSERT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
    }
    kvt_test::RunResult Apply(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {serverB, "--ExportPath=" + package, "--ExportManifestPath=" + summary};
        args.insert(args.end(), extra.begin(), extra.end());
        kvt_test::RunResult r = h.Run(args);
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        return r;
    }
    // B's stored colour properties below a prefix.
    TextMap PropertiesB(const std::string& prefix) const
    {
        Json doc = Poco::JSON::Parser()
                       .parse(OmbrixHarness::PrintSim({"show", serverB, "colour/properties.json"}).out)
                       .extract<Json>();
        TextMap out;
        for (const auto& member : *doc->getObject("properties")) {
            if (member.first.compare(0, prefix.size(), prefix) == 0)
                out[member.first] = member.second.convert<std::string>();
        }
        return out;
    }
    // printsim's differences of A and B in what the colour section applies.
    std::vector<std::string> AppliedDifferences() const
    {
        kvt_test::RunResult r = RunProcess(PRINTSIM_BIN, {"compare", serverA, serverB});
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            for (const char* prefix : kAppliedPrefixes) {
                if (line.compare(0, std::strlen(prefix), prefix) == 0)
                    out.push_back(line);
            }
        }
        return out;
    }
    // Keys B's colour framework was asked to write, from journal line `from` on.
    std::vector<std::string> WrittenKeys(std::size_t from = 0) const
    {
        std::vector<std::string> keys;
        const std::vector<Json> journal = OmbrixHarness::SimJournal(serverB);
        for (std::size_t i = from; i < journal.size(); ++i) {
            if (journal[i]->getValue<std::string>("fn") == "ostrel_COLR_setProperty")
                keys.push_back(journal[i]->getObject("args")->getValue<std::string>("key"));
        }
        return keys;
    }

    OmbrixHarness h;
    const std::string serverA = "127.0.0.61";
    const std::string serverB = "127.0.0.62";
    std::string package = h.dir.file("pkg.zip");
    std::string summary = h.dir.file("summary.zip");
};

TEST_F(OmbrixApplyColour, GroupsAndSeparationsArriveAndApplyingAgainRewritesNone)
{
    Retrieve();
    ASSERT_FALSE(AppliedDifferences().empty());
    Apply();
    Json root = Manifest(summary);
    EXPECT_EQ(Tag(Node(root, {"colorproperties"}), "RKNG"), "success:color properties applied");
    EXPECT_THAT(AppliedDifferences(), ::testing::IsEmpty());
    OmbrixHarness::ExpectCleanUnload(serverB);

    // Again: the associations are found equal; the settings were reset to
    // factory before the row and take the package's values once more.
    const TextMap current = PropertiesB(kCurrent);
    const std::size_t journalBefore = OmbrixHarness::SimJournal(serverB).size();
    Apply();
    root = Manifest(summary);
    EXPECT_EQ(Tag(Node(root, {"colorproperties"}), "RKNG"), "success:color properties applied");
    for (const char* name : {"SYSTEM.ARCH.APP.ICCM.SIMULATION.ASSOC.NEWSPRINT", "SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.COATED",
                             "SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT"}) {
        EXPECT_EQ(Tag(Node(root, {"colorproperties", name}), "RKNG"), "success:color property already applied")
            << name;
    }
    for (const std::string& key : WrittenKeys(journalBefore)) {
        EXPECT_EQ(key.find(".ASSOC."), std::string::npos) << key;
    }
    EXPECT_EQ(PropertiesB(kCurrent), current);
    EXPECT_THAT(AppliedDifferences(), ::testing::IsEmpty());
    OmbrixHarness::ExpectCleanUnload(serverB);

    // The rendering intent's value is right (factory and package agree) but
    // its default was changed since: it is written again, default and all.
    auto defaultB = [&](const char* name) {
        Json doc = Poco::JSON::Parser()
                       .parse(OmbrixHarness::PrintSim({"show", serverB, "colour/defaults.json"}).out)
                       .extract<Json>();
        return doc->getObject("keys")->getObject(name)->getValue<std::string>("default");
    };
    ASSERT_EQ(defaultB("RENDERINGINTENT"), "Perceptual");
    EditDocument(serverB, "colour/defaults.json", [](Json& doc) {
        doc->getObject("keys")->getObject("RENDERINGINTENT")->set("default", std::string("Saturation"));
    });
    const std::size_t journalChanged = OmbrixHarness::SimJournal(serverB).size();
    Apply();
    root = Manifest(summary);
    EXPECT_THAT(Tag(Node(root, {"colorproperties", kCurrent + "RENDERINGINTENT"}), "RKNG"),
                ::testing::StartsWith("success:"));
    EXPECT_EQ(defaultB("RENDERINGINTENT"), "Perceptual");
    const std::vector<Json> journal = OmbrixHarness::SimJournal(serverB);
    int defaultWrites = 0;
    for (std::size_t i = journalChanged; i < journal.size(); ++i) {
        defaultWrites += journal[i]->getValue<std::string>("fn") == "ostrel_CLDF_setCurrentKey_setDefaultValue" &&
                         journal[i]->getObject("args")->getValue<std::string>("name") == "RENDERINGINTENT";
    }
    EXPECT_GT(defaultWrites, 0) << "the default was not written again";
    EXPECT_EQ(PropertiesB(kCurrent), current);
    OmbrixHarness::ExpectCleanUnload(serverB);
}

TEST_F(OmbrixApplyColour, DeselectedColourLeavesTheCurrentSettings)
{
    Retrieve();
    const TextMap before = PropertiesB(kCurrent);
    kvt_test::RunResult r = Apply({"--ExportSelection=/colorproperties:false"});
    EXPECT_THAT(Output(r), Not(HasSubstr("Retrieving current color settings...")));
    EXPECT_EQ(PropertiesB(kCurrent), before);
    for (const std::string& key : WrittenKeys())
        EXPECT_NE(key.compare(0, kCurrent.size(), kCurrent), 0) << key;
    OmbrixHarness::ExpectCleanUnload(serverB);
}

TEST_F(OmbrixApplyColour, FailingColourRowPutsTheCurrentSettingsBack)
{
    Retrieve();
    // B keeps its total ink limit: the package's value is refused mid-way
    // through the settings, after others were written.
    EditDocument(serverB, "colour/properties.json", [](Json& doc) {
        doc->getArray("readOnly")->add(kCurrent + "TOTALINKLIMIT");
    });
    const TextMap before = PropertiesB(kCurrent);
    Apply();
    Json root = Manifest(summary);
    EXPECT_EQ(Tag(Node(root, {"colorproperties", kCurrent + "TOTALINKLIMIT"}), "RKNG"),
              "failed:unable to set color property");
    EXPECT_EQ(Tag(Node(root, {"colorproperties"}), "RKNG"), "failed:can't update all color properties");
    EXPECT_EQ(PropertiesB(kCurrent), before);
    // Settings written before the refused one went back with the rest.
    EXPECT_EQ(Tag(Node(root, {"colorproperties", kCurrent + "OUTPUTPROFILE"}), "RKNG"),
              "failed:not applied: the current color settings were put back");
    for (const auto& item :
         kvt_test::ColourSuccessesNotHeld(summary, kvt_test::ServerItems(serverB).items,
                                          kvt_test::ServerItems(serverA).items)) {
        ADD_FAILURE() << "reckoned applied, not held: " << item;
    }
    OmbrixHarness::ExpectCleanUnload(serverB);
}

// The second colour server's package onto the first: its current simulation
// profile is a locked one the first server lacks, so the settings group
// fails and is put back, and none of its settings counts as applied.
TEST_F(OmbrixApplyColour, SettingsPutBackAfterAFailedOneAreNotReckonedApplied)
{
    const std::string packageB = h.dir.file("pkg-b.zip");
    kvt_test::RunResult r = h.Run({serverB, "--ImportPath=" + packageB});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    Json shown = Poco::JSON::Parser()
                     .parse(OmbrixHarness::PrintSim({"show", serverA, "colour/properties.json"}).out)
                     .extract<Json>();
    const std::string before = kvt_test::Text(shown->getObject("properties"));

    // (Its patches would take the updater's minute to install.)
    r = h.Run({serverA, "--ExportPath=" + packageB, "--ExportManifestPath=" + summary,
               "--ExportSelection=/patchlog:false"});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    Json root = Manifest(summary);
    EXPECT_EQ(Tag(Node(root, {"colorproperties", kCurrent + "SIMULATIONPROFILE"}), "RKNG"),
              "failed:Setting uses an invalid profile");
    const kvt_test::Items a = kvt_test::ServerItems(serverA).items, b = kvt_test::ServerItems(serverB).items;
    int settings = 0, applied = 0;
    for (const auto& item : a) {
        if (item.first.rfind("colour:" + kCurrent, 0) == 0) {
            ++settings;
            applied += Tag(Node(root, {"colorproperties", item.first.substr(7)}), "RKNG").rfind("success", 0) == 0;
        }
    }
    EXPECT_EQ(settings, 9);
    EXPECT_EQ(applied, 0) << "the server holds none of the package's settings";
    for (const auto& item : kvt_test::ColourSuccessesNotHeld(summary, a, b)) {
        ADD_FAILURE() << "reckoned applied, not held: " << item;
    }
    shown = Poco::JSON::Parser()
                .parse(OmbrixHarness::PrintSim({"show", serverA, "colour/properties.json"}).out)
                .extract<Json>();
    Poco::JSON::Object::Ptr after = shown->getObject("properties");
    const Json old = Poco::JSON::Parser().parse(before).extract<Json>();
    for (const auto& member : *old) {
        if (member.first.rfind(kCurrent, 0) == 0) {
            EXPECT_EQ(after->getValue<std::string>(member.first), member.second.toString()) << member.first;
        }
    }
    OmbrixHarness::ExpectCleanUnload(serverA);
}

} // namespace
