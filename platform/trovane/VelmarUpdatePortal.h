// The updater module's portal interface, shared by the sync program and the
// module (Trovane.so, loaded at run time).
//
// Our module works on the simulated print server of the address it is opened
// for (the server's "updates.json"): an update catalogue, the installed set,
// updater support, a patching lock and installations that run by the clock.
//
//   - Lists a portal hands out stay valid until the next call of the same
//     operation on that portal, or until the portal is closed.
//   - Error codes are the updater's (0 none, 4 update service unreachable,
//     5 download failed, 7 server unreachable, 9 server refused, 30 unknown).
//   - Patching lock: AcquireLock with an empty id takes a free lock under a new
//     id and hands the id back; it never takes a lock that is held. With an
//     id, it takes a free lock under that id or re-takes the lock that id
//     holds. The lock lives on the server, so it outlives the process that took
//     it, until ReleaseLock with its id.
//   - Downloads go into the portal's work directory; each patch is checked
//     against the catalogue's SHA-256, and a mismatch fails the download and
//     leaves no file. ApplyPatches installs only verified downloads, and only
//     while the patching lock is held.
//   - Installations take the catalogue's "installSeconds" per patch (updater
//     support "supportSeconds") and are recorded on the server by their start
//     time, so they finish even when the process that started them is gone. A
//     "rebootSeconds" above 0 makes the server unreachable for that long after
//     each installation; the portal then reports PortalUnavailable.
//   - Simulation flag: true (the default of the program's settings) means the
//     update service is the simulated server's catalogue; false means the same
//     catalogue, but the service is reported unavailable when the server names
//     none ("torvikAvailable": false), as a real service outage would be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum _PATCH_TYPE : std::int32_t
{
    PATCH_TYPE_UNKNOWN = 0,
    PATCH_TYPE_OS = 1,
    PATCH_TYPE_VELMAR = 2,
    PATCH_TYPE_UTILITY = 3
};

struct _UpdateLocation
{
    std::string location_a; // download address
    std::string location_b; // SHA-256 of the bytes, lower-case hexadecimal
};

struct _UpdateInfo
{
    std::string sequence; // installation order, decimal
    std::uint8_t flag_a = 0;
    std::string text_b;
    std::string update_id;
    std::uint8_t flag_c = 0;
    std::uint8_t flag_d = 0;
    std::uint8_t flag_e = 0;
    std::string level;
    std::string title;
    std::string short_description;
    std::string long_description;
    std::string text_f;
    std::string post_install_act;
    std::string text_g;
    std::string size;
    std::string version;
    std::int64_t release_date = 0; // seconds since 1970
    std::string params;
    _PATCH_TYPE type = PATCH_TYPE_UNKNOWN;
    std::vector<std::string> list_h;
    std::vector<std::string> list_i;
    std::vector<_UpdateLocation> locations;
};

struct _InstallInfo
{
    std::string install_id;     // update id
    std::string install_text;   // title
    std::string install_text_b; // install date
    std::string install_text_c; // type
    std::uint8_t install_flag = 0;
};

struct _StatusMessage
{
    std::int64_t sequence = 0;
    std::string message;
    std::string text; // time of the message
};

class IVelmarUpdatePortal
{
public:
    enum Status : std::int32_t
    {
        PortalOK = 0,
        PortalUninitialized = 1,
        PortalUnavailable = 2
    };
    enum Stage : std::int32_t
    {
        Downloading = 0,
        Installing = 1,
        Cancelling = 2,
        Restarting = 3,
        Rebooting = 4,
        StageUninitialized = 5
    };

    virtual ~IVelmarUpdatePortal() = default;

    // In interface order.
    virtual Status GetPortalStatus() = 0;
    virtual float GetSWPlatform() = 0;
    virtual bool IsVelmarAPISupported() = 0;
    virtual std::string GetVelmarAPIVersion() = 0;
    virtual std::string GetVelmarAPIUpdated() = 0;
    virtual std::string GetMinimumVelmarAPI() = 0;
    // windows: 1 Windows, 0 Linux.
    virtual const std::vector<_UpdateInfo>* GetAPIVersionsOnTorvik(int windows, int* err) = 0;
    virtual bool AddVelmarUpdaterSupport(int flags,
                                         void (*callback)(const char*, Stage, int, const char*, void*),
                                         void* context, int* err) = 0;
    virtual bool CheckVelmarSideSupport(int* err) = 0;
    virtual bool EnableVelmarSideSupport(int flags, int* err) = 0;
    virtual bool IsRemoteUpdateEnabled() = 0;
    virtual bool IsPatchingInProgress(int* err) = 0;
    virtual bool IsPatchingLockAvailable(int* err) = 0;
    virtual bool AcquireLock(std::string& lockId, int* err) = 0;
    virtual bool ReleaseLock(const std::string& lockId, int* err) = 0;
    virtual const std::vector<_UpdateInfo>* GetPatchesOnTorvik(int* err) = 0;
    virtual const std::vector<_InstallInfo>* GetInstalledPatches(int* err) = 0;
    virtual const std::vector<_UpdateInfo>* GetMissingPatches() = 0;
    virtual bool CanVelmarBePatched() = 0;
    virtual bool VerifyPatchOrder(const std::vector<_UpdateInfo>& ordered) = 0;
    virtual bool DownloadPatches(const std::vector<std::string>& updateIds,
                                 void (*callback)(const char*, Stage, int, const char*, void*), void* context,
                                 int* err) = 0;
    virtual bool ApplyPatches(const std::vector<_UpdateInfo>& ordered,
                              void (*callback)(const char*, Stage, int, const char*, void*), void* context,
                              int* err) = 0;
    virtual const std::vector<std::string>* GetCurrentInstallations(int* err) = 0;
    virtual const std::vector<std::string>* GetScheduledInstallations(int* err) = 0;
    virtual const std::vector<_StatusMessage>* GetStatusMessages(int maxCount, int* err) = 0;
    virtual bool ConfigurePortal(int seconds) = 0;
    virtual bool IsTorvikAvailable() = 0;
};

// name, stage, number, message, context.
typedef void (*VUProgressCallback)(const char* name, IVelmarUpdatePortal::Stage stage, int number,
                                   const char* message, void* context);

extern "C" {
typedef IVelmarUpdatePortal* (*open_vu_portal_to_velmar_fn)(const char* server, const char* workDirectory,
                                                            const char* url, const char* proxyServer,
                                                            int proxyPort, const char* proxyUser,
                                                            const char* proxyPassword, bool simulation);
typedef void (*close_vu_portal_fn)(IVelmarUpdatePortal* portal);
}
