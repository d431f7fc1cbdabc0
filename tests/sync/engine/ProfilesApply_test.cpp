// ICC profiles, their settings and measurement data, and the media profile
// associations applied from server A's package to server B.
#include "tests/sync/engine/ProfileApplyTestSupport.h"

using profile_test::ProfilesRun;

namespace {

// A's profile descriptions by package key.
const std::map<std::string, std::string> kProfilesA = {{"1", "House Coated Press v3"},
                                                      {"2", "House Uncoated Press v2"},
                                                      {"3", "Newsprint Simulation 45"},
                                                      {"4", "Studio RGB Wide"},
                                                      {"5", "Coated to Uncoated Link"}};

void unlock(const std::string& address, int number)
{
    ProfilesRun::updateProfile(address, number, [](osim::Json& doc) { doc->set("locked", false); });
}

// Property writes the server took.
std::size_t writtenProperties(const std::string& address)
{
    std::size_t n = 0;
    for (const auto& line : session_test::journal(address, "ostrel_COLR_setProperty"))
        n += line->optValue<int>("status", -1) == 0 ? 1 : 0;
    return n;
}

std::string dump(const std::map<std::string, std::string>& reckoning)
{
    std::string text;
    for (const auto& r : reckoning)
        text += r.first + " = " + r.second + "\n";
    return text;
}

// B's %1 ("House Coated Press v3") given other bytes (more of them when
// longer) and another setting, with the faults of a call; B's old bytes.
std::string prepareReplacement(ProfilesRun& run, const std::string& fault, int count, bool longer = false)
{
    std::string oldBytes = ProfilesRun::bytes(run.addressB, 1);
    oldBytes[300] = static_cast<char>(oldBytes[300] ^ 0x5A);
    if (longer)
        oldBytes += std::string(100, '\x11');
    ProfilesRun::server(run.addressB).writeBytes("icc/1.icc", oldBytes);
    ProfilesRun::updateProfile(run.addressB, 1,
                               [](osim::Json& doc) { doc->getObject("properties")->set("GCR", "LIGHT"); });
    if (!fault.empty())
        session_test::setFaults(run.addressB, R"({"functions": {")" + fault + R"(": {"status": -3, "from": 1, "count": )" +
                                                  std::to_string(count) + "}}}");
    return oldBytes;
}

// The package's profile "1" alone.
Poco::JSON::Object::Ptr onlyCoated(ProfilesRun& run)
{
    Poco::JSON::Object::Ptr output = new Poco::JSON::Object;
    output->set("1", run.section("profilesdesc")->getObject("OUTPUT")->get("1"));
    Poco::JSON::Object::Ptr settings = new Poco::JSON::Object;
    settings->set("OUTPUT", output);
    return settings;
}

} // namespace

TEST(ProfilesApply, ColourServerOntoAnotherThenAgainWithoutChanges)
{
    ProfilesRun run;
    session_test::Books books;
    unlock(run.addressA, 3);
    run.retrieveAgain();

    ASSERT_TRUE(run.applyProfiles());
    EXPECT_EQ("success:profiles applied", run.reckoning["/profilesdesc"]) << dump(run.reckoning);
    Poco::JSON::Object::Ptr lookup = run.lookups["profilelookup"];
    ASSERT_TRUE(lookup);
    ASSERT_TRUE(run.lookups["otherprofilelookup"]);
    for (const auto& profile : kProfilesA) {
        const int onB = ProfilesRun::profileOf(run.addressB, profile.second);
        ASSERT_NE(0, onB) << profile.second;
        EXPECT_EQ(ProfilesRun::bytes(run.addressA, std::stoi(profile.first)), ProfilesRun::bytes(run.addressB, onB))
            << profile.second;
        EXPECT_EQ(std::to_string(onB), lookup->getValue<std::string>(profile.first));
    }

    ASSERT_TRUE(run.applyProfileSettings());
    const int coated = ProfilesRun::profileOf(run.addressB, kProfilesA.at("1"));
    for (const char* setting : {"GCR", "INKLIMIT", "RENDERINTENT"})
        EXPECT_EQ(ProfilesRun::profileProperty(run.addressA, 1, setting),
                  ProfilesRun::profileProperty(run.addressB, coated, setting))
            << setting;
    // The calibration fields land on the measurement data of B's new profile.
    const std::string measurement = ProfilesRun::profileProperty(run.addressB, coated, "MEAS");
    ASSERT_FALSE(measurement.empty());
    EXPECT_NE("%M1", measurement);
    for (const char* field : {"DESC", "COMMENTS", "RECPAPER", "PRODCODE"})
        EXPECT_EQ(ProfilesRun::colourProperty(run.addressA, std::string("DATANAME.MEAS.%M1.") + field),
                  profile_test::withoutBOM(ProfilesRun::colourProperty(
                      run.addressB, "DATANAME.MEAS." + measurement + "." + field)))
            << field;
    // B's own measurement data stays as it was.
    EXPECT_EQ("Coated silk 135 g", ProfilesRun::colourProperty(run.addressB, "DATANAME.MEAS.%M1.DESC"));

    // Media B lacks (A's "Recycled" and "Tab Stock") are the catalog merge's to add.
    run.mapMedia();
    Poco::JSON::Object::Ptr media = new Poco::JSON::Object;
    for (const std::string& key : run.section("mediaassociations")->getNames())
        if (run.mediaIdMap->has(key))
            media->set(key, run.section("mediaassociations")->get(key));
    auto applyMedia = [&] { return run.call(&CVelmarSync::ApplyMediaCatalogAssociations, "mediaassociations", media); };
    ASSERT_TRUE(applyMedia()) << dump(run.reckoning);
    std::size_t compared = 0;
    for (const std::string& key : media->getNames()) {
        const int32_t a = std::stoi(key);
        const int32_t b = run.mediaIdMap->getValue<int32_t>(key);
        const auto sidesA = ProfilesRun::sides(run.addressA, a);
        const auto sidesB = ProfilesRun::sides(run.addressB, b);
        EXPECT_EQ(ProfilesRun::named(run.addressA, sidesA.first), ProfilesRun::named(run.addressB, sidesB.first))
            << key;
        EXPECT_EQ(ProfilesRun::named(run.addressA, sidesA.second), ProfilesRun::named(run.addressB, sidesB.second))
            << key;
        ++compared;
    }
    EXPECT_LT(20u, compared);

    // Again: nothing created, deleted or written.
    const std::size_t creates = run.callsB("ostrel_ICCM_createProfile");
    const std::size_t deletes = run.callsB("ostrel_ICCM_deleteProfile");
    const std::size_t associations = run.callsB("PCAT_updateColorProfileAssociation");
    const std::size_t written = writtenProperties(run.addressB);
    const Poco::JSON::Object::Ptr mediaIds = run.mediaIdMap;
    run.prepare();
    run.mediaIdMap = mediaIds;
    const std::size_t reads = run.callsB("ostrel_ICCM_readProfile");
    ASSERT_TRUE(run.applyProfiles());
    EXPECT_EQ(reads + 2 * kProfilesA.size(), run.callsB("ostrel_ICCM_readProfile"))
        << "a copy of the package's size comes in one read, the next one ends it";
    ASSERT_TRUE(run.applyProfileSettings());
    ASSERT_TRUE(applyMedia());
    EXPECT_EQ(creates, run.callsB("ostrel_ICCM_createProfile"));
    EXPECT_EQ(deletes, run.callsB("ostrel_ICCM_deleteProfile"));
    EXPECT_EQ(associations, run.callsB("PCAT_updateColorProfileAssociation"));
    for (const auto& profile : kProfilesA) {
        const std::string type = profile.first == "3"   ? "SIMULATION"
                                 : profile.first == "4" ? "RGBSOURCE"
                                 : profile.first == "5" ? "DEVICELINK"
                                                        : "OUTPUT";
        EXPECT_EQ("success:profile already applied to Velmar",
                  run.reckoning["/profilesdesc/" + type + "/" + profile.first]);
    }
    // Equal values are not written again (what the server keeps for itself is offered and skipped).
    EXPECT_EQ(written, writtenProperties(run.addressB));
    books.expectBalanced();
}

TEST(ProfilesApply, LockedHiddenAndNotUploadableProfilesAreOnlyReported)
{
    ProfilesRun run("colour", "colour");
    session_test::Books books;
    Poco::JSON::Object::Ptr settings = profile_test::parseObject(R"({
        "SIMULATION": {"3": "{\"DESC\":\"Newsprint Simulation 45\",\"LOCKED\":\"YES\"}",
                       "8": "{\"DESC\":\"Not There\",\"LOCKED\":\"YES\"}"},
        "OUTPUT": {"1": "{\"DESC\":\"House Coated Press v3\",\"VISIBLE\":\"NO\",\"LOCKED\":\"YES\"}",
                   "2": "{\"DESC\":\"House Uncoated Press v2\",\"UPLOADABLE\":\"NO\"}",
                   "6": "{\"DESC\":\"Hidden Elsewhere\",\"VISIBLE\":\"NO\"}",
                   "7": "{\"DESC\":\"Only Described\",\"LOCKED\":\"NO\",\"VISIBLE\":\"no\"}",
                   "9": "{\"COMMENTS\":\"no description\"}",
                   "10": "not json"}})");
    EXPECT_FALSE(run.call(&CVelmarSync::ApplyProfiles, "profilesdesc", settings));
    const std::map<std::string, std::string> expected = {
        {"/profilesdesc/SIMULATION/3", "warning:profile is locked, but is already on Velmar"},
        {"/profilesdesc/SIMULATION/8", "failed:profile is locked and is not on the Velmar"},
        {"/profilesdesc/OUTPUT/1", "warning:hidden profile is already on Velmar"},
        {"/profilesdesc/OUTPUT/2", "warning:profile is not uploadable, but is already on Velmar"},
        {"/profilesdesc/OUTPUT/6", "failed:hidden profile is not on Velmar"},
        // "NO" does not lock, "no" does not hide.
        {"/profilesdesc/OUTPUT/7", "failed:profile missing data in package"},
        {"/profilesdesc/OUTPUT/9", "failed:profile missing description"},
        {"/profilesdesc/OUTPUT/10", "failed:Malformed manifest"},
        {"/profilesdesc/OUTPUT", "failed:not all profiles applied to Velmar"},
        {"/profilesdesc", "failed:some profiles not applied"}};
    for (const auto& e : expected)
        EXPECT_EQ(e.second, run.reckoning[e.first]) << e.first;
    EXPECT_EQ("3", run.lookups["otherprofilelookup"]->getValue<std::string>("3"));
    // Found on the server but not applied: no entry; not on the server: unavailable.
    EXPECT_FALSE(run.lookups["profilelookup"]->has("1"));
    EXPECT_FALSE(run.lookups["profilelookup"]->has("2"));
    EXPECT_EQ("", run.lookups["profilelookup"]->getValue<std::string>("8"));
    EXPECT_EQ(0u, run.callsB("ostrel_ICCM_createProfile"));
    EXPECT_EQ(0u, run.callsB("ostrel_ICCM_deleteProfile"));
    books.expectBalanced();
}

// B holds A's "House Coated Press v3" with other bytes and another setting,
// named by two associations and by media; the replacement never leaves B
// without the profile.
TEST(ProfilesApply, ReplacingAProfileThatAssociationsAndMediaName)
{
    struct Case {
        const char* fault;   // failing framework call, "" for none
        const char* result;  // reckoning of the profile
        bool installed;      // A's bytes on B afterwards
        bool sameId;         // B's profile kept its id
        bool longer = false; // B's copy is longer than the package's
    };
    const Case cases[] = {
        {"", "success:profile applied to Velmar", true, false},
        {"", "success:profile applied to Velmar", true, false, true},
        {"ostrel_ICCM_createProfile", "failed:unable to apply profile", false, false},
        {"ostrel_ICCM_createProfile", "failed:unable to apply profile", false, false, true},
        {"ostrel_ICCM_writeProfile", "failed:unable to apply profile", false, false},
        {"ostrel_ICCM_deleteProfile", "failed:unable to delete profile", false, true},
        {"ostrel_ICCM_readProfile", "failed:unable to read profile from Velmar", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.longer ? " (longer)" : ""));
        ProfilesRun run("colour", "colour");
        session_test::Books books;
        const std::string oldBytes = prepareReplacement(run, c.fault, 1, c.longer);
        const std::vector<int32_t> media = {7, 8, 10, 12}; // front and back name %1
        const Poco::JSON::Object::Ptr settings = onlyCoated(run);

        EXPECT_EQ(c.installed, run.call(&CVelmarSync::ApplyProfiles, "profilesdesc", settings));
        EXPECT_EQ(c.result, run.reckoning["/profilesdesc/OUTPUT/1"]);
        const int now = ProfilesRun::profileOf(run.addressB, kProfilesA.at("1"));
        ASSERT_NE(0, now) << "B lost the profile";
        EXPECT_EQ(c.sameId, now == 1);
        EXPECT_EQ(c.installed ? ProfilesRun::bytes(run.addressA, 1) : oldBytes, ProfilesRun::bytes(run.addressB, now));
        if (!c.installed) {
            EXPECT_EQ("LIGHT", ProfilesRun::profileProperty(run.addressB, now, "GCR"));
        }
        EXPECT_EQ(c.installed ? std::to_string(now) : std::string(),
                  run.lookups["profilelookup"]->getValue<std::string>("1"));
        for (const char* association : {"DEFAULT", "COATED"})
            EXPECT_EQ("%" + std::to_string(now),
                      ProfilesRun::colourProperty(run.addressB,
                                                  std::string("SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.") + association))
                << association;
        EXPECT_EQ("%2", ProfilesRun::colourProperty(run.addressB, "SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.UNCOATED"));
        for (int32_t mid : media) {
            const auto sides = ProfilesRun::sides(run.addressB, mid);
            EXPECT_EQ(kProfilesA.at("1"), ProfilesRun::named(run.addressB, sides.first)) << mid;
            EXPECT_EQ(kProfilesA.at("1"), ProfilesRun::named(run.addressB, sides.second)) << mid;
        }
        if (std::string(c.fault) == "ostrel_ICCM_readProfile") {
            EXPECT_EQ(0u, run.callsB("ostrel_ICCM_deleteProfile"));
        }
        books.expectBalanced();
    }
}

// Neither the new profile nor the old bytes could be installed: the loss is
// reported and no association is left naming the deleted profile.
TEST(ProfilesApply, ReplacementThatCannotBePutBackIsReported)
{
    ProfilesRun run("colour", "colour");
    session_test::Books books;
    prepareReplacement(run, "ostrel_ICCM_createProfile", 2);
    EXPECT_FALSE(run.call(&CVelmarSync::ApplyProfiles, "profilesdesc", onlyCoated(run)));
    EXPECT_EQ("failed:unable to apply profile", run.reckoning["/profilesdesc/OUTPUT/1"]);
    EXPECT_NE(run.status.lines.end(),
              std::find(run.status.lines.begin(), run.status.lines.end(),
                        "debugging|failed:replaced profile could not be put back (/profilesdesc/OUTPUT/1)|processing"));
    EXPECT_EQ("", run.lookups["profilelookup"]->getValue<std::string>("1"));
    EXPECT_EQ("NONE", ProfilesRun::colourProperty(run.addressB, "SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.COATED"));
    books.expectBalanced();
}

TEST(ProfilesApply, SettingsNeedTheLookupTableAndSkipInternalProfiles)
{
    ProfilesRun run("colour", "colour");
    session_test::Books books;
    EXPECT_FALSE(run.applyProfileSettings());
    EXPECT_EQ("failed:profile lookup table unavailable", run.reckoning["/profilesdesc"]);
    EXPECT_EQ(0u, run.callsB("ostrel_COLR_setProperty"));

    run.prepare();
    run.lookups["profilelookup"] = profile_test::parseObject(R"({"1": "1"})");
    Poco::JSON::Object::Ptr settings = profile_test::parseObject(R"({
        "OUTPUT": {"1": "{\"DESC\":\"House Coated Press v3\",\"VISIBLE\":\"NO\",\"GCR\":\"LIGHT\"}"},
        "BROKEN": "text"})");
    EXPECT_FALSE(run.call(&CVelmarSync::ApplyProfilesSettings, "profilesdesc", settings));
    EXPECT_EQ("warning:not updating settings for internal profile", run.reckoning["/profilesdesc/OUTPUT/1"]);
    EXPECT_EQ("failed:Malformed manifest", run.reckoning["/profilesdesc/BROKEN"]);
    EXPECT_EQ("MEDIUM", ProfilesRun::profileProperty(run.addressB, 1, "GCR"));
    books.expectBalanced();
}
