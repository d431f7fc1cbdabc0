// Shared helpers of the cloud-access tests: a log capture on the root logger,
// an application object with settings, and a scripted HTTP server on
// 127.0.0.1 that answers each path from a queue and records every request.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/Application.h>
#include <Poco/URI.h>
#include <Poco/Util/MapConfiguration.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cloud_test {

// Every message of the root logger (and its children) while alive.
class LogCapture
{
public:
    explicit LogCapture(int level = Poco::Message::PRIO_TRACE)
        : _channel(new Channel(*this)), _previous(Poco::Logger::root().getChannel()),
          _previousLevel(Poco::Logger::root().getLevel())
    {
        Poco::Logger::root().setChannel(_channel);
        Poco::Logger::root().setLevel(level);
    }
    ~LogCapture()
    {
        Poco::Logger::root().setChannel(_previous);
        Poco::Logger::root().setLevel(_previousLevel);
    }

    std::vector<std::pair<int, std::string>> Lines() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    // Lines at exactly this priority that begin with the prefix.
    int Count(int priority, const std::string& prefix) const
    {
        int n = 0;
        for (const auto& line : Lines())
            if (line.first == priority && line.second.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }
    bool Contains(const std::string& text) const
    {
        for (const auto& line : Lines())
            if (line.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string All() const
    {
        std::string all;
        for (const auto& line : Lines())
            all += line.second + "\n";
        return all;
    }

private:
    class Channel : public Poco::Channel
    {
    public:
        explicit Channel(LogCapture& owner) : _owner(owner) {}
        void log(const Poco::Message& msg) override
        {
            std::lock_guard<std::mutex> lock(_owner._mutex);
            _owner._lines.emplace_back(static_cast<int>(msg.getPriority()), msg.getText());
        }

    private:
        LogCapture& _owner;
    };

    mutable std::mutex _mutex;
    std::vector<std::pair<int, std::string>> _lines;
    Poco::AutoPtr<Channel> _channel;
    Poco::AutoPtr<Poco::Channel> _previous;
    int _previousLevel;
};

// An application object (never run) whose configuration holds test settings
// and whose logger is the root logger.
class TestApplication : public Poco::Util::Application
{
public:
    TestApplication() : _settings(new Poco::Util::MapConfiguration)
    {
        config().add(_settings, -200, false);
        setLogger(Poco::Logger::root());
    }
    void Set(const std::string& key, const std::string& value) { _settings->setString(key, value); }

protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }

private:
    Poco::AutoPtr<Poco::Util::MapConfiguration> _settings;
};

struct Answer
{
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Received
{
    std::string method;
    std::string uri;
    Poco::Net::NameValueCollection headers;
    std::string body;
};

// Answers are taken per path ("CONNECT" for tunnel requests) in order; a
// path without answers left gets 404.
class ScriptedServer
{
public:
    ScriptedServer()
        : _socket(Poco::Net::SocketAddress("127.0.0.1", 0)),
          _server(new Factory(*this), _socket, new Poco::Net::HTTPServerParams)
    {
        _server.start();
    }
    ~ScriptedServer() { _server.stopAll(true); }

    Poco::UInt16 port() const { return _socket.address().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

    void Script(const std::string& path, std::vector<Answer> answers)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto& queue = _answers[path];
        queue.insert(queue.end(), answers.begin(), answers.end());
    }

    std::vector<Received> Requests(const std::string& path = "") const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<Received> result;
        for (const auto& entry : _received)
            if (path.empty() || entry.first == path)
                result.push_back(entry.second);
        return result;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(ScriptedServer& owner) : _owner(owner) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response) override
        {
            Received received;
            received.method = request.getMethod();
            received.uri = request.getURI();
            for (const auto& field : request)
                received.headers.add(field.first, field.second);
            // A tunnel request has no body; reading one would wait for the close.
            if (request.getChunkedTransferEncoding() || request.hasContentLength())
                Poco::StreamCopier::copyToString(request.stream(), received.body);
            const std::string path =
                received.method == "CONNECT" ? "CONNECT" : Poco::URI(received.uri).getPath();
            Answer answer;
            answer.status = 404;
            {
                std::lock_guard<std::mutex> lock(_owner._mutex);
                _owner._received.emplace_back(path, received);
                auto& queue = _owner._answers[path];
                if (!queue.empty())
                {
                    answer = queue.front();
                    queue.pop_front();
                }
            }
            response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
            for (const auto& header : answer.headers)
                response.add(header.first, header.second);
            response.setContentLength(static_cast<std::streamsize>(answer.body.size()));
            response.send() << answer.body;
        }

    private:
        ScriptedServer& _owner;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(ScriptedServer& owner) : _owner(owner) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler(_owner);
        }

    private:
        ScriptedServer& _owner;
    };

    mutable std::mutex _mutex;
    std::map<std::string, std::deque<Answer>> _answers;
    std::vector<std::pair<std::string, Received>> _received;
    Poco::Net::ServerSocket _socket;
    Poco::Net::HTTPServer _server;
};

}  // namespace cloud_test
