// QuellisExt, the cloud-interface library.
//
// The agent links it, initialises it with its configuration as JSON text,
// creates one proxy-settings object and one cloud interface per dispatch run,
// and works on clones of that interface. Every operation is an HTTP exchange
// with the cloud service named by the URL given to Create_QORCloudInterface
// (http:// or https://, an optional base path is put before every request
// target), directly or through the proxy given there: HTTP CONNECT tunnel for
// HTTPS, absolute request target for HTTP; Basic credentials are sent up
// front, Digest ones in answer to the proxy's challenge.
//
// Configuration keys read from the JSON text of Initialize_ICloudInterface
// (all optional):
//   QuellisExt.CAFile   PEM file of CA certificates trusted for https://
//                       besides the system's own
//   QuellisExt.Timeout  connect/send/receive time-out in seconds (default 30)
//
// Service paths used by the operations (request and answer bodies are JSON;
// an operation's integer result is 0 for a 2xx answer, the HTTP status for
// any other answer, -1 when no answer came):
//   PostDirective          POST /api/agents/directives
//                          {"content": text, "cmdactions": int}
//   UpdateInformation      POST /api/agents/information
//                          {"version": int, "timestamp": number, "command": text,
//                           "payload": text, "extra": text}
//   UpdateDirectiveStatus  POST /api/agents/status {"id", "status", "msg"}
//   UploadFileUsingPath    POST /api/agents/uploads
//                          {"path", "commandname", "filename", "mediatype", "hash",
//                           "manifest", "timestamp": number, "data": Base64 text}
//                          the answer body is copied to the reply stream
//   StreamUsingPath        POST /api/agents/streams
//                          {"path", "mediatype", "data": Base64 text}
//                          the answer body is copied to the reply stream
//   CensorPayload          POST /api/agents/censor {"command", "payload"}
//                          answer {"payload": censored text}
//   GetConnectionStatus    GET /api/agents/connection  answer {"connectionstatus": int}
//   GetMaximumPayloadSize  GET /api/agents/maxpayload  answer {"maximumpayloadsize": int}
//   GetDeviceID            GET /api/agents/deviceid    answer {"deviceid": text}
// A clone made with a caching mode adds "X-Quellis-Caching: <mode name>" to
// these requests; SendHTTPRequest passes the caller's head as it is, with the
// Host field set to the service and the body framing fields fixed up.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "platform/quellisext/ICloudInterface.h"

namespace QORQuellisExt {

// The object Create_QORCloudInterface makes; destroyed with delete.
class IQORCloudInterface : public ICloudInterface
{
public:
    ~IQORCloudInterface() override;

    // Release policy for Poco::SharedPtr.
    class ReleaseExtWebServer
    {
    public:
        static void release(IQORCloudInterface* object) noexcept { delete object; }
    };
};

}  // namespace QORQuellisExt

namespace CloudInterface {

// "none", "read", "write", "readwrite" (any letter case); false otherwise,
// mode then unchanged.
bool ConvertCachingMode(const std::string& name, QORQuellisExt::ICloudInterface::eCaching& mode);
// Instances made by the clone operations and not yet released or deleted.
long OpenClones();
// Every live instance, clones included.
long OpenInterfaces();

}  // namespace CloudInterface

extern "C" {

// configJSON: the whole configuration as JSON text. text: filled with the
// reason when the text is not a JSON object (false); otherwise left alone.
bool Initialize_ICloudInterface(const char* configJSON, std::string& text);
// Empty server: no proxy. port is decimal text (1 to 65535; null otherwise
// when a server is named). method: IProxy::eAuthMethod. The caller owns the
// result and frees it with delete.
QORQuellisExt::IProxy* Create_IProxy(const char* server, const char* port, const char* user,
                                     const char* password, int method);
// The proxy's settings are copied; it need not outlive the call. Null when the
// URL is not an http:// or https:// URL with a host, or the proxy's port is bad.
QORQuellisExt::IQORCloudInterface* Create_QORCloudInterface(
    QORQuellisExt::INotificationCenter* centre, QORQuellisExt::IProxy* proxy, const char* url,
    int flags);
void Terminate_ICloudInterface();

}

namespace CloudInterface {
// Why the last failed operation on this thread failed; empty after a success.
std::string LastError();
}
