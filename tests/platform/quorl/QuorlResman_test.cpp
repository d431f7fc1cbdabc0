// The resource manager of the Quorl stand-in: presets with attributes, settings and files.
#include "platform/quorl/QuorlResman.h"
#include "platform/tavik/TavikMemory.h"
#include "tests/platform/tavik/SimTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using kvt_test::SimTestServer;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class QuorlResman : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(RESMAN_openSession(sim.handle(), &rm, nullptr), 0);
    }
    void TearDown() override
    {
        RESMAN_closeSession(&rm, nullptr);
        books.expectBalanced();
    }

    // Name -> attribute list as JSON, as the program reads the presets.
    std::map<std::string, osim::JsonArray> presets()
    {
        char** names = nullptr;
        OstrelAttributes** lists = nullptr;
        int32_t count = 0;
        EXPECT_EQ(RESMAN_getResourceWithSettingsInContainer(&rm, "preset", &names, &lists, &count, nullptr), 0);
        std::map<std::string, osim::JsonArray> out;
        for (int32_t i = 0; i < count; ++i) {
            out[names[i]] = osim::readAttributes(lists[i]);
            freeOstrelAttributes(lists[i]);
        }
        ostrel_free(lists);
        if (names && count) {
            freeStringList(names, count);
        }
        return out;
    }

    std::string fileOf(const char* name, OstrelStatus expect = 0)
    {
        const std::string local = dir.path() + "/got";
        ::unlink(local.c_str());
        EXPECT_EQ(RESMAN_getFile(&rm, "preset", name, local.c_str(), "template file", nullptr), expect) << name;
        return readText(local);
    }

    SimTestServer sim;
    kvt_test::TempDir dir;
    OstrelSessionHandle rm{};
    kvt_test::AllocationBooks books;
};

osim::Json find(const osim::JsonArray& items, const std::string& name)
{
    for (std::size_t i = 0; items && i < items->size(); ++i) {
        if (items->getObject(unsigned(i))->getValue<std::string>("name") == name) {
            return items->getObject(unsigned(i));
        }
    }
    return nullptr;
}

TEST_F(QuorlResman, PresetsCarryAttributesSettingsAndFiles)
{
    auto all = presets();
    ASSERT_EQ(all.size(), 2u);
    osim::JsonArray proof = all["Colour Proof"];
    osim::Json settings = find(proof, "settings");
    ASSERT_TRUE(settings);
    osim::Json intent = find(settings->getArray("children"), "rendering intent");
    ASSERT_TRUE(intent);
    EXPECT_TRUE(intent->optValue<bool>("locked", false));

    osim::Json files = find(proof, "resman file");
    ASSERT_TRUE(files);
    osim::Json templ = find(files->getArray("children"), "template file");
    ASSERT_TRUE(templ);
    EXPECT_EQ(find(templ->getArray("children"), "path")->getValue<std::string>("value"),
              "/resman/preset/Colour Proof/template file");
    const std::string bytes = fileOf("Colour Proof");
    EXPECT_EQ(bytes.rfind("%PDF-1.4", 0), 0u);
    EXPECT_EQ(find(templ->getArray("children"), "size")->getValue<std::string>("value"),
              std::to_string(bytes.size()));

    EXPECT_FALSE(find(all["Office Colour"], "resman file"));
    fileOf("Office Colour", RESMAN_NO_FILE); // no file: the program reads this as success
    fileOf("Nonesuch", OSTREL_E_NOT_FOUND);

    char** types = nullptr;
    char** descriptions = nullptr;
    int32_t count = 0;
    ASSERT_EQ(RESMAN_getResourceTypes(&rm, &types, &descriptions, &count, nullptr), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(types[0], "preset");
    freeStringList(types, count);
    freeStringList(descriptions, count);
}

TEST_F(QuorlResman, ApplyInAnotherProcessIsSeen)
{
    const std::string local = dir.path() + "/new-template";
    writeText(local, "new template bytes");
    // The program's apply: delete, create, add the file or else update it.
    int rc = kvt_test::inOtherProcess(sim, [&](OstrelServerHandle* h) {
        OstrelSessionHandle s{};
        int status = RESMAN_openSession(h, &s, nullptr);
        char n0[] = "description", v0[] = "rewritten", n1[] = "resman file", v1[] = "";
        char* names[] = {n0, n1};
        char* values[] = {v0, v1};
        OstrelAttributes attrs{names, values, nullptr, nullptr, 2};
        for (const char* name : {"Colour Proof", "Fresh"}) {
            RESMAN_deleteResource(&s, "preset", name, nullptr);
            status = status ? status : RESMAN_createResource(&s, "preset", name, &attrs, nullptr);
            char* path = nullptr;
            if (status == 0 &&
                RESMAN_addFile(&s, "preset", name, "template file", local.c_str(), &path, nullptr) != 0) {
                status = RESMAN_updateFile(&s, "preset", name, "template file", local.c_str(), nullptr);
            }
            ostrel_free(path);
        }
        // The file of a preset that already has one is replaced by an update.
        char* path = nullptr;
        if (status == 0 && RESMAN_addFile(&s, "preset", "Fresh", "template file", local.c_str(), &path,
                                          nullptr) != OSTREL_E_EXISTS) {
            status = 1;
        }
        status = status ? status : RESMAN_updateFile(&s, "preset", "Fresh", "template file", local.c_str(), nullptr);
        RESMAN_closeSession(&s, nullptr);
        return status;
    });
    ASSERT_EQ(rc, 0);
    auto all = presets();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(find(all["Colour Proof"], "description")->getValue<std::string>("value"), "rewritten");
    EXPECT_FALSE(find(all["Colour Proof"], "settings")); // replaced as a whole
    EXPECT_EQ(all["Fresh"]->size(), 2u);                  // description and the file's own "resman file"
    EXPECT_EQ(fileOf("Colour Proof"), "new template bytes");
    EXPECT_EQ(fileOf("Fresh"), "new template bytes");
}

TEST_F(QuorlResman, RefusalsAndADeletedResourceIsGone)
{
    const std::string local = dir.path() + "/file";
    writeText(local, "x");
    char n0[] = "description", v0[] = "d";
    char* names[] = {n0};
    char* values[] = {v0};
    OstrelAttributes attrs{names, values, nullptr, nullptr, 1};
    OstrelAttributes broken{nullptr, nullptr, nullptr, nullptr, 1};
    char* path = nullptr;
    struct Case {
        const char* what;
        std::function<OstrelStatus()> call;
        OstrelStatus expected;
    } cases[] = {
        {"duplicate name", [&] { return RESMAN_createResource(&rm, "preset", "Office Colour", &attrs, nullptr); },
         OSTREL_E_EXISTS},
        {"unknown type", [&] { return RESMAN_createResource(&rm, "font", "New", &attrs, nullptr); },
         OSTREL_E_ARGUMENT},
        {"malformed list", [&] { return RESMAN_createResource(&rm, "preset", "New", &broken, nullptr); },
         OSTREL_E_ARGUMENT},
        {"delete unknown", [&] { return RESMAN_deleteResource(&rm, "preset", "Nonesuch", nullptr); },
         OSTREL_E_NOT_FOUND},
        {"add existing file",
         [&] { return RESMAN_addFile(&rm, "preset", "Colour Proof", "template file", local.c_str(), &path, nullptr); },
         OSTREL_E_EXISTS},
        {"update missing file",
         [&] { return RESMAN_updateFile(&rm, "preset", "Office Colour", "template file", local.c_str(), nullptr); },
         OSTREL_E_NOT_FOUND},
        {"unreadable local file",
         [&] { return RESMAN_updateFile(&rm, "preset", "Colour Proof", "template file", "/nonexistent", nullptr); },
         OSTREL_E_NOT_FOUND},
        {"file of unknown resource",
         [&] { return RESMAN_addFile(&rm, "preset", "Nonesuch", "template file", local.c_str(), &path, nullptr); },
         OSTREL_E_NOT_FOUND},
        {"null handle", [&] { return RESMAN_deleteResource(nullptr, "preset", "Office Colour", nullptr); },
         OSTREL_E_HANDLE},
    };
    const std::string before = osim::stringify(sim.server().read("resources/preset.json"));
    for (auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(osim::stringify(sim.server().read("resources/preset.json")), before);

    const std::string store = sim.server().read("resources/preset.json")->getArray("resources")->getObject(0)
                                  ->getObject("files")->getObject("template file")->getValue<std::string>("store");
    ASSERT_EQ(RESMAN_deleteResource(&rm, "preset", "Colour Proof", nullptr), 0);
    EXPECT_EQ(presets().count("Colour Proof"), 0u);
    fileOf("Colour Proof", OSTREL_E_NOT_FOUND);
    std::string bytes;
    EXPECT_FALSE(sim.server().readBytes(store, bytes)); // its file went with it
    EXPECT_EQ(RESMAN_deleteResource(&rm, "preset", "Colour Proof", nullptr), OSTREL_E_NOT_FOUND);
}

TEST_F(QuorlResman, ResourceEventsCarryTypeAndName)
{
    sim.server().write("events.json", osim::parse(
        R"({"RESMAN":[{"after":0.05,"event":{"type":1,"resourceType":"preset","name":"Office Colour"}}]})"));
    struct Seen {
        std::atomic<int> calls{0};
        std::string text;
        std::thread::id thread;
    } seen;
    OstrelNotificationBlock block{};
    ASSERT_EQ(RESMAN_getEventsEx(
                  &rm,
                  [](OstrelResourceEvent* e, void* user) {
                      auto* s = static_cast<Seen*>(user);
                      s->text = std::to_string(e->type) + " " + e->resourceType + " " + e->name;
                      s->thread = std::this_thread::get_id();
                      ++s->calls;
                  },
                  &seen, &block),
              0);
    ASSERT_TRUE(kvt_test::waitUntil([&] { return seen.calls > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(seen.text, "1 preset Office Colour");
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(NB_cancel_block_destroy(&block), 0);
}

} // namespace
