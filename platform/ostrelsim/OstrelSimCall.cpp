// One framework call (its injected fault and delay, its journal line), and
// the sub-session and event registration calls every family shares.
#include "platform/ostrelsim/OstrelSimCall.h"

#include <chrono>
#include <thread>

namespace osim {

Call::Call(const std::shared_ptr<Server>& server, const char* function) : m_server(*server), m_function(function)
{
    start();
}

Call::Call(Server& server, const char* function) : m_server(server), m_function(function)
{
    start();
}

void Call::start()
{
    Json faults;
    if (!m_server.reachable(faults)) {
        fault = OSTREL_E_UNREACHABLE;
        return;
    }
    Json functions = faults->getObject("functions");
    if (!functions || !functions->has(m_function)) {
        return;
    }
    // Count the call across processes, then decide from the count.
    int status = 0;
    long delayMs = 0;
    m_server.update("faults.json", [&](Json& doc) {
        Json fns = doc->getObject("functions");
        Json f = fns ? fns->getObject(m_function) : nullptr;
        if (!f) {
            return false;
        }
        Json calls = doc->getObject("calls");
        if (!calls) {
            calls = new Poco::JSON::Object;
            doc->set("calls", calls);
        }
        long n = calls->optValue<long>(m_function, 0) + 1;
        calls->set(m_function, n);
        long from = f->optValue<long>("from", 1);
        long count = f->optValue<long>("count", 0);
        bool hit = n >= from && (count <= 0 || n < from + count);
        if (hit) {
            status = f->optValue<int>("status", 0);
            delayMs = f->optValue<long>("delayMs", 0);
        }
        return true;
    });
    if (delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    fault = status;
}

Call::~Call()
{
    if (!m_done) {
        done(fault);
    }
}

Call& Call::arg(const std::string& name, const std::string& value)
{
    if (!m_args) {
        m_args = new Poco::JSON::Object;
    }
    m_args->set(name, value);
    return *this;
}

Call& Call::arg(const std::string& name, std::int64_t value)
{
    if (!m_args) {
        m_args = new Poco::JSON::Object;
    }
    m_args->set(name, value);
    return *this;
}

Call& Call::arg(const std::string& name, const Json& value)
{
    if (!m_args) {
        m_args = new Poco::JSON::Object;
    }
    m_args->set(name, value);
    return *this;
}

int Call::done(int status)
{
    if (!m_done) {
        m_done = true;
        m_server.journal(m_function, m_args, status);
    }
    return status;
}


namespace {

int addSource(const std::shared_ptr<Server>& server, const char* family, bool haveCallback,
              OstrelNotificationBlock* block, ServerDeliver deliver, Call& call)
{
    if (!haveCallback || !block) {
        return OSTREL_E_ARGUMENT;
    }
    bool ok = addEventSource(block, server, family, [server, deliver](const Json& event) {
        deliver(server, event ? event : Json(new Poco::JSON::Object));
    });
    if (ok) {
        call.arg("registration", static_cast<std::int64_t>(eventSourceId(block)));
    }
    return ok ? 0 : OSTREL_E_FAIL;
}

} // namespace

OstrelStatus openSession(OstrelServerHandle* server, OstrelSessionHandle* handle, const char* family,
                         const char* function)
{
    return onServer(server, function, [&](const std::shared_ptr<Server>&, Call&) -> int {
        if (!handle) {
            return OSTREL_E_ARGUMENT;
        }
        return openSubSession(handle, server, family) ? 0 : OSTREL_E_HANDLE;
    });
}

OstrelStatus closeSession(OstrelSessionHandle* handle, const char* family, const char* function)
{
    return onSession(handle, family, function, [&](SubSession&, Call&) -> int {
        return closeSubSession(handle, family) ? 0 : OSTREL_E_HANDLE;
    });
}

OstrelStatus registerEvents(const OstrelServerHandle* handle, const char* family, const char* function,
                            bool haveCallback, OstrelNotificationBlock* block, ServerDeliver deliver)
{
    return onServer(handle, function, [&](const std::shared_ptr<Server>& server, Call& call) {
        return addSource(server, family, haveCallback, block, std::move(deliver), call);
    });
}

OstrelStatus registerEvents(const OstrelSessionHandle* handle, const char* family, const char* function,
                            bool haveCallback, OstrelNotificationBlock* block, ServerDeliver deliver)
{
    return onSession(handle, family, function, [&](SubSession& sub, Call& call) {
        return addSource(sub.server, family, haveCallback, block, std::move(deliver), call);
    });
}

} // namespace osim
