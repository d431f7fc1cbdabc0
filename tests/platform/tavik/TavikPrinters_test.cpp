// Logical printers of the Tavik stand-in and the printers fixture.
#include "platform/tavik/TavikFiles.h"
#include "platform/tavik/TavikLP.h"
#include "platform/tavik/TavikMemory.h"
#include "tests/platform/tavik/SimTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace {

using kvt_test::SimTestServer;

std::set<std::string> names(OstrelSessionHandle* lp)
{
    char** list = nullptr;
    int32_t count = 0;
    EXPECT_EQ(LP_getLogicalPrinterNameList(lp, &list, &count, nullptr), 0);
    std::set<std::string> out(list, list + count);
    if (list && count) {
        freeStringList(list, count);
    }
    return out;
}

// A one-attribute list built by the caller.
struct OneAttribute {
    OneAttribute(const char* n, const char* v) : name(const_cast<char*>(n)), value(const_cast<char*>(v))
    {
        list.names = &name;
        list.values = &value;
        list.count = 1;
    }
    char* name;
    char* value;
    OstrelAttributes list{};
};

class TavikPrinters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LP_openSession(sim.handle(), &lp, nullptr), 0);
    }
    void TearDown() override
    {
        LP_closeSession(&lp, nullptr);
        books.expectBalanced();
    }
    SimTestServer sim;
    OstrelSessionHandle lp{};
    kvt_test::AllocationBooks books;
};

TEST(PrintersFixture, SameKindComparesEqualAndTheColourKindsDiffer)
{
    kvt_test::SimRoot root;
    auto seed = [&](const std::string& address, const std::string& kind) {
        root.addServer(address);
        auto s = osim::findServer(address);
        printsim::FixtureSpec fixture;
        fixture.kind = kind;
        fixture.address = address;
        printsim::seedPrinters(*s, fixture);
        return osim::stringify(printsim::comparePrinters(*s));
    };
    const std::string a = seed("a", "colour"), b = seed("b", "colour"), c = seed("c", "colour2");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (const char* kind : {"bw", "macroman"}) {
        EXPECT_NE(seed(std::string("k") + kind, kind), a) << kind;
    }

    osim::Json form = osim::parse(a);
    osim::Json printers = form->getObject("logicalPrinters");
    EXPECT_FALSE(printers->has("Default Printer")); // server-specific
    EXPECT_TRUE(printers->has("Service_hidden"));
    EXPECT_NE(printers->getObject("Proof_hold")->optValue<std::string>("preflightFile", "missing"), "missing");
    osim::Json presets = form->getObject("resources")->getObject("preset");
    EXPECT_EQ(presets->size(), 2u);
    EXPECT_EQ(presets->getObject("Colour Proof")->getObject("files")->size(), 1u);
    EXPECT_THROW(seed("bad", "nonesuch"), Poco::InvalidArgumentException);
}

TEST_F(TavikPrinters, HiddenPrintersShowOnlyAfterEnablingThem)
{
    const std::set<std::string> visible{"Default Printer", "Office_print", "Press_direct", "Proof_hold"};
    EXPECT_EQ(names(&lp), visible);
    OstrelAttributes* attrs = nullptr;
    EXPECT_EQ(LP_getAttributes(&lp, "Service_hidden", &attrs, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(LP_delete(&lp, "Service_hidden", nullptr), OSTREL_E_NOT_FOUND);

    ASSERT_EQ(LP_enableHiddenLogicalPrinters(&lp, nullptr), 0);
    OstrelAttributes** lists = nullptr;
    char** list = nullptr;
    int32_t count = 0;
    ASSERT_EQ(LP_getLogicalPrinterAttributesList(&lp, &lists, &list, &count, nullptr), 0);
    ASSERT_EQ(count, 5);
    std::map<std::string, std::map<std::string, std::string>> byName;
    for (int32_t i = 0; i < count; ++i) {
        byName[list[i]] = kvt_test::attributeMap(lists[i]);
        freeOstrelAttributes(lists[i]);
    }
    ostrel_free(lists);
    freeStringList(list, count);
    EXPECT_EQ(byName["Service_hidden"]["LP hidden"], "yes");
    EXPECT_EQ(byName["Default Printer"]["LP default"], "yes");
    EXPECT_EQ(byName["Proof_hold"]["preflight rules id"], "/preflight/proof-rules.xml");

    // Another sub-session of the same connection still sees no hidden printer.
    OstrelSessionHandle other{};
    ASSERT_EQ(LP_openSession(sim.handle(), &other, nullptr), 0);
    EXPECT_EQ(names(&other), visible);
    LP_closeSession(&other, nullptr);
}

TEST_F(TavikPrinters, PreflightRulesFileIsAServerFile)
{
    OstrelAttributes* attrs = nullptr;
    ASSERT_EQ(LP_getAttributes(&lp, "Proof_hold", &attrs, nullptr), 0);
    const std::string path = "/not-scsi0" + kvt_test::attributeMap(attrs)["preflight rules id"];
    freeOstrelAttributes(attrs);
    OstrelSessionHandle ft{};
    ASSERT_EQ(FT_openSession(sim.handle(), &ft, nullptr), 0);
    int32_t length = 0;
    EXPECT_EQ(FT_getFileLength(&ft, path.c_str(), &length, nullptr), 0) << path;
    EXPECT_GT(length, 0);
    FT_closeSession(&ft, nullptr);
}

TEST_F(TavikPrinters, RefusalsLeaveThePrintersAsTheyWere)
{
    ASSERT_EQ(LP_enableHiddenLogicalPrinters(&lp, nullptr), 0);
    const std::string before = osim::stringify(sim.server().read("printers.json"));
    OneAttribute plain("description", "x");
    OneAttribute asDefault("LP default", "yes");
    OstrelAttributes broken{};
    broken.count = 2; // no names, no values
    OstrelSessionHandle stranger{};
    stranger.opaque[0] = 7;
    OstrelAttributes* out = nullptr;
    struct Case {
        const char* what;
        std::function<OstrelStatus()> call;
        OstrelStatus expected;
    } cases[] = {
        {"duplicate name", [&] { return LP_create(&lp, "Office_print", &plain.list, nullptr); }, OSTREL_E_EXISTS},
        {"name of a hidden one", [&] { return LP_create(&lp, "Service_hidden", &plain.list, nullptr); },
         OSTREL_E_EXISTS},
        {"second default", [&] { return LP_create(&lp, "Other_print", &asDefault.list, nullptr); }, OSTREL_E_EXISTS},
        {"empty name", [&] { return LP_create(&lp, "", &plain.list, nullptr); }, OSTREL_E_ARGUMENT},
        {"malformed list", [&] { return LP_create(&lp, "New_print", &broken, nullptr); }, OSTREL_E_ARGUMENT},
        {"no list", [&] { return LP_create(&lp, "New_print", nullptr, nullptr); }, OSTREL_E_ARGUMENT},
        {"delete unknown", [&] { return LP_delete(&lp, "Nonesuch", nullptr); }, OSTREL_E_NOT_FOUND},
        {"delete default", [&] { return LP_delete(&lp, "Default Printer", nullptr); }, OSTREL_E_LOCKED},
        {"attributes of unknown", [&] { return LP_getAttributes(&lp, "Nonesuch", &out, nullptr); },
         OSTREL_E_NOT_FOUND},
        {"null out", [&] { return LP_getAttributes(&lp, "Office_print", nullptr, nullptr); }, OSTREL_E_ARGUMENT},
        {"stranger handle", [&] { return LP_delete(&stranger, "Office_print", nullptr); }, OSTREL_E_HANDLE},
        {"null handle", [&] { return LP_enableHiddenLogicalPrinters(nullptr, nullptr); }, OSTREL_E_HANDLE},
        {"open without connection", [&] { return LP_openSession(nullptr, &stranger, nullptr); }, OSTREL_E_HANDLE},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    EXPECT_EQ(osim::stringify(sim.server().read("printers.json")), before);

    // A closed sub-session is refused as well.
    OstrelSessionHandle closed{};
    ASSERT_EQ(LP_openSession(sim.handle(), &closed, nullptr), 0);
    OstrelSessionHandle copy = closed;
    ASSERT_EQ(LP_closeSession(&closed, nullptr), 0);
    EXPECT_EQ(LP_delete(&copy, "Office_print", nullptr), OSTREL_E_HANDLE);
    EXPECT_EQ(LP_closeSession(&copy, nullptr), OSTREL_E_HANDLE);
}

TEST_F(TavikPrinters, ChangesOfAnotherProcessAreSeen)
{
    int rc = kvt_test::inOtherProcess(sim, [](OstrelServerHandle* h) {
        OstrelSessionHandle s{};
        OneAttribute attr("description", "made elsewhere");
        int status = LP_openSession(h, &s, nullptr);
        status = status ? status : LP_delete(&s, "Office_print", nullptr);
        status = status ? status : LP_create(&s, "New_print", &attr.list, nullptr);
        LP_closeSession(&s, nullptr);
        return status;
    });
    ASSERT_EQ(rc, 0);
    std::set<std::string> now = names(&lp);
    EXPECT_EQ(now.count("Office_print"), 0u);
    ASSERT_EQ(now.count("New_print"), 1u);
    OstrelAttributes* attrs = nullptr;
    ASSERT_EQ(LP_getAttributes(&lp, "New_print", &attrs, nullptr), 0);
    EXPECT_EQ(kvt_test::attributeMap(attrs), (std::map<std::string, std::string>{{"description", "made elsewhere"}}));
    freeOstrelAttributes(attrs);

    // The deleted name can be used again; ids are never reused.
    OneAttribute attr("description", "again");
    ASSERT_EQ(LP_create(&lp, "Office_print", &attr.list, nullptr), 0);
    std::set<std::int64_t> ids;
    osim::JsonArray printers = sim.server().read("printers.json")->getArray("printers");
    for (std::size_t i = 0; i < printers->size(); ++i) {
        ids.insert(printers->getObject(unsigned(i))->getValue<std::int64_t>("id"));
    }
    EXPECT_EQ(ids.size(), printers->size());
    EXPECT_EQ(*ids.rbegin(), 7);
}

TEST_F(TavikPrinters, InjectedFaultHandsOutNothing)
{
    sim.server().write("faults.json",
                       osim::parse(R"({"functions":{"LP_getLogicalPrinterAttributesList":{"status":-3,"count":1}}})"));
    OstrelAttributes** lists = nullptr;
    char** list = nullptr;
    int32_t count = 0;
    EXPECT_EQ(LP_getLogicalPrinterAttributesList(&lp, &lists, &list, &count, nullptr), -3);
    EXPECT_EQ(lists, nullptr);
    ASSERT_EQ(LP_getLogicalPrinterAttributesList(&lp, &lists, &list, &count, nullptr), 0);
    for (int32_t i = 0; i < count; ++i) {
        freeOstrelAttributes(lists[i]);
    }
    ostrel_free(lists);
    freeStringList(list, count);
    auto lines = sim.journal("LP_getLogicalPrinterAttributesList");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->getValue<int>("status"), -3);
}

TEST(TavikPrintersMacRoman, TextsTravelInTheServerEncoding)
{
    SimTestServer sim("macroman", "MacRoman");
    OstrelSessionHandle lp{};
    ASSERT_EQ(LP_openSession(sim.handle(), &lp, nullptr), 0);
    const std::string hold = osim::convert("Drücken_hold", "UTF-8", "MacRoman");
    ASSERT_NE(hold, "Drücken_hold");
    EXPECT_EQ(names(&lp).count(hold), 1u);

    OstrelAttributes* attrs = nullptr;
    ASSERT_EQ(LP_getAttributes(&lp, hold.c_str(), &attrs, nullptr), 0);
    EXPECT_EQ(kvt_test::attributeMap(attrs)["description"], osim::convert("Aufträge warten – Freigabe nötig", "UTF-8", "MacRoman"));
    freeOstrelAttributes(attrs);

    // What comes back in the server's encoding is stored as UTF-8.
    const std::string name = osim::convert("Épreuve_print", "UTF-8", "MacRoman");
    OneAttribute attr("description", "x");
    ASSERT_EQ(LP_create(&lp, name.c_str(), &attr.list, nullptr), 0);
    EXPECT_NE(osim::stringify(sim.server().read("printers.json")).find("Épreuve_print"), std::string::npos);
    LP_closeSession(&lp, nullptr);
}

TEST_F(TavikPrinters, EventsArriveOnAnotherThreadUntilCancelled)
{
    sim.server().write("events.json",
                       osim::parse(R"({"LP":[{"after":0.05,"event":{"type":2,"name":"Office_print"}}]})"));
    struct Seen {
        std::atomic<int> calls{0};
        std::thread::id thread;
        int type = -1;
        std::string name;
    } seen;
    OstrelNotificationBlock block{};
    ASSERT_EQ(LP_getEventsEx(
                  &lp,
                  [](OstrelLpEvent* e, void* user) {
                      auto* s = static_cast<Seen*>(user);
                      s->thread = std::this_thread::get_id();
                      s->type = e->type;
                      s->name = e->name;
                      ++s->calls;
                  },
                  &seen, &block),
              0);
    ASSERT_TRUE(kvt_test::waitUntil([&] { return seen.calls > 0; }, std::chrono::seconds(5)));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.type, 2);
    EXPECT_EQ(seen.name, "Office_print");
    EXPECT_EQ(NB_cancel_block_destroy(&block), 0);
    EXPECT_EQ(LP_getEventsEx(&lp, nullptr, &seen, &block), OSTREL_E_ARGUMENT);
}

} // namespace
