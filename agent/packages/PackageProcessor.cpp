#include "agent/packages/PackageProcessor.h"

#include <Poco/Delegate.h>

// Built before main in this order, torn down in the reverse order.
SynchronizedTable<std::string, PackageProcessor::SIGDATA> PackageProcessor::s_VerifiedKeys;
SynchronizedTable<std::string, PackageProcessor::LIBDATA> PackageProcessor::s_PkgLibrary;
SynchronizedTable<std::string, PackageProcessor::PKGDATA> PackageProcessor::s_pkgstate;
CommandMonitorManager PackageProcessor::s_CmdMonMgr;

namespace {

typedef Poco::Delegate<CmdPackages::StatusUpdater, CmdPackages::StatusUpdate, true> ForwardDelegate;

} // namespace

PackageProcessor::PackageProcessor(CloudInterfacePtr cloud, StatusEventType& statusEvent):
    CmdPackages::StatusUpdater(),
    cloudInterface(),
    txt(statusEvent),
    secondEvent(),
    forwardTarget(&statusEvent)
{
    if (!cloud.isNull())
    {
        QORQuellisExt::ICloudInterface* clone = cloud->CloneInterface(0, 0, 0);
        if (clone)
            cloudInterface = CloudInterfacePtr(clone);
    }
    // Through the base's member pointer so that the override is reached.
    StatusEvent() += ForwardDelegate(this, &CmdPackages::StatusUpdater::StatusHandler);
}

PackageProcessor::PackageProcessor():
    CmdPackages::StatusUpdater(),
    cloudInterface(),
    txt(),
    secondEvent(),
    forwardTarget(&secondEvent)
{
}

PackageProcessor::~PackageProcessor()
{
    try
    {
        StatusEvent() -= ForwardDelegate(this, &CmdPackages::StatusUpdater::StatusHandler);
    }
    catch (...)
    {
        // a locked-out event mutex must not escape a destructor
    }
}

void PackageProcessor::StatusHandler(const void*, CmdPackages::StatusUpdate& update)
{
    CmdPackages::StatusUpdater(*forwardTarget).Status(update);
}

void PackageProcessor::StopProcessing()
{
    s_CmdMonMgr.RemoveAll();
    s_pkgstate.Clear();
}
