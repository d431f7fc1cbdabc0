// The cloud interface: the reporting and request interface that the cloud
// library (QuellisExt) and the reporting library (Brimlet) both hand out.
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

    virtual ~IProxy() = default;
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

    virtual ~ICloudInterface() = default;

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

}  // namespace QORQuellisExt
