#include "agent/cloud/CloudLog.h"

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

namespace CloudAccess {

Poco::Logger& AppLogger()
{
    try
    {
        return Poco::Util::Application::instance().logger();
    }
    catch (Poco::NullPointerException&)
    {
        return Poco::Logger::root();
    }
}

}  // namespace CloudAccess
