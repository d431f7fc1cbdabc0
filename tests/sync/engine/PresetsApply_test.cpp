// Presets and logical printers of server A's package applied to server B:
// what B holds afterwards, what a second apply leaves alone, deselected and
// refused items, and preflight rules ids that would leave their folder.
#include "platform/quorl/QuorlResman.h"
#include "platform/tavik/TavikLP.h"
#include "sync/engine/PresetsPutBack.h"
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ApplyTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using apply_test::ApplyRun;
typedef CVelmarSync::ReckoningMap ReckoningMap;

std::string at(const ReckoningMap& r, const std::string& path)
{
    auto it = r.find(path);
    return it == r.end() ? "<none>" : it->second;
}

// Attribute lists as name-sorted text: B's re-created items hold them in another order.
std::string attributesText(Poco::JSON::Array::Ptr attrs)
{
    std::vector<std::string> parts;
    for (std::size_t i = 0; attrs && i < attrs->size(); ++i) {
        Poco::JSON::Object::Ptr a = attrs->getObject(unsigned(i));
        std::string part = a->optValue<std::string>("name", "") + "=" + a->optValue<std::string>("value", "");
        if (a->optValue<bool>("locked", false))
            part += "(locked)";
        if (a->has("children"))
            part += "{" + attributesText(a->getArray("children")) + "}";
        parts.push_back(part);
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts)
        out += p + ";";
    return out;
}

// Item name -> attributes and files, as printsim compares them (default printer left out).
std::map<std::string, std::string> items(const std::string& address, const std::string& which)
{
    osim::Json all = printsim::comparePrinters(session_test::server(address));
    osim::Json section = which == "presets" ? all->getObject("resources")->getObject("preset")
                                            : all->getObject("logicalPrinters");
    std::map<std::string, std::string> out;
    for (const auto& name : section->getNames()) {
        osim::Json item = section->getObject(name);
        std::string text = attributesText(item->getArray("attributes"));
        if (item->has("files")) {
            std::ostringstream files;
            Poco::JSON::Stringifier::condense(item->getObject("files"), files);
            text += " files " + files.str();
        }
        if (item->has("preflightFile"))
            text += " preflight " + item->getValue<std::string>("preflightFile");
        out[name] = text;
    }
    return out;
}

// The whole printers document of B: the default printer included.
std::string printersDocument(const std::string& address)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(session_test::server(address).read("printers.json"), out);
    return out.str();
}

std::size_t changes(const std::string& address)
{
    std::size_t n = 0;
    for (const char* fn : {"RESMAN_createResource", "RESMAN_deleteResource", "RESMAN_addFile", "RESMAN_updateFile",
                           "LP_create", "LP_delete", "FT_write", "FT_delete"})
        n += session_test::journal(address, fn).size();
    return n;
}

bool applyBoth(ApplyRun& run)
{
    const bool presets = run(&CVelmarSync::ApplyPresets, "presets");
    const bool printers = run(&CVelmarSync::ApplyLogicalPrinters, "logicalprinters");
    return presets && printers;
}

TEST(PresetsApply, PackageOfAMakesBsPresetsAndPrintersEqualAndASecondApplyChangesNothing)
{
    ApplyRun run("colour", "colour2");
    session_test::Books books;
    const auto presetsB = items(run.addressB, "presets");
    const auto printersB = items(run.addressB, "logicalprinters");
    osim::Json before = session_test::server(run.addressB).read("printers.json");
    std::string bDefault;
    {
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(before->getArray("printers")->getObject(3), text);
        bDefault = text.str();
    }

    EXPECT_TRUE(applyBoth(run));
    EXPECT_EQ(at(run.reckoning, "/presets"), "success:presets applied");
    EXPECT_EQ(at(run.reckoning, "/presets/Colour Proof"), "success:preset applied");
    EXPECT_EQ(at(run.reckoning, "/logicalprinters"), "success:logical printers applied");
    EXPECT_EQ(at(run.reckoning, "/logicalprinters/Proof_hold"), "success:logical printer applied");
    EXPECT_EQ(at(run.reckoning, "/logicalprinters/Default Printer"), "success:skipped this logical printer");

    // Every item of A is on B as A has it; B's own other items stay.
    for (const char* section : {"presets", "logicalprinters"}) {
        const auto a = items(run.addressA, section);
        const auto b = items(run.addressB, section);
        const auto& oldB = std::string(section) == "presets" ? presetsB : printersB;
        for (const auto& item : a)
            EXPECT_EQ(at(b, item.first), item.second) << section << "/" << item.first;
        for (const auto& item : oldB) {
            if (!a.count(item.first)) {
                EXPECT_EQ(at(b, item.first), item.second) << section << "/" << item.first;
            }
        }
    }
    // The preflight rules file landed at its path below the root, with A's bytes.
    std::string rulesA, rulesB;
    ASSERT_TRUE(session_test::server(run.addressA).readBytes("files/not-scsi0/preflight/proof-rules.xml", rulesA));
    ASSERT_TRUE(session_test::server(run.addressB).readBytes("files/not-scsi0/preflight/proof-rules.xml", rulesB));
    EXPECT_EQ(rulesA, rulesB);
    // B's default printer is untouched.
    {
        osim::Json after = session_test::server(run.addressB).read("printers.json");
        bool found = false;
        for (std::size_t i = 0; i < after->getArray("printers")->size(); ++i) {
            std::ostringstream text;
            Poco::JSON::Stringifier::condense(after->getArray("printers")->getObject(unsigned(i)), text);
            found = found || text.str() == bDefault;
        }
        EXPECT_TRUE(found) << "B's default printer changed: " << bDefault;
    }

    // Again: every item is already there, nothing is deleted, created or written.
    const std::size_t changed = changes(run.addressB);
    run.prepare();
    EXPECT_TRUE(applyBoth(run));
    EXPECT_EQ(changes(run.addressB), changed);
    for (const auto& r : run.reckoning) {
        if (r.first == "/presets" || r.first == "/logicalprinters")
            continue;
        const bool isDefault = r.first == "/logicalprinters/Default Printer";
        EXPECT_EQ(r.second, isDefault ? "success:skipped this logical printer" : "success:already applied")
            << r.first;
    }
    books.expectBalanced();
}

TEST(PresetsApply, DeselectedOnlyPresetLeavesBUntouched)
{
    ApplyRun run("colour", "colour2");
    // A package whose presets section holds one item, and that item deselected.
    run.usePackage(apply_test::retrievePackage(run.addressA, {{"/presets/Colour Proof", "false"}}),
                   {{"/presets/Office Colour", "false"}});
    // Its only item deselected, the section is not in the culled manifest at all.
    ASSERT_TRUE(run.manifest);
    EXPECT_FALSE(run.manifest->has("presets"));
    const auto presetsB = items(run.addressB, "presets");
    const std::size_t changed = changes(run.addressB);

    EXPECT_TRUE(run(&CVelmarSync::ApplyPresets, "presets"));
    EXPECT_EQ(items(run.addressB, "presets"), presetsB);
    EXPECT_EQ(changes(run.addressB), changed);
    EXPECT_EQ(at(run.reckoning, "/presets/Office Colour"), "<none>");
}

// A refused step of a replacement leaves B's item as it was, and only that item fails.
TEST(PresetsApply, RefusedReplacementKeepsTheServersItem)
{
    struct Case {
        const char* what;
        const char* section;
        const char* item;
        const char* faults;
        const char* result;
    };
    const Case cases[] = {
        {"preset create", "presets", "Colour Proof",
         R"({"functions": {"RESMAN_createResource": {"status": -3, "from": 1, "count": 1}}})",
         "failed:can't apply preset"},
        {"preset template", "presets", "Colour Proof",
         R"({"functions": {"RESMAN_addFile": {"status": -3, "from": 1, "count": 1}}})",
         "failed:can't apply preset"},
        {"printer create", "logicalprinters", "Proof_hold",
         R"({"functions": {"LP_create": {"status": -3, "from": 1, "count": 1}}})",
         "failed:can't apply logical printer"},
    };
    for (const Case& c : cases) {
        ApplyRun run("colour", "colour2");
        const auto before = items(run.addressB, c.section);
        Poco::JSON::Object::Ptr one(new Poco::JSON::Object);
        one->set(c.item, run.section(c.section)->get(c.item));
        session_test::setFaults(run.addressB, c.faults);
        const auto handler = std::string(c.section) == "presets" ? &CVelmarSync::ApplyPresets
                                                                 : &CVelmarSync::ApplyLogicalPrinters;
        EXPECT_FALSE(run.call(handler, c.section, one)) << c.what;
        session_test::setFaults(run.addressB, "{}");
        EXPECT_EQ(at(run.reckoning, std::string("/") + c.section + "/" + c.item), c.result) << c.what;
        EXPECT_EQ(items(run.addressB, c.section), before) << c.what;
    }
}

TEST(PresetsApply, PreflightRulesIdsMustNameAFileBelowTheRoot)
{
    struct Case {
        const char* id;
        const char* path; // "" when refused
    };
    const Case cases[] = {
        {"/preflight/proof-rules.xml", "/not-scsi0/preflight/proof-rules.xml"},
        {"/rules.xml", "/not-scsi0/rules.xml"},
        {"/a b/ü.xml", "/not-scsi0/a b/ü.xml"},
        {"rules.xml", ""},          // would give "/not-scsi0rules.xml"
        {"/", ""},
        {"/../etc/passwd", ""},
        {"/preflight/../../x.xml", ""},
        {"/preflight/./x.xml", ""},
        {"/preflight//x.xml", ""},
        {"/preflight/", ""},
        {"/preflight\\..\\x.xml", ""},
        {"/x\n.xml", ""},
    };
    for (const Case& c : cases) {
        std::string path = "stale";
        EXPECT_EQ(CVelmarSync::PreflightFilePath(c.id, &path), *c.path != '\0') << c.id;
        EXPECT_EQ(path, c.path) << c.id;
    }

    // A package printer naming a file outside: reported, and nothing reaches B.
    ApplyRun run("colour", "colour2");
    const std::string printers = printersDocument(run.addressB);
    const std::size_t changed = changes(run.addressB);
    kvt_common::OstrelSession::OstrelAttrs tree;
    ASSERT_TRUE(kvt_common::OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(
        run.section("logicalprinters")->get("Proof_hold"), &tree));
    tree["preflight rules id"].value = "/../../../outside.xml";
    Poco::JSON::Object::Ptr one(new Poco::JSON::Object);
    one->set("Proof_hold", kvt_common::OstrelSession::ConvertAttributesToDynamicJSONATTRSString(tree));
    EXPECT_FALSE(run.call(&CVelmarSync::ApplyLogicalPrinters, "logicalprinters", one));
    EXPECT_EQ(at(run.reckoning, "/logicalprinters/Proof_hold"),
              "failed:preflight rules id is not a file below /not-scsi0");
    EXPECT_EQ(printersDocument(run.addressB), printers);
    EXPECT_EQ(changes(run.addressB), changed);
}

TEST(PresetsApply, ItemsThatAreNoAttributeTreesAreRefused)
{
    ApplyRun run("colour", "colour2");
    const auto before = items(run.addressB, "presets");
    const std::size_t changed = changes(run.addressB);
    Poco::JSON::Object::Ptr bad(new Poco::JSON::Object);
    bad->set("Colour Proof", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    bad->set("Poster Colour", "not json");
    bad->set("Zero", 0);
    EXPECT_FALSE(run.call(&CVelmarSync::ApplyPresets, "presets", bad));
    for (const char* name : {"Colour Proof", "Poster Colour", "Zero"})
        EXPECT_EQ(at(run.reckoning, std::string("/presets/") + name), "failed:unable to convert attributes");
    EXPECT_EQ(at(run.reckoning, "/presets"), "failed:some presets not applied");
    EXPECT_EQ(items(run.addressB, "presets"), before);
    EXPECT_EQ(changes(run.addressB), changed);
}

} // namespace

// What an apply kept of a removed preset or printer goes back whole, and only
// when the server lacks it: a later run that finds it there changes nothing,
// and a preset that came back without a file gets just the file next time.
TEST(PresetsPutBack, HandlersPutBackWhatIsMissingAndNothingElse)
{
    using kvt_common::OstrelSession;
    ApplyRun run("colour", "colour2");
    const auto presets = items(run.addressB, "presets");
    const auto printers = items(run.addressB, "logicalprinters");
    OstrelSessionHandle resman{}, lp{};
    OstrelServerHandle* server = run.session->ServerHandle();
    ASSERT_TRUE(OstrelSession::OpenRESMANSession(server, &resman));
    ASSERT_TRUE(OstrelSession::OpenLPSession(server, &lp));
    OstrelSession::OstrelAttrsMap current, currentPrinters;
    ASSERT_TRUE(OstrelSession::RetrieveResources(&resman, "preset", &current));
    ASSERT_TRUE(OstrelSession::RetrieveLogicalPrinters(&lp, &currentPrinters));
    item_putback::Files files;
    ASSERT_TRUE(item_putback::ReadPresetFiles(&resman, "Colour Proof", *current["Colour Proof"], &files));
    ASSERT_EQ(files.count("template file"), 1u);
    // As the saved session gives it back: through its JSON text.
    auto stored = [](const Poco::Dynamic::Var& kept) {
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(kept, text);
        return Poco::JSON::Parser().parse(text.str());
    };
    const Poco::Dynamic::Var preset = stored(item_putback::Kept(*current["Colour Proof"], files));
    const Poco::Dynamic::Var printer = stored(item_putback::Kept(*currentPrinters["Proof_hold"]));

    // Still there: nothing is sent.
    std::size_t changed = changes(run.addressB);
    EXPECT_TRUE(run.engine.PutBackPreset(run.session, "Colour Proof", preset));
    EXPECT_TRUE(run.engine.PutBackPrinter(run.session, "Proof_hold", printer));
    EXPECT_EQ(changes(run.addressB), changed);

    // Gone: created again as it was; the file refused once is added by the next call alone.
    RESMAN_deleteResource(&resman, "preset", "Colour Proof", nullptr);
    LP_delete(&lp, "Proof_hold", nullptr);
    session_test::setFaults(run.addressB, R"({"functions": {"RESMAN_addFile": {"status": -3, "count": 1}}})");
    EXPECT_FALSE(run.engine.PutBackPreset(run.session, "Colour Proof", preset));
    session_test::setFaults(run.addressB, "{}");
    EXPECT_TRUE(run.engine.PutBackPreset(run.session, "Colour Proof", preset));
    EXPECT_TRUE(run.engine.PutBackPrinter(run.session, "Proof_hold", printer));
    EXPECT_EQ(items(run.addressB, "presets"), presets);
    EXPECT_EQ(items(run.addressB, "logicalprinters"), printers);
    EXPECT_EQ(session_test::journal(run.addressB, "RESMAN_createResource").size(), 1u);

    // A kept name that is no plain name never reaches the server.
    changed = changes(run.addressB);
    EXPECT_FALSE(run.engine.PutBackPreset(run.session, "../Colour Proof", preset));
    EXPECT_FALSE(run.engine.PutBackPrinter(run.session, "..", printer));
    EXPECT_EQ(changes(run.addressB), changed);
    OstrelSession::CloseRESMANSession(server, &resman);
    OstrelSession::CloseLPSession(server, &lp);
}

TEST(PresetsApply, PlainItemNames)
{
    for (const char* name : {"Colour Proof", "a..b", "...", ".hidden", "ü"})
        EXPECT_TRUE(CVelmarSync::PlainItemName(name)) << name;
    for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string(".."),
                                   std::string("."), std::string("/"), std::string("a\0/x", 4)})
        EXPECT_FALSE(CVelmarSync::PlainItemName(name)) << name;
}
