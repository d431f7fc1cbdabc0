// Presets and logical printers that an apply removed and did not replace:
// kept in the saved session with what re-creates them, and put back.
#include "sync/engine/PresetsPutBack.h"
#include "sync/engine/VelmarSync.h"

#include "platform/quorl/QuorlResman.h"
#include "platform/tavik/TavikLP.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Object.h>
#include <Poco/StreamCopier.h>

#include <functional>
#include <set>
#include <sstream>

using kvt_common::OstrelSession;

namespace item_putback {

namespace {

const char* const kType = "preset";

std::set<std::string> fileKeys(const OstrelSession::OstrelAttrs& tree)
{
    std::set<std::string> keys;
    const auto held = tree.find("resman file");
    if (held != tree.end() && held->second.nested)
        for (const auto& file : *held->second.nested)
            keys.insert(file.first);
    return keys;
}

bool parseKept(const Poco::Dynamic::Var& kept, OstrelSession::OstrelAttrs* tree, Files* files)
{
    Poco::JSON::Object::Ptr object = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(kept);
    if (!object || !OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(object->get("attributes"), tree))
        return false;
    Poco::JSON::Object::Ptr held = object->getObject("files");
    if (held && files) {
        for (const auto& file : *held) {
            std::istringstream text(file.second.toString());
            Poco::Base64Decoder decoder(text);
            Poco::StreamCopier::copyToString(decoder, (*files)[file.first]);
        }
    }
    return true;
}

// Creates an item from its attributes through the section's create call.
template <class Create>
bool create(const OstrelSession::OstrelAttrs& tree, Create&& call)
{
    OstrelAttributes* list = OstrelSession::ConvertAttributes(tree);
    const bool ok = call(list) == 0;
    OstrelSession::DeleteAttributes(list);
    return ok;
}

} // namespace

bool ReadPresetFiles(OstrelSessionHandle* resman, const std::string& name, const OstrelSession::OstrelAttrs& tree,
                     Files* files)
{
    for (const auto& key : fileKeys(tree)) {
        std::ostringstream bytes;
        if (!OstrelSession::RetrieveResourceFile(resman, kType, name, key, bytes))
            return false;
        (*files)[key] = bytes.str();
    }
    return true;
}

Poco::Dynamic::Var Kept(const OstrelSession::OstrelAttrs& tree, const Files& files)
{
    Poco::JSON::Object::Ptr kept(new Poco::JSON::Object);
    kept->set("attributes", OstrelSession::ConvertAttributesToDynamicJSONATTRSString(tree));
    if (!files.empty()) {
        Poco::JSON::Object::Ptr encoded(new Poco::JSON::Object);
        for (const auto& file : files) {
            std::ostringstream text;
            Poco::Base64Encoder encoder(text);
            encoder.rdbuf()->setLineLength(0);
            encoder << file.second;
            encoder.close();
            encoded->set(file.first, text.str());
        }
        kept->set("files", encoded);
    }
    return kept;
}

bool PresetBack(OstrelSessionHandle* resman, const std::string& name, const Poco::Dynamic::Var& kept)
{
    OstrelSession::OstrelAttrs tree;
    Files files;
    OstrelSession::OstrelAttrsMap current;
    if (!parseKept(kept, &tree, &files) || !OstrelSession::RetrieveResources(resman, kType, &current))
        return false;
    std::set<std::string> held;
    const auto found = current.find(name);
    if (found != current.end() && found->second) {
        held = fileKeys(*found->second);
    } else if (!create(tree, [&](OstrelAttributes* list) {
                   return RESMAN_createResource(resman, kType, name.c_str(), list, nullptr);
               })) {
        return false;
    }
    for (const auto& file : files) {
        std::istringstream bytes(file.second);
        if (!held.count(file.first) && !OstrelSession::ApplyResourceFile(resman, kType, name, file.first, bytes))
            return false;
    }
    return true;
}

bool PrinterBack(OstrelSessionHandle* lp, const std::string& name, const Poco::Dynamic::Var& kept)
{
    OstrelSession::OstrelAttrs tree;
    OstrelSession::OstrelAttrsMap current;
    if (!parseKept(kept, &tree, nullptr) || !OstrelSession::RetrieveLogicalPrinters(lp, &current))
        return false;
    return current.count(name) ||
           create(tree, [&](OstrelAttributes* list) { return LP_create(lp, name.c_str(), list, nullptr); });
}

} // namespace item_putback

namespace {

// One put back through a sub-session of its own, for a plain name only.
bool putBackThrough(const Poco::SharedPtr<OstrelSession>& session, const std::string& key,
                    bool (*open)(OstrelServerHandle*, OstrelSessionHandle*),
                    bool (*close)(OstrelServerHandle*, OstrelSessionHandle*),
                    const std::function<bool(OstrelSessionHandle*)>& back)
{
    OstrelSessionHandle handle{};
    if (!session || !CVelmarSync::PlainItemName(key) || !open(session->ServerHandle(), &handle))
        return false;
    const bool done = back(&handle);
    close(session->ServerHandle(), &handle);
    return done;
}

} // namespace

bool CVelmarSync::PutBackPreset(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& key,
                                const Poco::Dynamic::Var& data)
{
    return putBackThrough(session, key, &OstrelSession::OpenRESMANSession, &OstrelSession::CloseRESMANSession,
                          [&](OstrelSessionHandle* resman) { return item_putback::PresetBack(resman, key, data); });
}

bool CVelmarSync::PutBackPrinter(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& key,
                                 const Poco::Dynamic::Var& data)
{
    return putBackThrough(session, key, &OstrelSession::OpenLPSession, &OstrelSession::CloseLPSession,
                          [&](OstrelSessionHandle* lp) { return item_putback::PrinterBack(lp, key, data); });
}
