// The server's paper catalog as media-list text, its id/name table, and
// importing media lists into it.
#include "sync/engine/VelmarSync.h"

#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/NumberFormatter.h>

#include <sstream>
#include <vector>

using kvt_common::OstrelSession;

bool CVelmarSync::LookupMediaCatalog(Poco::SharedPtr<OstrelSession> session, std::string* text)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelServerHandle* server = session->ServerHandle();
    if (!server)
        return false;
    bool any = false;
    if (!OstrelSession::AnyMedia(server, &any))
        return false;
    if (!any) {
        if (text)
            text->clear();
        return true;
    }
    char* buffer = nullptr;
    int32_t length = 0;
    bool result = false;
    if (PCAT_export(server, &buffer, &length, nullptr) == 0 && buffer && length > 0) {
        if (buffer[length - 1] == '\0')
            --length;
        if (length > 0) {
            if (text)
                text->assign(buffer, static_cast<std::size_t>(length));
            result = true;
        }
    }
    if (buffer)
        ostrel_free(buffer);
    return result;
}

bool CVelmarSync::LookupMediaCatalog(Poco::SharedPtr<OstrelSession> session, Poco::JSON::Array::Ptr* entries)
{
    if (!session)
        return false;
    std::string text;
    return LookupMediaCatalog(session, &text) && ConvertMediaCatalog(text, entries);
}

bool CVelmarSync::ConvertMediaCatalog(const std::string& text, Poco::JSON::Array::Ptr* entries)
{
    if (!entries)
        return false;
    std::istringstream in(text);
    MediaList list(in, "Media");
    *entries = list.entries;
    return !entries->isNull();
}

bool CVelmarSync::DownloadPaperCatalog(Poco::SharedPtr<OstrelSession> session, int32_t count, std::istream& in)
{
    if (!session)
        throw Poco::NullPointerException();
    if (!session->ServerHandle() || count <= 0)
        return false;
    std::vector<char> buffer(static_cast<std::size_t>(count));
    in.read(buffer.data(), count);
    // A short stream would import the buffer's zeros as media text.
    if (in.bad() || in.gcount() != count)
        return false;
    return PCAT_import(session->ServerHandle(), buffer.data(), count, 1, nullptr) == 0;
}

bool CVelmarSync::MakeMediaLUT(Poco::SharedPtr<OstrelSession> session, bool byId,
                               std::map<std::string, std::string>* table)
{
    if (!session)
        throw Poco::NullPointerException();
    if (!session->ServerHandle())
        return false;
    int32_t* mids = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    if (PCAT_getMIDs(session->ServerHandle(), &mids, &names, &count, nullptr) != 0)
        return false;
    std::map<std::string, std::string> dropped;
    std::map<std::string, std::string>& out = table ? *table : dropped;
    const int32_t usable = (mids && names) ? count : 0;
    for (int32_t i = 0; i < usable; ++i) {
        if (mids[i] < 0)
            continue;
        const std::string id = Poco::NumberFormatter::format(mids[i]);
        const std::string name = names[i] ? names[i] : "";
        if (byId)
            out[id] = name;
        else
            out[name] = id;
    }
    if (names && count)
        freeStringList(names, count);
    if (mids)
        ostrel_free(mids);
    return true;
}
