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

namespace QORQuellisExt {

// Opaque to every caller; nothing in this library reads one.
class INotificationCenter;

// Proxy settings. Texts stay valid for the object's life.
class IProxy
{
public:
    enum eAuthMethod : int
    {
        eAuthBasic = 0,   // Basic, or Digest when the proxy asks for it
        eAuthDigest = 1   // Digest only
    };

    virtual ~IProxy();
    virtual const char* SeeServer() const = 0;
    virtual const char* SeePassword() const = 0;
    virtual const char* SeePort() const = 0;
    virtual const char* SeeUser() const = 0;
    virtual eAuthMethod SeeAuthMethod() const = 0;
    // True when a proxy is to be used (a server is named).
    virtual bool Test() = 0;
    // Deletes the object; it must have been made with new.
    virtual void Destroy() = 0;
};

class ICloudInterface
{
public:
    // What a clone tags its own requests with; the service decides the rest.
    enum eCaching : int
    {
        eCachingNone = 0,      // "none"
        eCachingRead = 1,      // "read"
        eCachingWrite = 2,     // "write"
        eCachingReadWrite = 3  // "readwrite"
    };

    virtual ~ICloudInterface();

    // Frees this instance (clone or not); always 0.
    virtual int Release() = 0;
    // A new instance with the same service, proxy and settings; null on failure.
    virtual ICloudInterface* CloneInterfaceWithCaching(eCaching mode, int reserved1,
                                                       int reserved2) = 0;
    virtual ICloudInterface* CloneInterface(int reserved1, int reserved2, int reserved3) = 0;
    // Fills deviceID on success (result 0); leaves it unchanged otherwise.
    virtual int GetDeviceID(std::string& deviceID) = 0;
    virtual int ReservedOperation1() = 0;
    // The service's status number; -1 when the service gave no usable answer.
    virtual int GetConnectionStatus() = 0;
    // 0 when the service gave no usable answer.
    virtual std::uint64_t GetMaximumPayloadSize() = 0;
    virtual int ReservedOperation2() = 0;
    virtual int PostDirective(const std::string& content, int cmdActions) = 0;
    virtual int UpdateInformation(int version, double timestamp, const std::string& command,
                                  const std::string& payload, const std::string& extra) = 0;
    virtual int UpdateDirectiveStatus(const std::string& id, const std::string& status,
                                      const std::string& msg) = 0;
    // reply may be null: the answer body is then dropped.
    virtual int UploadFileUsingPath(std::istream& data, const std::string& path,
                                    const std::string& commandName, const std::string& fileName,
                                    const std::string& mediaType, const std::string& hash,
                                    const std::string& manifest, double timestamp,
                                    std::ostream* reply) = 0;
    virtual int StreamUsingPath(std::istream& data, const std::string& path,
                                const std::string& mediaType, std::ostream* reply) = 0;
    virtual int ReservedOperation3() = 0;
    // True on a 2xx answer carrying the censored text, which goes into censored.
    virtual bool CensorPayload(const std::string& command, const std::string& payload,
                               std::string& censored) = 0;
    // requestHead: request line and header fields as HTTPRequest::write gives
    // them; requestBody: the body (Content-Length, when given, is honoured).
    // Writes the status line and header fields, then the body (de-chunked).
    // 0 when an answer was received, whatever its status; non-zero otherwise.
    virtual int SendHTTPRequest(std::istream& requestHead, std::istream& requestBody,
                                std::ostream& responseHead, std::ostream& responseBody) = 0;
};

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
