// Runs localcloud for one test: a temporary store and journal, the URL it
// printed, and a clean stop (also when the test fails half-way).
#pragma once

#include "tests/support/TestFiles.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvt_test {

class LocalCloudProcess
{
public:
    // args come after --store, --journal and --stop-on-eof.
    explicit LocalCloudProcess(const std::vector<std::string>& args = {})
    {
        std::signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> all{"--store", store_.path(), "--journal", journal(),
                                     "--stop-on-eof"};
        all.insert(all.end(), args.begin(), args.end());
        handle_ = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(LOCALCLOUD_BIN, all, &in_, &out_, &out_));
        Poco::PipeInputStream out(out_);
        std::getline(out, url_);
        reader_ = std::thread([this] {
            Poco::PipeInputStream rest(out_);
            Poco::StreamCopier::copyToString(rest, output_);
        });
        if (url_.compare(0, 4, "http") != 0)
        {
            const int code = Stop();
            throw std::runtime_error("localcloud did not start (" + std::to_string(code) +
                                     "): " + url_ + output_);
        }
    }

    ~LocalCloudProcess() { Stop(); }
    LocalCloudProcess(const LocalCloudProcess&) = delete;
    LocalCloudProcess& operator=(const LocalCloudProcess&) = delete;

    const std::string& url() const { return url_; }
    Poco::UInt16 port() const { return Poco::URI(url_).getPort(); }
    const TempDir& store() const { return store_; }
    std::string journal() const { return work_.file("journal.jsonl"); }

    // Every journal line parsed; the service writes a request's lines before answering.
    std::vector<Poco::JSON::Object::Ptr> entries(const std::string& event = "") const
    {
        std::vector<Poco::JSON::Object::Ptr> result;
        Poco::FileInputStream in(journal());
        std::string line;
        while (std::getline(in, line))
        {
            auto entry = Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
            if (event.empty() || entry->getValue<std::string>("event") == event)
                result.push_back(entry);
        }
        return result;
    }

    // Closes standard input and waits; the exit code (once; later calls give it again).
    int Stop()
    {
        if (handle_)
        {
            in_.close(Poco::Pipe::CLOSE_WRITE);
            exitCode_ = handle_->wait();
            handle_.reset();
        }
        if (reader_.joinable())
            reader_.join();
        return exitCode_;
    }

    const std::string& output() const { return output_; }

private:
    TempDir work_;
    TempDir store_;
    Poco::Pipe in_, out_;
    std::unique_ptr<Poco::ProcessHandle> handle_;
    std::thread reader_;
    std::string url_;
    std::string output_;
    int exitCode_ = -1;
};

}  // namespace kvt_test
