// The whole paper catalog in one call: each medium's values.
#include "sync/session/OstrelSession.h"

#include "sync/session/CatalogRows.h"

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
    CatalogRows read;
    const bool ok = read.Read(server, locale, names.empty() ? nullptr : names.data(), static_cast<int32_t>(names.size()));
    for (int32_t r = 0; ok && read.mids && r < read.count; ++r) {
        const std::size_t have =
            read.records && read.records[r].values ? static_cast<std::size_t>(read.records[r].count) : 0;
        if (have < names.size())
            continue;
        // The framework gives the rows by ascending id: each goes in at the end.
        MediaRow& row = rows->emplace_hint(rows->end(), read.mids[r], MediaRow())->second;
        row.values.reserve(row.values.size() + names.size());
        for (std::size_t c = 0; c < names.size(); ++c)
            row.values.push_back(read.records[r].values[c] ? read.records[r].values[c] : "");
    }
    return ok;
}

} // namespace kvt_common
