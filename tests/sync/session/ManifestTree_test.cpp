// Manifests held as attribute trees: tags at item paths, section data as
// "DATA" tags, the manifest JSON, and flattening back to section data.
#include "sync/session/OstrelSession.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/StringTokenizer.h>

#include <gtest/gtest.h>

#include <sstream>

using kvt_common::OstrelSession;
typedef OstrelSession::OstrelAttrs Attrs;
typedef OstrelSession::OstrelAttrsPtr AttrsPtr;

namespace {

std::string manifestOf(const Attrs& root)
{
    std::ostringstream out;
    OstrelSession::ConvertATTRManifestToManifest(root).extract<Poco::JSON::Object::Ptr>()->stringify(out);
    return out.str();
}

Poco::Dynamic::Var parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text);
}

std::string json(const Poco::Dynamic::Var& value)
{
    std::string text;
    EXPECT_TRUE(OstrelSession::ToJSON(value, text));
    return text;
}

} // namespace

TEST(ManifestTree, TagsLandAtTheirNodesWhateverTheSpellingOfThePath)
{
    AttrsPtr root = new Attrs;
    OstrelSession::AddItemToAttributes(root, "/presets/A", "DATA", "a");
    OstrelSession::AddItemToAttributes(root, " presets / A ", "RKNG", "first");
    OstrelSession::AddItemToAttributes(root, "//presets/A/", "RKNG", "second");
    OstrelSession::AddItemToAttributes(root, "presets", "DESC", "Presets");
    OstrelSession::AddItemToAttributes(root, "/", "DESC", "root \x01 text");
    OstrelSession::AddItemToAttributes(root, "", "VRSN", "1");
    EXPECT_EQ(R"({"DESC":"root   text","RSCS":{"presets":{"DESC":"Presets","RSCS":{"A":{"DATA":"a","RKNG":"second"}}}},)"
              R"("VRSN":"1"})",
              manifestOf(*root));

    // A tag replaced on a node keeps the node's children.
    OstrelSession::AddItemToAttributes(root, "/presets", "RSCS", "ignored text");
    EXPECT_NE(std::string::npos, manifestOf(*root).find(R"("RSCS":{"A":)"));
}

TEST(ManifestTree, SectionDataBecomesDataTagsPerLeaf)
{
    AttrsPtr root = new Attrs;
    const Poco::Dynamic::Var data = parse(
        R"({"presets":{"A":"a","B":"b"},"patchlog":{},"serial":5,"flag":true,"none":null,"list":[1,"x"]})");
    EXPECT_TRUE(OstrelSession::ConvertDynamicJSONToATTRManifest(root, data, "/"));
    // An array is carried as its JSON text.
    const std::string list = (*(*(*root)["RSCS"].nested)["list"].nested)["DATA"].value;
    EXPECT_EQ(R"([1,"x"])", json(parse(list)));
    (*root)["RSCS"].nested->erase("list");
    EXPECT_EQ(R"({"RSCS":{"flag":{"DATA":"true"},)"
              R"("presets":{"RSCS":{"A":{"DATA":"a"},"B":{"DATA":"b"}}},"serial":{"DATA":"5"}}})",
              manifestOf(*root));

    AttrsPtr untouched = new Attrs;
    EXPECT_TRUE(OstrelSession::ConvertDynamicJSONToATTRManifest(untouched, std::string("{}"), "/"));
    EXPECT_TRUE(untouched->empty());
}

TEST(ManifestTree, FlattenKeepsOnlyDataAndChildren)
{
    Poco::Dynamic::Var node = parse(R"({"DESC":"d","RSCS":{"presets":{"IMFL":"x","RSCS":{)"
                                    R"("A":{"DATA":"text","RKNG":"ok"},"B":{"DATA":{"k":1},"RSCS":{"C":{"DATA":"c"}}},)"
                                    R"("E":{"DESC":"nothing"}}}}})");
    EXPECT_TRUE(OstrelSession::FlattenManifest(node));
    EXPECT_EQ(R"({"presets":{"A":"text","B":{"k":1},"E":{}}})", json(node));

    // A child that is not an object stays and fails the whole, whatever its place.
    for (const char* text : {R"({"RSCS":{"a":"loose","b":{"DATA":"x"}}})", R"({"RSCS":{"a":{"DATA":"x"},"b":"loose"}})"}) {
        Poco::Dynamic::Var mixed = parse(text);
        EXPECT_FALSE(OstrelSession::FlattenManifest(mixed)) << text;
        const std::string flat = json(mixed);
        EXPECT_NE(std::string::npos, flat.find(R"("loose")")) << flat;
        EXPECT_NE(std::string::npos, flat.find(R"("x")")) << flat;
        EXPECT_EQ(std::string::npos, flat.find("DATA")) << flat;
    }

    Poco::Dynamic::Var badChildren = parse(R"({"RSCS":"text"})");
    EXPECT_FALSE(OstrelSession::FlattenManifest(badChildren));
    EXPECT_EQ(R"({"RSCS":"text"})", json(badChildren));
    Poco::Dynamic::Var text = std::string("{}");
    EXPECT_FALSE(OstrelSession::FlattenManifest(text));
    EXPECT_EQ("{}", text.extract<std::string>());
    Poco::Dynamic::Var null = Poco::JSON::Object::Ptr();
    EXPECT_FALSE(OstrelSession::FlattenManifest(null));
}

TEST(ManifestTree, RetrievedDataRoundTripsThroughTheManifest)
{
    const std::string data = R"({"lps":{"P":"{\"a\":{\"locked\":false,\"value\":\"1\"}}"},"serial":{"number":"42"}})";
    AttrsPtr root = new Attrs;
    OstrelSession::AddItemToAttributes(root, "/", "DESC", "full configuration");
    OstrelSession::AddItemToAttributes(root, "/lps", "RKNG", "success");
    OstrelSession::ConvertDynamicJSONToATTRManifest(root, parse(data), "/");
    Poco::Dynamic::Var manifest = parse(manifestOf(*root));
    ASSERT_TRUE(OstrelSession::FlattenManifest(manifest));
    EXPECT_EQ(data, json(manifest));
}

TEST(ManifestTree, PathsSplitAsTheTokenizerSplitsThem)
{
    // The tree a tokenizer on "/" that trims and skips empty pieces would give.
    auto expected = [](const std::string& path) {
        Attrs root;
        Attrs* cursor = &root;
        for (const std::string& piece : Poco::StringTokenizer(
                 path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM)) {
            Attrs* below = new Attrs;
            (*cursor)["RSCS"].nested = new Attrs;
            (*(*cursor)["RSCS"].nested)[piece].nested = below;
            cursor = below;
        }
        (*cursor)["DATA"] = OstrelSession::OstrelAttr("v");
        return manifestOf(root);
    };
    for (const std::string path : {"", "/", "//", "a", "/a/b", " a / b ", "a//b/", "/ /a", "\t\r\n a \v\f/b",
                                   "\xc3\xa9 /\xa0", "a b/ c d "}) {
        AttrsPtr added = new Attrs;
        OstrelSession::AddItemToAttributes(added, path, "DATA", "v");
        EXPECT_EQ(expected(path), manifestOf(*added)) << path;

        // Member names of section data split the same way below the prefix.
        AttrsPtr converted = new Attrs;
        Poco::JSON::Object::Ptr leaf = new Poco::JSON::Object;
        leaf->set(path, "v");
        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("s", leaf);
        OstrelSession::ConvertDynamicJSONToATTRManifest(converted, data, " p/");
        EXPECT_EQ(expected(" p/ /s/" + path), manifestOf(*converted)) << path;
    }
}

TEST(ManifestTree, FlattenLeavesNodesHeldElsewhereWhole)
{
    Poco::Dynamic::Var node = parse(R"({"RSCS":{"a":{"DATA":"kept","DESC":"d"},"b":{"DATA":"moved"}}})");
    const Poco::JSON::Object::Ptr children =
        node.extract<Poco::JSON::Object::Ptr>()->getObject("RSCS");
    const Poco::JSON::Object::Ptr held = children->getObject("a");
    // A struct view taken before must show the flattened children after.
    EXPECT_EQ(2u, static_cast<const Poco::DynamicStruct&>(*children).size());
    ASSERT_TRUE(OstrelSession::FlattenManifest(node));
    EXPECT_EQ(R"({"a":"kept","b":"moved"})", json(node));
    EXPECT_EQ(R"({"DATA":"kept","DESC":"d"})", json(held));
    const Poco::DynamicStruct& view = *children;
    EXPECT_EQ("kept", view["a"].toString());
    EXPECT_EQ("moved", view["b"].toString());
}

// The retrieval writes the manifest text straight from the tree: it must be
// the text POCO's stringifier condenses the manifest JSON into, whatever the
// bytes of names and values (control bytes, quotes, backslashes, byte-order
// marks, bytes that are not UTF-8) and with empty and nested nodes.
TEST(ManifestTree, ManifestTextIsTheCondensedManifestJSON)
{
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    AttrsPtr root = new Attrs;
    OstrelSession::AddItemToAttributes(root, "/", "DESC", "full manifest");
    OstrelSession::AddItemToAttributes(root, "/presets/every", "DATA", every);
    OstrelSession::AddItemToAttributes(root, "/presets/bom", "DATA", "\xEF\xBB\xBF" "after \"mark\"\\");
    OstrelSession::AddItemToAttributes(root, "/presets/twice", "DATA", "\xEF\xBB\xBF\xEF\xBB\xBF");
    OstrelSession::AddItemToAttributes(root, "/presets/" + every.substr(1, 40) + "\"\\\xC3\xA4\xFF", "DESC", "");
    OstrelSession::AddItemToAttributes(root, "/mediacatalogdesc/jsonedition", "DATA", "[\n  {\n    \"a\": 1\n  }\n]");
    (*root)["empty"].nested = new Attrs;
    for (const AttrsPtr& tree : {AttrsPtr(new Attrs), root}) {
        std::ostringstream condensed;
        Poco::JSON::Stringifier::condense(OstrelSession::ConvertATTRManifestToManifest(*tree), condensed);
        EXPECT_TRUE(condensed.str() == OstrelSession::ConvertATTRManifestToText(*tree)) << condensed.str();
    }
}
