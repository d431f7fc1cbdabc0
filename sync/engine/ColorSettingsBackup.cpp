// Backing the colour settings up around the apply section loop.
#include "sync/engine/VelmarSync.h"

bool CVelmarSync::BackupColorSettings(QORQuellisExt::ICloudInterface* /*iface*/, const std::string& /*directiveId*/,
                                      Poco::SharedPtr<kvt_common::OstrelSession> /*session*/, int32_t /*features*/,
                                      Lookups& /*lookups*/, ReckoningMap* /*reckoning*/,
                                      Poco::JSON::Object::Ptr* /*backup*/)
{
    // Placeholder: nothing backed up, nothing reset.
    return true;
}

void CVelmarSync::RestoreColorSettings(QORQuellisExt::ICloudInterface* /*iface*/, const std::string& /*directiveId*/,
                                       Poco::SharedPtr<kvt_common::OstrelSession> /*session*/, int32_t /*features*/,
                                       Lookups& /*lookups*/, ReckoningMap* /*reckoning*/,
                                       Poco::JSON::Object::Ptr /*backup*/)
{
}
