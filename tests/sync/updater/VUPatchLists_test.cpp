// Patch lists of the portal, their JSON form and the installation order.
#include "tests/sync/updater/UpdaterTestSupport.h"

#include <Poco/JSON/Object.h>

#include <sstream>

namespace {

using namespace updater_test;
using Ids = std::vector<std::string>;

class VUPatchListsTest : public UpdaterTest
{
};

_UpdateInfo record(const std::string& id, const std::string& sequence)
{
    _UpdateInfo u;
    u.update_id = id;
    u.sequence = sequence;
    return u;
}

TEST_F(VUPatchListsTest, OfferedPatchesAsJsonForThePackage)
{
    auto w = wrapper();
    Poco::JSON::Array patches;
    patches.add(std::string("stale"));
    ASSERT_TRUE(w->GetAllPatches(&patches));
    ASSERT_EQ(patches.size(), 3u);
    std::ostringstream text;
    patches.getObject(0)->stringify(text);
    const std::string expected =
        R"j({"level":"1","long_description":"Server update 1: fixes and improvements","params":"",)j"
        R"j("post_install_act":"restart","release_date":1767312000000000,)j"
        R"j("short_description":"Server update 1 (short)","size":"5120","title":"Server update 1",)j"
        R"j("type":"VELMAR","update_id":"P1","version":"1.1"})j";
    EXPECT_EQ(text.str(), expected);
    EXPECT_EQ(patches.getObject(2)->getValue<std::string>("update_id"), "P3");
    EXPECT_EQ(patches.getObject(2)->getValue<std::string>("type"), "UTILITY");
    EXPECT_TRUE(w->GetAllPatches(static_cast<Poco::JSON::Array*>(nullptr)));

    EXPECT_EQ(VUWrapper::PatchTypeString(PATCH_TYPE_OS), "OS");
    EXPECT_EQ(VUWrapper::PatchTypeString(_PATCH_TYPE(0)), "PATCH_TYPE_UNKNOWN");
    EXPECT_EQ(VUWrapper::PatchTypeString(_PATCH_TYPE(7)), "PATCH_TYPE_UNKNOWN");

    // The service failing: the array is emptied and the failure logged twice.
    failCalls(kColour, "VU_GetPatchesOnTorvik");
    capture->messages.clear();
    EXPECT_FALSE(w->GetAllPatches(&patches));
    EXPECT_EQ(patches.size(), 0u);
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "failed VU all patches: Runtime exception: VU returned invalid list reference");
    EXPECT_EQ(lines[1], "failed VU all patches: Runtime exception: error getting patch list");
}

TEST_F(VUPatchListsTest, InstalledAndAvailableMapsByUpdateId)
{
    auto w = wrapper();
    VUWrapper::InstalledMap installed;
    installed["old"] = _InstallInfo();
    ASSERT_TRUE(w->GetInstalledPatches(&installed));
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed.at("P1").install_text, "Server update 1");

    VUWrapper::AvailableMap available;
    ASSERT_TRUE(w->GetAllPatches(&available));
    EXPECT_EQ(available.size(), 3u);
    EXPECT_EQ(available.at("P2").sequence, "2");

    std::vector<_InstallInfo> list;
    ASSERT_TRUE(w->GetInstalledPatches(&list));
    EXPECT_EQ(list.size(), 1u);

    failCalls(kColour, "VU_GetInstalledPatches");
    EXPECT_FALSE(w->GetInstalledPatches(&installed));
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(w->GetInstalledPatches(&list));
    EXPECT_EQ(list.size(), 1u) << "a list is replaced only on success";
}

TEST_F(VUPatchListsTest, RequestedPatchesComeInSequenceOrder)
{
    EXPECT_TRUE(QORVUWrapperOrderPatches::comp(record("a", "2"), record("b", "10")));
    EXPECT_TRUE(QORVUWrapperOrderPatches::comp(record("a", "10"), record("b", "1,000")));
    EXPECT_TRUE(QORVUWrapperOrderPatches::comp(record("a", "letters"), record("b", "1")));
    EXPECT_TRUE(QORVUWrapperOrderPatches::comp(record("a", ""), record("b", "1")));
    EXPECT_FALSE(QORVUWrapperOrderPatches::comp(record("a", "1"), record("b", "1")));

    const std::vector<_UpdateInfo> offered = {record("K", "1,000"), record("A", "5"), record("B", "3"),
                                              record("T", "10"), record("Z", "x")};
    VUWrapper::AvailableMap available;
    for (const auto& u : offered) {
        available[u.update_id] = u;
    }
    const struct {
        Ids requested;
        Ids expected;
    } cases[] = {{{"B", "A"}, {"B", "A"}},
                 {{"A", "B"}, {"B", "A"}},
                 {{"K", "T", "A"}, {"A", "T", "K"}},
                 {{"Z", "A"}, {"Z", "A"}},
                 {{"A", "missing", "A"}, {"A"}},
                 {{}, {}}};
    for (const auto& c : cases) {
        Ids fromList{"stale"};
        Ids fromMap{"stale"};
        ASSERT_TRUE(VUWrapper::OrderPatches(c.requested, offered, &fromList));
        ASSERT_TRUE(VUWrapper::OrderPatches(c.requested, available, &fromMap));
        EXPECT_EQ(fromList, c.expected);
        EXPECT_EQ(fromMap, c.expected);
    }

    // Without a list: the portal's own order, unsorted.
    auto w = wrapper();
    Ids ordered;
    ASSERT_TRUE(w->OrderPatches({"P3", "P1"}, &ordered));
    EXPECT_EQ(ordered, (Ids{"P1", "P3"}));
}

TEST_F(VUPatchListsTest, VerifyAndLookUpPatchRecords)
{
    auto w = wrapper();
    const struct {
        Ids ids;
        bool ok;
        const char* error;
    } cases[] = {{{"P2", "P3"}, true, nullptr},
                 {{}, true, nullptr},
                 {{"P3", "P2"}, false, "failed verifaction of patch list: Runtime exception: out of sequence patches"},
                 {{"P2", "P9"}, false, "failed verifaction of patch list: Runtime exception: unknown patch id"}};
    for (const auto& c : cases) {
        capture->messages.clear();
        EXPECT_EQ(w->VerifyPatchlist(c.ids), c.ok);
        EXPECT_EQ(errors(), c.error ? Ids{c.error} : Ids{});
        EXPECT_EQ(loggedContaining("patchlist verified to be acceptable"), c.ok);
    }

    std::vector<_UpdateInfo> records{record("kept", "0")};
    ASSERT_TRUE(w->GetUpdateInfoList({"P2", "P2"}, &records));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].update_id, "P2");
    EXPECT_EQ(records[2].update_id, "P2");
    EXPECT_FALSE(w->GetUpdateInfoList({"P3", "P9", "P1"}, &records));
    ASSERT_EQ(records.size(), 4u) << "records before the unknown id stay";
    EXPECT_EQ(records[3].update_id, "P3");
    EXPECT_TRUE(w->GetUpdateInfoList({"P1"}, nullptr));
    EXPECT_FALSE(w->GetUpdateInfoList({"P9"}, nullptr));
    EXPECT_TRUE(loggedContaining("failed GetUpdateInfoList: Runtime exception: unknown patch id"));
}

} // namespace
