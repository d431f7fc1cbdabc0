// Actions whose machinery is not part of the program yet. They are requested
// and their prerequisites checked like every other action; here they report
// that they cannot run.
#include "agent/Kadrill.h"

namespace {

bool ReportNotAvailable(const Kadrill& app, const std::string& action, const std::string& outcome)
{
    app.Status(CmdPackages::StatusUpdate(CmdPackages::StatusUpdate::failed,
                                         "the " + action + " action is not available yet"));
    app.Status(CmdPackages::StatusUpdate(CmdPackages::StatusUpdate::incomplete, outcome));
    return false;
}

} // namespace

bool Kadrill::DispatchDirectives(const std::string&, const TxtSubstitution&)
{
    return ReportNotAvailable(*this, "Dispatch", "failed to dispatch directives");
}

bool Kadrill::CreateWebServers(const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&,
                               const PropertySetList&, const PropertySetList&)
{
    return ReportNotAvailable(*this, "WebServers", "failed to create local web servers");
}
