// The wrapper's life: settings, the module interface and the portal.
#include "sync/updater/VUWrapper.h"
#include "sync/updater/VUGuard.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/URI.h>
#include <Poco/Util/Application.h>

#include <climits>
#include <unistd.h>

namespace QORPrinterPluginLib {

namespace {

const char* const kDefaultServiceURL = "http://127.0.0.1/des/mervik.asmx";

// The running program's file, absolute; throws when it cannot be known (the
// module is then never looked for in the working folder).
std::string programPath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        return std::string(buf, std::size_t(n));
    }
    Poco::Path command(Poco::Util::Application::instance().commandPath());
    return command.makeAbsolute().toString();
}

} // namespace

std::string VUWrapper::DefaultModulePath()
{
    Poco::Path path(programPath());
    path.setFileName("Trovane" + Poco::SharedLibrary::suffix());
    return path.toString();
}

VUWrapper::VUWrapper(const Poco::Util::AbstractConfiguration& config, const std::string& server,
                     const std::string& workDirectory)
{
    std::shared_ptr<VUInterface> iface;
    IVelmarUpdatePortal* portal = nullptr;
    try {
        const std::string configured = config.getString("VUPath", "");
        const std::string modulePath =
            configured.empty() ? DefaultModulePath() : Poco::Path(configured).toString();
        const std::string url = Poco::URI(config.getString("TorvikURL", kDefaultServiceURL)).toString();
        const bool simulation = config.getBool("SimulationMode", true);

        Poco::Path work(workDirectory);
        work.makeFile();
        const std::string workDir = work.toString();
        m_server = server;
        m_simulation = simulation;

        Poco::File(workDir).createDirectories();

        Proxy proxy;
        const bool useProxy = ReadProxySettings(config, &proxy);
        iface = std::make_shared<VUInterface>(modulePath, url, workDir, useProxy ? &proxy : nullptr);
        portal = iface->CreateUpdater(server, simulation);
        if (!portal) {
            vu::fail("failed to create an updater portal");
        }
        portal->ConfigurePortal(60);
        if (vu::log().getLevel() >= Poco::Message::PRIO_DEBUG) {
            DumpVUPortal(portal);
        }
        m_interface = iface;
        m_portal = portal;
    } catch (const Poco::Exception& e) {
        vu::log().error(Poco::format("VUWrapper constructor failed: %s", e.displayText()));
    } catch (...) {
        vu::log().error("VUWrapper constructor failed");
    }
    if (!m_portal && portal && iface) {
        iface->DestroyUpdater(portal);
    }
}

VUWrapper::~VUWrapper()
{
    if (m_interface && m_portal) {
        m_interface->DestroyUpdater(m_portal);
    }
    m_portal = nullptr;
    m_server.clear();
    m_interface.reset();
}

bool VUWrapper::ReadProxySettings(const Poco::Util::AbstractConfiguration& config, Proxy* proxy)
{
    const bool enabled = config.getString("Proxy.Enabled", "False") == "True";
    if (!enabled || !proxy) {
        return enabled;
    }
    proxy->server = config.getString("Proxy.Server", "");
    proxy->port = config.getString("Proxy.Port", "");
    proxy->userName = config.getString("Proxy.UserName", "");
    proxy->password = config.getString("Proxy.Password", "");
    return true;
}

bool VUWrapper::RefreshPortal(const std::string& server, bool simulation)
{
    return vu::guarded("failed to refresh VU portal: %s", "failed to refresh VU portal", [&] {
        if (!m_interface) {
            vu::fail("invalid VU interface");
        }
        if (m_portal) {
            IVelmarUpdatePortal* old = m_portal;
            m_portal = nullptr;
            m_interface->DestroyUpdater(old);
        }
        m_portal = m_interface->CreateUpdater(server, simulation);
        if (!m_portal) {
            vu::fail("failed to create a new updater portal");
        }
        if (m_portal->GetPortalStatus() != IVelmarUpdatePortal::PortalOK) {
            vu::fail("new portal status is not OK");
        }
        return true;
    });
}

IVelmarUpdatePortal& VUWrapper::Portal() const
{
    if (!m_portal) {
        vu::fail("invalid VU portal");
    }
    return *m_portal;
}

} // namespace QORPrinterPluginLib
