// What a portal knows, as text: its status name, error names and the dump of a
// fresh portal for the debug log.
#include "sync/updater/VUGuard.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/Message.h>

namespace QORPrinterPluginLib {

namespace VUWrapper_PortalStatusMsg {

struct Row
{
    IVelmarUpdatePortal::Status status;
    const char* name;
};
const Row table[] = {{IVelmarUpdatePortal::PortalOK, "PortalOK"},
                     {IVelmarUpdatePortal::PortalUninitialized, "PortalUninitialized"},
                     {IVelmarUpdatePortal::PortalUnavailable, "PortalUnavailable"}};

} // namespace VUWrapper_PortalStatusMsg

namespace {

const char* const kErrorNames[] = {"success",
                                   "success",
                                   "VUPDATE_ERROR_OUT_OF_MEMORY",
                                   "VUPDATE_ERROR_CLIENT_INTERNAL",
                                   "VUPDATE_ERROR_TORVIK_CONNECT",
                                   "VUPDATE_ERROR_TORVIK_DOWNLOAD",
                                   "VUPDATE_ERROR_TORVIK_CONFIGURATION",
                                   "VUPDATE_ERROR_VELMAR_CONNECT",
                                   "VUPDATE_ERROR_VELMAR_DOWNLOAD",
                                   "VUPDATE_ERROR_VELMAR_CONFIGURATION",
                                   "VUPDATE_ERROR_CURL_INIT",
                                   "VUPDATE_ERROR_PROXY_CONFIG",
                                   "VUPDATE_ERROR_CONNECTION_ABORTED",
                                   "VUPDATE_ERROR_TIMED_OUT",
                                   "VUPDATE_ERROR_SSL",
                                   "VUPDATE_ERROR_HTTP_NO_CONTENT",
                                   "VUPDATE_ERROR_HTTP_PARTIAL_CONTENT",
                                   "VUPDATE_ERROR_HTTP_BAD_REQUEST",
                                   "VUPDATE_ERROR_HTTP_UNAUTHORIZED",
                                   "VUPDATE_ERROR_HTTP_FORBIDDEN",
                                   "VUPDATE_ERROR_HTTP_NOT_FOUND",
                                   "VUPDATE_ERROR_HTTP_METHOD_NOT_ALLOWED",
                                   "VUPDATE_ERROR_HTTP_REQUEST_TIMEOUT",
                                   "VUPDATE_ERROR_HTTP_CONFLICT",
                                   "VUPDATE_ERROR_HTTP_1XX",
                                   "VUPDATE_ERROR_HTTP_2XX",
                                   "VUPDATE_ERROR_HTTP_3XX",
                                   "VUPDATE_ERROR_HTTP_4XX",
                                   "VUPDATE_ERROR_HTTP_5XX",
                                   "VUPDATE_ERROR_CLIENT_SYSTEM",
                                   "VUPDATE_ERROR_UNKNOWN"};

template <class T>
const std::vector<T>& orEmpty(const std::vector<T>* list)
{
    static const std::vector<T> none;
    return list ? *list : none;
}

void appendOffered(std::string& text, const char* heading, const std::vector<_UpdateInfo>& list)
{
    text += "\n";
    text += heading;
    text += "\n";
    for (const auto& u : list) {
        text += Poco::format("    %2s %s: %s\n", u.sequence, u.update_id, u.title);
    }
}

void appendNames(std::string& text, const char* heading, const std::vector<std::string>& list)
{
    text += "\n";
    text += heading;
    text += "\n";
    for (const auto& name : list) {
        text += Poco::format("    xx %s:\n", name);
    }
}

} // namespace

std::string VUWrapper::ErrorMsgString(VupErrors code)
{
    const int value = int(code);
    if (value < 0 || value > int(VUPDATE_ERROR_UNKNOWN)) {
        return "unknown error code";
    }
    return kErrorNames[value];
}

bool VUWrapper::PortalStatusMsg(IVelmarUpdatePortal* portal, std::string* text)
{
    using namespace VUWrapper_PortalStatusMsg;
    const int status = int(portal->GetPortalStatus());
    std::string result;
    bool named = false;
    if (status < 0) {
        result = Poco::format("portal status exceeds lower bound: %?d", status);
    } else if (status >= int(sizeof(table) / sizeof(table[0]))) {
        result = Poco::format("portal status exceeds upper bound: %?d", status);
    } else if (int(table[status].status) == status) {
        result = table[status].name;
        named = true;
    } else {
        result = Poco::format("lookup error for portal status: %?d", status);
    }
    if (text) {
        *text = result;
    }
    return named;
}

void VUWrapper::DumpVUPortal(IVelmarUpdatePortal* portal)
{
    vu::guarded("failed portal dump: %s", "failed portal dump", [&] {
        Poco::Logger& logger = vu::log();
        const int level = logger.getLevel();
        std::string text = "\n";
        std::string status;
        PortalStatusMsg(portal, &status);

        const auto windows = orEmpty(portal->GetAPIVersionsOnTorvik(1, nullptr));
        const auto linuxList = orEmpty(portal->GetAPIVersionsOnTorvik(0, nullptr));
        const auto offered = orEmpty(portal->GetPatchesOnTorvik(nullptr));
        const auto installed = orEmpty(portal->GetInstalledPatches(nullptr));
        const auto missing = orEmpty(portal->GetMissingPatches());

        text += Poco::format("Portal status           : %s\n", status);
        text += Poco::format("Velmar S/W Platform      : %hf\n", portal->GetSWPlatform());
        text += Poco::format("Velmar API support       : %b\n", portal->IsVelmarAPISupported());
        text += Poco::format("Velmar API version       : %s\n", portal->GetVelmarAPIVersion());
        text += Poco::format("Velmar API updated       : %s\n", portal->GetVelmarAPIUpdated());
        text += Poco::format("Minimum Velmar API       : %s\n", portal->GetMinimumVelmarAPI());
        text += Poco::format("Remote update enabled   : %b\n", portal->IsRemoteUpdateEnabled());
        text += Poco::format("Patching in progress    : %b\n", portal->IsPatchingInProgress(nullptr));
        text += Poco::format("Patching lock available : %b\n", portal->IsPatchingLockAvailable(nullptr));
        text += Poco::format("Can Velmar be patched    : %b\n", portal->CanVelmarBePatched());
        text += Poco::format("Is Torvik available       : %b\n", portal->IsTorvikAvailable());

        int err = 0;
        const auto* currentList = portal->GetCurrentInstallations(&err);
        const std::vector<std::string> current = err == 0 ? orEmpty(currentList) : std::vector<std::string>();
        err = 0;
        const auto* scheduledList = portal->GetScheduledInstallations(&err);
        const std::vector<std::string> scheduled = err == 0 ? orEmpty(scheduledList) : std::vector<std::string>();

        appendOffered(text, "Velmar API Windows versions available on Torvik", windows);
        appendOffered(text, "Velmar API Linux versions available on Torvik", linuxList);
        appendOffered(text, "Patches available on Torvik", offered);
        text += "\nPatches installed on Velmar\n";
        for (const auto& i : installed) {
            text += Poco::format("    xx %s: %s\n", i.install_id, i.install_text);
        }
        appendOffered(text, "Patches missing on Velmar", missing);
        appendNames(text, "Current patch installations", current);
        appendNames(text, "Scheduled patch installations", scheduled);
        text += "\n\n";
        logger.log(Poco::Message(logger.name(), text, Poco::Message::Priority(level)));
        return true;
    });
}

} // namespace QORPrinterPluginLib
