// The resource manager. One document per type, resources/<type>.json:
//   {"nextId": n, "resources": [{"id", "name", "attributes": [...],
//                                "files": {"<key>": {"store": "<rel path>", "size": n}}}]}
// File bytes: resources/files/<id>/<key in hex>.
#include "platform/quorl/QuorlResman.h"

#include "platform/ostrelsim/OstrelSimCall.h"
#include "platform/tavik/internal/SimLists.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>

using osim::Json;
using osim::JsonArray;

namespace {

const char* const kFamily = "RESMAN";

struct TypeInfo {
    const char* type;
    const char* description;
};
const TypeInfo kTypes[] = {{"preset", "Job presets"}, {"controlbar", "Control bars"}};

bool knownType(const std::string& type)
{
    for (const auto& t : kTypes) {
        if (type == t.type) {
            return true;
        }
    }
    return false;
}

std::string docOf(const std::string& type)
{
    return "resources/" + type + ".json";
}

JsonArray resourcesOf(Json doc)
{
    return simfw::arrayMember(doc, "resources");
}

int findResource(const JsonArray& resources, const std::string& name)
{
    return simfw::findIn(resources, "name", name);
}

Json filesOf(Json resource)
{
    return simfw::objectMember(resource, "files");
}

std::string hex(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string serverPath(const std::string& type, const std::string& name, const std::string& key)
{
    return "/resman/" + type + "/" + name + "/" + key;
}

Json attribute(const std::string& name, const std::string& value, const JsonArray& children = nullptr)
{
    Json a = new Poco::JSON::Object;
    a->set("name", name);
    a->set("value", value);
    if (children) {
        a->set("children", children);
    }
    return a;
}

// What a caller sees of a resource: its attributes and, when it has files, "resman file".
JsonArray visibleAttributes(const std::string& type, const Json& resource)
{
    JsonArray out = simfw::convertAttributes(resource->getArray("attributes"), "UTF-8", "UTF-8");
    Json files = resource->getObject("files");
    if (!files || files->size() == 0) {
        return out;
    }
    JsonArray perKey = new Poco::JSON::Array;
    const std::string name = resource->optValue<std::string>("name", "");
    for (const auto& key : files->getNames()) {
        JsonArray details = new Poco::JSON::Array;
        details->add(attribute("path", serverPath(type, name, key)));
        details->add(attribute("size", std::to_string(files->getObject(key)->optValue<std::int64_t>("size", 0))));
        perKey->add(attribute(key, "", details));
    }
    out->add(attribute("resman file", "", perKey));
    return out;
}

bool readLocal(const char* path, std::string& bytes)
{
    struct stat st {};
    if (!path || !*path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The texts every resource call takes, in UTF-8 and checked.
struct Target {
    std::string type;
    std::string name;
    std::string encoding;
};

int target(osim::SubSession& sub, osim::Call& call, const char* type, const char* name, Target& t)
{
    t.encoding = sub.server->encoding();
    t.type = simfw::inText(t.encoding, type);
    t.name = simfw::inText(t.encoding, name);
    call.arg("type", t.type).arg("name", t.name);
    if (!knownType(t.type) || t.name.empty()) {
        return OSTREL_E_ARGUMENT;
    }
    return 0;
}

// Changes the named resource under its document's lock: fn returns 0 to
// write the change, a refusal otherwise. OSTREL_E_NOT_FOUND when there is none.
template <class Change>
int changeResource(osim::Server& server, const Target& t, Change&& fn)
{
    int status = 0;
    server.update(docOf(t.type), [&](Json& doc) {
        JsonArray resources = resourcesOf(doc);
        const int at = findResource(resources, t.name);
        status = at < 0 ? int(OSTREL_E_NOT_FOUND) : int(fn(resources, at));
        return status == 0;
    });
    return status;
}

// Stores a local file as the resource's file under the key; `adding` refuses
// a key that has a file, otherwise one that has none.
int storeFile(osim::SubSession& sub, osim::Call& call, const char* type, const char* name, const char* fileKey,
              const char* localPath, bool adding, std::string* pathOut)
{
    Target t;
    if (int bad = target(sub, call, type, name, t)) {
        return bad;
    }
    const std::string key = simfw::inText(t.encoding, fileKey);
    call.arg("key", key);
    std::string bytes;
    if (key.empty()) {
        return OSTREL_E_ARGUMENT;
    }
    if (!readLocal(localPath, bytes)) {
        return OSTREL_E_NOT_FOUND;
    }
    int status = changeResource(*sub.server, t, [&](const JsonArray& resources, int at) -> int {
        Json resource = resources->getObject(unsigned(at));
        Json files = filesOf(resource);
        if (files->has(key) == adding) {
            return adding ? OSTREL_E_EXISTS : OSTREL_E_NOT_FOUND;
        }
        Json old = files->getObject(key);
        const std::string store =
            old ? old->optValue<std::string>("store", "")
                : "resources/files/" + std::to_string(resource->optValue<std::int64_t>("id", 0)) + "/" + hex(key);
        sub.server->writeBytes(store, bytes); // under the document's lock already
        Json file = new Poco::JSON::Object;
        file->set("store", store);
        file->set("size", std::int64_t(bytes.size()));
        files->set(key, file);
        return 0;
    });
    if (status == 0 && pathOut) {
        *pathOut = serverPath(t.type, t.name, key);
    }
    return status;
}

} // namespace

extern "C" {

OstrelStatus RESMAN_openSession(OstrelServerHandle* server, OstrelSessionHandle* resman, void*)
{
    return osim::openSession(server, resman, kFamily, "RESMAN_openSession");
}

OstrelStatus RESMAN_closeSession(OstrelSessionHandle* resman, void*)
{
    return osim::closeSession(resman, kFamily, "RESMAN_closeSession");
}

OstrelStatus RESMAN_getResourceTypes(OstrelSessionHandle* resman, char*** types, char*** descriptions,
                                     int32_t* count, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_getResourceTypes", [&](osim::SubSession& sub, osim::Call&) -> int {
        if (!types || !descriptions || !count) {
            return OSTREL_E_ARGUMENT;
        }
        std::vector<std::string> names, texts;
        for (const auto& t : kTypes) {
            names.push_back(t.type);
            texts.push_back(t.description);
        }
        const std::string enc = sub.server->encoding();
        *types = simfw::handOutNames(names, enc, count, sub.server);
        *descriptions = simfw::handOutNames(texts, enc, count, sub.server);
        return 0;
    });
}

OstrelStatus RESMAN_getResourceWithSettingsInContainer(OstrelSessionHandle* resman, const char* type, char*** names,
                                                       OstrelAttributes*** lists, int32_t* count, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_getResourceWithSettingsInContainer",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!names || !lists || !count) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        const std::string utf8Type = simfw::inText(enc, type);
        call.arg("type", utf8Type);
        if (!knownType(utf8Type)) {
            return OSTREL_E_ARGUMENT;
        }
        JsonArray resources = resourcesOf(sub.server->read(docOf(utf8Type)));
        std::vector<std::string> nameList;
        std::vector<JsonArray> attributeLists;
        for (std::size_t i = 0; i < resources->size(); ++i) {
            Json r = resources->getObject(unsigned(i));
            if (r) {
                nameList.push_back(r->optValue<std::string>("name", ""));
                attributeLists.push_back(visibleAttributes(utf8Type, r));
            }
        }
        *lists = simfw::handOutArray(attributeLists, enc, sub.server);
        *names = simfw::handOutNames(nameList, enc, count, sub.server);
        call.arg("count", std::int64_t(nameList.size()));
        return 0;
    });
}

OstrelStatus RESMAN_getFile(OstrelSessionHandle* resman, const char* type, const char* name, const char* localPath,
                            const char* fileKey, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_getFile", [&](osim::SubSession& sub, osim::Call& call) -> int {
        Target t;
        if (int bad = target(sub, call, type, name, t)) {
            return bad;
        }
        const std::string key = simfw::inText(t.encoding, fileKey);
        call.arg("key", key);
        if (key.empty() || !localPath || !*localPath) {
            return OSTREL_E_ARGUMENT;
        }
        JsonArray resources = resourcesOf(sub.server->read(docOf(t.type)));
        int at = findResource(resources, t.name);
        if (at < 0) {
            return OSTREL_E_NOT_FOUND;
        }
        Json file = filesOf(resources->getObject(unsigned(at)))->getObject(key);
        if (!file) {
            return RESMAN_NO_FILE;
        }
        std::string bytes;
        if (!sub.server->readBytes(file->optValue<std::string>("store", ""), bytes)) {
            return OSTREL_E_FAIL;
        }
        std::ofstream out(localPath, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.close();
        return out ? 0 : OSTREL_E_FAIL;
    });
}

OstrelStatus RESMAN_addFile(OstrelSessionHandle* resman, const char* type, const char* name, const char* fileKey,
                            const char* localPath, char** serverPathOut, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_addFile", [&](osim::SubSession& sub, osim::Call& call) -> int {
        std::string path;
        int status = storeFile(sub, call, type, name, fileKey, localPath, true, &path);
        if (status == 0 && serverPathOut) {
            *serverPathOut = osim::allocText(sub.server->outText(path), sub.server);
        }
        return status;
    });
}

OstrelStatus RESMAN_updateFile(OstrelSessionHandle* resman, const char* type, const char* name,
                               const char* fileKey, const char* localPath, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_updateFile", [&](osim::SubSession& sub, osim::Call& call) {
        return storeFile(sub, call, type, name, fileKey, localPath, false, nullptr);
    });
}

OstrelStatus RESMAN_createResource(OstrelSessionHandle* resman, const char* type, const char* name,
                                   const OstrelAttributes* attributes, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_createResource",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        Target t;
        if (int bad = target(sub, call, type, name, t)) {
            return bad;
        }
        if (!simfw::wellFormed(attributes)) {
            return OSTREL_E_ARGUMENT;
        }
        JsonArray given = simfw::readIn(attributes, t.encoding);
        JsonArray kept = new Poco::JSON::Array;
        for (std::size_t i = 0; i < given->size(); ++i) {
            Json a = given->getObject(unsigned(i));
            if (a->optValue<std::string>("name", "") != "resman file") { // reflects files, set by the server
                kept->add(a);
            }
        }
        int status = 0;
        sub.server->update(docOf(t.type), [&](Json& doc) {
            JsonArray resources = resourcesOf(doc);
            if (findResource(resources, t.name) >= 0) {
                status = OSTREL_E_EXISTS;
                return false;
            }
            std::int64_t id = doc->optValue<std::int64_t>("nextId", 1);
            Json resource = new Poco::JSON::Object;
            resource->set("id", id);
            resource->set("name", t.name);
            resource->set("attributes", kept);
            resource->set("files", Json(new Poco::JSON::Object));
            resources->add(resource);
            doc->set("nextId", id + 1);
            return true;
        });
        return status;
    });
}

OstrelStatus RESMAN_deleteResource(OstrelSessionHandle* resman, const char* type, const char* name, void*)
{
    return osim::onSession(resman, kFamily, "RESMAN_deleteResource",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        Target t;
        if (int bad = target(sub, call, type, name, t)) {
            return bad;
        }
        int status = 0;
        std::vector<std::string> stores;
        sub.server->locked([&] {
            status = changeResource(*sub.server, t, [&](JsonArray resources, int at) {
                Json files = filesOf(resources->getObject(unsigned(at)));
                for (const auto& key : files->getNames()) {
                    stores.push_back(files->getObject(key)->optValue<std::string>("store", ""));
                }
                resources->remove(unsigned(at));
                return 0;
            });
            // The files go once the resource is gone for good.
            for (const auto& store : stores) {
                sub.server->remove(store);
            }
        });
        return status;
    });
}

OstrelStatus RESMAN_getEventsEx(OstrelSessionHandle* resman, OstrelResourceEventCallback callback, void* user,
                                OstrelNotificationBlock* registration)
{
    return osim::registerEvents(resman, kFamily, "RESMAN_getEventsEx", callback != nullptr, registration,
                                [=](const std::shared_ptr<osim::Server>& server, const Json& event) {
        std::string type = server->outText(event->optValue<std::string>("resourceType", ""));
        std::string name = server->outText(event->optValue<std::string>("name", ""));
        OstrelResourceEvent record{event->optValue<int32_t>("type", 0), &type[0], &name[0]};
        callback(&record, user);
    });
}

} // extern "C"
