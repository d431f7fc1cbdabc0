#include "agent/webservices/WebServices.h"

#include "agent/webservices/ApplicationLog.h"
#include "agent/webservices/UDPMonitor.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

namespace {

const char kHailType[] = "QOR discovery";
const long kPassPauseMs = 10000;
const long kRepeatPauseMs = 2000;
const unsigned kHighestPort = 65535;

// A member as text: a number gives its decimal text, anything missing or
// without a text form the empty text.
std::string memberText(const Poco::JSON::Object::Ptr& object, const std::string& name)
{
    try
    {
        if (object->has(name) && !object->isNull(name))
            return object->get(name).convert<std::string>();
    }
    catch (const Poco::Exception&)
    {
    }
    return std::string();
}

// Decimal digits only; 0 for anything else.
unsigned portOf(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    unsigned port = 0;
    return Poco::NumberParser::tryParseUnsigned(text, port) ? port : 0;
}

} // namespace

WebServices::ServicesDiscovery::ServicesDiscovery(const WebServerList& servers, unsigned short port)
    : _monitorStop(Poco::Event::EVENT_AUTORESET), _responderStop(Poco::Event::EVENT_MANUALRESET), _servers(servers)
{
    const bool started = LogFailures(Poco::Message::PRIO_ERROR, "failed discovery: %s", "failed discovery", [&] {
        // Hails come from anywhere on the network, broadcasts included.
        _socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), port), true);
        _monitor = new QORInternal::UDPMonitor(port, _monitorStop);
        _runnable = new Poco::RunnableAdapter<ServicesDiscovery>(*this, &ServicesDiscovery::RespondToHail);
        _monitor->StartListening(_socket);
        _thread.start(*_runnable);
    });
    if (!started)
        _responderStop.set();
}

WebServices::ServicesDiscovery::~ServicesDiscovery()
{
    _responderStop.set();
    _monitorStop.set();
    // The responder uses every field below until it ends.
    try
    {
        if (_thread.isRunning())
            _thread.join();
    }
    catch (...)
    {
    }
    _monitor.reset();
}

void WebServices::ServicesDiscovery::RespondToHail()
{
    if (!_monitor)
        _responderStop.set();
    while (!_responderStop.tryWait(0))
    {
        LogFailures(Poco::Message::PRIO_DEBUG, "error in discovery monitor: %s", "error in discovery monitor: pressing on",
                    [this] {
            QORInternal::UDPMonitor::PacketList packets;
            _monitor->GetUDPPacketList(&packets);
            for (const auto& packet : packets)
                AnswerHail(packet.second);
            _monitorStop.tryWait(kPassPauseMs);
        });
    }
}

void WebServices::ServicesDiscovery::AnswerHail(const std::string& text)
{
    if (text.empty())
        return;
    Poco::JSON::Object::Ptr hail;
    if (!kvt_common::JSONSugar::ParseJSON(text, hail) || !hail)
        return;
    const std::string type = memberText(hail, "type");
    const std::string service = memberText(hail, "service");
    const std::string replyTo = memberText(hail, "replyto");
    const unsigned port = portOf(memberText(hail, "port"));
    // A port is 16 bits: a larger number must not wrap to another port.
    if (type != kHailType || replyTo.empty() || port == 0 || port > kHighestPort)
        return;
    for (const auto& server : _servers)
    {
        if (!server || server->SeeService() != service)
            continue;
        const Poco::URI url = server->URL();
        Poco::JSON::Object::Ptr answer(new Poco::JSON::Object);
        answer->set("from", url.getHost());
        answer->set("port", Poco::NumberFormatter::format(url.getPort()));
        answer->set("service", service);
        SendUDPPacket(kvt_common::JSONSugar::condense(answer), url.getHost(), replyTo,
                      static_cast<unsigned short>(port), 1);
    }
}

bool WebServices::ServicesDiscovery::SendUDPPacket(const std::string& text, const std::string& localHost,
                                                   const std::string& host, unsigned short port,
                                                   unsigned short count)
{
    LogFailures(Poco::Message::PRIO_ERROR, "failed to send UDP request: %s", "failed to send UDP request", [&] {
        const Poco::Net::SocketAddress local(localHost, 0);
        const Poco::Net::SocketAddress destination(host, port);
        Poco::Net::DatagramSocket socket;
        socket.bind(local, true);
        if (destination.host().isBroadcast())
            socket.setBroadcast(true);
        for (unsigned short n = 0; n < count; ++n)
        {
            if (n > 0)
                Poco::Thread::sleep(kRepeatPauseMs);
            socket.sendTo(text.data(), static_cast<int>(text.size()), destination);
        }
    });
    return true;
}
