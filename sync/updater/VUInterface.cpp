// The updater module: loading it, its entry points, opening and closing portals.
#include "sync/updater/VUGuard.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/NumberParser.h>

namespace QORPrinterPluginLib {

using VUInterface = VUWrapper::VUInterface;

VUInterface::VUInterface(const std::string& modulePath, const std::string& url, const std::string& workDirectory,
                         const Proxy* proxy)
    : m_url(url), m_workDirectory(workDirectory)
{
    if (proxy) {
        m_proxyServer = proxy->server;
        m_proxyPort = proxy->port;
        m_proxyUserName = proxy->userName;
        m_proxyPassword = proxy->password;
    }
    try {
        std::shared_ptr<Poco::SharedLibrary> library;
        if (!LoadVUModule(modulePath, &library) || !library || !library->isLoaded()) {
            vu::fail("failed to load the VU module");
        }
        auto lookup = [&](const char* name) -> void* {
            void* address = library->hasSymbol(name) ? library->getSymbol(name) : nullptr;
            if (!address) {
                vu::fail(Poco::format("failed to import '%s' from VU module", std::string(name)));
            }
            return address;
        };
        auto open = reinterpret_cast<open_vu_portal_to_velmar_fn>(lookup("open_vu_portal_to_velmar"));
        auto close = reinterpret_cast<close_vu_portal_fn>(lookup("close_vu_portal"));
        vu::log().information(Poco::format("Created the VU interface: %s", modulePath));
        m_library = library;
        m_open = open;
        m_close = close;
    } catch (const Poco::Exception& e) {
        vu::log().error(Poco::format("failed to create the VU interface: %s", e.displayText()));
    } catch (...) {
        vu::log().error("failed to create the VU interface");
    }
}

bool VUInterface::LoadVUModule(const std::string& modulePath, std::shared_ptr<Poco::SharedLibrary>* library)
{
    return vu::guarded("Failure loading VU module: %s", "Failure loading VU module", [&] {
        // The module stays mapped for the process: the library object never
        // unloads it.
        auto loaded = std::make_shared<Poco::SharedLibrary>(modulePath);
        if (!loaded->isLoaded()) {
            vu::fail(Poco::format("unable to load plugin (%s)", modulePath));
        }
        vu::log().information(Poco::format("loaded VU plugin (%s)", modulePath));
        if (library) {
            *library = loaded;
        }
        return true;
    });
}

IVelmarUpdatePortal* VUInterface::CreateUpdater(const std::string& server, bool simulation)
{
    IVelmarUpdatePortal* portal = nullptr;
    vu::guarded("failed to create the update portal: %s", "failed to create the update portal", [&] {
        vu::log().information("creating new updater portal");
        int port = 0;
        if (!m_proxyPort.empty() && !Poco::NumberParser::tryParse(m_proxyPort, port, ',')) {
            port = 0;
        }
        if (!m_open) {
            vu::fail("missing the interface function to open a new portal");
        }
        vu::log().information("calling VU function: 'open_vu_portal_to_velmar'");
        portal = m_open(server.c_str(), m_workDirectory.c_str(), m_url.c_str(), m_proxyServer.c_str(), port,
                        m_proxyUserName.c_str(), m_proxyPassword.c_str(), simulation);
        if (!portal) {
            vu::fail("the call to open a new portal failed");
        }
        vu::log().information("new updater portal created");
        return true;
    });
    return portal;
}

void VUInterface::DestroyUpdater(IVelmarUpdatePortal* portal)
{
    vu::guarded("failed to close an update portal: %s", "failed to close an update portal", [&] {
        vu::log().information("destroying updater portal");
        if (!m_close) {
            vu::fail("missing the interface function to close a portal");
        }
        if (portal) {
            m_close(portal);
        }
        vu::log().information("updater portal destroyed");
        return true;
    });
}

} // namespace QORPrinterPluginLib
