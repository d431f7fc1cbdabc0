// Installed and offered patches, their JSON form for the sync package, and
// the order in which requested patches are installed.
#include "sync/updater/VUGuard.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/JSON/Object.h>
#include <Poco/NumberParser.h>
#include <Poco/Timestamp.h>

#include <algorithm>

bool QORVUWrapperOrderPatches::comp(const _UpdateInfo& a, const _UpdateInfo& b)
{
    int left = 0;
    int right = 0;
    if (!Poco::NumberParser::tryParse(a.sequence, left, ',')) {
        left = 0;
    }
    if (!Poco::NumberParser::tryParse(b.sequence, right, ',')) {
        right = 0;
    }
    return left < right;
}

namespace QORPrinterPluginLib {

namespace {

const char* const kListFailure = "failed VU all patches: %s";
const char* const kListFailurePlain = "failed VU all patches";

template <class T>
const std::vector<T>& listOrFail(const std::vector<T>* list)
{
    if (!list) {
        vu::fail("VU returned invalid list reference");
    }
    return *list;
}

} // namespace

bool VUWrapper::GetInstalledPatches(std::vector<_InstallInfo>* list)
{
    return vu::guarded(kListFailure, kListFailurePlain, [&] {
        int err = 0;
        const auto& installed = listOrFail(Portal().GetInstalledPatches(&err));
        if (list) {
            *list = installed;
        }
        return true;
    });
}

bool VUWrapper::GetInstalledPatches(InstalledMap* map)
{
    InstalledMap own;
    InstalledMap& out = map ? *map : own;
    out.clear();
    return vu::guarded(kListFailure, kListFailurePlain, [&] {
        int err = 0;
        for (const auto& info : listOrFail(Portal().GetInstalledPatches(&err))) {
            out.emplace(info.install_id, info); // the first record of an id stays
        }
        return true;
    });
}

bool VUWrapper::GetAllPatches(std::vector<_UpdateInfo>* list)
{
    return vu::guarded(kListFailure, kListFailurePlain, [&] {
        int err = 0;
        const auto& offered = listOrFail(Portal().GetPatchesOnTorvik(&err));
        if (list) {
            *list = offered;
        }
        return true;
    });
}

bool VUWrapper::GetAllPatches(AvailableMap* map)
{
    AvailableMap own;
    AvailableMap& out = map ? *map : own;
    out.clear();
    return vu::guarded(kListFailure, kListFailurePlain, [&] {
        int err = 0;
        const auto& offered = listOrFail(Portal().GetPatchesOnTorvik(&err));
        if (err != 0) {
            vu::fail("failed request to get all available patches");
        }
        for (const auto& info : offered) {
            out.emplace(info.update_id, info);
        }
        return true;
    });
}

bool VUWrapper::GetAllPatches(Poco::JSON::Array* patches)
{
    Poco::JSON::Array own;
    Poco::JSON::Array& out = patches ? *patches : own;
    out.clear();
    return vu::guarded(kListFailure, kListFailurePlain, [&] {
        std::vector<_UpdateInfo> offered;
        if (!GetAllPatches(&offered)) {
            vu::fail("error getting patch list");
        }
        for (const auto& u : offered) {
            Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
            patch->set("update_id", u.update_id);
            patch->set("type", PatchTypeString(u.type));
            patch->set("level", u.level);
            patch->set("post_install_act", u.post_install_act);
            patch->set("version", u.version);
            // Microseconds since 1970: a number in the package, not a date text.
            patch->set("release_date",
                       Poco::Int64(Poco::Timestamp::fromEpochTime(std::time_t(u.release_date)).epochMicroseconds()));
            patch->set("params", u.params);
            patch->set("title", u.title);
            patch->set("size", u.size);
            patch->set("short_description", u.short_description);
            patch->set("long_description", u.long_description);
            out.add(patch);
        }
        return true;
    });
}

std::string VUWrapper::PatchTypeString(_PATCH_TYPE type)
{
    switch (type) {
    case PATCH_TYPE_OS: return "OS";
    case PATCH_TYPE_VELMAR: return "VELMAR";
    case PATCH_TYPE_UTILITY: return "UTILITY";
    default: return "PATCH_TYPE_UNKNOWN";
    }
}

bool VUWrapper::PostOrderPatches(const std::vector<std::string>& requested, const std::vector<_UpdateInfo>& ordered,
                                 std::vector<std::string>* out)
{
    return vu::guarded("failed to order patches: %s", "failed to order patches", [&] {
        std::vector<std::string> result;
        for (const auto& record : ordered) {
            if (std::find(requested.begin(), requested.end(), record.update_id) != requested.end()) {
                result.push_back(record.update_id);
            }
        }
        if (out) {
            *out = std::move(result);
        }
        return true;
    });
}

bool VUWrapper::OrderPatches(const std::vector<std::string>& requested, std::vector<std::string>* out)
{
    std::vector<_UpdateInfo> offered;
    if (!GetAllPatches(&offered)) {
        return false;
    }
    return PostOrderPatches(requested, offered, out);
}

bool VUWrapper::OrderPatches(const std::vector<std::string>& requested, const std::vector<_UpdateInfo>& list,
                             std::vector<std::string>* out)
{
    std::vector<_UpdateInfo> sorted;
    const bool ok = vu::guarded("failed to order patches: %s", "failed to order patches", [&] {
        sorted = list;
        std::sort(sorted.begin(), sorted.end(), QORVUWrapperOrderPatches());
        return true;
    });
    return ok && PostOrderPatches(requested, sorted, out);
}

bool VUWrapper::OrderPatches(const std::vector<std::string>& requested, const AvailableMap& available,
                             std::vector<std::string>* out)
{
    std::vector<_UpdateInfo> records;
    const bool ok = vu::guarded("failed to order patches: %s", "failed to order patches", [&] {
        for (const auto& entry : available) {
            records.push_back(entry.second);
        }
        std::sort(records.begin(), records.end(), QORVUWrapperOrderPatches());
        return true;
    });
    return ok && PostOrderPatches(requested, records, out);
}

bool VUWrapper::VerifyPatchlist(const std::vector<std::string>& ids)
{
    return vu::guarded("failed verifaction of patch list: %s", "failed verifaction of patch list", [&] {
        IVelmarUpdatePortal& portal = Portal();
        AvailableMap available;
        if (!GetAllPatches(&available)) {
            vu::fail("failed request to retrieve all available patches");
        }
        std::vector<_UpdateInfo> ordered;
        for (const auto& id : ids) {
            auto found = available.find(id);
            if (found == available.end()) {
                vu::fail("unknown patch id");
            }
            ordered.push_back(found->second);
        }
        if (!portal.VerifyPatchOrder(ordered)) {
            vu::fail("out of sequence patches");
        }
        vu::log().information("patchlist verified to be acceptable");
        return true;
    });
}

} // namespace QORPrinterPluginLib
