// A cloud interface for tests that does nothing: every call answers 0 (or
// false, or no clone). Stand-ins derive from it and override what they use.
#pragma once

#include "agent/monitor/ICloudInterface.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace kvt_test {

class NullCloud : public QORQuellisExt::ICloudInterface
{
public:
    int Release() override { return 0; }
    ICloudInterface* CloneInterfaceWithCaching(eCaching, int, int) override { return nullptr; }
    ICloudInterface* CloneInterface(int, int, int) override { return nullptr; }
    int GetDeviceID(std::string&) override { return 0; }
    int ReservedOperation1() override { return 0; }
    int GetConnectionStatus() override { return 0; }
    std::uint64_t GetMaximumPayloadSize() override { return 0; }
    int ReservedOperation2() override { return 0; }
    int PostDirective(const std::string&, int) override { return 0; }
    int UpdateInformation(int, double, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int UpdateDirectiveStatus(const std::string&, const std::string&, const std::string&) override { return 0; }
    int UploadFileUsingPath(std::istream&, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&, const std::string&, double,
                            std::ostream*) override
    {
        return 0;
    }
    int StreamUsingPath(std::istream&, const std::string&, const std::string&, std::ostream*) override { return 0; }
    int ReservedOperation3() override { return 0; }
    bool CensorPayload(const std::string&, const std::string&, std::string&) override { return false; }
    int SendHTTPRequest(std::istream&, std::istream&, std::ostream&, std::ostream&) override { return 0; }
};

}  // namespace kvt_test
