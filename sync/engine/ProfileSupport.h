// Small helpers of the profile handlers: the "%" form of profile
// references, the byte order in which section members are walked, and a
// colour session around one operation.
#pragma once

#include "sync/session/OstrelSession.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmar_profiles {

// The session layer's profile operations in a colour session of their own.
template <class Operation>
bool InColourSession(Poco::SharedPtr<kvt_common::OstrelSession> session, Operation operation)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    if (!color)
        return false;
    const bool result = operation(color);
    session->ReleaseColorICCMHandle(color);
    return result;
}

inline std::string WithPercent(const std::string& id)
{
    return !id.empty() && id[0] == '%' ? id : "%" + id;
}

inline std::string WithoutPercent(const std::string& id)
{
    return !id.empty() && id[0] == '%' ? id.substr(1) : id;
}

inline std::string WithoutBOM(const std::string& text)
{
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

// Member names in ascending byte order ("10" before "2").
inline std::vector<std::string> SortedNames(const Poco::JSON::Object& object)
{
    std::vector<std::string> names;
    object.getNames(names);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace velmar_profiles
