// The sync engine. So far: the feature mask of the connected server and the
// media-list reader it uses.
#pragma once

#include "sync/session/OstrelSession.h"

#include <Poco/JSON/Array.h>
#include <Poco/SharedPtr.h>

#include <cstdint>
#include <istream>
#include <map>
#include <string>

namespace Poco {
namespace XML {
class Node;
}
} // namespace Poco

class CVelmarSync
{
public:
    // Capability bits of the feature mask.
    enum FeatureBits : int32_t {
        kPaperCatalogImport = 0x0001,
        kPaperCatalogExport = 0x0002,
        kTrayAssociations = 0x0004,
        kICCProfiles = 0x0008,
        kVirtualPrinters = 0x0010,
        kReserved20 = 0x0020,
        kColorProperties = 0x0040,
        kJobPresets = 0x0080,
        kBlackAndWhite = 0x0100,
        kColorProfilesFree = 0x0200,
        kUniqueMediaNames = 0x0400,
        kReplaceMediaCatalog = 0x0800,
        kReplaceMediaTemplates = 0x1000,
        kPatches = 0x2000,
        kStartMask = 0x2268
    };

    // The elements of one name of an XML document as a JSON array of
    // attribute objects (null entries when the document could not be read).
    class MediaList
    {
    public:
        MediaList(std::istream& in, const std::string& element);
        virtual ~MediaList() = default;
        Poco::JSON::Array::Ptr SeeMedialist() const { return entries; }
        static bool ReadMedialist(std::istream& in, const std::string& element, Poco::JSON::Array* out);
        static bool AddEntry(Poco::XML::Node* node, Poco::JSON::Array* out);

        Poco::JSON::Array::Ptr entries;
    };

    // The feature mask and the server's UTF-8 version; either out may be null.
    static bool GetVelmarFeatures(Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t* features,
                                  int32_t* utf8Version);
    // The paper catalog's system configuration (attributes of "sysconfig").
    static bool ReadMediaConfiguration(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                       std::map<std::string, std::string>* values);
};
