// Manifests held as attribute trees: tags at item paths, section data as
// "DATA" tags, the manifest JSON, and flattening a manifest back to data.
#include "sync/SyncLog.h"
#include "sync/session/OstrelSession.h"

#include <Poco/Ascii.h>
#include <Poco/Exception.h>

#include <cstdio>
#include <cstring>

namespace kvt_common {

namespace {

using Poco::Dynamic::Var;

Poco::JSON::Object::Ptr objectOf(const Var& value)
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

// The node at a path below the cursor, made on the way. The path is split as
// a tokenizer on "/" that trims its pieces and ignores empty ones would split
// it, without building the list of pieces.
OstrelSession::OstrelAttrs& descend(OstrelSession::OstrelAttrs& cursor, const std::string& path)
{
    OstrelSession::OstrelAttrs* node = &cursor;
    std::string segment;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find('/', from);
        if (to == std::string::npos)
            to = path.size();
        std::size_t first = from;
        std::size_t last = to;
        while (first < last && Poco::Ascii::isSpace(path[first]))
            ++first;
        while (last > first && Poco::Ascii::isSpace(path[last - 1]))
            --last;
        if (last > first) {
            segment.assign(path, first, last - first);
            node = &nestedOf(nestedOf(*node, "RSCS"), segment);
        }
        from = to + 1;
    }
    return *node;
}

void setTag(OstrelSession::OstrelAttrs& node, const std::string& tag, std::string&& value)
{
    node[tag].value = std::move(value);
}

// A JSON object's node of the tree being filled: made only once a value is
// added below it, so that an object without values leaves no node.
class PendingNode
{
public:
    PendingNode(OstrelSession::OstrelAttrs* root, const std::string& prefix)
        : m_root(root), m_parent(nullptr), m_name(prefix)
    {
    }
    PendingNode(PendingNode& parent, const std::string& name) : m_root(nullptr), m_parent(&parent), m_name(name) {}

    OstrelSession::OstrelAttrs& node()
    {
        if (!m_made) {
            if (!m_parent && !m_root)
                throw Poco::NullPointerException("manifest tree");
            m_made = &descend(m_parent ? m_parent->node() : *m_root, m_name);
        }
        return *m_made;
    }
    std::string path() const { return m_parent ? m_parent->path() + "/" + m_name : m_name; }

private:
    OstrelSession::OstrelAttrs* m_root;
    PendingNode* m_parent;
    const std::string& m_name;
    OstrelSession::OstrelAttrs* m_made = nullptr;
};

void addData(PendingNode& at, const Poco::JSON::Object& object)
{
    for (const auto& member : object) {
        const Var& value = member.second;
        if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
            const Poco::JSON::Object::Ptr& child = value.extract<Poco::JSON::Object::Ptr>();
            if (child) {
                PendingNode below(at, member.first);
                addData(below, *child);
            }
            continue;
        }
        if (value.isEmpty())
            continue;
        try {
            std::string text =
                value.type() == typeid(std::string) ? value.extract<std::string>() : value.convert<std::string>();
            setTag(descend(at.node(), member.first), "DATA", std::move(text));
        } catch (...) {
            Ombrix::AppLogger().warning("ConvertFlatManifestToAttributes failed to convert key: " + at.path() + "/" +
                                        member.first);
        }
    }
}

// The member's own value, for a caller that holds the only reference to the object.
Var* memberOf(Poco::JSON::Object& object, const std::string& name)
{
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it->first == name)
            return &it->second;
    return nullptr;
}

// Members changed through the object's iterators: its cached struct view must
// be rebuilt, as after a set.
void markChanged(Poco::JSON::Object& object)
{
    const auto first = object.begin();
    if (first == object.end())
        return;
    Var value;
    value.swap(first->second);
    object.set(first->first, value);
}

// The escape POCO's stringifier writes for a byte; null for a byte it writes as it is.
const char* escapeOf(unsigned char b, char (&unicode)[7])
{
    switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    default: break;
    }
    if (b >= 0x20)
        return nullptr;
    std::snprintf(unicode, sizeof unicode, "\\u%04X", b);
    return unicode;
}

// Appends a text as the manifest JSON holds it, quoted and escaped as POCO's
// stringifier writes strings; a tag value is cleaned first (CleanValue).
// Without an output it only counts.
std::size_t appendText(const std::string& value, bool clean, std::string* out)
{
    static const std::string kBOM = "\xEF\xBB\xBF";
    std::size_t at = clean && value.compare(0, kBOM.size(), kBOM) == 0 ? kBOM.size() : 0;
    std::size_t n = 2;
    if (out)
        *out += '"';
    while (at < value.size()) {
        std::size_t plain = at;
        while (plain < value.size()) {
            const unsigned char b = static_cast<unsigned char>(value[plain]);
            if (b < 0x20 || b == '"' || b == '\\')
                break;
            ++plain;
        }
        n += plain - at;
        if (out)
            out->append(value, at, plain - at);
        if (plain == value.size())
            break;
        unsigned char b = static_cast<unsigned char>(value[plain]);
        if (clean && b < 0x20 && b != 0x08 && b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D)
            b = ' ';
        char unicode[7];
        const char* escaped = escapeOf(b, unicode);
        const std::size_t length = escaped ? std::strlen(escaped) : 1;
        n += length;
        if (out) {
            if (escaped)
                out->append(escaped, length);
            else
                *out += static_cast<char>(b);
        }
        at = plain + 1;
    }
    if (out)
        *out += '"';
    return n;
}

std::size_t appendManifest(const OstrelSession::OstrelAttrs& node, std::string* out)
{
    std::size_t n = 2;
    if (out)
        *out += '{';
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it != node.begin()) {
            ++n;
            if (out)
                *out += ',';
        }
        n += appendText(it->first, false, out) + 1;
        if (out)
            *out += ':';
        n += it->second.nested ? appendManifest(*it->second.nested, out) : appendText(it->second.value, true, out);
    }
    if (out)
        *out += '}';
    return n;
}

} // namespace

bool OstrelSession::AddItemToAttributes(const OstrelAttrsPtr& root, const std::string& path, const std::string& tag,
                                        const std::string& value)
{
    OstrelAttrsPtr shared = root;
    setTag(descend(*shared, path), tag, std::string(value));
    return true;
}

bool OstrelSession::ConvertDynamicJSONToATTRManifest(const OstrelAttrsPtr& root, const Poco::Dynamic::Var& data,
                                                     std::string prefix)
{
    const Poco::JSON::Object::Ptr object = objectOf(data);
    if (!object)
        return true;
    OstrelAttrsPtr shared = root;
    PendingNode top(shared.get(), prefix);
    addData(top, *object);
    return true;
}

Poco::Dynamic::Var OstrelSession::ConvertATTRManifestToManifest(const OstrelAttrs& root)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    // The members are set first and filled after, in the same name order,
    // so that no value is copied into its place.
    for (const auto& entry : root)
        object->set(entry.first, Var());
    auto slot = object->begin();
    for (const auto& entry : root) {
        Var value = entry.second.nested ? ConvertATTRManifestToManifest(*entry.second.nested)
                                        : Var(CleanValue(entry.second.value));
        slot->second.swap(value);
        ++slot;
    }
    return object;
}

std::string OstrelSession::ConvertATTRManifestToText(const OstrelAttrs& root)
{
    // Measured first, so the text takes its room once.
    std::string text;
    text.reserve(appendManifest(root, nullptr));
    appendManifest(root, &text);
    return text;
}

bool OstrelSession::FlattenManifest(Poco::Dynamic::Var& node)
{
    Poco::JSON::Object::Ptr object = objectOf(node);
    if (!object)
        return false;
    if (object->has("DATA")) {
        // A node nobody else holds gives up its data instead of copying it.
        Var data;
        Var* own = object.referenceCount() == 2 ? memberOf(*object, "DATA") : nullptr;
        if (own)
            data.swap(*own);
        else
            data = object->get("DATA");
        node.swap(data);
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
    for (auto it = children->begin(); it != children->end(); ++it)
        if (!FlattenManifest(it->second))
            ok = false;
    markChanged(*children);
    node = children;
    return ok;
}

} // namespace kvt_common
