// Helpers shared by the signature tool and web services tests.
#ifndef KVT_TESTS_WS_TESTSUPPORT_H
#define KVT_TESTS_WS_TESTSUPPORT_H

#include "agent/webservices/SignatureTool.h"
#include "agent/webservices/WebServices.h"
#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"

#include <Poco/Delegate.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace wstest {

// OpenSSL set-up once per test program, as the agent does once per run.
class CryptoEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { SignatureTool::Initialize(); }
    void TearDown() override { SignatureTool::Uninitialize(); }
};

inline ::testing::Environment* const s_cryptoEnvironment =
    ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

// Records every status update raised on its event.
class StatusRecorder
{
public:
    StatusRecorder() { event += Poco::delegate(this, &StatusRecorder::onStatus); }
    ~StatusRecorder() { event -= Poco::delegate(this, &StatusRecorder::onStatus); }

    std::vector<std::string> messages(CmdPackages::StatusUpdate::eStatCat category) const
    {
        std::vector<std::string> out;
        for (const auto& update : updates)
            if (update.category == category)
                out.push_back(update.message);
        return out;
    }

    std::size_t count(CmdPackages::StatusUpdate::eStatCat category) const
    {
        return messages(category).size();
    }

    // The one failed update, or "" when there is not exactly one.
    std::string failure() const
    {
        const auto failed = messages(CmdPackages::StatusUpdate::failed);
        return failed.size() == 1 ? failed.front() : std::string();
    }

    void clear() { updates.clear(); }

    CmdPackages::StatusEventType event;
    std::vector<CmdPackages::StatusUpdate> updates;

private:
    void onStatus(const void*, CmdPackages::StatusUpdate& update) { updates.push_back(update); }
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A directory in the system's temporary folder, removed with its content.
class TempDir
{
public:
    TempDir(): _dir(Poco::TemporaryFile::tempName()) { Poco::File(_dir).createDirectories(); }
    ~TempDir()
    {
        try
        {
            Poco::File(_dir).remove(true);
        }
        catch (...)
        {
        }
    }
    std::string path(const std::string& name) const { return Poco::Path(_dir, name).toString(); }

private:
    std::string _dir;
};

inline void writeFile(const std::string& path, const std::string& content)
{
    Poco::FileOutputStream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path)
{
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

struct KeyPairPEM
{
    std::string privateKey;
    std::string publicKey;
};

// A fresh key pair; keys are costly to make, so tests share a few.
inline KeyPairPEM makeKeys(const std::string& passphrase,
                           Poco::Crypto::RSAKey::KeyLength length = Poco::Crypto::RSAKey::KL_2048,
                           Poco::Crypto::RSAKey::Exponent exponent = Poco::Crypto::RSAKey::EXP_LARGE)
{
    SignatureTool tool(length, exponent);
    std::ostringstream priv;
    std::ostringstream pub;
    EXPECT_TRUE(tool.CreateRSAKeys(passphrase, &priv, &pub));
    return KeyPairPEM{priv.str(), pub.str()};
}

// The certificate tokens as the certificate makers define them.
inline TxtSubstitution certActionTable()
{
    TxtSubstitution table;
    WebServices::DefineCertificateTokens(table);
    return table;
}

// Full path of the openssl program, or "" when it is not installed.
inline std::string opensslProgram()
{
    std::string found;
    try
    {
        Poco::Path path;
        if (Poco::Path::find(Poco::Environment::get("PATH", "/usr/bin:/bin"), "openssl", path))
            found = path.toString();
    }
    catch (...)
    {
    }
    return found;
}

// Runs openssl; stdout and stderr share one pipe, drained until the end.
inline int runOpenSSL(const std::vector<std::string>& args, std::string* output)
{
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(opensslProgram(), args, nullptr, &out, &out);
    Poco::PipeInputStream in(out);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    const int rc = handle.wait();
    if (output)
        *output = text;
    return rc;
}

} // namespace wstest

#endif
