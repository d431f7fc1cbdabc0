// Presets and logical printers against a simulated server, and the
// conversion between framework attribute lists and the attribute tree.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <sstream>

using kvt_common::OstrelSession;
using namespace session_test;
typedef OstrelSession::OstrelAttr Attr;
typedef OstrelSession::OstrelAttrs Attrs;
typedef OstrelSession::OstrelAttrsPtr AttrsPtr;

namespace {

std::string fileOf(OstrelSessionHandle* resman, const std::string& name, bool* ok = nullptr)
{
    std::ostringstream out;
    const bool read = OstrelSession::RetrieveResourceFile(resman, "preset", name, "template file", out);
    if (ok)
        *ok = read;
    return out.str();
}

// One sub-session of a seeded server, closed at the end of the test.
struct Sub {
    Poco::SharedPtr<OstrelSession> session;
    OstrelSessionHandle handle{};
    bool lp;
    Sub(const std::string& address, bool logicalPrinters) : session(connectTo(address)), lp(logicalPrinters)
    {
        EXPECT_TRUE(lp ? OstrelSession::OpenLPSession(session->ServerHandle(), &handle)
                       : OstrelSession::OpenRESMANSession(session->ServerHandle(), &handle));
    }
    ~Sub()
    {
        lp ? OstrelSession::CloseLPSession(session->ServerHandle(), &handle)
           : OstrelSession::CloseRESMANSession(session->ServerHandle(), &handle);
    }
};

} // namespace

TEST(AttributeLists, FrameworkListsBecomeTreesAndBack)
{
    char n0[] = "b", n2[] = "", n3[] = "b", n4[] = "g", c0[] = "x";
    char v0[] = "first", v3[] = "second", v4[] = "group", cv0[] = "1";
    char* childNames[] = {c0};
    char* childValues[] = {cv0};
    OstrelAttributes child = {childNames, childValues, nullptr, nullptr, 1};
    char* names[] = {n0, nullptr, n2, n3, n4};
    char* values[] = {v0, v0, nullptr, v3, v4};
    unsigned char locked[] = {1, 1, 0, 0, 1};
    OstrelAttributes* children[] = {nullptr, nullptr, nullptr, nullptr, &child};
    OstrelAttributes list = {names, values, locked, children, 5};

    AttrsPtr tree = OstrelSession::ConvertAttributes(&list);
    ASSERT_TRUE(tree);
    ASSERT_EQ(3u, tree->size());
    EXPECT_EQ("second", (*tree)["b"].value); // the later of a name wins, flags and all
    EXPECT_FALSE((*tree)["b"].locked);
    EXPECT_EQ("", (*tree)["? (empty)"].value);
    ASSERT_TRUE((*tree)["g"].nested);
    EXPECT_TRUE((*tree)["g"].locked);
    EXPECT_FALSE((*(*tree)["g"].nested)["x"].locked); // a list without locked flags
    EXPECT_TRUE(OstrelSession::ConvertAttributes(static_cast<const OstrelAttributes*>(nullptr)).isNull());

    OstrelAttributes* own = OstrelSession::ConvertAttributes(*tree);
    ASSERT_EQ(3, own->count);
    EXPECT_STREQ("? (empty)", own->names[0]);
    AttrsPtr back = OstrelSession::ConvertAttributes(own);
    OstrelSession::DeleteAttributes(own);
    OstrelSession::DeleteAttributes(nullptr);
    EXPECT_TRUE(OstrelSession::CompareAttributes(*tree, *back));
    EXPECT_TRUE((*back)["g"].locked);
}

TEST(Presets, ReadWithTemplateFilesAndReplacedWhole)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Sub sub(address, false);
        OstrelSessionHandle* h = &sub.handle;
        OstrelSession::OstrelAttrsMap presets;
        ASSERT_TRUE(OstrelSession::RetrieveResources(h, "preset", &presets));
        ASSERT_EQ(2u, presets.count("Colour Proof") + presets.count("Office Colour"));
        AttrsPtr proof = presets["Colour Proof"];
        ASSERT_TRUE(proof && (*proof)["settings"].nested);
        EXPECT_TRUE((*(*proof)["settings"].nested)["rendering intent"].locked);
        EXPECT_TRUE(OstrelSession::RetrieveResources(h, "preset", nullptr));
        EXPECT_FALSE(OstrelSession::RetrieveResources(nullptr, "preset", &presets));

        bool ok = false;
        const std::string bytes = fileOf(h, "Colour Proof", &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(0u, bytes.find("%PDF-1.4"));
        EXPECT_NE(std::string::npos, bytes.find("(Colour Proof)"));
        EXPECT_EQ("", fileOf(h, "Office Colour", &ok)); // no file under the key reads as success
        EXPECT_TRUE(ok);
        fileOf(h, "No Such Preset", &ok);
        EXPECT_FALSE(ok);

        // A new preset: the failed delete is ignored; an existing one is replaced, not merged.
        const Attrs fresh = {{"description", Attr("Fresh")}};
        EXPECT_TRUE(OstrelSession::ApplyResource(h, "preset", "Fresh", fresh));
        EXPECT_TRUE(OstrelSession::ApplyResource(h, "preset", "Office Colour", fresh));
        OstrelSession::OstrelAttrsMap after;
        ASSERT_TRUE(OstrelSession::RetrieveResources(h, "preset", &after));
        ASSERT_TRUE(after["Fresh"] && after["Office Colour"]);
        EXPECT_TRUE(OstrelSession::CompareAttributes(*after["Fresh"], fresh));
        EXPECT_EQ(0u, after["Office Colour"]->count("settings"));
        EXPECT_FALSE(OstrelSession::ApplyResource(nullptr, "preset", "Fresh", fresh));

        // A refused replacement puts the server's preset back, its template file included.
        setFaults(address, R"({"functions": {"RESMAN_createResource": {"status": -101, "from": 1, "count": 1}}})");
        EXPECT_FALSE(OstrelSession::ApplyResource(h, "preset", "Colour Proof", fresh));
        setFaults(address, "{}");
        OstrelSession::OstrelAttrsMap kept;
        ASSERT_TRUE(OstrelSession::RetrieveResources(h, "preset", &kept));
        ASSERT_TRUE(kept["Colour Proof"]);
        Attrs withoutFiles = *kept["Colour Proof"], expected = *proof;
        withoutFiles.erase("resman file");
        expected.erase("resman file");
        EXPECT_TRUE(OstrelSession::CompareAttributes(withoutFiles, expected));
        EXPECT_EQ(bytes, fileOf(h, "Colour Proof"));

        // Adding a file the preset has already falls back to updating it.
        std::istringstream first("first bytes");
        EXPECT_TRUE(OstrelSession::ApplyResourceFile(h, "preset", "Fresh", "template file", first));
        std::istringstream second(std::string("second\0bytes", 12));
        EXPECT_TRUE(OstrelSession::ApplyResourceFile(h, "preset", "Fresh", "template file", second));
        EXPECT_EQ(std::string("second\0bytes", 12), fileOf(h, "Fresh"));
        EXPECT_EQ(1u, journal(address, "RESMAN_updateFile").size());
        std::istringstream third("x");
        EXPECT_FALSE(OstrelSession::ApplyResourceFile(h, "preset", "No Such Preset", "template file", third));

        OstrelSession::OstrelAttrsMap all = {{"Fresh", new Attrs(fresh)}, {"Broken", AttrsPtr()}};
        EXPECT_FALSE(OstrelSession::ApplyResources(h, "preset", all));
        EXPECT_TRUE(OstrelSession::ApplyResources(h, "preset", {}));
        OstrelSession::PropertyList paths;
        EXPECT_TRUE(OstrelSession::RetrieveResources(h, &paths));
    }
    books.expectBalanced();
}

TEST(LogicalPrinters, HiddenOnesAreReadAndTheDefaultOneIsLeftAlone)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Sub sub(address, true);
        OstrelSessionHandle* h = &sub.handle;
        OstrelSession::OstrelAttrsMap printers;
        ASSERT_TRUE(OstrelSession::RetrieveLogicalPrinters(h, &printers));
        EXPECT_EQ(5u, printers.size());
        ASSERT_TRUE(printers["Service_hidden"]);
        EXPECT_EQ("yes", (*printers["Service_hidden"])["LP hidden"].value);

        bool isDefault = false;
        const Attrs office = {{"description", Attr("Office jobs, new")}, {"queue action", Attr("hold")}};
        EXPECT_FALSE(OstrelSession::ApplyLogicalPrinter(h, "Default Printer", office, isDefault));
        EXPECT_TRUE(isDefault);
        EXPECT_TRUE(journal(address, "LP_delete").empty());
        EXPECT_TRUE(journal(address, "LP_create").empty());
        EXPECT_TRUE(OstrelSession::IsDefalultLogicalPrinter(h, "Default Printer"));
        EXPECT_FALSE(OstrelSession::DeleteLogicalPrinter(h, "Default Printer"));

        EXPECT_TRUE(OstrelSession::ApplyLogicalPrinter(h, "Office_print", office, isDefault));
        EXPECT_FALSE(isDefault);
        EXPECT_TRUE(OstrelSession::ApplyLogicalPrinter(h, "Brand_new", office, isDefault));

        // The server refuses a second default printer: the old printer is put back.
        Attrs wantsDefault = office;
        wantsDefault["LP default"] = Attr("yes");
        EXPECT_FALSE(OstrelSession::ApplyLogicalPrinter(h, "Press_direct", wantsDefault, isDefault));
        EXPECT_FALSE(isDefault);
        OstrelSession::OstrelAttrsMap after;
        ASSERT_TRUE(OstrelSession::RetrieveLogicalPrinters(h, &after));
        ASSERT_TRUE(after["Office_print"] && after["Press_direct"] && after["Brand_new"]);
        EXPECT_TRUE(OstrelSession::CompareAttributes(*after["Office_print"], office));
        EXPECT_TRUE(OstrelSession::CompareAttributes(*after["Press_direct"], *printers["Press_direct"]));

        EXPECT_FALSE(OstrelSession::IsDefalultLogicalPrinter(h, "Press_direct"));
        EXPECT_TRUE(OstrelSession::DeleteLogicalPrinter(h, "Press_direct"));
        EXPECT_FALSE(OstrelSession::DeleteLogicalPrinter(h, "Press_direct"));

        // Printers other than the default one are applied; the default one is skipped without failing.
        OstrelSession::OstrelAttrsMap batch = {{"Default Printer", new Attrs(office)}, {"Batch", new Attrs(office)}};
        EXPECT_TRUE(OstrelSession::ApplyLogicalPrinters(h, batch));
        OstrelSession::OstrelAttrsMap broken = {{"Broken", AttrsPtr()}};
        EXPECT_THROW(OstrelSession::ApplyLogicalPrinters(h, broken), Poco::NullPointerException);

        setFaults(address, R"({"functions": {"LP_enableHiddenLogicalPrinters": {"status": -101}}})");
        EXPECT_FALSE(OstrelSession::RetrieveLogicalPrinters(h, &after));
        EXPECT_FALSE(OstrelSession::ApplyLogicalPrinter(h, "Office_print", office, isDefault));
        setFaults(address, "{}");
        EXPECT_FALSE(OstrelSession::RetrieveLogicalPrinters(nullptr, &after));
    }
    books.expectBalanced();
}
