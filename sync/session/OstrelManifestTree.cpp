// Manifests held as attribute trees: tags at item paths, section data as
// "DATA" tags, the manifest JSON, and flattening a manifest back to data.
#include "sync/SyncLog.h"
#include "sync/session/OstrelSession.h"

#include <Poco/StringTokenizer.h>

namespace kvt_common {

namespace {

Poco::JSON::Object::Ptr objectOf(const Poco::Dynamic::Var& value)
{
    if (value.type() != typeid(Poco::JSON::Object::Ptr))
        return nullptr;
    return value.extract<Poco::JSON::Object::Ptr>();
}

// The entry's nested tree, made when missing.
OstrelSession::OstrelAttrs& nestedOf(OstrelSession::OstrelAttrs& tree, const std::string& name)
{
    OstrelSession::OstrelAttr& entry = tree[name];
    if (!entry.nested)
        entry.nested = new OstrelSession::OstrelAttrs;
    return *entry.nested;
}

} // namespace

bool OstrelSession::AddItemToAttributes(const OstrelAttrsPtr& root, const std::string& path, const std::string& tag,
                                        const std::string& value)
{
    OstrelAttrsPtr shared = root;
    OstrelAttrs* cursor = shared.get();
    const Poco::StringTokenizer segments(path, "/",
                                         Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& segment : segments)
        cursor = &nestedOf(nestedOf(*cursor, "RSCS"), segment);
    const auto it = cursor->find(tag);
    if (it != cursor->end())
        it->second.value = value;
    else
        cursor->emplace(tag, OstrelAttr(value));
    return true;
}

bool OstrelSession::ConvertDynamicJSONToATTRManifest(const OstrelAttrsPtr& root, const Poco::Dynamic::Var& data,
                                                     std::string prefix)
{
    const Poco::JSON::Object::Ptr object = objectOf(data);
    if (!object)
        return true;
    for (const auto& member : *object) {
        const std::string path = prefix + "/" + member.first;
        if (member.second.type() == typeid(Poco::JSON::Object::Ptr)) {
            ConvertDynamicJSONToATTRManifest(root, member.second, path);
            continue;
        }
        if (member.second.isEmpty())
            continue;
        try {
            AddItemToAttributes(root, path, "DATA", member.second.convert<std::string>());
        } catch (...) {
            Ombrix::AppLogger().warning("ConvertFlatManifestToAttributes failed to convert key: " + path);
        }
    }
    return true;
}

Poco::Dynamic::Var OstrelSession::ConvertATTRManifestToManifest(const OstrelAttrs& root)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    for (const auto& entry : root) {
        if (entry.second.nested)
            object->set(entry.first, ConvertATTRManifestToManifest(*entry.second.nested));
        else
            object->set(entry.first, CleanValue(entry.second.value));
    }
    return object;
}

bool OstrelSession::FlattenManifest(Poco::Dynamic::Var& node)
{
    const Poco::JSON::Object::Ptr object = objectOf(node);
    if (!object)
        return false;
    if (object->has("DATA")) {
        node = object->get("DATA");
        return true;
    }
    if (!object->has("RSCS")) {
        node = Poco::JSON::Object::Ptr(new Poco::JSON::Object);
        return true;
    }
    Poco::JSON::Object::Ptr children = objectOf(object->get("RSCS"));
    if (!children)
        return false;
    bool ok = true;
    std::vector<std::string> names;
    children->getNames(names);
    for (const std::string& name : names) {
        Poco::Dynamic::Var child = children->get(name);
        if (!FlattenManifest(child))
            ok = false;
        children->set(name, child);
    }
    node = children;
    return ok;
}

} // namespace kvt_common
