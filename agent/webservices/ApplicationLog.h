// The logger of the running application, or the root logger where no
// application runs (tools and tests that use these classes directly).
#ifndef KVT_AGENT_WEBSERVICES_APPLICATIONLOG_H
#define KVT_AGENT_WEBSERVICES_APPLICATIONLOG_H

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Util/Application.h>

#include <string>

inline Poco::Logger& WebServicesLogger()
{
    try
    {
        return Poco::Util::Application::instance().logger();
    }
    catch (...)
    {
        return Poco::Logger::root();
    }
}

// Runs the body and logs what it throws at the priority: a framework
// exception as the format filled with its text, anything else as the plain
// text. False after an exception.
template <typename Body>
bool LogFailures(Poco::Message::Priority priority, const std::string& format, const std::string& plain, Body&& body)
{
    std::string text;
    try
    {
        body();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        text = Poco::format(format, e.displayText());
    }
    catch (...)
    {
        text = plain;
    }
    try
    {
        WebServicesLogger().log(Poco::Message(WebServicesLogger().name(), text, priority));
    }
    catch (...)
    {
    }
    return false;
}

#endif
