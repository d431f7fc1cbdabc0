#include "agent/monitor/CloudFacts.h"

// The lock is held while the service is asked: concurrent first asks wait for
// the one answer instead of each making a round trip.
std::string CloudFacts::DeviceId(QORQuellisExt::ICloudInterface& cloud)
{
    Poco::FastMutex::ScopedLock guard(lock);
    if (!haveDeviceId)
    {
        std::string id;
        if (cloud.GetDeviceID(id) == 0)
        {
            deviceId = id;
            haveDeviceId = true;
        }
    }
    return deviceId;
}

std::uint64_t CloudFacts::MaximumPayloadSize(QORQuellisExt::ICloudInterface& cloud)
{
    Poco::FastMutex::ScopedLock guard(lock);
    if (maxPayload == 0)
        maxPayload = cloud.GetMaximumPayloadSize();
    return maxPayload;
}

void CloudFacts::Forget()
{
    Poco::FastMutex::ScopedLock guard(lock);
    haveDeviceId = false;
    deviceId.clear();
    maxPayload = 0;
}
