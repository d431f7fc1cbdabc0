// Attribute defaults and keys: reads, changes seen by another process, refusals.
#include "TavikTestSupport.h"

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikMemory.h"

using namespace tavik_test;

namespace {

struct AttrSession : WithSession<ATTR_openSession, ATTR_closeSession> {
    using WithSession::WithSession;
    std::string get(const char* name, int scope = 0)
    {
        char* text = nullptr;
        int status = ATTR_getDefault(&s, scope, name, &text, nullptr);
        std::string out = status == 0 ? std::string(text) : "<" + std::to_string(status) + ">";
        ostrel_free(text);
        return out;
    }
};

} // namespace

TEST(TavikAttr, DefaultsComeFromStoredTextsOrTheKeysChosenValue)
{
    AttrSession a(seedServer("colour"));
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"NickName", "\"Press A\" \"spare\""},
        {"Duplex", "DuplexNoTumble"},  // the current value
        {"Copies", "1"},               // current and factory
        {"NoSuchAttribute", "<" + std::to_string(OSTREL_E_NOT_FOUND) + ">"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, a.get(c.name)) << c.name;
    EXPECT_EQ("<" + std::to_string(OSTREL_E_NOT_FOUND) + ">", a.get("NickName", 5));

    // Every key of the scope with its default; counts agree.
    char** keys = nullptr;
    char** values = nullptr;
    int32_t keyCount = 0, valueCount = 0;
    ASSERT_EQ(0, ATTR_getAttributeKeys(&a.s, 0, nullptr, &keys, nullptr, nullptr, &keyCount, nullptr));
    ASSERT_EQ(5, keyCount);
    ASSERT_EQ(0, ATTR_getMultipleDefaults(&a.s, 0, keys, &values, keyCount, &valueCount, nullptr));
    EXPECT_EQ(keyCount, valueCount);
    EXPECT_STREQ("Duplex", keys[2]);
    EXPECT_STREQ("DuplexNoTumble", values[2]);
    freeStringList(keys, keyCount);
    freeStringList(values, valueCount);
}

TEST(TavikAttr, KeysWithValuesFlagsAndSubKeysAreReleasedWhole)
{
    AttrSession a(seedServer("colour"));
    OstrelKey** keys = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, ATTR_getAttributeKeysEx(&a.s, 0, nullptr, &keys, &names, &count, nullptr));
    ASSERT_EQ(5, count);
    OstrelKey* media = keys[4];
    EXPECT_STREQ("MediaType", names[4]);
    ASSERT_EQ(2, media->valueCount);
    EXPECT_EQ(OSTREL_ATTR_FLAG_CURRENT | OSTREL_ATTR_FLAG_FACTORY, media->flags[0]);
    ASSERT_EQ(1, media->values[1]->subKeyCount);
    EXPECT_STREQ("CoatingLevel", media->values[1]->subKeys[0]->name);
    EXPECT_EQ(nullptr, media->values[0]->subKeys);
    ASSERT_NE(nullptr, keys[3]->values[0]->attributes);
    EXPECT_STREQ("channels", keys[3]->values[0]->attributes->names[0]);
    for (int32_t i = 0; i < count; ++i)
        EXPECT_EQ(0, ATTR_freeKey(a.h, keys[i], nullptr));
    ostrel_free(keys);
    freeStringList(names, count);

    OstrelKey* key = nullptr;
    ASSERT_EQ(0, ATTR_getAttributeKey(&a.s, 0, "ZuPaperCatalog", &key, 0, nullptr));
    ASSERT_NE(nullptr, key->attributes);
    EXPECT_STREQ("version", key->attributes->names[0]);
    EXPECT_STREQ("31", key->attributes->values[0]);
    EXPECT_EQ(0, key->valueCount);
    ATTR_freeKey(a.h, key, nullptr);
    EXPECT_EQ(OSTREL_E_NOT_FOUND, ATTR_getAttributeKey(&a.s, 0, "zupapercatalog", &key, 0, nullptr));
    EXPECT_EQ(0u, osim::outstandingBlocks());
    EXPECT_EQ(0u, osim::badReleases());
}

TEST(TavikAttr, AChangeInOneProcessIsSeenByAnother)
{
    std::string address = seedServer("colour");
    AttrSession a(address);
    ASSERT_EQ("DuplexNoTumble", a.get("Duplex"));
    int child = inChild([&] {
        AttrSession b(address);
        char* names[] = {const_cast<char*>("UPDATE_proxyEnable")};
        unsigned char yes[] = {1};
        int s1 = ATTR_setDefault(&b.s, 0, "Duplex", "DuplexTumble", nullptr);
        int s2 = ATTR_setBinaryDefaults(&b.s, 0, names, yes, 1, nullptr);
        return s1 == 0 && s2 == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, child);
    EXPECT_EQ("DuplexTumble", a.get("Duplex"));
    EXPECT_EQ("yes", a.get("UPDATE_proxyEnable"));

    // The key's current value moved with the default.
    char** values = nullptr;
    OstrelAttributeFlag* flags = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, ATTR_getAttributeValues(&a.s, 0, "Duplex", &values, &flags, &count, nullptr));
    ASSERT_EQ(3, count);
    EXPECT_EQ(OSTREL_ATTR_FLAG_FACTORY, flags[0]);
    EXPECT_EQ(0, flags[1]);
    EXPECT_EQ(OSTREL_ATTR_FLAG_CURRENT, flags[2]);
    for (int32_t i = 0; i < count; ++i)
        ostrel_free(values[i]);
    ostrel_free(values);
    ostrel_free(flags);
}

TEST(TavikAttr, RefusedChangesLeaveEverythingAsItWas)
{
    AttrSession a(seedServer("colour"));
    // Not one of the key's values.
    EXPECT_EQ(OSTREL_E_ARGUMENT, ATTR_setDefault(&a.s, 0, "Duplex", "Sideways", nullptr));
    EXPECT_EQ("DuplexNoTumble", a.get("Duplex"));
    // All or nothing: the second name is refused, so the first is not stored.
    char* names[] = {const_cast<char*>("UPDATE_proxyEnable"), const_cast<char*>("Duplex")};
    unsigned char bits[] = {1, 1};
    EXPECT_EQ(OSTREL_E_ARGUMENT, ATTR_setBinaryDefaults(&a.s, 0, names, bits, 2, nullptr));
    EXPECT_EQ("no", a.get("UPDATE_proxyEnable"));
    EXPECT_EQ(OSTREL_E_ARGUMENT, ATTR_setBinaryDefaults(&a.s, 0, nullptr, bits, 1, nullptr));
    // A closed session is refused.
    OstrelSessionHandle closed = a.s;
    OstrelSessionHandle other{};
    ASSERT_EQ(0, ATTR_openSession(a.h, &other, nullptr));
    ATTR_closeSession(&other, nullptr);
    char* text = nullptr;
    EXPECT_EQ(OSTREL_E_HANDLE, ATTR_getDefault(&other, 0, "NickName", &text, nullptr));
    EXPECT_EQ(0, ATTR_getDefault(&closed, 0, "NickName", &text, nullptr));
    ostrel_free(text);
}

TEST(TavikAttr, MacRomanTextsGoBothWays)
{
    AttrSession a(seedServer("macroman"));
    EXPECT_EQ("\"Presse Caf\x8E \xD0 Z\x9Frich\"", a.get("NickName"));
    ASSERT_EQ(0, ATTR_setDefault(&a.s, 0, "NickName", "Caf\x8E", nullptr));
    osim::Json doc = osim::serverOf(a.h)->read("server.json");
    EXPECT_EQ("Caf\xC3\xA9", doc->getObject("attributes")->getObject("defaults")->getObject("0")->getValue<std::string>(
                                 "NickName"));
}
