// Small helpers of the profile apply handlers: the "%" form of profile
// references and the byte order in which section members are walked.
#pragma once

#include <Poco/JSON/Object.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmar_profiles {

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
