// The status of an answer as a number. POCO keeps the status in an enum
// whose named values end at 511, so a three-digit status it has no name for
// (a proxy's 52x, say) lies outside the enum's range, and reading it back
// through getStatus() is undefined. The library's own head writer reads it as
// a number; only the start of its output is kept.
#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <ostream>
#include <streambuf>

namespace kvt_common {

namespace detail {

// Keeps the first bytes written and refuses the rest, which stops the
// writer's later insertions at once.
class HeadStart : public std::streambuf
{
public:
    HeadStart() { setp(_bytes, _bytes + sizeof(_bytes)); }
    const char* begin() const { return pbase(); }
    const char* end() const { return pptr(); }

private:
    char _bytes[32];
};

}  // namespace detail

// 0 when the start line holds no three-digit status.
inline int StatusCode(const Poco::Net::HTTPResponse& response)
{
    detail::HeadStart start;
    std::ostream out(&start);
    response.write(out);
    const char* at = start.begin();
    while (at != start.end() && *at != ' ')
        ++at;
    if (at == start.end())
        return 0;
    int status = 0;
    int digits = 0;
    for (++at; at != start.end() && *at >= '0' && *at <= '9'; ++at, ++digits)
        status = status * 10 + (*at - '0');
    return digits == 3 ? status : 0;
}

}  // namespace kvt_common
