// What one whole-catalog read (PCAT_getAllRowsEx) gives, released when it
// goes, by return or by exception.
#pragma once

#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <cstdint>
#include <string>

namespace kvt_common {

struct CatalogRows {
    int32_t* mids = nullptr;
    char** names = nullptr;
    char** statuses = nullptr; // never read: row statuses come from PCAT_getPCRowStatus
    PCAT_Row* records = nullptr;
    int32_t count = 0;

    CatalogRows() = default;
    CatalogRows(const CatalogRows&) = delete;
    CatalogRows& operator=(const CatalogRows&) = delete;
    ~CatalogRows()
    {
        if (records)
            PCAT_freeRows(records, count);
        if (mids)
            ostrel_free(mids);
        if (names && count)
            freeStringList(names, count);
        if (statuses && count)
            freeStringList(statuses, count);
    }

    // True when the server gave the rows.
    bool Read(OstrelServerHandle* server, const std::string& locale, const char* const* columns,
              int32_t columnCount)
    {
        return PCAT_getAllRowsEx(server, locale.c_str(), columns, columnCount, &mids, &names, &statuses, &records,
                                 &count, nullptr) == 0;
    }
};

} // namespace kvt_common
