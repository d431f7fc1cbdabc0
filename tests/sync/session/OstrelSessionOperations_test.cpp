// Session operations against a simulated server: features, attribute
// lookups, translations, color properties and users, server files, JSON.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <sstream>

using kvt_common::OstrelSession;
using namespace session_test;

TEST(OstrelSessionFeatures, ListIsReadAndTheFirstOfANameInAnyCaseStays)
{
    Books books;
    const std::string address = seedServer("colour");
    server(address).update("server.json", [](osim::Json& doc) {
        osim::Json twice = new Poco::JSON::Object;
        twice->set("name", "virtualprinter");
        twice->set("value", "no");
        doc->getArray("features")->add(twice);
        return true;
    });
    auto s = connectTo(address);
    OstrelSession::FeatureMap features;
    ASSERT_TRUE(OstrelSession::RetrieveFeatures(s->ServerHandle(), &features));
    EXPECT_EQ(8u, features.size());
    EXPECT_EQ("yes", features["VIRTUALPRINTER"]);
    EXPECT_EQ("2", features["utf8_version"]);
    EXPECT_TRUE(OstrelSession::RetrieveFeatures(s->ServerHandle(), nullptr));
    EXPECT_FALSE(OstrelSession::RetrieveFeatures(nullptr, &features));

    setFaults(address, R"({"functions": {"FEAT_getFeatureList": {"status": -101}}})");
    OstrelSession::FeatureMap none;
    EXPECT_FALSE(OstrelSession::RetrieveFeatures(s->ServerHandle(), &none));
    EXPECT_TRUE(none.empty());
    s = nullptr;
    books.expectBalanced();
}

TEST(OstrelSessionFeatures, ValueWordsInAnyCase)
{
    struct Case {
        const char* value;
        bool on, off, enabled;
    } cases[] = {
        {"true", true, false, false}, {"YES", true, false, true}, {"1", true, false, true},
        {"3", false, false, true},    {"False", false, true, false}, {"no", false, true, false},
        {"0", false, true, false},    {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.on, OstrelSession::IsFeatureOn(c.value)) << c.value;
        EXPECT_EQ(c.off, OstrelSession::IsFeatureOff(c.value)) << c.value;
        EXPECT_EQ(c.enabled, OstrelSession::IsFeatureEnabled(c.value)) << c.value;
    }
}

TEST(OstrelSessionLookups, KeyAttributesDefaultsAndTranslations)
{
    Books books;
    const std::string address = seedServer("colour");
    auto s = connectTo(address);
    OstrelServerHandle* h = s->ServerHandle();
    struct Case {
        const char* key;
        const char* attribute;
        const char* expected;
    } cases[] = {
        {"ZuPaperCatalog", "version", "31"},
        {"ZuPaperCatalog", "Version", ""}, // names are compared exactly
        {"ZuPaperCatalog", "pages", ""},
        {"NoSuchKey", "version", ""},
        {"Copies", "version", ""}, // a key without attributes
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, OstrelSession::LookupKeyAttributeValue(h, 0, c.key, c.attribute)) << c.key;
    EXPECT_EQ("", OstrelSession::LookupKeyAttributeValue(nullptr, 0, "ZuPaperCatalog", "version"));

    EXPECT_EQ("\"Press A\" \"spare\"", OstrelSession::LookupAttributeDefValue(h, 0, "NickName"));
    EXPECT_EQ("", OstrelSession::LookupAttributeDefValue(h, 0, "NoSuchAttribute"));

    OstrelSessionHandle locl{};
    ASSERT_TRUE(OstrelSession::OpenLoclSession(h, 0, "", &locl));
    EXPECT_EQ("Plain paper", OstrelSession::LookupTranslation(h, &locl, "Plain", ""));
    EXPECT_EQ("Coated (gloss)", OstrelSession::LookupTranslation(h, &locl, "Coated", "MediaType"));
    EXPECT_EQ("Unknown", OstrelSession::LookupTranslation(h, &locl, "Unknown", ""));
    EXPECT_EQ("Plain", OstrelSession::LookupTranslation(h, nullptr, "Plain", ""));
    EXPECT_TRUE(OstrelSession::CloseLoclSession(h, &locl));

    // Every ATTR sub-session that was opened was closed.
    EXPECT_EQ(journal(address, "ATTR_openSession").size(), journal(address, "ATTR_closeSession").size());
    s = nullptr;
    books.expectBalanced();
}

TEST(OstrelSessionSubSessions, OpensCheckTheirArgumentsFirst)
{
    const std::string address = seedServer("colour");
    auto s = connectTo(address);
    OstrelServerHandle* h = s->ServerHandle();
    OstrelSessionHandle handle{};
    EXPECT_FALSE(OstrelSession::OpenL10NSession(h, "", &handle));
    EXPECT_FALSE(OstrelSession::OpenCLDFSession(h, "", &handle, ostrel_cldf_current));
    EXPECT_FALSE(OstrelSession::OpenDLSession(h, "", "name", "", &handle));
    EXPECT_FALSE(OstrelSession::OpenLPSession(h, nullptr));
    EXPECT_FALSE(OstrelSession::CloseLPSession(nullptr, &handle));
    EXPECT_TRUE(journal(address, "ostrel_L10N_openSession").empty());
    EXPECT_TRUE(journal(address, "ostrel_CLDF_openSession").empty());
    EXPECT_TRUE(journal(address, "DL_openSession").empty());

    ostrel_ColorDefaultStatus status = ostrel_cldf_end;
    ASSERT_TRUE(OstrelSession::OpenCLDFSession(h, s->DeviceName(), &handle, ostrel_cldf_current, &status));
    EXPECT_EQ(ostrel_cldf_ok, status);
    EXPECT_TRUE(OstrelSession::CloseCLDFSession(h, &handle));
    ASSERT_TRUE(kvt_common::OstrelJob::OpenJobSession(h, &handle));
    EXPECT_TRUE(kvt_common::OstrelJob::CloseJobSession(h, &handle));
}

TEST(OstrelSessionColor, PropertiesUsersAndTheICCMHandle)
{
    Books books;
    const std::string address = seedServer("colour");
    server(address).update("colour/users.json", [](osim::Json& doc) {
        osim::Json odd = new Poco::JSON::Object;
        odd->set("APP", "SPOT");
        doc->getObject("users")->set("night.shift", odd); // three parts under SYSTEM.USER
        return true;
    });
    auto s = connectTo(address);

    OstrelSession::PropertyList profiles;
    ASSERT_TRUE(s->RetrieveColorProperties(s->DeviceName(), "EDIT", "ADMIN", "ICC.ALL", &profiles));
    ASSERT_FALSE(profiles.empty());
    EXPECT_EQ('%', profiles.front().first[0]);

    OstrelSessionHandle storage{};
    OstrelSessionHandle* iccm = s->AcquireColorICCMHandle(&storage);
    ASSERT_EQ(&storage, iccm);
    OstrelSession::UserMap users;
    EXPECT_FALSE(s->GetCOLRUsers(iccm, &users)); // the three-part name
    ASSERT_EQ(2u, users.size());
    EXPECT_EQ("ICCM", users["admin"].APP);
    EXPECT_EQ("ADMIN", users["admin"].LEVEL);
    EXPECT_EQ("EDIT", users["prepress"].APP);
    EXPECT_FALSE(s->GetCOLRUsers(nullptr, &users));
    s->ReleaseColorICCMHandle(iccm);
    // The session's own color session stays open.
    s->ReleaseColorICCMHandle(s->ColorHandle());
    std::string value;
    EXPECT_FALSE(s->RetrieveColorProperty(s->ColorHandle(), "NO.SUCH.KEY", &value));
    EXPECT_EQ(journal(address, "ostrel_COLR_openSession").size() - 1,
              journal(address, "ostrel_COLR_closeSession").size());
    EXPECT_EQ(nullptr, s->AcquireColorICCMHandle(nullptr));
    s = nullptr;
    books.expectBalanced();
}

TEST(OstrelSessionFiles, WriteMakesDirectoriesAndReadTakesParts)
{
    Books books;
    const std::string address = seedServer("colour");
    auto s = connectTo(address);
    std::string content(2 * 32767 + 100, 'x');
    for (std::size_t i = 0; i < content.size(); i += 1000)
        content[i] = static_cast<char>('a' + i % 26);

    std::istringstream in(content);
    ASSERT_TRUE(s->WriteFile("/scsi0/deep/er/file.bin", in));
    auto mkdirs = journal(address, "FT_mkdir");
    ASSERT_EQ(2u, mkdirs.size());
    EXPECT_EQ("/scsi0/deep", mkdirs[0]->getObject("args")->optValue<std::string>("path", ""));
    EXPECT_EQ("/scsi0/deep/er", mkdirs[1]->getObject("args")->optValue<std::string>("path", ""));

    std::ostringstream out;
    ASSERT_TRUE(s->ReadFile("/scsi0/deep/er/file.bin", out));
    EXPECT_EQ(content, out.str());
    EXPECT_EQ(3u, journal(address, "FT_read").size());

    // Writing over the file replaces it in place: no delete, no directory.
    std::istringstream small("small");
    ASSERT_TRUE(s->WriteFile("/scsi0/deep/er/file.bin", small));
    EXPECT_EQ(0u, journal(address, "FT_delete").size());
    EXPECT_EQ(2u, journal(address, "FT_mkdir").size());
    std::ostringstream replaced;
    ASSERT_TRUE(s->ReadFile("/scsi0/deep/er/file.bin", replaced));
    EXPECT_EQ("small", replaced.str());

    // A write the server refuses (or loses by going away) leaves the old file whole.
    setFaults(address, R"({"functions": {"FT_write": {"status": -3, "from": 1, "count": 1}}})");
    std::istringstream refused("refused");
    EXPECT_FALSE(s->WriteFile("/scsi0/deep/er/file.bin", refused));
    setFaults(address, "{}");
    std::ostringstream kept;
    ASSERT_TRUE(s->ReadFile("/scsi0/deep/er/file.bin", kept));
    EXPECT_EQ("small", kept.str());

    // An empty or missing server file reads as failure.
    std::istringstream empty("");
    ASSERT_TRUE(s->WriteFile("/scsi0/empty.txt", empty));
    std::ostringstream none;
    EXPECT_FALSE(s->ReadFile("/scsi0/empty.txt", none));
    EXPECT_FALSE(s->ReadFile("/scsi0/missing.txt", none));
    EXPECT_FALSE(s->ReadFile("", none));
    EXPECT_EQ(journal(address, "FT_openSession").size(), journal(address, "FT_closeSession").size());
    s = nullptr;
    books.expectBalanced();
}

TEST(OstrelSessionJSON, MembersOfDynamicValues)
{
    Poco::JSON::Object::Ptr object;
    Poco::JSON::Array::Ptr array;
    EXPECT_EQ("", OstrelSession::Extract<std::string>(Poco::Dynamic::Var(5)));
    EXPECT_EQ("t", OstrelSession::Extract<std::string>(Poco::Dynamic::Var(std::string("t"))));
    EXPECT_FALSE(OstrelSession::Extract<Poco::JSON::Object::Ptr>(Poco::Dynamic::Var(std::string("{}"))));

    EXPECT_FALSE(OstrelSession::ParseJSON(Poco::Dynamic::Var(std::string("[1]")), object));
    EXPECT_FALSE(object);
    EXPECT_FALSE(OstrelSession::ParseJSON(Poco::Dynamic::Var(std::string("{bad")), object));
    Poco::JSON::Object::Ptr held = new Poco::JSON::Object;
    EXPECT_FALSE(OstrelSession::ParseJSON(Poco::Dynamic::Var(held), object));
    ASSERT_TRUE(OstrelSession::ParseJSON(Poco::Dynamic::Var(std::string("{\"a\":2}")), object));
    ASSERT_TRUE(OstrelSession::ParseJSON(Poco::Dynamic::Var(std::string("[1,2]")), array));
    EXPECT_EQ(2u, array->size());
    EXPECT_FALSE(OstrelSession::ParseJSON(Poco::Dynamic::Var(std::string("{}")), array));

    std::string text = "unchanged";
    EXPECT_TRUE(OstrelSession::GetValue<std::string>(*object, "a", text));
    EXPECT_EQ("2", text);
    EXPECT_FALSE(OstrelSession::GetValue<std::string>(*object, "b", text));
    EXPECT_EQ("2", text);
    ASSERT_TRUE(OstrelSession::ToJSON(Poco::Dynamic::Var(object), text));
    EXPECT_EQ("{\"a\":2}", text);
}
