// Resources (presets) and logical printers, and the conversion between the
// frameworks' attribute lists and the attribute tree.
#include "sync/session/OstrelSession.h"

#include "sync/WorkFile.h"
#include "sync/WorkFolder.h"

#include "platform/quorl/QuorlResman.h"
#include "platform/tavik/TavikLP.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace kvt_common {

namespace {

char* copyText(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Releases what a list call of the frameworks handed out.
void releaseLists(char** names, OstrelAttributes** lists, int32_t count)
{
    if (names && count)
        freeStringList(names, count);
    if (lists) {
        for (int32_t i = 0; i < count; ++i)
            if (lists[i])
                freeOstrelAttributes(lists[i]);
        ostrel_free(lists);
    }
}

void storeLists(char** names, OstrelAttributes** lists, int32_t count, OstrelSession::OstrelAttrsMap& out)
{
    for (int32_t i = 0; names && lists && i < count; ++i)
        if (names[i])
            out[names[i]] = OstrelSession::ConvertAttributes(lists[i]);
}

bool isDefault(const OstrelSession::OstrelAttrsPtr& attrs)
{
    if (!attrs)
        return false;
    const auto it = attrs->find("LP default");
    return it != attrs->end() && it->second.value == "yes";
}

// The printer's current attributes (null when it has none); the fetched list is released.
bool fetchPrinter(OstrelSessionHandle* lp, const std::string& name, OstrelSession::OstrelAttrsPtr& attrs)
{
    OstrelAttributes* list = nullptr;
    const bool ok = LP_getAttributes(lp, name.c_str(), &list, nullptr) == 0;
    if (ok)
        attrs = OstrelSession::ConvertAttributes(list);
    if (list)
        freeOstrelAttributes(list);
    return ok;
}

// Replaces a printer that is not the default one; the old one is put back when the new one is refused.
bool replacePrinter(OstrelSessionHandle* lp, const std::string& name, const OstrelSession::OstrelAttrs& attrs,
                    bool& wasDefault)
{
    OstrelSession::OstrelAttrsPtr current;
    const bool exists = fetchPrinter(lp, name, current);
    wasDefault = exists && isDefault(current);
    if (wasDefault)
        return false;
    OstrelAttributes* list = OstrelSession::ConvertAttributes(attrs);
    LP_delete(lp, name.c_str(), nullptr);
    const bool ok = LP_create(lp, name.c_str(), list, nullptr) == 0;
    OstrelSession::DeleteAttributes(list);
    if (!ok && exists && current) {
        OstrelAttributes* old = OstrelSession::ConvertAttributes(*current);
        LP_create(lp, name.c_str(), old, nullptr);
        OstrelSession::DeleteAttributes(old);
    }
    return ok;
}

} // namespace

OstrelSession::OstrelAttrsPtr OstrelSession::ConvertAttributes(const OstrelAttributes* list)
{
    if (!list)
        return nullptr;
    OstrelAttrsPtr tree = new OstrelAttrs;
    for (int32_t i = 0; list->names && i < list->count; ++i) {
        if (!list->names[i])
            continue;
        std::string name = list->names[i];
        if (name.empty())
            name = "? (empty)";
        OstrelAttr attr(list->values && list->values[i] ? list->values[i] : "",
                        list->locked && list->locked[i] != 0);
        if (list->children && list->children[i])
            attr.nested = ConvertAttributes(list->children[i]);
        (*tree)[name] = attr;
    }
    return tree;
}

OstrelAttributes* OstrelSession::ConvertAttributes(const OstrelAttrs& attrs)
{
    const std::size_t n = attrs.size();
    OstrelAttributes* list = new OstrelAttributes;
    list->names = new char*[n];
    list->values = new char*[n];
    list->locked = new unsigned char[n];
    list->children = new OstrelAttributes*[n];
    list->count = static_cast<int32_t>(n);
    std::size_t i = 0;
    for (const auto& entry : attrs) {
        list->names[i] = copyText(entry.first);
        list->values[i] = copyText(entry.second.value);
        list->locked[i] = entry.second.locked ? 1 : 0;
        list->children[i] = entry.second.nested ? ConvertAttributes(*entry.second.nested) : nullptr;
        ++i;
    }
    return list;
}

void OstrelSession::DeleteAttributes(OstrelAttributes* list)
{
    if (!list)
        return;
    for (int32_t i = 0; i < list->count; ++i) {
        DeleteAttributes(list->children[i]);
        delete[] list->names[i];
        delete[] list->values[i];
    }
    delete[] list->names;
    delete[] list->values;
    delete[] list->locked;
    delete[] list->children;
    delete list;
}

bool OstrelSession::RetrieveResources(OstrelSessionHandle* resman, const std::string& type, OstrelAttrsMap* resources)
{
    if (!resman)
        return false;
    char** names = nullptr;
    OstrelAttributes** lists = nullptr;
    int32_t count = 0;
    const bool ok =
        RESMAN_getResourceWithSettingsInContainer(resman, type.c_str(), &names, &lists, &count, nullptr) == 0;
    if (ok && resources)
        storeLists(names, lists, count, *resources);
    releaseLists(names, lists, count);
    return ok;
}

bool OstrelSession::RetrieveResources(OstrelSessionHandle* resman, PropertyList* paths)
{
    if (!resman)
        return false;
    char** types = nullptr;
    char** descriptions = nullptr;
    int32_t typeCount = 0;
    const bool listed = RESMAN_getResourceTypes(resman, &types, &descriptions, &typeCount, nullptr) == 0;
    if (types && typeCount)
        freeStringList(types, typeCount);
    if (descriptions && typeCount)
        freeStringList(descriptions, typeCount);
    if (!listed)
        return true;
    OstrelAttrsMap bars;
    RetrieveResources(resman, "controlbar", &bars);
    for (const auto& bar : bars) {
        if (!bar.second)
            continue;
        bool found = false;
        for (auto file = bar.second->begin(); file != bar.second->end() && !found; ++file) {
            if (file->first != "resman file" || !file->second.nested)
                continue;
            for (const auto& child : *file->second.nested) {
                if (!child.second.nested)
                    continue;
                const auto path = child.second.nested->find("path");
                if (path != child.second.nested->end()) {
                    if (paths)
                        paths->emplace_back(bar.first, path->second.value);
                    found = true;
                    break;
                }
            }
        }
    }
    return true;
}

bool OstrelSession::RetrieveResourceFile(OstrelSessionHandle* resman, const std::string& type,
                                         const std::string& name, const std::string& fileKey, std::ostream& out)
{
    if (!resman)
        return false;
    try {
        // The framework writes the file where we say: only below our own
        // folder; it creates the file itself, so a run stopped while the
        // server answers leaves none behind.
        const std::string path = Ombrix::NewWorkPath("resource");
        struct Removed {
            const std::string& path;
            ~Removed() { ::unlink(path.c_str()); }
        } removed{path};
        const int rc = RESMAN_getFile(resman, type.c_str(), name.c_str(), path.c_str(), fileKey.c_str(), nullptr);
        if (rc == RESMAN_NO_FILE)
            return true;
        if (rc != 0)
            return false;
        Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyStream(in, out, 8192);
        return !in.bad() && !out.bad();
    } catch (...) {
        return false;
    }
}

bool OstrelSession::ApplyResource(OstrelSessionHandle* resman, const std::string& type, const std::string& name,
                                  const OstrelAttrs& attrs)
{
    if (!resman)
        return false;
    // The server's resource and its files, to put back should the new one be refused.
    OstrelAttrsMap current;
    RetrieveResources(resman, type, &current);
    const auto found = current.find(name);
    OstrelAttrsPtr old = found != current.end() ? found->second : OstrelAttrsPtr();
    std::map<std::string, std::string> files;
    const auto held = old ? old->find("resman file") : OstrelAttrs::const_iterator();
    if (old && held != old->end() && held->second.nested)
        for (const auto& file : *held->second.nested) {
            std::ostringstream bytes;
            if (RetrieveResourceFile(resman, type, name, file.first, bytes))
                files[file.first] = bytes.str();
        }

    OstrelAttributes* list = ConvertAttributes(attrs);
    RESMAN_deleteResource(resman, type.c_str(), name.c_str(), nullptr);
    const bool ok = RESMAN_createResource(resman, type.c_str(), name.c_str(), list, nullptr) == 0;
    DeleteAttributes(list);
    if (!ok && old) {
        OstrelAttributes* previous = ConvertAttributes(*old);
        if (RESMAN_createResource(resman, type.c_str(), name.c_str(), previous, nullptr) == 0)
            for (const auto& file : files) {
                std::istringstream bytes(file.second);
                ApplyResourceFile(resman, type, name, file.first, bytes);
            }
        DeleteAttributes(previous);
    }
    return ok;
}

bool OstrelSession::ApplyResourceFile(OstrelSessionHandle* resman, const std::string& type, const std::string& name,
                                      const std::string& fileKey, std::istream& in)
{
    if (!resman)
        return false;
    std::unique_ptr<Ombrix::WorkFile> temp;
    try {
        temp.reset(new Ombrix::WorkFile("resource"));
        if (!temp->Write(in))
            return false;
    } catch (...) {
        return false;
    }
    const char* path = temp->Path().c_str();
    char* serverPath = nullptr;
    bool ok =
        RESMAN_addFile(resman, type.c_str(), name.c_str(), fileKey.c_str(), path, &serverPath, nullptr) == 0;
    if (serverPath)
        ostrel_free(serverPath);
    if (!ok)
        ok = RESMAN_updateFile(resman, type.c_str(), name.c_str(), fileKey.c_str(), path, nullptr) == 0;
    return ok;
}

bool OstrelSession::ApplyResources(OstrelSessionHandle* resman, const std::string& type,
                                   const OstrelAttrsMap& resources)
{
    bool ok = true;
    for (const auto& entry : resources)
        ok = (entry.second && ApplyResource(resman, type, entry.first, *entry.second)) && ok;
    return ok;
}

bool OstrelSession::RetrieveLogicalPrinters(OstrelSessionHandle* lp, OstrelAttrsMap* printers)
{
    if (!lp || LP_enableHiddenLogicalPrinters(lp, nullptr) != 0)
        return false;
    char** names = nullptr;
    OstrelAttributes** lists = nullptr;
    int32_t count = 0;
    const bool ok = LP_getLogicalPrinterAttributesList(lp, &lists, &names, &count, nullptr) == 0;
    if (ok && printers)
        storeLists(names, lists, count, *printers);
    releaseLists(names, lists, count);
    return ok;
}

bool OstrelSession::ApplyLogicalPrinter(OstrelSessionHandle* lp, const std::string& name, const OstrelAttrs& attrs,
                                        bool& isDefaultPrinter)
{
    isDefaultPrinter = false;
    if (!lp || LP_enableHiddenLogicalPrinters(lp, nullptr) != 0)
        return false;
    return replacePrinter(lp, name, attrs, isDefaultPrinter);
}

bool OstrelSession::ApplyLogicalPrinters(OstrelSessionHandle* lp, const OstrelAttrsMap& printers)
{
    if (!lp || LP_enableHiddenLogicalPrinters(lp, nullptr) != 0)
        return false;
    bool ok = true;
    for (const auto& entry : printers) {
        if (!entry.second)
            throw Poco::NullPointerException("logical printer without attributes: " + entry.first);
        bool wasDefault = false;
        if (!replacePrinter(lp, entry.first, *entry.second, wasDefault) && !wasDefault)
            ok = false;
    }
    return ok;
}

bool OstrelSession::IsDefalultLogicalPrinter(OstrelSessionHandle* lp, const std::string& name)
{
    OstrelAttrsPtr current;
    return lp && LP_enableHiddenLogicalPrinters(lp, nullptr) == 0 && fetchPrinter(lp, name, current) &&
           isDefault(current);
}

bool OstrelSession::DeleteLogicalPrinter(OstrelSessionHandle* lp, const std::string& name)
{
    if (!lp || IsDefalultLogicalPrinter(lp, name))
        return false;
    return LP_enableHiddenLogicalPrinters(lp, nullptr) == 0 && LP_delete(lp, name.c_str(), nullptr) == 0;
}

} // namespace kvt_common
