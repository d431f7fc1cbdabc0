// The logger of the running sync program (the root logger outside one, as in
// tests).
#pragma once

#include <Poco/Logger.h>
#include <Poco/Util/Application.h>

namespace Ombrix {

inline Poco::Logger& AppLogger()
{
    try {
        return Poco::Util::Application::instance().logger();
    } catch (...) {
        return Poco::Logger::root();
    }
}

} // namespace Ombrix
