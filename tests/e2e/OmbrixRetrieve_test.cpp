// Ombrix retrieving from simulated servers: the inventory manifest, the full
// sync package, selections by option and by a given manifest, and outputs
// that cannot be read or written.
#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/Clock.h>
#include <Poco/DateTime.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using kvt_test::Output;
using kvt_test::ValidUTF8;

using kvt_test::EntryBytes;
using kvt_test::Json;
using kvt_test::Manifest;
using kvt_test::Node;
using kvt_test::Tag;
using kvt_test::OmbrixHarness;
using kvt_test::RunProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// Entry names in archive order, as unzip lists them.
std::vector<std::string> Entries(const std::string& zip)
{
    kvt_test::RunResult r = RunProcess("unzip", {"-Z1", zip});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

// Entry names in the order their data lies in the file (local headers).
std::vector<std::string> WrittenOrder(const std::string& zip)
{
    std::ifstream in(zip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<std::string> names;
    size_t at = 0;
    while (at + 30 <= bytes.size() && bytes.compare(at, 4, "PK\x03\x04") == 0) {
        const size_t nameLength = u16(at + 26);
        names.push_back(bytes.substr(at + 30, nameLength));
        at += 30 + nameLength + u16(at + 28) + u32(at + 18);
    }
    return names;
}

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::ofstream out(path, std::ios::binary);
    Poco::Zip::Compress zip(out, true);
    for (const auto& e : entries) {
        std::istringstream data(e.second);
        zip.addFile(data, Poco::DateTime(), Poco::Path(e.first, Poco::Path::PATH_UNIX));
    }
    zip.close();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One entry's bytes, read with POCO Zip (names are UTF-8, whatever unzip's locale).
std::string ZipEntry(const std::string& zip, const std::string& name)
{
    std::ifstream in(zip, std::ios::binary);
    Poco::Zip::ZipArchive archive(in);
    auto header = archive.findHeader(name);
    if (header == archive.headerEnd()) {
        ADD_FAILURE() << "no entry " << name;
        return std::string();
    }
    std::ifstream again(zip, std::ios::binary);
    Poco::Zip::ZipInputStream entry(again, header->second);
    std::string bytes;
    Poco::StreamCopier::copyToString(entry, bytes);
    return bytes;
}

Json ParseObject(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Json>();
}

class OmbrixRetrieve : public ::testing::Test {
protected:
    void SetUp() override
    {
        h.config["VUPath"] = TROVANE_PATH;
        h.config["Version"] = "KXR-test";
        OmbrixHarness::CreateServer("colour", address);
    }
    OmbrixHarness h;
    const std::string address = "127.0.0.31";
    std::string package = h.dir.file("full.zip");
    std::string inventory = h.dir.file("inv.zip");
};

TEST_F(OmbrixRetrieve, InventoryManifestHoldsOnlyTheManifestAndReadsNoProfileOrCatalogBytes)
{
    kvt_test::RunResult r = h.Run({address, "--ImportManifestPath=" + inventory});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr("Success: current manifest retrieved"));
    EXPECT_EQ(Entries(inventory), std::vector<std::string>{"manifest"});
    Json root = Manifest(inventory);
    EXPECT_EQ(Tag(root, "DESC"), "inventory manifest");
    EXPECT_EQ(Tag(root, "VRSN"), "KXR-test");
    EXPECT_EQ(Tag(root, "RKNG"), "success: manifest retrieved") << Output(r);
    // Only the inventory entries ran: the server information section holds its tag only.
    ASSERT_TRUE(Node(root, {"velmarinfo"}));
    EXPECT_EQ(Node(root, {"velmarinfo"})->size(), 1u);
    EXPECT_EQ(Tag(Node(root, {"patchlog"}), "IMFL"), "true");
    EXPECT_EQ(OmbrixHarness::CallCount(address, "ostrel_ICCM_readProfile"), 0);
    EXPECT_EQ(OmbrixHarness::CallCount(address, "PCAT_export"), 0);
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixRetrieve, FullPackageEndsWithItsManifestAndEveryEntryStaysInsideItsFolders)
{
    kvt_test::RunResult r = h.Run({address, "--ImportPath=" + package});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
    const std::vector<std::string> entries = Entries(package);
    ASSERT_FALSE(entries.empty());
    // Data lies in reader order with the manifest last.
    const std::vector<std::string> written = WrittenOrder(package);
    ASSERT_EQ(written.size(), entries.size());
    EXPECT_EQ(written.back(), "manifest");
    for (const auto& name : entries) {
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
        EXPECT_NE(name.front(), '/') << name;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_NE(name.back(), '/') << "no folder entries: " << name;
    }
    // Profiles and preset templates are the server's bytes; the locked profile has no entry.
    const std::string server = std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + address;
    EXPECT_EQ(EntryBytes(package, "presets/Colour Proof"), ReadAll(server + "/resources/files/1/template-file"));
    EXPECT_EQ(EntryBytes(package, "profilesdesc/OUTPUT/1"), ReadAll(server + "/icc/1.icc"));
    EXPECT_EQ(EntryBytes(package, "profilesdesc/RGBSOURCE/4"), ReadAll(server + "/icc/4.icc"));
    // What the inventory must not do, the full retrieval does.
    EXPECT_GT(OmbrixHarness::CallCount(address, "ostrel_ICCM_readProfile"), 0);
    EXPECT_EQ(OmbrixHarness::CallCount(address, "PCAT_export"), 1);
    Json root = Manifest(package);
    EXPECT_EQ(Tag(root, "DESC"), "full manifest");
    EXPECT_EQ(Tag(root, "RKNG"), "success: manifest retrieved");
    EXPECT_EQ(Tag(Node(root, {"velmarinfo"}), "RKNG"), "success:velmar information retrieved");
    EXPECT_EQ(Tag(Node(root, {"velmarinfo"}), "IMFL"), "true");
    EXPECT_EQ(Tag(Node(root, {"patchlog"}), "RKNG"), "success:patch log retrieved");
    EXPECT_EQ(Tag(Node(root, {"profilesdesc", "SIMULATION", "3"}), "RKNG"), "warning:profile is locked");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "profilesdesc/SIMULATION/3"), 0);
    // The updater's patch list is in the package as nested items.
    Json allPatches = Node(root, {"patchlog", "allpatches"});
    ASSERT_TRUE(allPatches);
    EXPECT_TRUE(Node(root, {"patchlog", "allpatches", "patch0", "update_id"}));
    // Every data entry belongs to an item of the manifest.
    for (const auto& name : entries) {
        if (name == "manifest") {
            continue;
        }
        std::vector<std::string> path;
        Poco::StringTokenizer pieces(name, "/");
        path.assign(pieces.begin(), pieces.end());
        EXPECT_TRUE(Node(root, path)) << name;
    }
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixRetrieve, FullPackageCarriesSerialCatalogCrossReferenceAndPPDSettings)
{
    kvt_test::RunResult r = h.Run({address, "--ImportPath=" + package});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    Json root = Manifest(package);
    const std::string server = std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + address;
    // The serial number as compact JSON text of the server record's serial.
    const std::string serial = ParseObject(ReadAll(server + "/server.json"))->getValue<std::string>("serial");
    EXPECT_EQ(Tag(Node(root, {"velmarinfo", "serialnumber"}), "DATA"), "\"" + serial + "\"");

    // Catalog rows: templates (no size) are left out; both forms hold the same rows.
    Json catalog = Node(root, {"mediacatalogdesc"});
    EXPECT_EQ(Tag(catalog, "RKNG"), "success:paper catalog retrieved");
    Poco::JSON::Array::Ptr rows =
        Poco::JSON::Parser().parse(Tag(Node(catalog, {"jsonedition"}), "DATA")).extract<Poco::JSON::Array::Ptr>();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 27u) << "30 media, 3 of them templates";
    ASSERT_TRUE(Node(catalog, {"medialist"}));
    EXPECT_EQ(Node(catalog, {"medialist"})->getObject("RSCS")->size(), rows->size());

    // Cross-reference: every medium by its id; each row's id names its medium.
    Json xref = Node(root, {"mediacatalogxref"});
    EXPECT_EQ(Tag(xref, "RKNG"), "success:media catalog cross-reference completed");
    ASSERT_TRUE(xref && xref->has("RSCS"));
    EXPECT_EQ(xref->getObject("RSCS")->size(), 30u);

    Poco::JSON::Array::Ptr ppdKeys = ParseObject(ReadAll(server + "/catalog/catalog.json"))->getArray("ppdKeys");
    ASSERT_TRUE(ppdKeys && ppdKeys->size() > 0);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        Json row = rows->getObject(unsigned(i));
        const std::string name = row->getValue<std::string>("DescriptiveName");
        SCOPED_TRACE(name);
        const std::string id = std::to_string(row->getValue<int>("QOR:MID"));
        EXPECT_EQ(Tag(Node(root, {"mediacatalogxref", id}), "DATA").rfind(name, 0), 0u);
        // The row as the medialist holds it, under "media<n>" in catalog order.
        EXPECT_EQ(Tag(Node(catalog, {"medialist", "media" + std::to_string(i)}), "DATA"),
                  [&] {
                      std::ostringstream text;
                      Poco::JSON::Stringifier::condense(row, text);
                      return text.str();
                  }());
        // PPD settings: one member per PPD key of the catalog, the key's column value;
        // the cross-reference names each key's translation, under which the translated value stands.
        Json ppd = row->getObject("PPDSettings");
        Json names = row->getObject("PPDSettingsXRef");
        Json translated = row->getObject("PPDSettingsTranslated");
        ASSERT_TRUE(ppd && names && translated);
        EXPECT_EQ(ppd->size(), ppdKeys->size());
        EXPECT_EQ(names->size(), ppd->size());
        for (std::size_t k = 0; k < ppdKeys->size(); ++k) {
            const std::string key = ppdKeys->getElement<std::string>(unsigned(k));
            EXPECT_EQ(ppd->optValue<std::string>(key, "<none>"), row->optValue<std::string>(key, "<none>")) << key;
            const std::string shown = names->optValue<std::string>(key, "<none>");
            EXPECT_TRUE(translated->has(shown)) << key << " shown as " << shown;
        }
        EXPECT_EQ(names->optValue<std::string>("MediaType", ""), "Media type");
    }
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixRetrieve, MacRomanServerEntriesAreNamedLikeTheirUTF8Items)
{
    const std::string macroman = "127.0.0.35";
    OmbrixHarness::CreateServer("macroman", macroman);
    kvt_test::RunResult r = h.Run({macroman, "--ImportPath=" + package});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
    Json root = Manifest(package);
    const std::vector<std::string> written = WrittenOrder(package);
    for (const auto& name : written) {
        EXPECT_TRUE(ValidUTF8(name)) << name;
        std::vector<std::string> path;
        Poco::StringTokenizer pieces(name, "/");
        path.assign(pieces.begin(), pieces.end());
        EXPECT_TRUE(name == "manifest" || Node(root, path)) << "entry without its item: " << name;
    }
    // The files of the preset and the printer whose names are not ASCII, with the server's bytes.
    const std::string server = std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + macroman;
    EXPECT_EQ(ZipEntry(package, "presets/Pr\xC3\xA9sentation"), ReadAll(server + "/resources/files/1/template-file"));
    EXPECT_EQ(ZipEntry(package, "logicalprinters/Dr\xC3\xBC" "cken_hold"),
              ReadAll(server + "/files/not-scsi0/preflight/druck-regeln.xml"));
    EXPECT_EQ(Tag(Node(root, {"logicalprinters", "Dr\xC3\xBC" "cken_hold"}), "RKNG"), "<none>");
    EXPECT_EQ(Tag(Node(root, {"logicalprinters"}), "RKNG"), "success:logical printers were retrieved from the Velmar");
    OmbrixHarness::ExpectCleanUnload(macroman);
}

TEST_F(OmbrixRetrieve, OtherServerKindsGiveReadableUTF8Packages)
{
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"bw", "127.0.0.32"}, {"macroman", "127.0.0.33"}, {"colour2", "127.0.0.34"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.first);
        OmbrixHarness::CreateServer(kind.first, kind.second);
        kvt_test::RunResult r = h.Run({kind.second, "--ImportPath=" + package});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_EQ(WrittenOrder(package).back(), "manifest");
        const std::string text = EntryBytes(package, "manifest");
        EXPECT_TRUE(ValidUTF8(text));
        Json root = Manifest(package);
        EXPECT_EQ(Tag(root, "DESC"), "full manifest");
        EXPECT_EQ(Tag(root, "RKNG").rfind(Tag(root, "RKNG") == "success: manifest retrieved" ? "success" : "failed", 0),
                  0u);
        OmbrixHarness::ExpectCleanUnload(kind.second);
    }
}

TEST_F(OmbrixRetrieve, SelectionByOptionLeavesASectionOut)
{
    kvt_test::RunResult r = h.Run({address, "--ImportPath=" + package, "--ImportSelection=/patchlog:false",
                                   "--ImportSelection=/velmarinfo/devnames:false",
                                   "--ImportSelection=/velmarinfo/devnames:true"});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    Json root = Manifest(package);
    // Deselected and empty: no node at all; the first entry of a key wins.
    EXPECT_FALSE(Node(root, {"patchlog"}));
    ASSERT_TRUE(Node(root, {"velmarinfo"}));
    EXPECT_FALSE(Node(root, {"velmarinfo", "devnames"}));
    EXPECT_TRUE(Node(root, {"velmarinfo", "servername"}));
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixRetrieve, GivenManifestSelectsAndOptionsOnlyFillIn)
{
    Poco::JSON::Object::Ptr given = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr sections = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr off = new Poco::JSON::Object;
    off->set("SLCT", "false");
    Poco::JSON::Object::Ptr on = new Poco::JSON::Object;
    on->set("SLCT", "true");
    sections->set("velmarinfo", on);
    sections->set("patchlog", off);
    given->set("SLCT", "false");
    given->set("RSCS", sections);
    std::ostringstream text;
    Poco::JSON::Stringifier::condense(given, text);
    const std::string givenPath = h.dir.file("given.zip");
    WriteZip(givenPath, {{"manifest", text.str()}});

    kvt_test::RunResult r = h.Run({address, "--ImportPath=" + package, "--ImportManifestPath=" + givenPath,
                                   "--ImportSelection=/patchlog:true"});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr("Retrieving requested configuration"));
    Json root = Manifest(package);
    EXPECT_TRUE(Node(root, {"velmarinfo", "servername"}));
    EXPECT_FALSE(Node(root, {"patchlog"}));
    EXPECT_FALSE(Node(root, {"presets"}));
    // The given manifest is read, not overwritten.
    EXPECT_EQ(Entries(givenPath), std::vector<std::string>{"manifest"});
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixRetrieve, BadGivenManifestsFailCleanlyAndLeaveThePackageFileAlone)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> zip;  // empty: not a zip at all
        const char* line;
    };
    const std::vector<Case> cases = {
        {"not a zip", {}, "Failure: unable to read the given manifest"},
        {"no manifest entry", {{"other", "{}"}}, "Failure: unable to read the given manifest"},
        {"manifest not an object", {{"manifest", "[1,2]"}}, "Failure: given manifest appears to be malformed."},
        {"node not an object", {{"manifest", "{\"RSCS\":{\"presets\":\"x\"}}"}},
         "Failure: given manifest appears to be malformed."},
        {"children not an object", {{"manifest", "{\"RSCS\":[1]}"}},
         "Failure: given manifest appears to be malformed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string givenPath = h.dir.file("given.bin");
        if (c.zip.empty()) {
            kvt_test::WriteFile(givenPath, "this is no zip archive");
        } else {
            WriteZip(givenPath, c.zip);
        }
        kvt_test::WriteFile(package, "earlier package");
        kvt_test::RunResult r = h.Run({address, "--ImportPath=" + package, "--ImportManifestPath=" + givenPath});
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_THAT(Output(r), HasSubstr(c.line));
        EXPECT_THAT(Output(r), HasSubstr("Finished: exiting program"));
        EXPECT_THAT(Output(r), Not(HasSubstr("Success:")));
        EXPECT_EQ(ReadAll(package), "earlier package");
        OmbrixHarness::ExpectCleanUnload(address);
    }
}

TEST_F(OmbrixRetrieve, OutputsThatCannotBeWrittenNeverReportSuccess)
{
    const std::string missing = h.dir.file("no/such/folder/out.zip");
    const std::vector<std::vector<std::string>> cases = {
        {address, "--ImportPath=" + missing},
        {address, "--ImportManifestPath=" + missing},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        kvt_test::RunResult r = h.Run(args);
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_THAT(Output(r), HasSubstr("Failure: "));
        EXPECT_THAT(Output(r), Not(HasSubstr("Success:")));
        EXPECT_FALSE(Poco::File(missing).exists());
        OmbrixHarness::ExpectCleanUnload(address);
    }
}

// Many profiles that each take a while (a delay injected into every profile
// read): at information level the log still shows the retrieval going on,
// never quiet for more than a few seconds, in one time format.
TEST_F(OmbrixRetrieve, LongRetrievalShowsItsProgressEveryFewSeconds)
{
    const std::string slow = "127.0.0.241";
    OmbrixHarness::PrintSim({"create", "colour2", slow, "--profiles", "40"});
    OmbrixHarness::PrintSim({"fault", slow, "ostrel_ICCM_openProfile", "--status", "0", "--delay-ms", "300"});
    Poco::Clock started;
    kvt_test::RunResult r = h.Run({slow, "--ImportPath=" + package, "--LogLevel=information"});
    const long took = long(started.elapsed() / 1000);
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
    ASSERT_GE(took, 8000) << "the retrieval must be long for the test to mean anything";

    EXPECT_THAT(Output(r), HasSubstr("Progress: retrieval, "));
    EXPECT_THAT(Output(r), HasSubstr("uploaded profile from Velmar (/profilesdesc/"));
    const kvt_test::QuietSpan quiet = kvt_test::LongestQuiet(Output(r));
    EXPECT_GE(quiet.ms, 0) << Output(r);
    EXPECT_LE(quiet.ms, 5000) << "ended by: " << quiet.endedBy << "\n" << Output(r);
}

} // namespace
