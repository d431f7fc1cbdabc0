// localcloud: a small cloud service on 127.0.0.1 for tests and demos.
//
// Usage: localcloud [options]
//   --store DIR            package store folder (layout below); without it the
//                          package paths answer 404
//   --port N               port to listen on (default 0: an ephemeral one)
//   --url-file FILE        also write the service URL (and a line end) to FILE
//   --journal FILE         append one JSON line per request and per posted item
//   --cert FILE --key FILE serve HTTPS with this PEM certificate and key
//   --max-payload N        answer of /api/agents/maxpayload (default 1048576)
//   --connection-status N  answer of /api/agents/connection (default 0)
//   --device-id TEXT       answer of /api/agents/deviceid (default "localcloud-device")
//   --censor-word WORD     word that /api/agents/censor replaces by "[censored]"
//                          (repeatable; default "secret")
//   --fail-path PATH       answer 503 on this path (repeatable)
//   --stop-on-eof          stop when standard input closes
// The first line on standard output is the service URL, "http://127.0.0.1:PORT"
// (or https://). SIGTERM and SIGINT stop the service; the exit code is 0, or 2
// for bad options and 1 when the service cannot start.
//
// Store layout (every part optional):
//   DIR/library/directive_<name>_<version>.json
//       the package directive, a JSON object with a "package" member;
//       GET /api/agents/packages/library/directive_<name>_<version>
//   DIR/library/pkginfo_<name>_<version>.json
//       the package information, {"files": [{"fname": ..., "fhash": ...}]};
//       GET /api/agents/packages/library/pkginfo_<name>_<version>. When it is
//       missing but the directive file exists, the answer is made up:
//       {"files": [{"fname": "package_<name>_<version>", "fhash": SHA-256 of
//       the directive file in hex}]}
//   DIR/keys/signature.pem
//       the service's public signature key; GET /api/agents/packages/key
//       answers {"response": "success", "signaturekey": its text}
//   DIR/keys/trusted/*
//       further keys that POST /api/agents/packages/key/verify
//       {"signaturekey": text} confirms ({"response": "success"}, else
//       "failure"); signature.pem is confirmed too. Texts are compared with
//       surrounding white space and CR removed.
//   DIR/files/<relative path>
//       package files; GET /api/agents/packages/files/<relative path>, so a
//       directive's "netsrcpath" names "/api/agents/packages/files/...".
//
// Paths of the cloud-interface library (bodies are JSON):
//   POST /api/agents/directives, /information, /status  -> {"result": 0}
//   POST /api/agents/uploads, /streams  ("data" in Base64)
//        -> {"result": "success", "size": N, "sha256": hex}
//   POST /api/agents/censor {"command", "payload"} -> {"payload": censored}
//   GET  /api/agents/connection, /maxpayload, /deviceid
// Any method on /echo[/...]: answers the request body unchanged, with
// "X-Echo-Method", "X-Echo-Target" and every "X-" field of the request; the
// query "status=N" sets the answer status, "chunked=1" chunks the answer,
// "delay=N" answers after N ms (at most 10 s), as a distant service would.
//
// Journal lines: {"event": "request", "time", "method", "path", "query",
// "headers", "bodySize", "body" (only for text up to 64 KiB)}; then, for
// posted items, an event "directive", "information", "status", "upload" or
// "stream" with the posted members ("data" replaced by "size", "sha256" and,
// for small text, "data"). Values of header fields, query and form fields and
// JSON members whose names look secret (auth, secret, password, token,
// cookie, private, api key) are shown as "***"; JSON bodies are shown compact.
// A request's lines are written before it is answered.

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Base64Decoder.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

const std::size_t kJournalTextLimit = 64 * 1024;
const int kServerThreads = 256;

struct Options
{
    std::string store;
    Poco::UInt16 port = 0;
    std::string urlFile;
    std::string journal;
    std::string cert;
    std::string key;
    Poco::UInt64 maxPayload = 1048576;
    int connectionStatus = 0;
    std::string deviceID = "localcloud-device";
    std::vector<std::string> censorWords;
    std::set<std::string> failPaths;
    bool stopOnEOF = false;
};

bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--stop-on-eof")
        {
            options.stopOnEOF = true;
            continue;
        }
        if (i + 1 >= argc)
        {
            error = "unknown option or missing value: " + name;
            return false;
        }
        const std::string value = argv[++i];
        unsigned port = 0;
        if (name == "--store")
            options.store = value;
        else if (name == "--port" && Poco::NumberParser::tryParseUnsigned(value, port) && port <= 65535)
            options.port = static_cast<Poco::UInt16>(port);
        else if (name == "--url-file")
            options.urlFile = value;
        else if (name == "--journal")
            options.journal = value;
        else if (name == "--cert")
            options.cert = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--max-payload" && Poco::NumberParser::tryParseUnsigned64(value, options.maxPayload))
            continue;
        else if (name == "--connection-status" && Poco::NumberParser::tryParse(value, options.connectionStatus))
            continue;
        else if (name == "--device-id")
            options.deviceID = value;
        else if (name == "--censor-word" && !value.empty())
            options.censorWords.push_back(value);
        else if (name == "--fail-path")
            options.failPaths.insert(value);
        else
        {
            error = "invalid option: " + name + " " + value;
            return false;
        }
    }
    if (options.cert.empty() != options.key.empty())
    {
        error = "--cert and --key go together";
        return false;
    }
    if (options.censorWords.empty())
        options.censorWords.push_back("secret");
    return true;
}

std::string ToJSON(const Object& object)
{
    std::ostringstream text;
    object.stringify(text);
    return text.str();
}

std::string Sha256Hex(const std::string& data)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(data);
    return Poco::Crypto::DigestEngine::digestToHex(engine.digest());
}

// Journal and JSON text must stay valid UTF-8 without control bytes.
bool IsPlainText(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
        {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            ++i;
            continue;
        }
        const int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + extra >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

void SetData(Object& entry, const std::string& name, const std::string& data)
{
    if (data.size() <= kJournalTextLimit && IsPlainText(data))
        entry.set(name, data);
}

bool IsSecretName(const std::string& name)
{
    const std::string lower = Poco::toLower(name);
    for (const char* word : {"auth", "secret", "password", "passwd", "token", "cookie", "private",
                             "apikey", "api-key", "api_key"})
    {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

const std::string kHidden = "***";

// name=value pairs of a query or form body, secret values hidden.
std::string HidePairs(const std::string& text)
{
    std::string result;
    for (const std::string& pair : Poco::StringTokenizer(text, "&"))
    {
        const std::size_t equals = pair.find('=');
        std::string name;
        Poco::URI::decode(pair.substr(0, equals), name);
        if (!result.empty())
            result += '&';
        result += equals != std::string::npos && IsSecretName(name)
                      ? pair.substr(0, equals + 1) + kHidden
                      : pair;
    }
    return result;
}

// Members with secret names, at any depth, hidden.
void HideMembers(const Poco::Dynamic::Var& value)
{
    if (value.type() == typeid(Object::Ptr))
    {
        Object::Ptr object = value.extract<Object::Ptr>();
        std::vector<std::string> names;
        object->getNames(names);
        for (const std::string& name : names)
        {
            if (IsSecretName(name))
                object->set(name, kHidden);
            else
                HideMembers(object->get(name));
        }
    }
    else if (value.type() == typeid(Poco::JSON::Array::Ptr))
    {
        for (const auto& element : *value.extract<Poco::JSON::Array::Ptr>())
            HideMembers(element);
    }
}

// The body as the journal may show it: JSON and forms without secrets.
std::string ShownBody(const std::string& body, const std::string& contentType)
{
    if (Poco::icompare(contentType, 0, 33, "application/x-www-form-urlencoded") == 0)
        return HidePairs(body);
    try
    {
        Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(body);
        HideMembers(parsed);
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(parsed, text);
        return text.str();
    }
    catch (const Poco::Exception&)
    {
        return body;
    }
}

class Journal
{
public:
    explicit Journal(const std::string& path)
    {
        if (!path.empty())
        {
            file_.open(path, std::ios::app | std::ios::binary);
            if (!file_)
                throw Poco::CreateFileException("unable to open journal", path);
        }
    }

    void Write(Object& entry)
    {
        if (!file_.is_open())
            return;
        entry.set("time", Poco::DateTimeFormatter::format(Poco::Timestamp(),
                                                         Poco::DateTimeFormat::ISO8601_FRAC_FORMAT));
        const std::string line = ToJSON(entry);
        std::lock_guard<std::mutex> lock(mutex_);
        file_ << line << '\n';
        file_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream file_;
};

struct Service
{
    Options options;
    Journal journal;
    Service(const Options& o) : options(o), journal(o.journal) {}
};

void SendJSON(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const Object& body)
{
    const std::string text = ToJSON(body);
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.setContentLength64(static_cast<Poco::Int64>(text.size()));
    response.send() << text;
}

void SendError(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& why)
{
    Object body;
    body.set("error", why);
    SendJSON(response, status, body);
}

std::string ReadFile(const std::string& path)
{
    Poco::FileInputStream in(path);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

// A relative path below root without "." or ".." segments; empty when not.
std::string StorePath(const std::string& root, const std::string& relative)
{
    if (root.empty() || relative.empty())
        return {};
    Poco::StringTokenizer segments(relative, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    Poco::Path path(Poco::Path::forDirectory(root));
    for (const std::string& segment : segments)
    {
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos)
            return {};
        path.append(segment);
    }
    path.makeFile();
    Poco::File file(path);
    return file.exists() && file.isFile() ? path.toString() : std::string();
}

std::string NormalisedKey(const std::string& text)
{
    std::string key = Poco::trim(text);
    key.erase(std::remove(key.begin(), key.end(), '\r'), key.end());
    return key;
}

class CloudHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit CloudHandler(Service& service) : service_(service) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override
    {
        const Poco::URI uri(request.getURI());
        const std::string path = uri.getPath();
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        Record(request, uri, body);
        try
        {
            Route(request, response, uri, path, body);
        }
        catch (const Poco::Exception& e)
        {
            if (!response.sent())
                SendError(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
        }
    }

private:
    void Record(const HTTPServerRequest& request, const Poco::URI& uri, const std::string& body)
    {
        Object entry;
        entry.set("event", "request");
        entry.set("method", request.getMethod());
        entry.set("path", uri.getPath());
        entry.set("query", HidePairs(uri.getRawQuery()));
        Object headers;
        for (const auto& field : request)
            headers.set(field.first, IsSecretName(field.first) ? kHidden : field.second);
        entry.set("headers", headers);
        entry.set("bodySize", static_cast<Poco::UInt64>(body.size()));
        SetData(entry, "body", ShownBody(body, request.getContentType()));
        service_.journal.Write(entry);
    }

    static Object::Ptr ParseObject(const std::string& body)
    {
        Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(body);
        Object::Ptr object = parsed.type() == typeid(Object::Ptr) ? parsed.extract<Object::Ptr>() : nullptr;
        if (!object)
            throw Poco::DataFormatException("body is not a JSON object");
        return object;
    }

    static std::string Text(const Object& object, const std::string& name)
    {
        return object.has(name) && !object.isNull(name) ? object.get(name).convert<std::string>()
                                                        : std::string();
    }

    void Route(HTTPServerRequest& request, HTTPServerResponse& response, const Poco::URI& uri,
               const std::string& path, const std::string& body)
    {
        const std::string& method = request.getMethod();
        const bool get = method == Poco::Net::HTTPRequest::HTTP_GET;
        const bool post = method == Poco::Net::HTTPRequest::HTTP_POST;
        static const std::string kLibrary = "/api/agents/packages/library/";
        static const std::string kFiles = "/api/agents/packages/files/";

        if (service_.options.failPaths.count(path))
            return SendError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "configured to fail");
        if (path == "/echo" || path.compare(0, 6, "/echo/") == 0)
            return Echo(request, response, uri, body);
        if (get && path.compare(0, kLibrary.size(), kLibrary) == 0)
            return Library(response, path.substr(kLibrary.size()));
        if (get && path.compare(0, kFiles.size(), kFiles) == 0)
            return PackageFile(response, path.substr(kFiles.size()));
        if (get && path == "/api/agents/packages/key")
            return SignatureKey(response);
        if (post && path == "/api/agents/packages/key/verify")
            return VerifyKey(response, *ParseObject(body));
        if (post && path == "/api/agents/directives")
            return Posted(response, "directive", *ParseObject(body));
        if (post && path == "/api/agents/information")
            return Posted(response, "information", *ParseObject(body));
        if (post && path == "/api/agents/status")
            return Posted(response, "status", *ParseObject(body));
        if (post && path == "/api/agents/uploads")
            return Upload(response, "upload", *ParseObject(body));
        if (post && path == "/api/agents/streams")
            return Upload(response, "stream", *ParseObject(body));
        if (post && path == "/api/agents/censor")
            return Censor(response, *ParseObject(body));
        if (get && path == "/api/agents/connection")
            return Answer(response, "connectionstatus", service_.options.connectionStatus);
        if (get && path == "/api/agents/maxpayload")
            return Answer(response, "maximumpayloadsize", service_.options.maxPayload);
        if (get && path == "/api/agents/deviceid")
            return Answer(response, "deviceid", service_.options.deviceID);
        SendError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
    }

    template <typename T>
    static void Answer(HTTPServerResponse& response, const std::string& name, const T& value)
    {
        Object body;
        body.set(name, value);
        SendJSON(response, HTTPResponse::HTTP_OK, body);
    }

    static void Echo(HTTPServerRequest& request, HTTPServerResponse& response, const Poco::URI& uri,
                     const std::string& body)
    {
        int status = HTTPResponse::HTTP_OK;
        bool chunked = false;
        int delay = 0;
        for (const auto& parameter : uri.getQueryParameters())
        {
            if (parameter.first == "status")
                status = Poco::NumberParser::parse(parameter.second);
            else if (parameter.first == "chunked")
                chunked = parameter.second == "1";
            else if (parameter.first == "delay")
                delay = std::min(std::max(Poco::NumberParser::parse(parameter.second), 0), 10000);
        }
        if (delay > 0)
            Poco::Thread::sleep(delay);
        // Past the library's last named status, the enum cannot hold the number.
        if (status >= 0 && status <= HTTPResponse::HTTP_NETWORK_AUTHENTICATION_REQUIRED)
        {
            response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
        }
        else
        {
            response.setStatus(std::to_string(status));
            response.setReason("Unassigned");
        }
        response.set("X-Echo-Method", request.getMethod());
        response.set("X-Echo-Target", request.getURI());
        for (const auto& field : request)
        {
            if (Poco::icompare(field.first.substr(0, 2), "X-") == 0)
                response.add(field.first, field.second);
        }
        response.setContentType("application/octet-stream");
        if (chunked)
            response.setChunkedTransferEncoding(true);
        else
            response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        response.send().write(body.data(), static_cast<std::streamsize>(body.size()));
    }

    void Library(HTTPServerResponse& response, const std::string& file)
    {
        if (file.find('/') != std::string::npos)
            return SendError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
        const std::string path = StorePath(service_.options.store, "library/" + file + ".json");
        if (!path.empty())
            return SendText(response, ReadFile(path), "application/json");
        static const std::string kInfo = "pkginfo_";
        const std::string directive =
            file.compare(0, kInfo.size(), kInfo) == 0
                ? StorePath(service_.options.store,
                            "library/directive_" + file.substr(kInfo.size()) + ".json")
                : std::string();
        if (directive.empty())
            return SendError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
        Object entry;
        entry.set("fname", "package_" + file.substr(kInfo.size()));
        entry.set("fhash", Sha256Hex(ReadFile(directive)));
        Poco::JSON::Array files;
        files.add(entry);
        Object info;
        info.set("files", files);
        SendJSON(response, HTTPResponse::HTTP_OK, info);
    }

    void PackageFile(HTTPServerResponse& response, const std::string& relative)
    {
        const std::string path = StorePath(service_.options.store, "files/" + relative);
        if (path.empty())
            return SendError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
        response.sendFile(path, "application/octet-stream");
    }

    static void SendText(HTTPServerResponse& response, const std::string& text,
                         const std::string& type)
    {
        response.setContentType(type);
        response.setContentLength64(static_cast<Poco::Int64>(text.size()));
        response.send() << text;
    }

    std::string ServiceKey() const
    {
        const std::string path = StorePath(service_.options.store, "keys/signature.pem");
        return path.empty() ? std::string() : ReadFile(path);
    }

    void SignatureKey(HTTPServerResponse& response)
    {
        const std::string key = ServiceKey();
        Object body;
        body.set("response", key.empty() ? "failure" : "success");
        if (key.empty())
            return SendJSON(response, HTTPResponse::HTTP_NOT_FOUND, body);
        body.set("signaturekey", key);
        SendJSON(response, HTTPResponse::HTTP_OK, body);
    }

    void VerifyKey(HTTPServerResponse& response, const Object& request)
    {
        const std::string offered = NormalisedKey(Text(request, "signaturekey"));
        std::vector<std::string> known{ServiceKey()};
        const std::string trusted = service_.options.store.empty()
                                        ? std::string()
                                        : Poco::Path(Poco::Path::forDirectory(service_.options.store))
                                              .pushDirectory("keys")
                                              .pushDirectory("trusted")
                                              .toString();
        if (!trusted.empty() && Poco::File(trusted).exists())
        {
            for (Poco::DirectoryIterator it(trusted), end; it != end; ++it)
            {
                if (it->isFile())
                    known.push_back(ReadFile(it->path()));
            }
        }
        bool confirmed = false;
        for (const std::string& key : known)
            confirmed = confirmed || (!offered.empty() && NormalisedKey(key) == offered);
        Object body;
        body.set("response", confirmed ? "success" : "failure");
        SendJSON(response, HTTPResponse::HTTP_OK, body);
    }

    void Posted(HTTPServerResponse& response, const std::string& event, const Object& posted)
    {
        Object::Ptr entry = new Object(posted);
        HideMembers(entry);
        entry->set("event", event);
        service_.journal.Write(*entry);
        Answer(response, "result", 0);
    }

    void Upload(HTTPServerResponse& response, const std::string& event, const Object& posted)
    {
        std::istringstream encoded(Text(posted, "data"));
        Poco::Base64Decoder decoder(encoded);
        std::string data;
        Poco::StreamCopier::copyToString(decoder, data);
        if (decoder.bad())
            throw Poco::DataFormatException("'data' is not Base64");
        Object::Ptr entry = new Object(posted);
        entry->remove("data");
        HideMembers(entry);
        entry->set("event", event);
        entry->set("size", static_cast<Poco::UInt64>(data.size()));
        entry->set("sha256", Sha256Hex(data));
        SetData(*entry, "data", data);
        service_.journal.Write(*entry);
        Object body;
        body.set("result", "success");
        body.set("size", static_cast<Poco::UInt64>(data.size()));
        body.set("sha256", Sha256Hex(data));
        SendJSON(response, HTTPResponse::HTTP_OK, body);
    }

    void Censor(HTTPServerResponse& response, const Object& posted)
    {
        std::string payload = Text(posted, "payload");
        for (const std::string& word : service_.options.censorWords)
            Poco::replaceInPlace(payload, word, std::string("[censored]"));
        Answer(response, "payload", payload);
    }

    Service& service_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HandlerFactory(Service& service) : service_(service) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override
    {
        return new CloudHandler(service_);
    }

private:
    Service& service_;
};

Poco::Net::ServerSocket Listen(const Options& options)
{
    const Poco::Net::SocketAddress address("127.0.0.1", options.port);
    if (options.cert.empty())
        return Poco::Net::ServerSocket(address);
    Poco::Net::Context::Params params;
    params.privateKeyFile = options.key;
    params.certificateFile = options.cert;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.dhUse2048Bits = true;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    return Poco::Net::SecureServerSocket(address, 64, context);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error))
    {
        std::cerr << "localcloud: " << error << std::endl;
        return 2;
    }

    // Signals are taken by sigwait below, so every thread must block them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try
    {
        Service service(options);
        Poco::Net::ServerSocket socket = Listen(options);
        const std::string url = std::string(options.cert.empty() ? "http" : "https") +
                                "://127.0.0.1:" + std::to_string(socket.address().port());
        // A thread serves one connection for as long as it is kept alive:
        // enough of them for many callers that each keep theirs.
        Poco::ThreadPool pool(4, kServerThreads);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(kServerThreads);
        Poco::Net::HTTPServer server(new HandlerFactory(service), pool, socket, params);
        server.start();
        if (!options.urlFile.empty())
        {
            std::ofstream file(options.urlFile, std::ios::trunc);
            file << url << '\n';
            if (!file.flush())
                throw Poco::CreateFileException("unable to write the URL file", options.urlFile);
        }
        std::cout << url << std::endl;

        if (options.stopOnEOF)
        {
            std::thread([] {
                char buffer[256];
                while (::read(0, buffer, sizeof buffer) > 0)
                {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        }
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stopAll(true);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "localcloud: " << e.displayText() << std::endl;
        return 1;
    }
    return 0;
}
