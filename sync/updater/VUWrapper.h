// The sync program's handle on the updater module (Trovane), loaded at run
// time, and on its portal to one print server: patch lists and their order,
// updater support, the patching lock, download, installation and the wait for
// the server's updater. No operation throws to its caller; failures are logged
// on the application's logger and answered with false.
#pragma once

#include "platform/trovane/VelmarUpdatePortal.h"

#include <Poco/JSON/Array.h>
#include <Poco/SharedLibrary.h>
#include <Poco/Timespan.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// The updater's error codes.
enum VupErrors : int
{
    VUPDATE_SUCCESS = 0,
    VUPDATE_SUCCESS_INFO = 1,
    VUPDATE_ERROR_OUT_OF_MEMORY = 2,
    VUPDATE_ERROR_CLIENT_INTERNAL = 3,
    VUPDATE_ERROR_TORVIK_CONNECT = 4,
    VUPDATE_ERROR_TORVIK_DOWNLOAD = 5,
    VUPDATE_ERROR_TORVIK_CONFIGURATION = 6,
    VUPDATE_ERROR_VELMAR_CONNECT = 7,
    VUPDATE_ERROR_VELMAR_DOWNLOAD = 8,
    VUPDATE_ERROR_VELMAR_CONFIGURATION = 9,
    VUPDATE_ERROR_CURL_INIT = 10,
    VUPDATE_ERROR_PROXY_CONFIG = 11,
    VUPDATE_ERROR_CONNECTION_ABORTED = 12,
    VUPDATE_ERROR_TIMED_OUT = 13,
    VUPDATE_ERROR_SSL = 14,
    VUPDATE_ERROR_HTTP_NO_CONTENT = 15,
    VUPDATE_ERROR_HTTP_PARTIAL_CONTENT = 16,
    VUPDATE_ERROR_HTTP_BAD_REQUEST = 17,
    VUPDATE_ERROR_HTTP_UNAUTHORIZED = 18,
    VUPDATE_ERROR_HTTP_FORBIDDEN = 19,
    VUPDATE_ERROR_HTTP_NOT_FOUND = 20,
    VUPDATE_ERROR_HTTP_METHOD_NOT_ALLOWED = 21,
    VUPDATE_ERROR_HTTP_REQUEST_TIMEOUT = 22,
    VUPDATE_ERROR_HTTP_CONFLICT = 23,
    VUPDATE_ERROR_HTTP_1XX = 24,
    VUPDATE_ERROR_HTTP_2XX = 25,
    VUPDATE_ERROR_HTTP_3XX = 26,
    VUPDATE_ERROR_HTTP_4XX = 27,
    VUPDATE_ERROR_HTTP_5XX = 28,
    VUPDATE_ERROR_CLIENT_SYSTEM = 29,
    VUPDATE_ERROR_UNKNOWN = 30
};

// Installation order of offered patches: by their sequence number.
struct QORVUWrapperOrderPatches
{
    static bool comp(const _UpdateInfo& a, const _UpdateInfo& b);
    bool operator()(const _UpdateInfo& a, const _UpdateInfo& b) const { return comp(a, b); }
};

namespace QORPrinterPluginLib {

class VUWrapper
{
public:
    using InstalledMap = std::map<std::string, _InstallInfo>;
    using AvailableMap = std::map<std::string, _UpdateInfo>;

    struct Proxy
    {
        std::string server;
        std::string port;
        std::string userName;
        std::string password;
    };

    // The loaded module, its two entry points and the settings every portal
    // is opened with. Dropping it never unloads the module.
    class VUInterface
    {
    public:
        VUInterface(const std::string& modulePath, const std::string& url, const std::string& workDirectory,
                    const Proxy* proxy);
        virtual ~VUInterface() = default;

        bool LoadVUModule(const std::string& modulePath, std::shared_ptr<Poco::SharedLibrary>* library);
        IVelmarUpdatePortal* CreateUpdater(const std::string& server, bool simulation);
        void DestroyUpdater(IVelmarUpdatePortal* portal);
        bool Loaded() const { return m_open != nullptr && m_close != nullptr; }

    private:
        std::shared_ptr<Poco::SharedLibrary> m_library;
        std::string m_url;
        std::string m_workDirectory;
        open_vu_portal_to_velmar_fn m_open = nullptr;
        close_vu_portal_fn m_close = nullptr;
        std::string m_proxyServer;
        std::string m_proxyPort;
        std::string m_proxyUserName;
        std::string m_proxyPassword;
    };

    // The monitor's clock: cycle length, the wait after the last new status
    // message, and the upper bound of the whole wait. Only tests shorten them.
    struct MonitorTiming
    {
        Poco::Timespan cycle = Poco::Timespan(30, 0);
        Poco::Timespan idleDeadline = Poco::Timespan(900, 0);
        Poco::Timespan overallBound = Poco::Timespan(2 * 3600, 0);
        // The pause before a refused lock release is tried again.
        Poco::Timespan releasePause = Poco::Timespan(2, 0);
    };

    VUWrapper(const Poco::Util::AbstractConfiguration& config, const std::string& server,
              const std::string& workDirectory);
    virtual ~VUWrapper();
    VUWrapper(const VUWrapper&) = delete;
    VUWrapper& operator=(const VUWrapper&) = delete;

    // "Trovane" with this platform's shared-library suffix, in the folder of
    // the running program (absolute); throws when that folder is unknown.
    static std::string DefaultModulePath();
    static bool ReadProxySettings(const Poco::Util::AbstractConfiguration& config, Proxy* proxy);
    bool RefreshPortal(const std::string& server, bool simulation);

    // Portal texts.
    static void DumpVUPortal(IVelmarUpdatePortal* portal);
    static bool PortalStatusMsg(IVelmarUpdatePortal* portal, std::string* text);
    static std::string ErrorMsgString(VupErrors code);

    // Patch lists and order.
    bool GetInstalledPatches(std::vector<_InstallInfo>* list);
    bool GetInstalledPatches(InstalledMap* map);
    bool GetAllPatches(std::vector<_UpdateInfo>* list);
    bool GetAllPatches(AvailableMap* map);
    bool GetAllPatches(Poco::JSON::Array* patches);
    static std::string PatchTypeString(_PATCH_TYPE type);
    static bool PostOrderPatches(const std::vector<std::string>& requested, const std::vector<_UpdateInfo>& ordered,
                                 std::vector<std::string>* out);
    bool OrderPatches(const std::vector<std::string>& requested, std::vector<std::string>* out);
    static bool OrderPatches(const std::vector<std::string>& requested, const std::vector<_UpdateInfo>& list,
                             std::vector<std::string>* out);
    static bool OrderPatches(const std::vector<std::string>& requested, const AvailableMap& available,
                             std::vector<std::string>* out);
    bool VerifyPatchlist(const std::vector<std::string>& ids);

    // Updater support and the patching lock.
    bool IsVelmarInstalling(bool* installing);
    bool IsVelmarUpdaterSupported(bool* supported);
    bool IsVelmarUpdaterSupported(IVelmarUpdatePortal& portal, bool* supported);
    // With a callback, waits for the work; false when it did not finish.
    bool AddVelmarUpdaterSupport(VUProgressCallback callback, void* context);
    // A lock id the caller passes in is the one asked for (a lock held under
    // it is re-taken); an empty one lets the updater choose. The id granted
    // comes back in it.
    bool AquireLock(std::string* lockId);
    // True once no lock is held under the id any more (an empty id holds
    // none); a refused release is retried, and false means the lock may
    // still be held.
    bool ReleaseLock(const std::string& lockId);

    // Download and installation.
    bool DownloadPatches(const std::vector<std::string>& ids, VUProgressCallback callback, void* context);
    bool ApplyPatches(const std::string& lockId, const std::vector<std::string>& ids, VUProgressCallback callback,
                      void* context);
    bool GetUpdateInfoList(const std::vector<std::string>& ids, std::vector<_UpdateInfo>* list);

    // Waiting for the server's updater. Each cycle re-takes the patching lock
    // under the caller's lock id; without one (null), no lock is taken, so
    // none can outlive a wait that is cut short. At most the bound of
    // MonitorTiming in all, even while status messages keep coming.
    bool MonitorUpdate(const std::vector<std::string>& ids, VUProgressCallback callback, void* context,
                       std::string* lockId);
    bool MonitorArbitraryUpdate(VUProgressCallback callback, void* context);
    bool PatchInstallations(std::vector<std::string>* list);
    bool PatchingStatus(const std::vector<std::string>& ids);

    void SetMonitorTiming(const MonitorTiming& timing) { m_timing = timing; }
    bool HasPortal() const { return m_portal != nullptr; }

private:
    // The portal or an exception with "invalid VU portal".
    IVelmarUpdatePortal& Portal() const;
    // Enables the server side's support when it asks for it; fails when the
    // server's updater cannot patch.
    static void RequireServerSideSupport(IVelmarUpdatePortal& portal);
    // Gives back a lock the monitor took under an id nobody else holds.
    void ReturnLock(const std::string& lockId);
    // One release of the lock; true when it went through or no lock is held.
    bool GiveLockBack(const std::string& lockId);

    static const int kReleaseAttempts = 3;

    std::shared_ptr<VUInterface> m_interface;
    IVelmarUpdatePortal* m_portal = nullptr;
    std::string m_server;
    bool m_simulation = true;
    MonitorTiming m_timing;
};

} // namespace QORPrinterPluginLib
