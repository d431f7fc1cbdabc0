// Applying tray associations.
#include "sync/engine/VelmarSync.h"

#include <Poco/Zip/ZipArchive.h>

bool CVelmarSync::ApplyTrayAssociations(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                      Poco::SharedPtr<kvt_common::OstrelSession> /*session*/, std::istream& /*package*/,
                      const std::string& itemPath, Poco::JSON::Object::Ptr /*settings*/, Lookups& /*lookups*/,
                      Poco::JSON::Object::Ptr /*profileLookup*/, Poco::JSON::Object::Ptr /*mediaIdMap*/,
                      Poco::Zip::ZipArchive& /*archive*/, ReckoningMap* reckoning)
{
    // Placeholder until the section is built: never reported as applied.
    StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplyTrayAssociations", "failed", "section not applied");
    return false;
}
