// A quick reader for HTTP message heads of the plain shape that the gateway
// and the cloud transport hand each other in memory: a start line of single
// blanks, "Name: value" fields of printable ASCII, CRLF line ends. It fills
// the message as POCO's read would (same calls, same order of fields); any
// head of another shape it declines, untouched, for POCO's read to take.
#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace kvt_common {
namespace PlainHTTPHead {

namespace detail {

// Well inside the framework's own limits, so nothing taken here would fail there.
const std::size_t kMaxMethod = 16;
const std::size_t kMaxToken = 64;
const std::size_t kMaxTarget = 4096;
const std::size_t kMaxValue = 1024;
const std::size_t kMaxFields = 64;

// Where a field's name and value lie in the text.
struct Field
{
    std::size_t name, nameSize, value, valueSize;
};
typedef std::vector<Field> Fields;

inline bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c)
    {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

inline bool IsVisible(char c)
{
    return c > 0x20 && c < 0x7f;
}

// A run of at least one character that pass, at most max long, ending at
// the delimiter, which is taken too.
template <typename Pass>
bool TakeUntil(const std::string& text, std::size_t& at, char delimiter, std::size_t max, Pass pass,
               std::string& out)
{
    const std::size_t begin = at;
    while (at < text.size() && text[at] != delimiter)
    {
        if (!pass(text[at]) || at - begin >= max)
            return false;
        ++at;
    }
    if (at == text.size() || at == begin)
        return false;
    out.assign(text, begin, at - begin);
    ++at;
    return true;
}

inline bool TakeCRLF(const std::string& text, std::size_t& at)
{
    if (text.compare(at, 2, "\r\n") != 0)
        return false;
    at += 2;
    return true;
}

inline bool TakeVersion(const std::string& text, std::size_t& at, std::string& out)
{
    if (text.compare(at, 8, Poco::Net::HTTPMessage::HTTP_1_1) == 0)
        out = Poco::Net::HTTPMessage::HTTP_1_1;
    else if (text.compare(at, 8, Poco::Net::HTTPMessage::HTTP_1_0) == 0)
        out = Poco::Net::HTTPMessage::HTTP_1_0;
    else
        return false;
    at += 8;
    return true;
}

// Fields up to and with the empty line that ends the head. A value is taken
// only without blanks at its end, without "=?" (an encoded word) and with
// nothing but printable ASCII and blanks.
inline bool TakeFields(const std::string& text, std::size_t& at, Fields& fields)
{
    fields.reserve(16);
    while (!TakeCRLF(text, at))
    {
        if (fields.size() == kMaxFields)
            return false;
        Field field;
        field.name = at;
        while (at < text.size() && text[at] != ':')
        {
            if (!IsTokenChar(text[at]) || at - field.name >= kMaxToken)
                return false;
            ++at;
        }
        field.nameSize = at - field.name;
        if (at == text.size() || field.nameSize == 0)
            return false;
        ++at;
        while (at < text.size() && text[at] == ' ')
            ++at;
        field.value = at;
        while (at < text.size() && text[at] != '\r')
        {
            const char c = text[at];
            if ((!IsVisible(c) && c != ' ') || at - field.value >= kMaxValue ||
                (c == '?' && at > field.value && text[at - 1] == '='))
                return false;
            ++at;
        }
        field.valueSize = at - field.value;
        if ((field.valueSize > 0 && text[at - 1] == ' ') || !TakeCRLF(text, at))
            return false;
        fields.push_back(field);
    }
    return true;
}

inline void AddFields(const std::string& text, Poco::Net::HTTPMessage& message, const Fields& fields)
{
    for (const Field& field : fields)
        message.add(text.substr(field.name, field.nameSize), text.substr(field.value, field.valueSize));
}

}  // namespace detail

// The request line and fields at the start of text into request (whose
// fields are added to); the size of the head, or 0 when declined.
inline std::size_t ReadRequest(const std::string& text, Poco::Net::HTTPRequest& request)
{
    using namespace detail;
    std::size_t at = 0;
    std::string method, target, version;
    Fields fields;
    if (!TakeUntil(text, at, ' ', kMaxMethod, [](char c) { return c >= 'A' && c <= 'Z'; }, method) ||
        !TakeUntil(text, at, ' ', kMaxTarget, IsVisible, target) || !TakeVersion(text, at, version) ||
        !TakeCRLF(text, at) || !TakeFields(text, at, fields))
        return 0;
    AddFields(text, request, fields);
    request.setMethod(method);
    request.setURI(target);
    request.setVersion(version);
    return at;
}

// The status line and fields at the start of text into response (whose
// fields are added to); the size of the head, or 0 when declined.
inline std::size_t ReadResponse(const std::string& text, Poco::Net::HTTPResponse& response)
{
    using namespace detail;
    std::size_t at = 0;
    std::string version, status, reason;
    Fields fields;
    if (!TakeVersion(text, at, version) || text.compare(at, 1, " ") != 0)
        return 0;
    ++at;
    if (!TakeUntil(text, at, ' ', 3, [](char c) { return c >= '0' && c <= '9'; }, status) ||
        status.size() != 3 || status[0] < '1' || status[0] > '5')
        return 0;
    const std::size_t begin = at;
    while (at < text.size() && text[at] != '\r')
    {
        if ((!IsVisible(text[at]) && text[at] != ' ') || at - begin >= kMaxToken)
            return 0;
        ++at;
    }
    reason.assign(text, begin, at - begin);
    if (reason.empty() || reason.front() == ' ' || reason.back() == ' ' || !TakeCRLF(text, at) ||
        !TakeFields(text, at, fields))
        return 0;
    AddFields(text, response, fields);
    response.setVersion(version);
    response.setStatus(status);
    response.setReason(reason);
    return at;
}

namespace detail {

// A string stream not read from yet: its head read quickly, the stream left
// after it. False for any other stream or head, the stream untouched.
template <typename Message>
bool ReadFromMemory(std::istream& in, Message& message,
                    std::size_t (*read)(const std::string&, Message&))
{
    std::stringbuf* buffer = dynamic_cast<std::stringbuf*>(in.rdbuf());
    if (!buffer || !in.good() || in.tellg() != std::streampos(0))
        return false;
    const std::size_t size = read(buffer->str(), message);
    if (size == 0)
        return false;
    in.seekg(static_cast<std::streamoff>(size));
    return true;
}

}  // namespace detail

inline bool ReadRequest(std::istream& in, Poco::Net::HTTPRequest& request)
{
    return detail::ReadFromMemory<Poco::Net::HTTPRequest>(in, request, &ReadRequest);
}

inline bool ReadResponse(std::istream& in, Poco::Net::HTTPResponse& response)
{
    return detail::ReadFromMemory<Poco::Net::HTTPResponse>(in, response, &ReadResponse);
}

}  // namespace PlainHTTPHead
}  // namespace kvt_common
