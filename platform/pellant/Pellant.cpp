#include "platform/pellant/Pellant.h"

#include <atomic>

namespace {

std::atomic<long> s_initialised{0};
std::atomic<long> s_terminated{0};
std::atomic<long> s_live{0};

// Bound to one local request; the agent never calls more than Release.
class HTTPInterface : public QORQuellisExt::ICloudInterface
{
public:
    HTTPInterface(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  std::ostream& out)
        : _request(request), _response(response), _out(out)
    {
        ++s_live;
    }
    ~HTTPInterface() override { --s_live; }

    int Release() override
    {
        delete this;
        return 0;
    }
    ICloudInterface* CloneInterfaceWithCaching(eCaching, int, int) override { return nullptr; }
    ICloudInterface* CloneInterface(int, int, int) override { return nullptr; }
    int GetDeviceID(std::string&) override { return -1; }
    int ReservedOperation1() override { return -1; }
    int GetConnectionStatus() override { return -1; }
    std::uint64_t GetMaximumPayloadSize() override { return 0; }
    int ReservedOperation2() override { return -1; }
    int PostDirective(const std::string&, int) override { return -1; }
    int UpdateInformation(int, double, const std::string&, const std::string&,
                          const std::string&) override
    {
        return -1;
    }
    int UpdateDirectiveStatus(const std::string&, const std::string&, const std::string&) override
    {
        return -1;
    }
    int UploadFileUsingPath(std::istream&, const std::string&, const std::string&,
                            const std::string&, const std::string&, const std::string&,
                            const std::string&, double, std::ostream*) override
    {
        return -1;
    }
    int StreamUsingPath(std::istream&, const std::string&, const std::string&,
                        std::ostream*) override
    {
        return -1;
    }
    int ReservedOperation3() override { return -1; }
    bool CensorPayload(const std::string&, const std::string&, std::string&) override
    {
        return false;
    }
    int SendHTTPRequest(std::istream&, std::istream&, std::ostream&, std::ostream&) override
    {
        return -1;
    }

private:
    Poco::Net::HTTPServerRequest& _request;
    Poco::Net::HTTPServerResponse& _response;
    std::ostream& _out;
};

}  // namespace

extern "C" {

PELLANT_EXPORT bool Initialize_ICloudInterface(const char*, std::string&)
{
    ++s_initialised;
    return true;
}

PELLANT_EXPORT void Terminate_ICloudInterface()
{
    ++s_terminated;
}

PELLANT_EXPORT QORQuellisExt::ICloudInterface* Create_IHTTPInterface(
    QORQuellisExt::INotificationCenter*, Poco::Net::HTTPServerRequest& request,
    Poco::Net::HTTPServerResponse& response, std::ostream& out, int reserved)
{
    if (reserved != 0)
        return nullptr;
    return new HTTPInterface(request, response, out);
}

PELLANT_EXPORT void Pellant_State(PellantState* state)
{
    if (state)
        *state = PellantState{s_initialised.load(), s_terminated.load(), s_live.load()};
}

}
