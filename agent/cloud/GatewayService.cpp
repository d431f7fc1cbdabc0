#include "agent/cloud/GatewayService.h"

#include "common/PlainHTTPHead.h"
#include "common/SocketWaits.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/AbstractObserver.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <openssl/crypto.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

// Calls the handler for every request at once, where the framework's
// observer would run one call at a time under its own lock. Disabling waits
// for the calls in progress, so the handler may go afterwards.
class RequestObserver : public Poco::AbstractObserver
{
public:
    typedef GatewayService::GatewayHTTPRequestHandler Handler;
    typedef GatewayService::RequestNotification Notification;
    typedef void (Handler::*Callback)(Notification*);

    RequestObserver(Handler& handler, Callback method)
        : _handler(&handler), _method(method), _gate(std::make_shared<Gate>(&handler))
    {
    }

    void notify(Poco::Notification* notification) const override
    {
        Notification* request = dynamic_cast<Notification*>(notification);
        if (!request)
            return;
        Handler* handler = nullptr;
        {
            std::lock_guard<std::mutex> lock(_gate->mutex);
            handler = _gate->handler;
            if (!handler)
                return;
            ++_gate->running;
        }
        struct Leave
        {
            Gate& gate;
            ~Leave()
            {
                std::lock_guard<std::mutex> lock(gate.mutex);
                if (--gate.running == 0)
                    gate.idle.notify_all();
            }
        } leave{*_gate};
        request->duplicate();  // the handler takes this reference over
        (handler->*_method)(request);
    }

    bool equals(const Poco::AbstractObserver& other) const override
    {
        const RequestObserver* same = dynamic_cast<const RequestObserver*>(&other);
        return same && same->_handler == _handler && same->_method == _method;
    }

    bool accepts(Poco::Notification* notification, const char* name = nullptr) const override
    {
        return dynamic_cast<Notification*>(notification) && (!name || notification->name() == name);
    }

    Poco::AbstractObserver* clone() const override { return new RequestObserver(*this); }

    void disable() override
    {
        std::unique_lock<std::mutex> lock(_gate->mutex);
        _gate->handler = nullptr;
        _gate->idle.wait(lock, [this] { return _gate->running == 0; });
    }

private:
    struct Gate
    {
        explicit Gate(Handler* h) : handler(h) {}
        std::mutex mutex;
        std::condition_variable idle;
        Handler* handler;
        int running = 0;
    };

    Handler* _handler;
    Callback _method;
    std::shared_ptr<Gate> _gate;  // shared by the copies
};

const char* const kProcessingContext = "exception when processing gateway request";
const char* const kUnauthorized = "received unauthorized gateway request";

// Equal texts, compared without an early exit on the first differing byte.
bool SameCredential(const std::string& presented, const std::string& expected)
{
    return presented.size() == expected.size() &&
           CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// The value of a header field, removed from the request; empty when absent.
std::string TakeField(Poco::Net::HTTPServerRequest& request, const std::string& name)
{
    const std::string value = request.get(name, "");
    request.erase(name);
    return value;
}

bool HasBody(const Poco::Net::HTTPServerRequest& request)
{
    return request.getChunkedTransferEncoding() ||
           (request.hasContentLength() && request.getContentLength64() > 0);
}

// The body goes on framed as this server read it, whatever framing fields
// came with it (the server has refused every request they could mislead).
void FrameAsRead(Poco::Net::HTTPServerRequest& request)
{
    const bool chunked = request.getChunkedTransferEncoding();
    const Poco::Int64 length = request.getContentLength64();
    request.erase(Poco::Net::HTTPMessage::TRANSFER_ENCODING);
    request.erase(Poco::Net::HTTPMessage::CONTENT_LENGTH);
    if (chunked)
        request.setChunkedTransferEncoding(true);
    else if (length != Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH)
        request.setContentLength64(length);
}

// The gateway's own answer, when nothing has gone to the caller yet. A body
// left unread would be taken for the next request, and a caller without
// credentials must not keep a worker for the keep-alive time: either way the
// connection ends.
void AnswerEmpty(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                 Poco::Net::HTTPResponse::HTTPStatus status)
{
    if (response.sent())
        return;
    response.clear();
    response.setStatusAndReason(status);
    response.setContentLength(0);
    if (HasBody(request) || status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED)
        response.setKeepAlive(false);
    response.send();
}

// What the head of the caller's answer may have beyond the cloud's head
// (its own connection fields).
const std::size_t kHeadSlack = 64;

std::size_t WrittenSize(std::stringstream& stream)
{
    const std::streamoff size = stream.tellp();
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The in-memory streams of one relay, kept by the thread for its next one:
// making a stream costs more than the short exchange it usually carries.
// Each starts empty; one that grew large gives its memory back afterwards.
class RelayStreams
{
public:
    RelayStreams()
        : requestHead(Kept().requestHead), responseHead(Kept().responseHead), responseBody(Kept().responseBody)
    {
        for (std::stringstream* each : {&requestHead, &responseHead, &responseBody})
        {
            each->str(std::string());
            each->clear();
        }
    }
    ~RelayStreams()
    {
        for (std::stringstream* each : {&requestHead, &responseHead, &responseBody})
        {
            each->clear();
            if (WrittenSize(*each) > kKeptSize)
                std::stringstream().swap(*each);
        }
    }
    RelayStreams(const RelayStreams&) = delete;
    RelayStreams& operator=(const RelayStreams&) = delete;

    std::stringstream& requestHead;
    std::stringstream& responseHead;
    std::stringstream& responseBody;

private:
    static const std::size_t kKeptSize = 16 * 1024;
    struct Streams
    {
        std::stringstream requestHead, responseHead, responseBody;
    };
    static Streams& Kept()
    {
        thread_local Streams streams;
        return streams;
    }
};

// A header field that lists tokens ("keep-alive, Upgrade") has the token, in any letter case.
bool HasToken(const Poco::Net::HTTPServerRequest& request, const std::string& field, const std::string& token)
{
    const Poco::StringTokenizer tokens(request.get(field, ""), ",",
                                       Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& each : tokens)
    {
        if (Poco::icompare(each, token) == 0)
            return true;
    }
    return false;
}

// Frees the per-request clone, unless it is the run's interface itself.
class RequestInterface
{
public:
    explicit RequestInterface(QORQuellisExt::ICloudInterface& run)
        : _run(run), _instance(run.CloneInterface(0, 0, 0))
    {
    }
    ~RequestInterface()
    {
        if (_instance && _instance != &_run)
            _instance->Release();
    }
    RequestInterface(const RequestInterface&) = delete;
    RequestInterface& operator=(const RequestInterface&) = delete;

    QORQuellisExt::ICloudInterface* get() const { return _instance; }

private:
    QORQuellisExt::ICloudInterface& _run;
    QORQuellisExt::ICloudInterface* _instance;
};

}  // namespace

GatewayService::GatewayHTTPRequestHandler::GatewayHTTPRequestHandler(
    GatewayService& service, CloudInterfacePtr cloud,
    Poco::SharedPtr<CHTTPAuthorizationManger> authorization)
    : _service(service), _cloud(cloud), _authorization(authorization)
{
}

GatewayService::GatewayHTTPRequestHandler::~GatewayHTTPRequestHandler()
{
    Poco::SharedPtr<Poco::Net::WebSocket> last = KeepWebsocket(nullptr);
    if (last)
    {
        try
        {
            last->shutdown();
        }
        catch (...)
        {
            // the peer may be gone already
        }
    }
}

Poco::SharedPtr<Poco::Net::WebSocket> GatewayService::GatewayHTTPRequestHandler::KeepWebsocket(
    Poco::SharedPtr<Poco::Net::WebSocket> websocket)
{
    Poco::FastMutex::ScopedLock lock(_websocketLock);
    _websocket.swap(websocket);
    return websocket;
}

void GatewayService::GatewayHTTPRequestHandler::HandleNotification(RequestNotification* notification)
{
    Poco::AutoPtr<RequestNotification> held(notification);
    if (!held)
        return;
    Poco::Net::HTTPServerRequest& request = held->SeeHTTPRequest();
    Poco::Net::HTTPServerResponse& response = held->SeeHTTPResponse();
    if (request.has("Upgrade"))
        HandleUpgradeRequst(request, response);
    else
        HandleHTTPRequest(request, response);
}

bool GatewayService::GatewayHTTPRequestHandler::Authorize(Poco::Net::HTTPServerRequest& request,
                                                          Poco::Net::HTTPResponse::HTTPStatus& status)
{
    // Both fields leave the request, so they never reach the cloud.
    const std::string clientID = TakeField(request, "client_id");
    const std::string clientSecret = TakeField(request, "client_secret");
    std::string expected;
    if (!_authorization->EncryptAuthItem("ClientID", &expected) ||
        !SameCredential(clientID, expected))
    {
        status = Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED;
        _service.Warning(kUnauthorized);
        return false;
    }
    if (!_authorization->EncryptAuthItem("ClientSecret", &expected) ||
        !SameCredential(clientSecret, expected))
    {
        status = Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED;
        throw Poco::Exception(kUnauthorized);
    }
    return true;
}

void GatewayService::GatewayHTTPRequestHandler::Serve(
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
    const std::function<void(Poco::Net::HTTPResponse::HTTPStatus&)>& body)
{
    Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
    try
    {
        body(status);
    }
    catch (const Poco::Exception& e)
    {
        _service.Exception(e, kProcessingContext);
    }
    catch (...)
    {
        _service.Exception(kProcessingContext);
    }
    try
    {
        AnswerEmpty(request, response, status);
    }
    catch (...)
    {
        // the caller has gone
    }
}

void GatewayService::GatewayHTTPRequestHandler::HandleUpgradeRequst(
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Serve(request, response, [&](Poco::Net::HTTPResponse::HTTPStatus& status) {
        // The upgrade needs the same credentials as every relayed request,
        // before anything else of it is looked at.
        if (!_authorization || !Authorize(request, status))
        {
            status = Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED;
            return;
        }
        const std::string upgrade = request.get("Upgrade", "");
        const Poco::StringTokenizer tokens(upgrade, ",",
                                           Poco::StringTokenizer::TOK_TRIM |
                                               Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        if (!HasToken(request, "Connection", "Upgrade") || upgrade.empty())
            throw Poco::Exception("HTTP request incorrectly routed to upgrade handler");
        if (tokens.count() > 1 || !tokens.has("websocket"))
            throw Poco::Exception("websocket is the HTTP upgrade supported");
        KeepWebsocket(new Poco::Net::WebSocket(request, response));
    });
}

void GatewayService::GatewayHTTPRequestHandler::HandleHTTPRequest(
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    _service.Processing("received gateway request");
    CloudInterfacePtr cloud = _cloud;
    Serve(request, response, [&](Poco::Net::HTTPResponse::HTTPStatus& status) {
        if (!cloud || !_authorization)
            return;
        RequestInterface instance(*cloud);
        if (!instance.get())
            throw Poco::Exception("unable to clone QOR Olvo interface");
        if (!Authorize(request, status))
            return;
        if (!_authorization->MakeURL(request.getURI(), nullptr))
            throw Poco::Exception("unable to make gateway URL");

        RelayStreams streams;
        std::stringstream& requestHead = streams.requestHead;
        FrameAsRead(request);
        request.write(requestHead);
        std::stringstream& responseHead = streams.responseHead;
        std::stringstream& responseBody = streams.responseBody;
        instance.get()->SendHTTPRequest(requestHead, request.stream(), responseHead, responseBody);
        // Whether the caller's connection stays open is the server's matter,
        // not the cloud's.
        const bool keepAlive = response.getKeepAlive();
        response.clear();
        if (!kvt_common::PlainHTTPHead::ReadResponse(responseHead, response))
            response.read(responseHead);
        response.erase("Keep-Alive");
        response.setKeepAlive(keepAlive);
        // Head and body leave together where they fit in one segment.
        Poco::Net::HTTPServerRequestImpl* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
        kvt_common::SocketCork cork(served ? served->socket().impl()->sockfd() : -1,
                                    WrittenSize(responseHead) + WrittenSize(responseBody) + kHeadSlack);
        std::ostream& out = response.send();
        Poco::StreamCopier::copyStream(responseBody, out, 8192);
        out.flush();
    });
}

GatewayService::GatewayService(StatusEventType& statusEvent,
                               Poco::SharedPtr<CHTTPAuthorizationManger> authorization,
                               const CloudInterfacePtr& cloud, PluginHandle plugin,
                               QORQuellisExt::INotificationCenter* centre)
    : CmdPackages::StatusUpdater(statusEvent), _authorization(authorization), _cloud(cloud),
      _plugin(plugin), _cloudCentre(centre)
{
}

GatewayService::GatewayService(Poco::SharedPtr<CHTTPAuthorizationManger> authorization,
                               const CloudInterfacePtr& cloud)
    : _authorization(authorization), _cloud(cloud), _cloudCentre(nullptr)
{
}

GatewayService::~GatewayService()
{
    if (_requestCentre && _handler)
    {
        const RequestObserver observer(*_handler, &GatewayHTTPRequestHandler::HandleNotification);
        try
        {
            // Waits for a request in progress on this observer.
            if (_requestCentre->hasObserver(observer))
                _requestCentre->removeObserver(observer);
        }
        catch (...)
        {
        }
    }
    _requestCentre.reset();
    _plugin.reset();
    _handler.reset();
    _authorization.reset();
}

bool GatewayService::CreateService(TxtSubstitution& table, const WebServices::WebServerInfo& server)
{
    try
    {
        Processing("creating gateway service");
        if (!_cloud)
            throw Poco::Exception("invalid cloud interface");
        if (!_authorization)
            throw Poco::Exception("invalid authorization manager");
        std::string clientID;
        std::string clientSecret;
        if (!_authorization->EncryptAuthItem("ClientID", &clientID) ||
            !_authorization->EncryptAuthItem("ClientSecret", &clientSecret))
            throw Poco::Exception("unable to encrypt package client ID and secret");
        Poco::SharedPtr<GatewayHTTPRequestHandler> handler(
            new GatewayHTTPRequestHandler(*this, _cloud, _authorization));
        Poco::SharedPtr<WebServices::HTTPRequestNotificationCenter> centre =
            server.SeeNotificationCtrPtr();
        if (!centre)
            throw Poco::Exception("invalid HTTP notification center");
        table.UpdateSubstitutionTable("{client-id}", clientID);
        table.UpdateSubstitutionTable("{client-secret}", clientSecret);
        server.MakeSubstitutionSet(table);
        centre->addObserver(RequestObserver(*handler, &GatewayHTTPRequestHandler::HandleNotification));
        _handler = handler;
        _requestCentre = centre;
        return true;
    }
    catch (const Poco::Exception& e)
    {
        Exception(e, "exception when creating gateway service");
    }
    catch (...)
    {
        Exception("exception when creating gateway service");
    }
    return false;
}
