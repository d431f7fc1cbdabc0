// The logger of the cloud-access classes that log instead of raising status
// updates: the application's logger, or the root logger when no application
// object exists (tools and tests).
#pragma once

#include <Poco/Logger.h>

namespace CloudAccess {

Poco::Logger& AppLogger();

}  // namespace CloudAccess
