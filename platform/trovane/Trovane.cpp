// The updater module: a portal onto the simulated server's updater.
#include "platform/ostrelsim/OstrelSim.h"
#include "platform/ostrelsim/SimUpdates.h"
#include "platform/trovane/VelmarUpdatePortal.h"

#include <Poco/File.h>
#include <Poco/Random.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using osim::Json;
using osim::JsonArray;
namespace upd = osim::updates;

enum : int {
    kOK = 0,
    kTorvikConnect = 4,
    kTorvikDownload = 5,
    kVelmarConnect = 7,
    kVelmarConfiguration = 9,
    kUnknown = 30
};

void setErr(int* err, int value)
{
    if (err) {
        *err = value;
    }
}

_UpdateInfo toUpdateInfo(const Json& e)
{
    _UpdateInfo u;
    u.sequence = e->optValue<std::string>("sequence", "");
    u.update_id = e->optValue<std::string>("update_id", "");
    u.level = e->optValue<std::string>("level", "");
    u.title = e->optValue<std::string>("title", "");
    u.short_description = e->optValue<std::string>("short_description", "");
    u.long_description = e->optValue<std::string>("long_description", "");
    u.post_install_act = e->optValue<std::string>("post_install_act", "");
    u.size = e->optValue<std::string>("size", "");
    u.version = e->optValue<std::string>("version", "");
    u.release_date = e->optValue<std::int64_t>("release_date", 0);
    u.params = e->optValue<std::string>("params", "");
    int type = e->optValue<int>("type", 0);
    u.type = type >= 1 && type <= 3 ? _PATCH_TYPE(type) : PATCH_TYPE_UNKNOWN;
    u.locations.push_back({"updates/" + u.update_id + ".bin", e->optValue<std::string>("sha256", "")});
    return u;
}

class SimPortal : public IVelmarUpdatePortal
{
public:
    SimPortal(std::shared_ptr<osim::Server> server, std::string workDir, bool simulation)
        : m_server(std::move(server)), m_workDir(std::move(workDir)), m_simulation(simulation)
    {
    }

    Status GetPortalStatus() override
    {
        if (!m_server) {
            return PortalUninitialized;
        }
        osim::Call call(m_server, "VU_GetPortalStatus");
        return Status(call.done(call.fault == 0 ? PortalOK : PortalUnavailable));
    }
    float GetSWPlatform() override { return float(doc("VU_GetSWPlatform")->optValue<double>("swPlatform", 5.0)); }
    bool IsVelmarAPISupported() override { return flag("VU_IsVelmarAPISupported", "supported", false); }
    std::string GetVelmarAPIVersion() override { return text("VU_GetVelmarAPIVersion", "apiVersion", "2.0"); }
    std::string GetVelmarAPIUpdated() override { return text("VU_GetVelmarAPIUpdated", "apiUpdated", ""); }
    std::string GetMinimumVelmarAPI() override { return text("VU_GetMinimumVelmarAPI", "minimumApi", "1.0"); }

    const std::vector<_UpdateInfo>* GetAPIVersionsOnTorvik(int windows, int* err) override
    {
        Json d = service("VU_GetAPIVersionsOnTorvik", err);
        if (!d) {
            return nullptr;
        }
        m_apiVersions.clear();
        JsonArray list = d->getArray("apiVersions");
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            Json e = list->getObject(unsigned(i));
            if (e && e->optValue<int>("windows", 0) == (windows ? 1 : 0)) {
                m_apiVersions.push_back(toUpdateInfo(e));
            }
        }
        return &m_apiVersions;
    }

    bool AddVelmarUpdaterSupport(int, VUProgressCallback callback, void* context, int* err) override
    {
        Json d = reach("VU_AddVelmarUpdaterSupport", err);
        if (!d) {
            return false;
        }
        if (d->optValue<bool>("supported", false)) {
            setErr(err, kOK);
            return true;
        }
        bool started = false;
        m_server->update("updates.json", [&](Json& doc) {
            if (!upd::running(doc).current.empty()) {
                return false; // the updater is busy
            }
            start(doc, "support", new Poco::JSON::Array, doc->optValue<double>("supportSeconds", 3));
            upd::post(doc, "adding updater support");
            started = true;
            return true;
        });
        setErr(err, started ? kOK : kVelmarConfiguration);
        if (started && callback) {
            callback("updater support", Installing, 0, "adding updater support", context);
        }
        return started;
    }

    bool CheckVelmarSideSupport(int* err) override
    {
        Json d = reach("VU_CheckVelmarSideSupport", err);
        return d && d->optValue<bool>("supported", false) && !d->optValue<bool>("sideEnabled", false);
    }

    bool EnableVelmarSideSupport(int, int* err) override
    {
        if (!reach("VU_EnableVelmarSideSupport", err)) {
            return false;
        }
        m_server->update("updates.json", [](Json& doc) {
            doc->set("sideEnabled", true);
            return true;
        });
        return true;
    }

    bool IsRemoteUpdateEnabled() override { return flag("VU_IsRemoteUpdateEnabled", "remoteUpdate", true); }

    bool IsPatchingInProgress(int* err) override
    {
        Json d = reach("VU_IsPatchingInProgress", err);
        return d && !upd::running(d).current.empty();
    }

    bool IsPatchingLockAvailable(int* err) override
    {
        Json d = reach("VU_IsPatchingLockAvailable", err);
        return d && !d->getObject("lock");
    }

    bool AcquireLock(std::string& lockId, int* err) override
    {
        if (!reach("VU_AcquireLock", err, lockId)) {
            return false;
        }
        bool granted = false;
        std::string id = lockId;
        m_server->update("updates.json", [&](Json& doc) {
            Json lock = doc->getObject("lock");
            if (lock) {
                granted = !id.empty() && lock->optValue<std::string>("id", "") == id;
                return false;
            }
            if (id.empty()) {
                id = "lock-" + std::to_string(Poco::Random().next()) + "-" +
                     std::to_string(std::int64_t(upd::now() * 1000));
            }
            lock = new Poco::JSON::Object;
            lock->set("id", id);
            lock->set("taken", upd::now());
            doc->set("lock", lock);
            granted = true;
            return true;
        });
        if (granted) {
            lockId = id;
        }
        setErr(err, granted ? kOK : kVelmarConfiguration);
        return granted;
    }

    bool ReleaseLock(const std::string& lockId, int* err) override
    {
        if (!reach("VU_ReleaseLock", err, lockId)) {
            return false;
        }
        bool released = false;
        m_server->update("updates.json", [&](Json& doc) {
            Json lock = doc->getObject("lock");
            if (!lock || lock->optValue<std::string>("id", "") != lockId) {
                return false;
            }
            doc->remove("lock");
            released = true;
            return true;
        });
        setErr(err, released ? kOK : kVelmarConfiguration);
        return released;
    }

    const std::vector<_UpdateInfo>* GetPatchesOnTorvik(int* err) override
    {
        Json d = service("VU_GetPatchesOnTorvik", err);
        if (!d) {
            return nullptr;
        }
        m_patches.clear();
        JsonArray cat = d->getArray("catalogue");
        for (std::size_t i = 0; cat && i < cat->size(); ++i) {
            if (Json e = cat->getObject(unsigned(i))) {
                m_patches.push_back(toUpdateInfo(e));
            }
        }
        return &m_patches;
    }

    const std::vector<_InstallInfo>* GetInstalledPatches(int* err) override
    {
        Json d = reach("VU_GetInstalledPatches", err);
        if (!d) {
            return nullptr;
        }
        m_installed.clear();
        JsonArray inst = d->getArray("installed");
        for (std::size_t i = 0; inst && i < inst->size(); ++i) {
            Json e = inst->getObject(unsigned(i));
            if (!e) {
                continue;
            }
            _InstallInfo info;
            info.install_id = e->optValue<std::string>("update_id", "");
            info.install_text = e->optValue<std::string>("title", "");
            info.install_text_b = e->optValue<std::string>("install_date", "");
            info.install_text_c = e->optValue<std::string>("type", "");
            m_installed.push_back(info);
        }
        return &m_installed;
    }

    const std::vector<_UpdateInfo>* GetMissingPatches() override
    {
        m_missing.clear();
        int err = 0;
        const auto* offered = GetPatchesOnTorvik(&err);
        const auto* installed = GetInstalledPatches(&err);
        if (!offered || !installed) {
            return &m_missing;
        }
        std::set<std::string> have;
        for (const auto& i : *installed) {
            have.insert(i.install_id);
        }
        for (const auto& p : *offered) {
            if (!have.count(p.update_id)) {
                m_missing.push_back(p);
            }
        }
        return &m_missing;
    }

    bool CanVelmarBePatched() override
    {
        Json d = reach("VU_CanVelmarBePatched", nullptr);
        return d && d->optValue<bool>("supported", false) && d->optValue<bool>("remoteUpdate", true);
    }

    bool VerifyPatchOrder(const std::vector<_UpdateInfo>& ordered) override
    {
        Json d = reach("VU_VerifyPatchOrder", nullptr);
        if (!d) {
            return false;
        }
        // Sequence numbers must not fall.
        long last = -1;
        for (const auto& u : ordered) {
            std::string digits;
            for (char c : u.sequence) {
                if (c != ',') {
                    digits += c;
                }
            }
            long n = 0;
            try {
                n = std::stol(digits.empty() ? "0" : digits);
            } catch (...) {
                n = 0;
            }
            if (n < last) {
                return false;
            }
            last = n;
        }
        return true;
    }

    bool DownloadPatches(const std::vector<std::string>& updateIds, VUProgressCallback callback, void* context,
                         int* err) override
    {
        Json d = service("VU_DownloadPatches", err, join(updateIds));
        if (!d) {
            return false;
        }
        Poco::File(m_workDir).createDirectories();
        for (const auto& id : updateIds) {
            Json entry = find(d, id);
            std::string bytes;
            if (!entry || !m_server->readBytes("updates/" + id + ".bin", bytes)) {
                setErr(err, kTorvikDownload);
                return false;
            }
            if (callback) {
                callback(id.c_str(), Downloading, int(bytes.size()), ("downloading " + id).c_str(), context);
            }
            const std::string target = m_workDir + "/" + id + ".bin";
            if (upd::sha256(bytes) != entry->optValue<std::string>("sha256", "")) {
                if (Poco::File(target).exists()) {
                    Poco::File(target).remove();
                }
                setErr(err, kTorvikDownload);
                if (callback) {
                    callback(id.c_str(), Downloading, 0, ("download of " + id + " is corrupt").c_str(), context);
                }
                m_server->journal("VU_DownloadPatches", new Poco::JSON::Object, kTorvikDownload);
                return false;
            }
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
            if (!out) {
                setErr(err, kTorvikDownload);
                return false;
            }
        }
        setErr(err, kOK);
        return true;
    }

    bool ApplyPatches(const std::vector<_UpdateInfo>& ordered, VUProgressCallback callback, void* context,
                      int* err) override
    {
        std::vector<std::string> ids;
        for (const auto& u : ordered) {
            ids.push_back(u.update_id);
        }
        Json d = reach("VU_ApplyPatches", err, join(ids));
        if (!d) {
            return false;
        }
        // Only verified downloads are installed.
        for (const auto& id : ids) {
            Json entry = find(d, id);
            std::ifstream in(m_workDir + "/" + id + ".bin", std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            if (!entry || !in || upd::sha256(bytes.str()) != entry->optValue<std::string>("sha256", "")) {
                setErr(err, kTorvikDownload);
                m_server->journal("VU_ApplyPatches refused " + id, new Poco::JSON::Object, kTorvikDownload);
                return false;
            }
        }
        bool started = false;
        m_server->update("updates.json", [&](Json& doc) {
            if (!doc->optValue<bool>("supported", false) || !doc->getObject("lock") ||
                !upd::running(doc).current.empty()) {
                return false;
            }
            JsonArray list = new Poco::JSON::Array;
            for (const auto& id : ids) {
                list->add(id);
            }
            start(doc, "patches", list, doc->optValue<double>("installSeconds", 3));
            upd::post(doc, "installing " + std::to_string(ids.size()) + " patch(es)");
            started = true;
            return true;
        });
        setErr(err, started ? kOK : kVelmarConfiguration);
        if (started && callback) {
            callback(ids.empty() ? "" : ids.front().c_str(), Installing, 0, "installation started", context);
        }
        return started;
    }

    const std::vector<std::string>* GetCurrentInstallations(int* err) override
    {
        Json d = reach("VU_GetCurrentInstallations", err);
        if (!d) {
            return nullptr;
        }
        m_current.clear();
        auto work = upd::running(d);
        if (!work.current.empty()) {
            m_current.push_back(work.current);
        }
        return &m_current;
    }

    const std::vector<std::string>* GetScheduledInstallations(int* err) override
    {
        Json d = reach("VU_GetScheduledInstallations", err);
        if (!d) {
            return nullptr;
        }
        m_scheduled = upd::running(d).scheduled;
        return &m_scheduled;
    }

    const std::vector<_StatusMessage>* GetStatusMessages(int maxCount, int* err) override
    {
        Json d = reach("VU_GetStatusMessages", err);
        if (!d) {
            return nullptr;
        }
        m_messages.clear();
        JsonArray msgs = d->getArray("messages");
        std::size_t n = msgs ? msgs->size() : 0;
        std::size_t first = maxCount > 0 && n > std::size_t(maxCount) ? n - std::size_t(maxCount) : 0;
        for (std::size_t i = first; i < n; ++i) {
            Json m = msgs->getObject(unsigned(i));
            if (m) {
                m_messages.push_back({m->optValue<std::int64_t>("seq", 0), m->optValue<std::string>("message", ""),
                                      m->optValue<std::string>("time", "")});
            }
        }
        return &m_messages;
    }

    bool ConfigurePortal(int seconds) override
    {
        m_timeout = seconds;
        return true;
    }

    bool IsTorvikAvailable() override
    {
        Json d = reach("VU_IsTorvikAvailable", nullptr);
        return d && (m_simulation || d->optValue<bool>("torvikAvailable", true));
    }

private:
    // The settled updater document of a reachable server after the journal
    // line and any injected fault; null (and err set) otherwise.
    Json reach(const char* function, int* err, const std::string& detail = "")
    {
        if (!m_server) {
            setErr(err, kVelmarConnect);
            return nullptr;
        }
        osim::Call call(m_server, function);
        if (!detail.empty()) {
            call.arg("detail", detail);
        }
        if (call.fault) {
            call.done(call.fault);
            setErr(err, call.fault == OSTREL_E_UNREACHABLE ? kVelmarConnect : kVelmarConfiguration);
            return nullptr;
        }
        call.done(0);
        setErr(err, kOK);
        return upd::settle(*m_server);
    }
    // As reach, for the update service's own answers.
    Json service(const char* function, int* err, const std::string& detail = "")
    {
        Json d = reach(function, err, detail);
        if (d && !m_simulation && !d->optValue<bool>("torvikAvailable", true)) {
            setErr(err, kTorvikConnect);
            return nullptr;
        }
        return d;
    }
    Json doc(const char* function)
    {
        Json d = reach(function, nullptr);
        return d ? d : Json(new Poco::JSON::Object);
    }
    bool flag(const char* function, const char* member, bool fallback)
    {
        Json d = reach(function, nullptr);
        return d && d->optValue<bool>(member, fallback);
    }
    std::string text(const char* function, const char* member, const char* fallback)
    {
        return doc(function)->optValue<std::string>(member, fallback);
    }
    static Json find(const Json& d, const std::string& id)
    {
        JsonArray cat = d->getArray("catalogue");
        for (std::size_t i = 0; cat && i < cat->size(); ++i) {
            Json e = cat->getObject(unsigned(i));
            if (e && e->optValue<std::string>("update_id", "") == id) {
                return e;
            }
        }
        return nullptr;
    }
    static std::string join(const std::vector<std::string>& ids)
    {
        std::string s;
        for (const auto& id : ids) {
            s += (s.empty() ? "" : ",") + id;
        }
        return s;
    }
    static void start(Json& doc, const char* kind, const JsonArray& ids, double perItem)
    {
        JsonArray work = doc->getArray("installations");
        if (!work) {
            work = new Poco::JSON::Array;
            doc->set("installations", work);
        }
        Json inst = new Poco::JSON::Object;
        inst->set("kind", std::string(kind));
        inst->set("ids", ids);
        inst->set("start", upd::now());
        inst->set("perItem", perItem);
        inst->set("done", 0);
        work->add(inst);
    }

    std::shared_ptr<osim::Server> m_server;
    std::string m_workDir;
    bool m_simulation;
    int m_timeout = 0;
    std::vector<_UpdateInfo> m_apiVersions, m_patches, m_missing;
    std::vector<_InstallInfo> m_installed;
    std::vector<std::string> m_current, m_scheduled;
    std::vector<_StatusMessage> m_messages;
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) IVelmarUpdatePortal*
open_vu_portal_to_velmar(const char* server, const char* workDirectory, const char* url, const char* proxyServer,
                         int proxyPort, const char* proxyUser, const char* proxyPassword, bool simulation)
{
    (void)url;
    (void)proxyServer;
    (void)proxyPort;
    (void)proxyUser;
    (void)proxyPassword; // never stored or written
    if (!server || !workDirectory) {
        return nullptr;
    }
    auto sim = osim::findServer(server);
    if (sim) {
        osim::Call call(sim, "open_vu_portal_to_velmar");
        call.arg("workDirectory", std::string(workDirectory));
        if (call.fault && call.fault != OSTREL_E_UNREACHABLE) {
            call.done(call.fault);
            return nullptr;
        }
        call.done(call.fault);
    }
    return new SimPortal(sim, workDirectory, simulation);
}

__attribute__((visibility("default"))) void close_vu_portal(IVelmarUpdatePortal* portal)
{
    delete portal;
}
}
