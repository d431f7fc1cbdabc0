// The engine object, status reporting and the reckoning of item results.
#include "sync/engine/VelmarSync.h"
#include "sync/ProgressLog.h"
#include "sync/SyncLog.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Mutex.h>
#include <Poco/StringTokenizer.h>
#include <Poco/UTF8Encoding.h>

#include <algorithm>
#include <cstring>

namespace StatusMsgEnumSpace {
Poco::Mutex mutex;
std::map<std::string, CVelmarSync::eStatusTypes> lut;
} // namespace StatusMsgEnumSpace

namespace {

// Item paths may carry server texts in the server's own encoding; lines that
// leave the program are kept valid UTF-8.
std::string printable(const std::string& text)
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
    if (reckoning) {
        auto it = reckoning->find(itemPath);
        if (it == reckoning->end()) {
            reckoning->emplace(itemPath, status + ":" + message);
        } else {
            const eStatusTypes rank = StatusMsgEnum(status);
            if (rank != eUnknown) {
                Poco::StringTokenizer pieces(it->second, ":",
                                             Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
                if (pieces.count() == 0)
                    throw Poco::RangeException();
                const eStatusTypes stored = StatusMsgEnum(pieces[0]);
                // Only a more serious result replaces; the first of equals stays.
                if (stored == eUnknown || stored < rank) {
                    it->second = status + ":" + message;
                    log.error(printable(Poco::format("StatusMsgUpdate: Status has been overwritten -- %s:%s (%s)",
                                                     operation, message, itemPath)));
                }
            }
        }
    }
    const std::string line = printable(status + ":" + message + " (" + itemPath + ")");
    if (iface)
        iface->UpdateDirectiveStatus(directiveId, line, "processing");
    Ombrix::Progress().Result(line);
    // The texts are built only for a level that is logged.
    if (status == "success") {
        if (log.debug())
            log.debug(printable(Poco::format("%s:%s", operation, message)));
    } else if (log.error()) {
        log.error(printable(Poco::format("%s:%s (%s)", operation, message, itemPath)));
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
