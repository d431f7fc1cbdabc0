// The engine object, status reporting and the reckoning of item results.
#include "sync/engine/VelmarSync.h"
#include "sync/ProgressLog.h"
#include "sync/SyncLog.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Mutex.h>
#include <Poco/Ascii.h>
#include <Poco/UTF8Encoding.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace StatusMsgEnumSpace {
Poco::Mutex mutex;
std::map<std::string, CVelmarSync::eStatusTypes> lut;
} // namespace StatusMsgEnumSpace

namespace {

// Item paths may carry server texts in the server's own encoding; lines that
// leave the program are kept valid UTF-8. Plain ASCII, nearly every line, is
// handed back as it came.
std::string printable(std::string text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return text;
    Poco::UTF8Encoding utf8;
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const int n = *p < 0x80 ? 1 : utf8.sequenceLength(p, int(end - p));
        if (n <= 0 || (*p >= 0x80 && !utf8.isLegal(p, n))) {
            out += "\xEF\xBF\xBD";
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), size_t(n));
        p += n;
    }
    return out;
}

// The pieces joined, in one allocation.
std::string joined(std::initializer_list<const std::string*> pieces)
{
    std::size_t size = 0;
    for (const std::string* piece : pieces)
        size += piece->size();
    std::string text;
    text.reserve(size);
    for (const std::string* piece : pieces)
        text += *piece;
    return text;
}

// The first piece of a stored result, its words split at ':', trimmed and
// empty ones dropped; false when there is none.
bool firstPiece(const std::string& stored, std::string* piece)
{
    auto space = [](char c) { return Poco::Ascii::isSpace(c); };
    for (std::size_t at = 0; at <= stored.size();) {
        std::size_t end = stored.find(':', at);
        if (end == std::string::npos)
            end = stored.size();
        auto first = stored.begin() + static_cast<std::ptrdiff_t>(at);
        auto last = stored.begin() + static_cast<std::ptrdiff_t>(end);
        first = std::find_if_not(first, last, space);
        while (last != first && space(*(last - 1)))
            --last;
        if (first != last) {
            piece->assign(first, last);
            return true;
        }
        at = end + 1;
    }
    return false;
}

Poco::SharedPtr<kvt_common::OstrelSession> checked(Poco::SharedPtr<kvt_common::OstrelSession> session)
{
    if (!session)
        throw Poco::NullPointerException();
    return session;
}

} // namespace

CVelmarSync::CVelmarSync(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& server,
                         int32_t utf8Version, Poco::Util::AbstractConfiguration& config)
    : m_server(server), m_utf8Version(utf8Version),
      m_converter(kvt_common::OstrelSession::LookupUTF8Converter(checked(session)->Encoding())), m_config(config)
{
}

CVelmarSync::eStatusTypes CVelmarSync::StatusMsgEnum(const std::string& status)
{
    {
        Poco::Mutex::ScopedLock lock(StatusMsgEnumSpace::mutex);
        if (StatusMsgEnumSpace::lut.empty()) {
            StatusMsgEnumSpace::lut = {
                {"success", eSuccess}, {"warning", eWarning}, {"failed", eFailed}, {"unknown", eUnknown}};
        }
    }
    auto it = StatusMsgEnumSpace::lut.find(status);
    return it == StatusMsgEnumSpace::lut.end() ? eUnknown : it->second;
}

void CVelmarSync::StatusMsgUpdate(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                  ReckoningMap* reckoning, const std::string& itemPath, const std::string& operation,
                                  const std::string& status, const std::string& message)
{
    Poco::Logger& log = Ombrix::AppLogger();
    static const std::string colon = ":", open = " (", close = ")";
    if (reckoning) {
        auto it = reckoning->lower_bound(itemPath);
        if (it == reckoning->end() || it->first != itemPath) {
            reckoning->emplace_hint(it, itemPath, joined({&status, &colon, &message}));
        } else {
            const eStatusTypes rank = StatusMsgEnum(status);
            if (rank != eUnknown) {
                std::string piece;
                if (!firstPiece(it->second, &piece))
                    throw Poco::RangeException();
                const eStatusTypes stored = StatusMsgEnum(piece);
                // Only a more serious result replaces; the first of equals stays.
                if (stored == eUnknown || stored < rank) {
                    it->second = joined({&status, &colon, &message});
                    log.error(printable(Poco::format("StatusMsgUpdate: Status has been overwritten -- %s:%s (%s)",
                                                     operation, message, itemPath)));
                }
            }
        }
    }
    const std::string line = printable(joined({&status, &colon, &message, &open, &itemPath, &close}));
    if (iface)
        iface->UpdateDirectiveStatus(directiveId, line, "processing");
    Ombrix::Progress().Result(line);
    // The texts are built only for a level that is logged.
    if (status == "success") {
        if (log.debug())
            log.debug(printable(joined({&operation, &colon, &message})));
    } else if (log.error()) {
        log.error(printable(joined({&operation, &colon, &message, &open, &itemPath, &close})));
    }
}

bool CVelmarSync::CompareStreams(std::istream& first, std::istream& second)
{
    char a[8192];
    char b[8192];
    for (;;) {
        first.read(a, sizeof a);
        const std::streamsize na = first.gcount();
        second.read(b, sizeof b);
        const std::streamsize nb = second.gcount();
        if (first.bad() || second.bad() || na != nb || std::memcmp(a, b, static_cast<size_t>(na)) != 0)
            return false;
        const bool endA = first.eof();
        const bool endB = second.eof();
        if (endA || endB)
            return endA && endB;
    }
}

template <>
Poco::JSON::Object::Ptr CVelmarSync::Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value)
{
    try {
        if (!value.isEmpty() && value.type() == typeid(Poco::JSON::Object::Ptr))
            return value.extract<Poco::JSON::Object::Ptr>();
    } catch (...) {
        // Anything else is no object.
    }
    return nullptr;
}

bool CVelmarSync::HasResources(const Poco::Dynamic::Var& value)
{
    Poco::JSON::Object::Ptr object = Extract<Poco::JSON::Object::Ptr>(value);
    return object && object->size() > 0;
}
