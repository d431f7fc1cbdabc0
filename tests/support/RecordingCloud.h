// A cloud interface for tests: records every call as one text
// "<instance>|<operation>|<arguments...>" and answers with set values.
// Clones are instances of their own that share the record.
#pragma once

#include "agent/monitor/ICloudInterface.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kvt_test {

class RecordingCloud : public QORQuellisExt::ICloudInterface
{
public:
    struct Book
    {
        std::mutex mutex;
        std::vector<std::string> calls;
        int releases = 0;
        int liveClones = 0;
        // Answers.
        std::string deviceId = "dev-1";
        std::uint64_t maxPayload = 4096;
        int connectionStatus = 7;
        int result = 0;
        bool censorResult = true;
        std::string censored = "[censored]";
        std::string uploadReply = "{\"stored\":true}";
        bool cloneFails = false;
    };

    explicit RecordingCloud(std::shared_ptr<Book> book = std::make_shared<Book>(), std::string name = "root"):
        m_book(std::move(book)),
        m_name(std::move(name))
    {
    }

    std::shared_ptr<Book> book() const { return m_book; }

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_book->mutex);
        return m_book->calls;
    }

    // Calls other than clones and releases.
    std::vector<std::string> Operations() const
    {
        std::vector<std::string> out;
        for (const std::string& call : Calls())
        {
            if (call.find("|Clone") == std::string::npos && call.find("|Release") == std::string::npos)
                out.push_back(call);
        }
        return out;
    }

    int Release() override
    {
        record({"Release"});
        bool owned = m_name != "root";
        {
            std::lock_guard<std::mutex> lock(m_book->mutex);
            ++m_book->releases;
            if (owned)
                --m_book->liveClones;
        }
        if (owned)
            delete this;
        return 0;
    }

    ICloudInterface* CloneInterfaceWithCaching(eCaching mode, int a, int b) override
    {
        record({"CloneInterfaceWithCaching", std::to_string(mode), std::to_string(a), std::to_string(b)});
        return makeClone("cache" + std::to_string(mode));
    }

    ICloudInterface* CloneInterface(int a, int b, int c) override
    {
        record({"CloneInterface", std::to_string(a), std::to_string(b), std::to_string(c)});
        return makeClone("clone");
    }

    int GetDeviceID(std::string& id) override
    {
        record({"GetDeviceID"});
        std::lock_guard<std::mutex> lock(m_book->mutex);
        id = m_book->deviceId;
        return 0;
    }

    int ReservedOperation1() override { return 0; }

    int GetConnectionStatus() override
    {
        record({"GetConnectionStatus"});
        return m_book->connectionStatus;
    }

    std::uint64_t GetMaximumPayloadSize() override
    {
        record({"GetMaximumPayloadSize"});
        return m_book->maxPayload;
    }

    int ReservedOperation2() override { return 0; }

    int PostDirective(const std::string& content, int actions) override
    {
        record({"PostDirective", content, std::to_string(actions)});
        return m_book->result;
    }

    int UpdateInformation(int version, double timestamp, const std::string& command, const std::string& payload,
                          const std::string& extra) override
    {
        record({"UpdateInformation", std::to_string(version), number(timestamp), command, payload, extra});
        return m_book->result;
    }

    int UpdateDirectiveStatus(const std::string& id, const std::string& status, const std::string& msg) override
    {
        record({"UpdateDirectiveStatus", id, status, msg});
        return m_book->result;
    }

    int UploadFileUsingPath(std::istream& data, const std::string& path, const std::string& commandName,
                            const std::string& fileName, const std::string& mediaType, const std::string& hash,
                            const std::string& manifest, double timestamp, std::ostream* reply) override
    {
        std::string bytes((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
        record({"UploadFileUsingPath", bytes, path, commandName, fileName, mediaType, hash, manifest,
                number(timestamp)});
        if (reply)
            *reply << m_book->uploadReply;
        return m_book->result;
    }

    int StreamUsingPath(std::istream& data, const std::string& path, const std::string& mediaType,
                        std::ostream* reply) override
    {
        std::string bytes((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
        record({"StreamUsingPath", bytes, path, mediaType});
        if (reply)
            *reply << m_book->uploadReply;
        return m_book->result;
    }

    int ReservedOperation3() override { return 0; }

    bool CensorPayload(const std::string& command, const std::string& payload, std::string& censored) override
    {
        record({"CensorPayload", command, payload});
        censored = m_book->censored;
        return m_book->censorResult;
    }

    int SendHTTPRequest(std::istream&, std::istream&, std::ostream&, std::ostream&) override
    {
        record({"SendHTTPRequest"});
        return 0;
    }

private:
    static std::string number(double value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }

    void record(const std::vector<std::string>& parts)
    {
        std::string line = m_name;
        for (const std::string& part : parts)
            line += "|" + part;
        std::lock_guard<std::mutex> lock(m_book->mutex);
        m_book->calls.push_back(line);
    }

    ICloudInterface* makeClone(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_book->mutex);
        if (m_book->cloneFails)
            return nullptr;
        ++m_book->liveClones;
        return new RecordingCloud(m_book, name);
    }

    std::shared_ptr<Book> m_book;
    std::string m_name;
};

}  // namespace kvt_test
