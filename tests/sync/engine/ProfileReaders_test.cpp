// ICC profiles: descriptions, data files and the cross-reference, and the
// profile lookups under them.
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/JSON/Parser.h>

using namespace reader_test;

namespace {

std::string profileBytes(ReaderRun& run, const std::string& number)
{
    std::string bytes;
    EXPECT_TRUE(session_test::server(run.address).readBytes("icc/" + number + ".icc", bytes));
    return bytes;
}

Poco::JSON::Object::Ptr properties(ReaderRun& run, const std::string& type, const std::string& key)
{
    Poco::JSON::Object::Ptr t = run.object() ? run.object()->getObject(type) : nullptr;
    if (!t || !t->has(key))
        return nullptr;
    return Poco::JSON::Parser().parse(t->getValue<std::string>(key)).extract<Poco::JSON::Object::Ptr>();
}

} // namespace

TEST(ProfileReaders, DescriptionsThenDataWithoutTheLockedProfile)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveAllProfilesDesc, "/profilesdesc"));
    Poco::JSON::Object::Ptr p1 = properties(run, "OUTPUT", "1");
    ASSERT_TRUE(p1);
    EXPECT_EQ("House Coated Press v3", p1->getValue<std::string>("DESC"));
    EXPECT_EQ("Coated Press", p1->getValue<std::string>("NAME"));
    EXPECT_EQ("CMYK", p1->getValue<std::string>("COLORSPACE"));
    EXPECT_TRUE(properties(run, "SIMULATION", "3"));
    EXPECT_EQ("OUTPUT", run.descriptions["/profilesdesc/OUTPUT"]);
    EXPECT_EQ("2", run.descriptions["/profilesdesc/OUTPUT/2"]);
    EXPECT_EQ("success:profile descriptions retrieved", run.reckoning["/profilesdesc"]);

    ASSERT_TRUE(run(&CVelmarSync::RetrieveAllProfileData, "/profilesdesc"));
    const auto entries = run.package.entries();
    std::map<std::string, std::string> files(entries.begin(), entries.end());
    EXPECT_EQ(4u, files.size());
    EXPECT_EQ(profileBytes(run, "1"), files["profilesdesc/OUTPUT/1"]);
    // Exactly one transfer block.
    EXPECT_EQ(8192u, files["profilesdesc/OUTPUT/2"].size());
    EXPECT_EQ(profileBytes(run, "2"), files["profilesdesc/OUTPUT/2"]);
    EXPECT_EQ(profileBytes(run, "5"), files["profilesdesc/DEVICELINK/5"]);
    EXPECT_EQ(0u, files.count("profilesdesc/SIMULATION/3"));
    EXPECT_EQ("warning:profile is locked", run.reckoning["/profilesdesc/SIMULATION/3"]);
    EXPECT_EQ("success:profiles were retrieved from the Velmar", run.reckoning["/profilesdesc/SIMULATION"]);
    EXPECT_EQ("success:uploaded profile from Velmar", run.reckoning["/profilesdesc/OUTPUT/1"]);
    EXPECT_NE(run.status.lines.end(), std::find(run.status.lines.begin(), run.status.lines.end(),
                                                "debugging|retrieving profile: 4|"));
    books.expectBalanced();
}

TEST(ProfileReaders, OneProfileSelectedInAnUnselectedSection)
{
    ReaderRun run;
    run.selection = {{"/profilesdesc", "false"}, {"/profilesdesc/OUTPUT/2", "true"},
                     {"/profilesdesc/OUTPUT/2/GCR", "false"}};
    ASSERT_TRUE(run(&CVelmarSync::RetrieveAllProfilesDesc, "/profilesdesc"));
    ASSERT_EQ(1u, run.object()->size());
    ASSERT_EQ(1u, run.object()->getObject("OUTPUT")->size());
    EXPECT_FALSE(properties(run, "OUTPUT", "2")->has("GCR"));
    ASSERT_TRUE(run(&CVelmarSync::RetrieveAllProfileData, "/profilesdesc"));
    EXPECT_EQ(std::vector<std::string>{"profilesdesc/OUTPUT/2"}, run.package.names());
}

TEST(ProfileReaders, DataReaderOnMalformedOrFailingInput)
{
    ReaderRun run;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveAllProfilesDesc, "/profilesdesc"));
    Poco::JSON::Object::Ptr data = run.object();
    data->set("BROKEN", std::string("text"));
    data->getObject("OUTPUT")->set("9", std::string("{not json"));
    run.faults("ostrel_ICCM_readProfile");
    EXPECT_FALSE(run(&CVelmarSync::RetrieveAllProfileData, "/profilesdesc"));
    EXPECT_EQ("failed:Malformed manifest", run.reckoning["/profilesdesc/BROKEN"]);
    EXPECT_EQ("failed:Malformed manifest", run.reckoning["/profilesdesc/OUTPUT/9"]);
    EXPECT_EQ("failed:failed to upload profile from Velmar", run.reckoning["/profilesdesc/OUTPUT/1"]);
    EXPECT_EQ("failed:not all profiles were retrieved from the Velmar", run.reckoning["/profilesdesc/OUTPUT"]);
    EXPECT_EQ("warning:profile is locked", run.reckoning["/profilesdesc/SIMULATION/3"]);
    EXPECT_EQ("failed:not all profile data was retrieved", run.reckoning["/profilesdesc"]);
    EXPECT_TRUE(run.package.names().empty());

    ReaderRun text;
    text.data = std::string("{}");
    EXPECT_FALSE(text(&CVelmarSync::RetrieveAllProfileData, "/profilesdesc"));
    EXPECT_EQ("failed:Malformed manifest", text.reckoning["/profilesdesc"]);
}

TEST(ProfileReaders, DescriptionsNotReadable)
{
    ReaderRun run;
    session_test::Books books;
    run.faults("ostrel_COLR_getProperties");
    EXPECT_FALSE(run(&CVelmarSync::RetrieveAllProfilesDesc, "/profilesdesc"));
    EXPECT_EQ("failed:can't read current settings", run.reckoning["/profilesdesc"]);
    EXPECT_TRUE(run.data.isEmpty());
    books.expectBalanced();
}

TEST(ProfileReaders, CrossReferenceKeepsTheColorManagersDescriptions)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveAllProfilesXREF, "/profilesxref"));
    Poco::JSON::Object::Ptr xref = run.object();
    ASSERT_TRUE(xref);
    EXPECT_EQ(5u, xref->size());
    EXPECT_NE(std::string::npos, xref->getValue<std::string>("3").find("Newsprint Simulation 45"));
    EXPECT_EQ("success:profile cross-reference completed", run.reckoning["/profilesxref"]);

    ReaderRun failing;
    failing.faults("ostrel_COLR_getProperties");
    EXPECT_FALSE(failing(&CVelmarSync::RetrieveAllProfilesXREF, "/profilesxref"));
    EXPECT_EQ("failed:can't retrieve profile properties", failing.reckoning["/profilesxref"]);
    books.expectBalanced();
}

TEST(ProfileLookup, ProfileIdsFromDescriptions)
{
    ReaderRun run;
    session_test::Books books;
    OstrelSessionHandle storage{};
    OstrelSessionHandle* iccm = run.session->AcquireColorICCMHandle(&storage);
    ASSERT_TRUE(iccm);
    std::string id;
    EXPECT_TRUE(CVelmarSync::MakeProfileID(iccm, "House Uncoated Press v2", &id));
    EXPECT_EQ("2", id);
    EXPECT_TRUE(CVelmarSync::MakeProfileID(iccm, "No Such Profile", &id));
    EXPECT_EQ("No Such Profile", id);
    EXPECT_TRUE(CVelmarSync::MakeProfileID(iccm, "%7", &id));
    EXPECT_EQ("7", id);
    EXPECT_FALSE(CVelmarSync::MakeProfileID(iccm, "", &id));
    EXPECT_FALSE(CVelmarSync::MakeProfileID(nullptr, "x", &id));
    run.session->ReleaseColorICCMHandle(iccm);

    CVelmarSync::ProfileDB db;
    ASSERT_TRUE(CVelmarSync::RetrieveAllProfiles(run.session, &db));
    EXPECT_EQ("Studio RGB", db["RGBSOURCE"]["4"]["NAME"]);
    EXPECT_EQ("Studio RGB Wide", db["RGBSOURCE"]["4"]["DESC"]);
    books.expectBalanced();
}
