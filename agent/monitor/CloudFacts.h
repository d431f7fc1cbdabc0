// The device id and the maximum payload size do not change within a run: the
// cloud service is asked once and its answer kept. A failed ask keeps
// nothing, so the next one asks again.
#ifndef KVT_AGENT_MONITOR_CLOUDFACTS_H
#define KVT_AGENT_MONITOR_CLOUDFACTS_H

#include "agent/monitor/ICloudInterface.h"

#include <Poco/Mutex.h>

#include <cstdint>
#include <string>

class CloudFacts
{
public:
    // Empty while the service gives no answer.
    std::string DeviceId(QORQuellisExt::ICloudInterface& cloud);
    // 0 while the service gives no usable answer.
    std::uint64_t MaximumPayloadSize(QORQuellisExt::ICloudInterface& cloud);
    // A new run asks again.
    void Forget();

private:
    Poco::FastMutex lock;
    bool haveDeviceId = false;
    std::string deviceId;
    std::uint64_t maxPayload = 0;
};

#endif
