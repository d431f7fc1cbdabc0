// Runs one operation body and turns every exception it throws into a failed
// status update under the operation's context, and a false result.
#ifndef KVT_AGENT_WEBSERVICES_REPORTFAILURES_H
#define KVT_AGENT_WEBSERVICES_REPORTFAILURES_H

#include "common/StatusUpdate.h"

#include <Poco/Exception.h>

#include <string>

template <typename Body>
bool ReportFailures(const CmdPackages::StatusUpdater& reporter, const std::string& context, Body&& body)
{
    try
    {
        return body();
    }
    catch (const Poco::Exception& e)
    {
        reporter.Exception(e, context);
    }
    catch (...)
    {
        reporter.Exception(context);
    }
    return false;
}

#endif
