// Update sub-sessions and the JSON of pending and installed updates.
#pragma once

#include "platform/vorpin/VorpinUpdate.h"

#include <string>

namespace kvt_common {

class OstrelUpdate
{
public:
    static bool OpenUpdateSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseUpdateSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool ConvertUpdateItem(const OstrelUpdateItem* item, std::string* text);
    static bool ConvertHistoryItem(const OstrelUpdateHistoryItem& item, std::string* text);
};

} // namespace kvt_common
