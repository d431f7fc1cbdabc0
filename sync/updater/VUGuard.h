// The updater wrapper's exception guard: every operation runs its body under
// one, logs the failure on the application's logger and answers false.
#pragma once

#include "sync/SyncLog.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <string>

namespace QORPrinterPluginLib {
namespace vu {

// Raises the failure of a step; the guard logs it.
[[noreturn]] inline void fail(const std::string& text)
{
    throw Poco::RuntimeException(text);
}

inline Poco::Logger& log()
{
    return Ombrix::AppLogger();
}

// pocoForm holds one %s for the exception's display text; plain is used for
// anything else.
template <class Body>
bool guarded(const char* pocoForm, const char* plain, Body&& body)
{
    try {
        return body();
    } catch (const Poco::Exception& e) {
        log().error(Poco::format(std::string(pocoForm), e.displayText()));
    } catch (...) {
        log().error(plain);
    }
    return false;
}

} // namespace vu
} // namespace QORPrinterPluginLib
