// Releasing what the frameworks hand out: everything goes through the
// simulator's books so leaks and bad releases show in the journal.
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServerSide.h"

namespace tavik {

const char* const kArrayKind = "array";
const char* const kTextKind = "text";

const std::vector<std::string>& freeKinds()
{
    static const std::vector<std::string> kinds{kTextKind, "buffer", kArrayKind};
    return kinds;
}

} // namespace tavik

extern "C" {

OstrelStatus ostrel_free(void* block)
{
    if (!block)
        return 0;
    return osim::releaseBlock(block, tavik::freeKinds(), "ostrel_free") ? 0 : OSTREL_E_ARGUMENT;
}

OstrelStatus freeStringList(char** list, int32_t count)
{
    if (!list)
        return 0;
    return osim::releaseStringList(list, count, "freeStringList") ? 0 : OSTREL_E_ARGUMENT;
}

OstrelStatus freeOstrelAttributes(OstrelAttributes* list)
{
    if (!list)
        return 0;
    return osim::releaseAttributes(list, "freeOstrelAttributes") ? 0 : OSTREL_E_ARGUMENT;
}

void ostrel_unload(void)
{
    osim::unload();
}

} // extern "C"
