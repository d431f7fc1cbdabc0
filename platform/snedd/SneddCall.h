// What Snedd calls share besides the core's call wrapper: texts in the
// server's encoding, cleared out-parameters, records made of several blocks.
#ifndef SNEDD_SNEDDCALL_H
#define SNEDD_SNEDDCALL_H

#include "platform/ostrelsim/OstrelSimCall.h"

#include <memory>
#include <string>
#include <vector>

namespace snedd {

using ServerPtr = std::shared_ptr<osim::Server>;

// Texts cross the framework boundary in the server's default encoding (the
// documents hold UTF-8); the encoding is looked up once per call and ASCII
// texts are passed through as they are.
class ServerText {
public:
    explicit ServerText(osim::Server& server) : m_encoding(server.encoding())
    {
        std::string lower;
        for (char c : m_encoding) {
            lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        m_utf8 = lower == "utf-8" || lower == "utf8";
    }
    // UTF-8 to the server's encoding.
    std::string operator()(const std::string& utf8) const { return plain(utf8) ? utf8 : osim::convert(utf8, "UTF-8", m_encoding); }
    // The server's encoding to UTF-8.
    std::string in(const std::string& text) const { return plain(text) ? text : osim::convert(text, m_encoding, "UTF-8"); }

private:
    bool plain(const std::string& text) const
    {
        if (m_utf8) {
            return true;
        }
        for (unsigned char c : text) {
            if (c >= 0x80) {
                return false;
            }
        }
        return true;
    }
    std::string m_encoding;
    bool m_utf8 = false;
};

inline void clear(char** p)
{
    if (p) {
        *p = nullptr;
    }
}
inline void clear(int32_t* p)
{
    if (p) {
        *p = 0;
    }
}
template <class T>
void clear(T** p)
{
    if (p) {
        *p = nullptr;
    }
}

// Records made of several tracked blocks (rows, tray records): the parts of
// each record handed out are remembered here, so its release never has to
// read memory that may not be ours.
struct Part {
    void* block;
    const char* kind; // "stringlist" or a block kind
};
void rememberParts(void* record, std::vector<Part> parts);
// Releases the record (of the given kind) and its parts; false for an
// unknown record or part (journalled as a bad release by the core).
bool releaseRecord(void* record, const char* kind, const char* function);

} // namespace snedd

#endif
