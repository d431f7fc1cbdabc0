// The whole paper catalog in one call: each medium's values.
#include "sync/session/OstrelSession.h"

#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <algorithm>

namespace kvt_common {

bool OstrelSession::RetrieveMediaRows(OstrelServerHandle* server, const std::string& locale,
                                      const std::vector<std::string>& columns, MediaRows* rows)
{
    if (!server || !rows)
        return false;
    rows->clear();
    std::vector<const char*> names;
    names.reserve(columns.size());
    for (const std::string& column : columns)
        names.push_back(column.c_str());
    int32_t* mids = nullptr;
    char** rowNames = nullptr;
    char** statuses = nullptr;
    PCAT_Row* records = nullptr;
    int32_t count = 0;
    const bool ok = PCAT_getAllRowsEx(server, locale.c_str(), names.empty() ? nullptr : names.data(),
                                      static_cast<int32_t>(names.size()), &mids, &rowNames, &statuses, &records,
                                      &count, nullptr) == 0;
    // The second per-row list is released and never read.
    for (int32_t r = 0; ok && mids && r < count; ++r) {
        const std::size_t have = records && records[r].values ? static_cast<std::size_t>(records[r].count) : 0;
        if (have < names.size())
            continue;
        // The framework gives the rows by ascending id: each goes in at the end.
        MediaRow& row = rows->emplace_hint(rows->end(), mids[r], MediaRow())->second;
        row.values.reserve(row.values.size() + names.size());
        for (std::size_t c = 0; c < names.size(); ++c)
            row.values.push_back(records[r].values[c] ? records[r].values[c] : "");
    }
    if (records)
        PCAT_freeRows(records, count);
    if (mids)
        ostrel_free(mids);
    if (rowNames && count)
        freeStringList(rowNames, count);
    if (statuses && count)
        freeStringList(statuses, count);
    return ok;
}

} // namespace kvt_common
