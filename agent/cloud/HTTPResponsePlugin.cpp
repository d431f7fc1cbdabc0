#include "agent/cloud/HTTPResponsePlugin.h"

#include "agent/cloud/CloudLog.h"

#include <Poco/Exception.h>

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#endif

namespace AgentReportingInterfaces {

namespace {

// True when the address lies in the library loaded from path itself. A lookup
// through the handle also searches the library's dependencies, so a plug-in
// that lacks an entry but depends on the cloud-interface library would
// otherwise hand out that library's entry of the same name.
bool LiesInLibrary(const std::string& path, void* address)
{
#if defined(__linux__)
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle)
        return false;
    struct link_map* own = nullptr;
    const bool known = dlinfo(handle, RTLD_DI_LINKMAP, &own) == 0;
    dlclose(handle);
    Dl_info info;
    struct link_map* owner = nullptr;
    return known && own &&
           dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 &&
           owner == own;
#else
    (void)path;
    (void)address;
    return true;
#endif
}

// A failure that is not the framework's: logged with the library path.
struct PluginRefused
{
};

void* OwnSymbol(Poco::SharedLibrary& library, const std::string& path, const std::string& name)
{
    void* symbol = library.getSymbol(name);  // throws NotFoundException when absent
    if (!symbol || !LiesInLibrary(path, symbol))
        throw PluginRefused();
    return symbol;
}

}  // namespace

HTTPResponsePlugin::PluginHandle HTTPResponsePlugin::LoadHTTPResponsePlugin(
    const std::string& path, const std::string& configJSON)
{
    PluginHandle result;
    if (path.empty())
        return result;
    Poco::Logger& log = CloudAccess::AppLogger();
    try
    {
        Poco::SharedPtr<Poco::SharedLibrary> library(new Poco::SharedLibrary(path));
        log.information("Loading: " + path);
        PluginHandle plugin(new HTTPRESPONSEPLUGINDATA);
        if (!library->isLoaded())
            throw PluginRefused();
        auto initialize =
            reinterpret_cast<InitializeEntry>(OwnSymbol(*library, path, "Initialize_ICloudInterface"));
        auto terminate =
            reinterpret_cast<TerminateEntry>(OwnSymbol(*library, path, "Terminate_ICloudInterface"));
        auto create = reinterpret_cast<CreateEntry>(OwnSymbol(*library, path, "Create_IHTTPInterface"));
        std::string text;
        if (!initialize(configJSON.c_str(), text))
            throw PluginRefused();
        plugin->create = create;
        plugin->terminate = terminate;
        plugin->library = library;
        result = plugin;
    }
    catch (Poco::Exception& exc)
    {
        log.warning("Failed: " + exc.displayText());
    }
    catch (...)
    {
        log.warning("Failed: " + path);
    }
    return result;
}

void HTTPResponsePlugin::HTTPReleaseResponsePlugin::release(HTTPRESPONSEPLUGINDATA* data) noexcept
{
    if (data && data->library)
    {
        if (data->terminate)
            data->terminate();
        data->library = nullptr;  // the library stays mapped; nothing unloads it
    }
    delete data;
}

void HTTPResponsePlugin::ReleaseCloudInterface::release(QORQuellisExt::ICloudInterface* object) noexcept
{
    if (object)
        object->Release();
}

HTTPResponsePlugin::CloudInterfacePtr HTTPResponsePlugin::CreateHTTPResponseInterface(
    const PluginHandle& plugin, QORQuellisExt::INotificationCenter* centre,
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
    std::ostream& out)
{
    CloudInterfacePtr result;
    if (plugin && plugin->create)
    {
        QORQuellisExt::ICloudInterface* object = plugin->create(centre, request, response, out, 0);
        if (object)
            result = CloudInterfacePtr(object);
    }
    return result;
}

}  // namespace AgentReportingInterfaces
