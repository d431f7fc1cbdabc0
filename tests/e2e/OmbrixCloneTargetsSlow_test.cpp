// The full colour server's package applied to servers that cannot hold all
// of it: a black-and-white server, a server with MacRoman texts, a server
// missing features. Each section reports what it could do, and no item is
// left half-applied: a server item after the apply is either the server's own
// from before or the package's. Each apply waits for the server to be idle
// (15 s; the black-and-white server also installs updater support), hence slow.
#include "tests/e2e/OmbrixCloneSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using kvt_test::Json;
using kvt_test::OmbrixHarness;
using kvt_test::Tag;
using ::testing::HasSubstr;

struct Target {
    const char* name;
    const char* kind;
    std::vector<const char*> createOptions;
    std::map<std::string, std::string> sections; // section -> its RKNG
    // Documents (or "document#member") the apply leaves exactly as they were.
    std::vector<std::string> untouched;
};

Json ShowServer(const std::string& address)
{
    return Poco::JSON::Parser().parse(OmbrixHarness::PrintSim({"show", address}).out).extract<Json>();
}

std::string Part(const Json& all, const std::string& what)
{
    const std::size_t hash = what.find('#');
    Json doc = all->getObject(what.substr(0, hash));
    if (!doc) {
        return "(none)";
    }
    if (hash == std::string::npos) {
        return kvt_test::clone_detail::stringify(doc);
    }
    Poco::Dynamic::Var member = doc->get(what.substr(hash + 1));
    return member.isEmpty() ? "(none)" : Poco::Dynamic::Var::toString(member);
}

// A JSON value with the members of every array in sorted order (servers
// keep attributes in an order of their own).
std::string Canonical(const Poco::Dynamic::Var& v)
{
    if (v.type() == typeid(Poco::JSON::Array::Ptr)) {
        Poco::JSON::Array::Ptr a = v.extract<Poco::JSON::Array::Ptr>();
        std::vector<std::string> items;
        for (std::size_t i = 0; i < a->size(); ++i) {
            items.push_back(Canonical(a->get(unsigned(i))));
        }
        std::sort(items.begin(), items.end());
        std::string out = "[";
        for (const auto& item : items) {
            out += item + ",";
        }
        return out + "]";
    }
    if (v.type() == typeid(Json)) {
        Json o = v.extract<Json>();
        std::string out = "{";
        for (const auto& member : *o) { // members come sorted
            out += member.first + ":" + Canonical(member.second) + ",";
        }
        return out + "}";
    }
    return v.isEmpty() ? "null" : v.toString();
}

// Media values by document. Left out: the profile sides (their ids are the
// server's) and the product id, which a protected server entry takes from
// the package's entry of its name.
std::set<std::string> MediaValues(const Json& all)
{
    std::set<std::string> values;
    for (const auto& member : *all) {
        if (member.first.rfind("catalog/media/", 0) != 0) {
            continue;
        }
        Json v = kvt_test::clone_detail::parseObject(
            kvt_test::clone_detail::stringify(all->getObject(member.first)->getObject("values")));
        v->remove("FrontColorProfile");
        v->remove("BackColorProfile");
        v->remove("ProductID");
        values.insert(kvt_test::clone_detail::stringify(v));
    }
    return values;
}

// Logical printers and presets as "name\nattributes".
std::set<std::string> NamedItems(const Json& all, const std::string& doc, const std::string& list)
{
    std::set<std::string> items;
    Poco::JSON::Array::Ptr a = all->getObject(doc) ? all->getObject(doc)->getArray(list) : nullptr;
    for (std::size_t i = 0; a && i < a->size(); ++i) {
        Json item = a->getObject(unsigned(i));
        items.insert(item->getValue<std::string>("name") + "\n" + Canonical(item->get("attributes")));
    }
    return items;
}

void ExpectEachFromOneSide(const std::set<std::string>& after, const std::set<std::string>& before,
                           const std::set<std::string>& package, const std::string& what)
{
    for (const auto& item : after) {
        EXPECT_TRUE(before.count(item) || package.count(item)) << what << " neither the server's nor the package's:\n"
                                                               << item;
    }
}

class OmbrixCloneTargets : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        h.config["VUPath"] = TROVANE_PATH;
        h.config["Version"] = "KXR-test";
        OmbrixHarness::CreateServer("colour", serverA);
        std::vector<std::string> create = {"create", GetParam().kind, serverB};
        create.insert(create.end(), GetParam().createOptions.begin(), GetParam().createOptions.end());
        OmbrixHarness::PrintSim(create);
    }

    OmbrixHarness h;
    const std::string serverA = "127.0.0.111";
    const std::string serverB = "127.0.0.112";
    std::string package = h.dir.file("A.zip");
    std::string summary = h.dir.file("summary.zip");
};

TEST_P(OmbrixCloneTargets, EachSectionReportsAndNoItemIsHalfApplied)
{
    const Target& t = GetParam();
    kvt_test::RunResult r = h.Run({serverA, "--ImportPath=" + package});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    kvt_test::ExpectHygiene(h, serverA);
    const Json a = ShowServer(serverA);
    const Json before = ShowServer(serverB);

    r = h.Run({serverB, "--ExportPath=" + package, "--ExportManifestPath=" + summary});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    kvt_test::ExpectHygiene(h, serverB);
    const Json after = ShowServer(serverB);

    Json root = kvt_test::Manifest(summary);
    const std::string table = OmbrixHarness::PrintSim({"summary", summary}).out;
    EXPECT_EQ(Tag(root, "RKNG"), "failed:not all items applied") << table;
    EXPECT_THAT(r.out + r.err, HasSubstr("Warning: unable to apply all items in the configuration"));
    for (const auto& s : t.sections) {
        EXPECT_EQ(Tag(kvt_test::Node(root, {s.first}), "RKNG"), s.second) << s.first << "\n" << table;
    }
    for (const auto& what : t.untouched) {
        EXPECT_EQ(Part(after, what), Part(before, what)) << what;
    }
    ExpectEachFromOneSide(MediaValues(after), MediaValues(before), MediaValues(a), "medium");
    ExpectEachFromOneSide(NamedItems(after, "printers.json", "printers"), NamedItems(before, "printers.json", "printers"),
                          NamedItems(a, "printers.json", "printers"), "logical printer");
    ExpectEachFromOneSide(NamedItems(after, "resources/preset.json", "resources"),
                          NamedItems(before, "resources/preset.json", "resources"),
                          NamedItems(a, "resources/preset.json", "resources"), "preset");
}

const std::vector<std::string> kColourDocuments = {"colour/properties.json", "colour/spot.json",
                                                   "colour/defaults.json",   "colour/iccseq.json",
                                                   "catalog/catalog.json#trays"};

INSTANTIATE_TEST_SUITE_P(
    Servers, OmbrixCloneTargets,
    ::testing::Values(
        // No colour manager features: the colour rows do not run; B's colour set-up and trays stay.
        Target{"BlackAndWhite", "bw", {},
               {{"profilesdesc", "failed:unsupported on device"},
                {"trayassociations", "failed:unsupported on device"},
                {"mediaassociations", "failed:unsupported on device"},
                {"colorproperties", "failed:unsupported on device"},
                {"presets", "success:presets applied"},
                {"logicalprinters", "success:logical printers applied"},
                {"mediacatalogdesc", "failed:not all media catalog entries updated"},
                {"patchlog", "success:patches applied"}},
               kColourDocuments},
        // Texts in MacRoman: everything the server allows arrives; A's locked
        // profile is in no package, so what names it cannot be applied.
        Target{"MacRoman", "macroman", {},
               {{"presets", "success:presets applied"},
                {"logicalprinters", "success:logical printers applied"},
                {"trayassociations", "success:tray association applied"},
                {"profilesdesc", "failed:some profiles not applied"},
                {"mediacatalogdesc", "failed:not all media catalog entries updated"},
                {"colorproperties", "failed:can't update all color properties"},
                {"patchlog", "success:patches applied"}},
               {}},
        // Feature mask without job presets and tray associations: those rows
        // report so and leave B's presets and trays alone.
        Target{"MissingFeatures", "colour2", {},
               {{"presets", "failed:unsupported on device"},
                {"trayassociations", "failed:unsupported on device"},
                {"logicalprinters", "success:logical printers applied"},
                {"mediaassociations", "success:media associations applied"},
                {"patchlog", "success:patches applied"}},
               {"resources/preset.json", "catalog/catalog.json#trays"}}),
    [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

} // namespace
