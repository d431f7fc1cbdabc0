// Helpers shared by the signature tool and web services tests.
#ifndef KVT_TESTS_WS_TESTSUPPORT_H
#define KVT_TESTS_WS_TESTSUPPORT_H

#include "agent/webservices/SignatureTool.h"
#include "agent/webservices/WebServices.h"
#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"
#include "tests/support/StatusLog.h"
#include "tests/support/TestFiles.h"

#include <Poco/Environment.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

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
class StatusRecorder : public kvt_test::StatusLog
{
public:
    std::size_t count(CmdPackages::StatusUpdate::eStatCat category) const { return Messages(category).size(); }

    // The one failed update, or "" when there is not exactly one.
    std::string failure() const
    {
        const auto failed = Messages(CmdPackages::StatusUpdate::failed);
        return failed.size() == 1 ? failed.front() : std::string();
    }

    void clear() { updates.clear(); }
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using kvt_test::ReadFile;
using kvt_test::TempDir;
using kvt_test::WriteFile;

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
