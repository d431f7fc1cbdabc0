// Helpers of the deployment tests: a fixture that signs packages with a key
// pair of its own, and zip archives built byte by byte so that entry names
// are exactly what a test gives.
#pragma once

#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/agent/PackageTestSupport.h"

#include <Poco/Checksum.h>
#include <Poco/Crypto/RSAKey.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace deploy_test {

// A fresh 2048-bit RSA key pair as PEM texts.
struct KeyPair
{
    std::string publicPem;
    std::string privatePem;
};

inline KeyPair MakeKeyPair()
{
    Poco::Crypto::RSAKey key(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    std::ostringstream pub, pri;
    key.save(&pub, &pri, "");
    return KeyPair{pub.str(), pri.str()};
}

// A suite whose packages are signed with one key pair made for it; the
// processor reports to the log.
class SignedPackageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SignatureTool::Initialize();
        Keys() = MakeKeyPair();
    }

    static void TearDownTestSuite() { SignatureTool::Uninitialize(); }

    static KeyPair& Keys()
    {
        static KeyPair keys;
        return keys;
    }

    // The sha256 signature of the bytes in the format.
    std::string Sign(const std::string& bytes, const std::string& format = "Base64")
    {
        std::istringstream key(Keys().privatePem), message(bytes);
        std::ostringstream signature;
        EXPECT_TRUE(processor.SignMessage(tool, key, "", "sha256", format, message, &signature));
        return signature.str();
    }

    pkg_test::StatusLog log;
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), log.event};
    SignatureTool tool{log.event, Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE};
};

// A zip archive of stored entries, names taken exactly as given.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string archive;
    std::string central;
    auto put16 = [](std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::string& out, std::uint32_t v) {
        put16(out, static_cast<std::uint16_t>(v & 0xffff));
        put16(out, static_cast<std::uint16_t>(v >> 16));
    };
    for (const auto& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.second);
        const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
        const std::uint32_t size = static_cast<std::uint32_t>(entry.second.size());
        const std::uint16_t nameSize = static_cast<std::uint16_t>(entry.first.size());

        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 0x21);
        put32(archive, crc.checksum());
        put32(archive, size);
        put32(archive, size);
        put16(archive, nameSize);
        put16(archive, 0);
        archive += entry.first + entry.second;

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc.checksum());
        put32(central, size);
        put32(central, size);
        put16(central, nameSize);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += entry.first;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(archive.size());
    archive += central;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(central.size()));
    put32(archive, centralOffset);
    put16(archive, 0);
    return archive;
}

} // namespace deploy_test
