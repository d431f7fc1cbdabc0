// Presets and logical printers retrieved with their files.
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/JSON/Parser.h>

using namespace reader_test;

namespace {

std::string serverFile(ReaderRun& run, const std::string& path)
{
    std::string bytes;
    EXPECT_TRUE(session_test::server(run.address).readBytes(path, bytes)) << path;
    return bytes;
}

} // namespace

TEST(PresetReaders, PresetsWithTheirTemplateFiles)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrievePresets, "/presets"));
    Poco::JSON::Object::Ptr presets = run.object();
    ASSERT_TRUE(presets);
    EXPECT_EQ(2u, presets->size());
    // The attribute JSON text reads back into the tree the server holds.
    kvt_common::OstrelSession::OstrelAttrs proof;
    ASSERT_TRUE(kvt_common::OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(presets->get("Colour Proof"),
                                                                                     &proof));
    EXPECT_EQ("Contract proof on coated stock", proof["description"].value);
    ASSERT_TRUE(proof["settings"].nested);
    EXPECT_TRUE((*proof["settings"].nested)["rendering intent"].locked);
    EXPECT_EQ("Office Colour", run.descriptions["/presets/Office Colour"]);
    EXPECT_EQ("success:presets retrieved", run.reckoning["/presets"]);

    ASSERT_TRUE(run(&CVelmarSync::RetrievePresetsData, "/presets"));
    // Only the preset with a template file has an entry.
    const auto entries = run.package.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("presets/Colour Proof", entries[0].first);
    EXPECT_NE(std::string::npos, entries[0].second.find("/Title (Colour Proof)"));
    EXPECT_EQ(0u, run.reckoning.count("/presets/Office Colour"));
    EXPECT_EQ("success:presets retrieved", run.reckoning["/presets"]);
    books.expectBalanced();
}

TEST(PresetReaders, SinglePresetSelectedInAnUnselectedSection)
{
    ReaderRun run;
    run.selection = {{"/presets", "false"}, {"/presets/Colour Proof", "true"}};
    ASSERT_TRUE(run(&CVelmarSync::RetrievePresets, "/presets"));
    ASSERT_EQ(1u, run.object()->size());
    EXPECT_TRUE(run.object()->has("Colour Proof"));
    ASSERT_TRUE(run(&CVelmarSync::RetrievePresetsData, "/presets"));
    EXPECT_EQ(std::vector<std::string>{"presets/Colour Proof"}, run.package.names());
}

TEST(PresetReaders, FailuresAreReckonedOnTheSection)
{
    const struct {
        const char* function;
        const char* reckoning;
    } cases[] = {
        {"RESMAN_openSession", "failed:unable to open session"},
        {"RESMAN_getResourceWithSettingsInContainer", "failed:can't read current settings"},
    };
    for (const auto& c : cases) {
        ReaderRun run;
        session_test::Books books;
        run.faults(c.function);
        EXPECT_FALSE(run(&CVelmarSync::RetrievePresets, "/presets")) << c.function;
        EXPECT_EQ(c.reckoning, run.reckoning["/presets"]) << c.function;
        EXPECT_TRUE(run.data.isEmpty());
        books.expectBalanced();
    }
}

TEST(PresetReaders, TemplateFileNotReadFailsThePresetAndTheSection)
{
    ReaderRun run;
    ASSERT_TRUE(run(&CVelmarSync::RetrievePresets, "/presets"));
    run.faults("RESMAN_getFile");
    EXPECT_FALSE(run(&CVelmarSync::RetrievePresetsData, "/presets"));
    EXPECT_EQ("failed:unable to retrieve template file", run.reckoning["/presets/Colour Proof"]);
    EXPECT_EQ(0u, run.reckoning["/presets"].rfind("failed:", 0));
    EXPECT_TRUE(run.package.names().empty());
}

TEST(PresetReaders, DataReadersRefuseDataThatIsNoObject)
{
    for (auto reader : {&CVelmarSync::RetrievePresetsData, &CVelmarSync::RetrieveLogicalPrintersData}) {
        ReaderRun run;
        run.data = std::string("{}");
        EXPECT_FALSE(run(reader, "/x"));
        EXPECT_EQ("failed:Malformed manifest", run.reckoning["/x"]);
        ReaderRun empty;
        EXPECT_FALSE(empty(reader, "/x"));
        EXPECT_TRUE(empty.reckoning.empty());
    }
}

TEST(LogicalPrinterReaders, PrintersWithTheirPreflightFiles)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveLogicalPrinters, "/logicalprinters"));
    Poco::JSON::Object::Ptr printers = run.object();
    ASSERT_TRUE(printers);
    // Hidden printers are included.
    EXPECT_TRUE(printers->has("Service_hidden"));
    EXPECT_TRUE(printers->has("Default Printer"));
    EXPECT_EQ(5u, printers->size());
    EXPECT_EQ("success:logical printers retrieved", run.reckoning["/logicalprinters"]);

    ASSERT_TRUE(run(&CVelmarSync::RetrieveLogicalPrintersData, "/logicalprinters"));
    const auto entries = run.package.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("logicalprinters/Proof_hold", entries[0].first);
    EXPECT_EQ(serverFile(run, "files/not-scsi0/preflight/proof-rules.xml"), entries[0].second);
    EXPECT_EQ("success:logical printers retrieved", run.reckoning["/logicalprinters"]); // the first success stays
    books.expectBalanced();
}

TEST(LogicalPrinterReaders, ItemFailuresStayOnTheItems)
{
    ReaderRun run;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveLogicalPrinters, "/logicalprinters"));
    run.object()->set("Broken", std::string("not json"));
    run.faults("FT_read");
    EXPECT_TRUE(run(&CVelmarSync::RetrieveLogicalPrintersData, "/logicalprinters"));
    EXPECT_EQ("failed:unable to convert attributes", run.reckoning["/logicalprinters/Broken"]);
    EXPECT_EQ("failed:unable to retrieve template file", run.reckoning["/logicalprinters/Proof_hold"]);
    EXPECT_EQ(0u, run.reckoning.count("/logicalprinters/Office_print"));
    EXPECT_EQ("success:logical printers retrieved", run.reckoning["/logicalprinters"]); // the first success stays
    EXPECT_TRUE(run.package.names().empty());
}

TEST(LogicalPrinterReaders, SessionNotOpened)
{
    ReaderRun run;
    run.faults("LP_openSession");
    EXPECT_FALSE(run(&CVelmarSync::RetrieveLogicalPrinters, "/logicalprinters"));
    EXPECT_EQ("failed:unable to open session", run.reckoning["/logicalprinters"]);
}

TEST(LogicalPrinterReaders, UnsafeItemNamesNeverBecomeEntries)
{
    ReaderRun printers;
    ASSERT_TRUE(printers(&CVelmarSync::RetrieveLogicalPrinters, "/logicalprinters"));
    Poco::JSON::Object::Ptr lp = printers.object();
    lp->set("../../etc/escape", lp->get("Proof_hold"));
    lp->set("a\\b", lp->get("Proof_hold"));
    ASSERT_TRUE(printers(&CVelmarSync::RetrieveLogicalPrintersData, "/logicalprinters"));
    EXPECT_EQ(std::vector<std::string>{"logicalprinters/Proof_hold"}, printers.package.names());
    EXPECT_EQ(0u, printers.reckoning["/logicalprinters/../../etc/escape"].rfind("failed:", 0));
    EXPECT_EQ(0u, printers.reckoning["/logicalprinters/a\\b"].rfind("failed:", 0));
}
