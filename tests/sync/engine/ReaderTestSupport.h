// Running one section reader against a seeded simulated server: a reporting
// interface that records its status lines, a package written into a
// temporary file, and the reader's reckoning, descriptions and data.
#pragma once

#include "sync/engine/VelmarSync.h"
#include "tests/support/NullCloud.h"
#include "tests/sync/session/SessionTestSupport.h"

#include "platform/quellisext/ICloudInterface.h"

#include <Poco/FileStream.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace reader_test {

typedef std::map<std::string, std::string> TextMap;

// Records the status lines as "id|line|state".
class StatusLines : public kvt_test::NullCloud
{
public:
    std::vector<std::string> lines;
    int UpdateDirectiveStatus(const std::string& id, const std::string& status, const std::string& msg) override
    {
        lines.push_back(id + "|" + status + "|" + msg);
        return 0;
    }
};

typedef bool (CVelmarSync::*Reader)(QORQuellisExt::ICloudInterface*, std::string,
                                    Poco::SharedPtr<kvt_common::OstrelSession>, std::string, const TextMap&,
                                    Poco::Zip::Compress&, TextMap*, TextMap*, Poco::Dynamic::Var*);

// A package in a temporary file; entries() closes it and reads it back.
class Package
{
public:
    Package() : m_out(m_file.path(), std::ios::out | std::ios::binary), m_zip(m_out, true) {}
    Poco::Zip::Compress& zip() { return m_zip; }
    std::vector<std::pair<std::string, std::string>> entries()
    {
        if (!m_closed) {
            m_zip.close();
            m_out.close();
            m_closed = true;
        }
        std::vector<std::pair<std::string, std::string>> out;
        Poco::FileInputStream in(m_file.path(), std::ios::in | std::ios::binary);
        Poco::Zip::ZipArchive archive(in);
        for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
            Poco::FileInputStream again(m_file.path(), std::ios::in | std::ios::binary);
            Poco::Zip::ZipInputStream entry(again, it->second);
            std::string bytes;
            Poco::StreamCopier::copyToString(entry, bytes);
            out.emplace_back(it->first, bytes);
        }
        return out;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const auto& e : entries())
            out.push_back(e.first);
        return out;
    }

private:
    Poco::TemporaryFile m_file;
    Poco::FileOutputStream m_out;
    Poco::Zip::Compress m_zip;
    bool m_closed = false;
};

// One server, one engine, one reader call at a time.
struct ReaderRun {
    explicit ReaderRun(const std::string& kind = "colour")
        : address(session_test::seedServer(kind)), session(session_test::connectTo(address)),
          config(new Poco::Util::MapConfiguration), engine(session, address, 1, *config)
    {
    }
    bool operator()(Reader reader, const std::string& section)
    {
        return (engine.*reader)(&status, "debugging", session, section, selection, package.zip(), &descriptions,
                                &reckoning, &data);
    }
    Poco::JSON::Object::Ptr object() const { return CVelmarSync::Extract<Poco::JSON::Object::Ptr>(data); }
    std::string faults(const std::string& function, int status = -101)
    {
        session_test::setFaults(address, R"({"functions": {")" + function + R"(": {"status": )" +
                                             std::to_string(status) + "}}}");
        return function;
    }

    std::string address;
    Poco::SharedPtr<kvt_common::OstrelSession> session;
    Poco::AutoPtr<Poco::Util::MapConfiguration> config;
    CVelmarSync engine;
    StatusLines status;
    TextMap selection, descriptions, reckoning;
    Poco::Dynamic::Var data;
    Package package;
};

} // namespace reader_test
