// Snedd: the catalog as a media-list XML document, out and in.
#include "platform/snedd/SneddCatalog.h"

#include "platform/snedd/SneddCall.h"
#include "platform/snedd/SneddStore.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/XMLReader.h>

#include <cstring>
#include <map>
#include <set>

using snedd::ServerPtr;

namespace {

const char* const kNamespace = "urn:ostrel:papercatalog";

std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string exportName(const std::string& name)
{
    const auto& kept = snedd::serverKeptValues();
    return std::find(kept.begin(), kept.end(), name) != kept.end() ? "QOR:" + name : name;
}

// Columns first, in column order, then the medium's other values.
std::string mediaElement(std::int32_t mid, const osim::Json& values, const std::vector<std::string>& columns)
{
    std::string out = "    <Media QOR:MID=\"" + std::to_string(mid) + "\"";
    std::set<std::string> written;
    auto add = [&](const std::string& name) {
        if (values->has(name) && written.insert(name).second) {
            out += " " + exportName(name) + "=\"" + escape(snedd::text(values, name)) + "\"";
        }
    };
    for (const auto& c : columns) {
        add(c);
    }
    for (const auto& name : values->getNames()) {
        add(name);
    }
    return out + "/>\n";
}

// One "Media" element as the importing server keeps it.
struct Incoming {
    std::string identifier;
    osim::Json values = new Poco::JSON::Object;
};

bool readMediaList(const std::string& text, std::vector<Incoming>& media, std::string& error)
{
    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    Poco::AutoPtr<Poco::XML::Document> doc;
    try {
        doc = parser.parseString(text);
    } catch (const Poco::Exception& e) {
        error = e.displayText();
        return false;
    }
    Poco::AutoPtr<Poco::XML::NodeList> elements = doc->getElementsByTagName("Media");
    for (unsigned long i = 0; i < elements->length(); ++i) {
        Poco::AutoPtr<Poco::XML::NamedNodeMap> attrs = elements->item(i)->attributes();
        Incoming in;
        std::string zu, mid;
        for (unsigned long a = 0; attrs && a < attrs->length(); ++a) {
            const std::string name = snedd::plainName(attrs->item(a)->nodeName());
            const std::string value = attrs->item(a)->nodeValue();
            if (name == "ZuPaperCatalogID") {
                zu = value;
            } else if (name == "MID") {
                mid = value;
            }
            if (!snedd::isServerIdentifier(name) && name.compare(0, 6, "xmlns:") != 0 && name != "xmlns") {
                in.values->set(name, value);
            }
        }
        in.identifier = zu.empty() ? mid : zu;
        if (snedd::text(in.values, "DescriptiveName").empty()) {
            error = "a Media element without DescriptiveName";
            return false;
        }
        media.push_back(in);
    }
    if (media.empty()) {
        error = "no Media element";
        return false;
    }
    return true;
}

} // namespace

extern "C" {

OstrelStatus PCAT_export(OstrelServerHandle* server, char** buffer, int32_t* length, void* /*reserved*/)
{
    snedd::clear(buffer);
    snedd::clear(length);
    return osim::onServer(server, "PCAT_export", [&](const ServerPtr& srv, osim::Call& call) {
        if (!buffer || !length) {
            return int(OSTREL_E_ARGUMENT);
        }
        std::vector<std::string> columns;
        osim::JsonArray cols = srv->view(snedd::catalogDoc())->getArray("columns");
        for (std::size_t i = 0; cols && i < cols->size(); ++i) {
            columns.push_back(snedd::text(cols->getObject(unsigned(i)), "name"));
        }
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PaperCatalog xmlns:QOR=\"" +
                          std::string(kNamespace) + "\">\n  <MediaList>\n";
        std::int64_t n = 0;
        for (std::int32_t mid : snedd::mediaIds(*srv)) {
            if (osim::Json medium = snedd::viewMedium(*srv, mid)) {
                xml += mediaElement(mid, medium->getObject("values"), columns);
                ++n;
            }
        }
        xml += "  </MediaList>\n</PaperCatalog>\n";
        call.arg("media", n);
        // Handed out with its terminating NUL, which the length counts.
        auto* out = osim::allocArray<char>(xml.size() + 1, "buffer", srv);
        std::memcpy(out, xml.c_str(), xml.size() + 1);
        *buffer = out;
        *length = int32_t(xml.size() + 1);
        return 0;
    });
}

OstrelStatus PCAT_import(OstrelServerHandle* server, const char* buffer, int32_t length, int32_t flag,
                         void* /*reserved*/)
{
    return osim::onServer(server, "PCAT_import", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("length", std::int64_t(length)).arg("flag", std::int64_t(flag));
        if (!buffer || length <= 0 || (flag != 0 && flag != 1)) {
            return int(OSTREL_E_ARGUMENT);
        }
        std::string text(buffer, std::size_t(length));
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        std::vector<Incoming> media;
        std::string error;
        if (!readMediaList(text, media, error)) {
            call.arg("error", error);
            return int(OSTREL_E_ARGUMENT);
        }
        int status = 0;
        std::int64_t added = 0, merged = 0;
        srv->locked([&] {
            // Decide everything first: a refusal leaves the catalog as it was.
            std::map<std::int32_t, osim::Json> merges; // this server's id -> merged document
            std::vector<const Incoming*> adds;
            for (const Incoming& in : media) {
                int id = 0;
                osim::Json target;
                if (flag == 1 && snedd::parseInt(in.identifier, id) && !merges.count(id)) {
                    target = snedd::readMedium(*srv, id);
                }
                osim::Json tv = target ? target->getObject("values") : nullptr;
                if (!target ||
                    Poco::icompare(snedd::mediumName(tv), snedd::mediumName(in.values)) != 0) {
                    adds.push_back(&in);
                    continue;
                }
                const bool wasLocked = snedd::isLocked(tv);
                bool changes = false;
                for (const auto& name : in.values->getNames()) {
                    if (!tv->has(name) || snedd::text(tv, name) != snedd::text(in.values, name)) {
                        changes = true;
                        tv->set(name, snedd::text(in.values, name));
                    }
                }
                if (changes && wasLocked) {
                    status = OSTREL_E_LOCKED;
                }
                merges[id] = changes ? target : nullptr; // taken, and written only when changed
            }
            if (status != 0) {
                return;
            }
            for (auto& m : merges) {
                if (m.second) {
                    srv->write(snedd::mediaDoc(m.first), m.second);
                }
            }
            merged = std::int64_t(merges.size());
            if (adds.empty()) {
                return;
            }
            osim::Json catalog = srv->read(snedd::catalogDoc());
            std::int32_t next = catalog->optValue<int>("nextMid", 0);
            if (next <= 0) {
                next = 1;
                for (std::int32_t id : snedd::mediaIds(*srv)) {
                    next = std::max(next, id + 1);
                }
            }
            for (const Incoming* in : adds) {
                while (snedd::viewMedium(*srv, next)) {
                    ++next;
                }
                osim::Json doc = new Poco::JSON::Object;
                doc->set("mid", next);
                doc->set("values", in->values);
                doc->set("use", 0);
                srv->write(snedd::mediaDoc(next), doc);
                ++next;
                ++added;
            }
            catalog->set("nextMid", next);
            srv->write(snedd::catalogDoc(), catalog);
        });
        call.arg("added", added).arg("merged", merged);
        return status;
    });
}

} // extern "C"
