// The connected server's identity as one JSON object (the server information),
// and the small attribute-default readers it uses. All static, stateless.
#pragma once

#include "platform/ostrel/OstrelTypes.h"

#include <Poco/JSON/Object.h>

#include <map>
#include <string>
#include <vector>

namespace kvt_common {

class OstrelInformation
{
public:
    // Members "servername", "buildversion", "serialnumber" (when the server
    // record was read), "attributes", "devnames", "features"; texts in UTF-8.
    // True only when every part was read; the object is delivered either way.
    static bool GetVelmarInformation(OstrelServerHandle* server, Poco::JSON::Object* out);

    static bool GetSelectedAttrDefaults(OstrelSessionHandle* attrSession, int scope,
                                        const std::vector<std::string>& names,
                                        std::map<std::string, std::string>* out);
    static bool GetSelectedAttrDefaults(OstrelServerHandle* server, int scope, const std::vector<std::string>& names,
                                        std::map<std::string, std::string>* out);
    static bool GetAttrDefault(OstrelSessionHandle* attrSession, int scope, const std::string& name,
                               std::string* out);
    static bool GetAttrDefault(OstrelServerHandle* server, int scope, const std::string& name, std::string* out);
    static bool GetAttrKeyList(OstrelServerHandle* server, OstrelSessionHandle* attrSession, int scope,
                               const std::string& name, std::vector<std::string>* out);
    static bool GetAttrKeyList(OstrelServerHandle* server, int scope, const std::string& name,
                               std::vector<std::string>* out);
};

} // namespace kvt_common
