// Faulty HTTP response plug-ins for the loader's failure cases, one per
// definition: VARIANT_NO_CREATE lacks Create_IHTTPInterface, VARIANT_INIT_FALSE
// refuses to initialise, VARIANT_NO_TERMINATE lacks Terminate_ICloudInterface
// but depends on the cloud-interface library, which exports one.
#include "platform/quellisext/QuellisExt.h"

#include <string>

#define VARIANT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
long s_initialised = 0;
long s_terminated = 0;
}  // namespace

VARIANT_EXPORT void Variant_State(long* initialised, long* terminated)
{
    *initialised = s_initialised;
    *terminated = s_terminated;
}

VARIANT_EXPORT bool Initialize_ICloudInterface(const char*, std::string&)
{
    ++s_initialised;
#if defined(VARIANT_NO_TERMINATE)
    CloudInterface::OpenInterfaces();  // keeps the dependency
#endif
#if defined(VARIANT_INIT_FALSE)
    return false;
#else
    return true;
#endif
}

#if !defined(VARIANT_NO_TERMINATE)
VARIANT_EXPORT void Terminate_ICloudInterface()
{
    ++s_terminated;
}
#endif

#if !defined(VARIANT_NO_CREATE)
VARIANT_EXPORT void* Create_IHTTPInterface(void*, void*, void*, void*, int)
{
    return nullptr;
}
#endif
