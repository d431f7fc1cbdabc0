#include "platform/quellisext/QuellisExt.h"

#include "platform/quellisext/CloudTransport.h"
#include "common/HTTPStatusCode.h"
#include "common/PlainHTTPHead.h"

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>
#include <Poco/Net/Context.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>

using QORQuellisExt::ICloudInterface;
using QORQuellisExt::IProxy;
using QORQuellisExt::IQORCloudInterface;

QORQuellisExt::IQORCloudInterface::~IQORCloudInterface() = default;

namespace {

std::atomic<long> g_openInterfaces{0};
std::atomic<long> g_openClones{0};
thread_local std::string t_lastError;

// Settings taken from the configuration at initialisation.
struct LibrarySettings
{
    std::string caFile;
    Poco::Timespan timeout{30, 0};
};
std::mutex g_settingsMutex;
LibrarySettings g_settings;

LibrarySettings CurrentSettings()
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

const char* const kCachingNames[] = {"none", "read", "write", "readwrite"};

class Proxy final : public IProxy
{
public:
    Proxy(const char* server, const char* port, const char* user, const char* password, int method)
        : server_(server ? server : ""), port_(port ? port : ""), user_(user ? user : ""),
          password_(password ? password : ""), method_(static_cast<eAuthMethod>(method))
    {
    }
    const char* SeeServer() const override { return server_.c_str(); }
    const char* SeePassword() const override { return password_.c_str(); }
    const char* SeePort() const override { return port_.c_str(); }
    const char* SeeUser() const override { return user_.c_str(); }
    eAuthMethod SeeAuthMethod() const override { return method_; }
    bool Test() override { return !server_.empty(); }
    void Destroy() override { delete this; }

private:
    std::string server_, port_, user_, password_;
    eAuthMethod method_;
};

// 0 for a 2xx answer, the status otherwise, -1 when no answer came.
int ResultOf(const Poco::Net::HTTPResponse& response)
{
    const int status = kvt_common::StatusCode(response);
    return status >= 200 && status < 300 ? 0 : status;
}

class CloudInterfaceImpl final : public IQORCloudInterface
{
public:
    CloudInterfaceImpl(const QuellisExtImpl::ServiceSettings& service, bool clone, int caching)
        : service_(service), clone_(clone), caching_(caching)
    {
        ++g_openInterfaces;
        if (clone_)
            ++g_openClones;
    }

    ~CloudInterfaceImpl() override
    {
        --g_openInterfaces;
        if (clone_)
            --g_openClones;
    }

    int Release() override
    {
        delete this;
        return 0;
    }

    ICloudInterface* CloneInterfaceWithCaching(eCaching mode, int, int) override
    {
        if (mode < eCachingNone || mode > eCachingReadWrite)
            return Fail<ICloudInterface*>("invalid caching mode", nullptr);
        return new CloudInterfaceImpl(service_, true, mode);
    }

    ICloudInterface* CloneInterface(int, int, int) override
    {
        return new CloudInterfaceImpl(service_, true, caching_);
    }

    int GetDeviceID(std::string& deviceID) override
    {
        std::string id;
        const int result = Fetch("/api/agents/deviceid", "deviceid", id);
        if (result == 0)
            deviceID = id;
        return result;
    }

    int ReservedOperation1() override { return Unsupported(); }

    int GetConnectionStatus() override
    {
        std::string status;
        if (Fetch("/api/agents/connection", "connectionstatus", status) != 0)
            return -1;
        int value = -1;
        return Poco::NumberParser::tryParse(status, value) ? value : Fail("bad connection status", -1);
    }

    std::uint64_t GetMaximumPayloadSize() override
    {
        std::string size;
        if (Fetch("/api/agents/maxpayload", "maximumpayloadsize", size) != 0)
            return 0;
        Poco::UInt64 value = 0;
        return Poco::NumberParser::tryParseUnsigned64(size, value)
                   ? value
                   : Fail<std::uint64_t>("bad maximum payload size", 0);
    }

    int ReservedOperation2() override { return Unsupported(); }

    int PostDirective(const std::string& content, int cmdActions) override
    {
        Poco::JSON::Object body;
        body.set("content", content);
        body.set("cmdactions", cmdActions);
        return Post("/api/agents/directives", body, nullptr);
    }

    int UpdateInformation(int version, double timestamp, const std::string& command,
                          const std::string& payload, const std::string& extra) override
    {
        Poco::JSON::Object body;
        body.set("version", version);
        body.set("timestamp", timestamp);
        body.set("command", command);
        body.set("payload", payload);
        body.set("extra", extra);
        return Post("/api/agents/information", body, nullptr);
    }

    int UpdateDirectiveStatus(const std::string& id, const std::string& status,
                              const std::string& msg) override
    {
        Poco::JSON::Object body;
        body.set("id", id);
        body.set("status", status);
        body.set("msg", msg);
        return Post("/api/agents/status", body, nullptr);
    }

    int UploadFileUsingPath(std::istream& data, const std::string& path,
                            const std::string& commandName, const std::string& fileName,
                            const std::string& mediaType, const std::string& hash,
                            const std::string& manifest, double timestamp,
                            std::ostream* reply) override
    {
        Poco::JSON::Object body;
        body.set("path", path);
        body.set("commandname", commandName);
        body.set("filename", fileName);
        body.set("mediatype", mediaType);
        body.set("hash", hash);
        body.set("manifest", manifest);
        body.set("timestamp", timestamp);
        body.set("data", Base64(data));
        return Post("/api/agents/uploads", body, reply);
    }

    int StreamUsingPath(std::istream& data, const std::string& path, const std::string& mediaType,
                        std::ostream* reply) override
    {
        Poco::JSON::Object body;
        body.set("path", path);
        body.set("mediatype", mediaType);
        body.set("data", Base64(data));
        return Post("/api/agents/streams", body, reply);
    }

    int ReservedOperation3() override { return Unsupported(); }

    bool CensorPayload(const std::string& command, const std::string& payload,
                       std::string& censored) override
    {
        Poco::JSON::Object body;
        body.set("command", command);
        body.set("payload", payload);
        std::ostringstream answer;
        if (Post("/api/agents/censor", body, &answer) != 0)
            return false;
        return Member(answer.str(), "payload", censored);
    }

    int SendHTTPRequest(std::istream& requestHead, std::istream& requestBody,
                        std::ostream& responseHead, std::ostream& responseBody) override
    {
        Poco::Net::HTTPRequest request;
        try
        {
            if (!kvt_common::PlainHTTPHead::ReadRequest(requestHead, request))
                request.read(requestHead);
        }
        catch (const Poco::Exception& e)
        {
            return Fail("malformed request head: " + e.displayText(), 1);
        }
        // read() takes any three words; only an origin-form HTTP/1.x head goes out.
        if ((request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_1 &&
             request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_0) ||
            request.getURI().empty() || request.getURI()[0] != '/')
            return Fail("malformed request head", 1);
        Poco::Net::HTTPResponse response;
        if (!Exchange(request, requestBody, response, responseBody))
            return 2;
        response.write(responseHead);
        return 0;
    }

private:
    template <typename T = int>
    static T Fail(const std::string& why, T result)
    {
        t_lastError = why;
        return result;
    }

    static int Unsupported() { return Fail("operation not supported", -1); }

    static std::string Base64(std::istream& data)
    {
        std::ostringstream text;
        Poco::Base64Encoder encoder(text);
        encoder.rdbuf()->setLineLength(0);
        encoder << data.rdbuf();
        encoder.close();
        return text.str();
    }

    // Reads a member of a JSON object text as text; false when there is none.
    static bool Member(const std::string& text, const std::string& name, std::string& value)
    {
        try
        {
            Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(text);
            Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
            if (object && object->has(name) && !object->isNull(name))
            {
                value = object->get(name).convert<std::string>();
                return true;
            }
        }
        catch (const Poco::Exception&)
        {
        }
        catch (const std::exception&)
        {
        }
        return Fail<bool>("answer without '" + name + "'", false);
    }

    bool Exchange(Poco::Net::HTTPRequest& request, std::istream& body,
                  Poco::Net::HTTPResponse& response, std::ostream& responseBody)
    {
        try
        {
            QuellisExtImpl::Exchange(service_, request, body, response, responseBody);
            t_lastError.clear();
            return true;
        }
        catch (const Poco::Exception& e)
        {
            return Fail<bool>(e.displayText(), false);
        }
        catch (const std::exception& e)
        {
            return Fail<bool>(e.what(), false);
        }
    }

    // One exchange on our own paths; the answer body goes to answer when given.
    int Call(const std::string& method, const std::string& path, const std::string& bodyText,
             std::ostream* answer)
    {
        Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPRequest::HTTP_1_1);
        request.set("Accept", "application/json");
        if (caching_ >= 0)
            request.set("X-Quellis-Caching", kCachingNames[caching_]);
        if (method == Poco::Net::HTTPRequest::HTTP_POST)
        {
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(bodyText.size()));
        }
        std::istringstream body(bodyText);
        std::ostringstream dropped;
        Poco::Net::HTTPResponse response;
        if (!Exchange(request, body, response, answer ? *answer : dropped))
            return -1;
        const int result = ResultOf(response);
        if (result != 0)
            t_lastError = "service answered " + std::to_string(result);
        return result;
    }

    int Post(const std::string& path, const Poco::JSON::Object& body, std::ostream* answer)
    {
        std::ostringstream text;
        body.stringify(text);
        return Call(Poco::Net::HTTPRequest::HTTP_POST, path, text.str(), answer);
    }

    int Fetch(const std::string& path, const std::string& member, std::string& value)
    {
        std::ostringstream answer;
        const int result = Call(Poco::Net::HTTPRequest::HTTP_GET, path, "", &answer);
        if (result != 0)
            return result;
        return Member(answer.str(), member, value) ? 0 : -1;
    }

    const QuellisExtImpl::ServiceSettings service_;
    const bool clone_;
    const int caching_;  // -1: no caching mode
};

bool ProxyPort(const IProxy& proxy, Poco::UInt16& port)
{
    unsigned number = 0;
    if (!Poco::NumberParser::tryParseUnsigned(proxy.SeePort() ? proxy.SeePort() : "", number) ||
        number == 0 || number > 65535)
        return false;
    port = static_cast<Poco::UInt16>(number);
    return true;
}

Poco::Net::Context::Ptr ClientContext(const LibrarySettings& settings)
{
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.loadDefaultCAs = true;
    params.caLocation = settings.caFile;
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5";
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
}

}  // namespace

namespace CloudInterface {

bool ConvertCachingMode(const std::string& name, ICloudInterface::eCaching& mode)
{
    for (int i = 0; i <= ICloudInterface::eCachingReadWrite; ++i)
    {
        if (Poco::icompare(name, kCachingNames[i]) == 0)
        {
            mode = static_cast<ICloudInterface::eCaching>(i);
            return true;
        }
    }
    return false;
}

long OpenClones()
{
    return g_openClones;
}

long OpenInterfaces()
{
    return g_openInterfaces;
}

std::string LastError()
{
    return t_lastError;
}

}  // namespace CloudInterface

extern "C" {

bool Initialize_ICloudInterface(const char* configJSON, std::string& text)
{
    LibrarySettings settings;
    try
    {
        Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(configJSON ? configJSON : "");
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr))
            throw Poco::DataFormatException("not an object");
        Poco::JSON::Query query(parsed);
        const auto text_of = [&query](const char* key) {
            const Poco::Dynamic::Var value = query.find(key);
            return value.isEmpty() ? std::string() : value.convert<std::string>();
        };
        settings.caFile = text_of("QuellisExt.CAFile");
        const std::string timeout = text_of("QuellisExt.Timeout");
        int seconds = 0;
        if (Poco::NumberParser::tryParse(timeout, seconds) && seconds > 0)
            settings.timeout = Poco::Timespan(seconds, 0);
    }
    catch (const Poco::Exception& e)
    {
        text = "configuration is not JSON: " + e.displayText();
        return false;
    }
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
    return true;
}

IProxy* Create_IProxy(const char* server, const char* port, const char* user, const char* password,
                      int method)
{
    std::unique_ptr<Proxy> proxy(new Proxy(server, port, user, password, method));
    Poco::UInt16 number = 0;
    if (proxy->Test() && !ProxyPort(*proxy, number))
        return nullptr;
    return proxy.release();
}

IQORCloudInterface* Create_QORCloudInterface(QORQuellisExt::INotificationCenter*, IProxy* proxy,
                                             const char* url, int)
{
    try
    {
        const Poco::URI uri(url ? url : "");
        const std::string scheme = Poco::toLower(uri.getScheme());
        if ((scheme != "http" && scheme != "https") || uri.getHost().empty())
            return nullptr;
        const LibrarySettings settings = CurrentSettings();
        QuellisExtImpl::ServiceSettings service;
        service.secure = scheme == "https";
        service.host = uri.getHost();
        service.port = uri.getPort();
        service.basePath = uri.getPath();
        while (!service.basePath.empty() && service.basePath.back() == '/')
            service.basePath.pop_back();
        service.timeout = settings.timeout;
        if (service.secure)
            service.context = ClientContext(settings);
        if (proxy && proxy->Test())
        {
            if (!ProxyPort(*proxy, service.proxy.port))
                return nullptr;
            service.proxy.host = proxy->SeeServer();
            service.proxy.user = proxy->SeeUser();
            service.proxy.password = proxy->SeePassword();
            service.proxy.method = proxy->SeeAuthMethod();
        }
        return new CloudInterfaceImpl(service, false, -1);
    }
    catch (const Poco::Exception& e)
    {
        t_lastError = e.displayText();
        return nullptr;
    }
}

void Terminate_ICloudInterface()
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = LibrarySettings();
}

}
