// Update sub-sessions and the JSON of pending and installed updates.
#pragma once

#include "platform/vorpin/VorpinUpdate.h"

#include <cstdint>
#include <string>

namespace kvt_common {

class OstrelUpdate
{
public:
    static bool OpenUpdateSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseUpdateSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool ConvertUpdateItem(const OstrelUpdateItem* item, std::string* text);
    static bool ConvertHistoryItem(const OstrelUpdateHistoryItem& item, std::string* text);
    // items: count records in a row, as UPDATE_getHistoryList hands them out.
    // The text receives the JSON array even when the result is false.
    static bool ConvertHistory(const OstrelUpdateHistoryItem* items, int32_t count, std::string* text);
};

} // namespace kvt_common
