// ICC profiles: the profile database, localized descriptions, copying profile
// data in both directions, lookup by description and deletion.
#include "sync/SyncLog.h"
#include "sync/session/OstrelSession.h"

#include "platform/tavik/TavikMemory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kvt_common {

namespace OstrelSessionLookupICCColorType {
Poco::Mutex mutex;
} // namespace OstrelSessionLookupICCColorType

namespace {

const std::string kBOM = "\xEF\xBB\xBF";
const std::size_t kBlock = 8192;

std::string withPercent(const std::string& id)
{
    return !id.empty() && id[0] == '%' ? id : "%" + id;
}

std::string withBOM(const std::string& text)
{
    return text.empty() || text.compare(0, 3, kBOM) == 0 ? text : kBOM + text;
}

std::string withoutBOM(const std::string& text)
{
    return text.compare(0, 3, kBOM) == 0 ? text.substr(3) : text;
}

// What the server gives for profile data it cannot hand out.
const std::vector<char>& placeholderBlock()
{
    static const std::vector<char> block = [] {
        std::vector<char> b;
        b.reserve(kBlock);
        for (int i = 0; i < 1638; ++i)
            for (unsigned char c : {0xFF, 0xCC, 0x33, 0x00, 0x00})
                b.push_back(static_cast<char>(c));
        b.push_back(0);
        b.push_back(0);
        return b;
    }();
    return block;
}

// One try of the description lookup.
bool mapDescription(OstrelSessionHandle* iccm, const std::string& description, std::string* id)
{
    char* found = nullptr;
    const bool ok = ostrel_ICCM_mapDescriptionToProfile(iccm, description.c_str(), &found, nullptr) == 0 && found;
    if (ok && id)
        *id = found;
    if (found)
        ostrel_free(found);
    return ok;
}

// Room for one read of a profile, handed on once the read is done.
class StreamSink
{
public:
    explicit StreamSink(std::ostream& out) : m_out(out) {}
    char* room(std::size_t block)
    {
        // Only what the server fills is looked at, so the buffer is not cleared first.
        if (!m_buffer)
            m_buffer.reset(new char[block]);
        return m_buffer.get();
    }
    void take(std::size_t given) { m_out.write(m_buffer.get(), static_cast<std::streamsize>(given)); }
    void none() {}

private:
    std::ostream& m_out;
    std::unique_ptr<char[]> m_buffer;
};

// Reads land in the string itself while its reserved room holds a block
// (a copy sized beforehand comes without copying it again).
class StringSink
{
public:
    explicit StringSink(std::string& out) : m_out(out) {}
    char* room(std::size_t block)
    {
        m_at = m_out.size();
        m_direct = m_out.capacity() - m_at >= block;
        if (m_direct) {
            m_out.resize(m_at + block);
            return &m_out[m_at];
        }
        if (!m_buffer)
            m_buffer.reset(new char[block]);
        return m_buffer.get();
    }
    void take(std::size_t given)
    {
        if (m_direct)
            m_out.resize(m_at + given);
        else
            m_out.append(m_buffer.get(), given);
    }
    // A read that gave nothing.
    void none()
    {
        if (m_direct)
            m_out.resize(m_at);
    }

private:
    std::string& m_out;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_at = 0;
    bool m_direct = false;
};

// A profile's data read into the sink, up to a placeholder block.
template <class Sink>
bool readProfileBlocks(OstrelSessionHandle* iccm, const std::string& profileId, std::size_t blockSize, Sink& sink)
{
    if (!iccm)
        return false;
    ostrel_ICCProfileHandle profile = nullptr;
    if (ostrel_ICCM_openProfile(iccm, withPercent(profileId).c_str(), ostrel_icc_open_read, &profile, nullptr) != 0)
        return false;
    // Whole 8 KB blocks, so that a placeholder block is seen at the same
    // place whatever the block size.
    const std::size_t block = std::max(kBlock, blockSize / kBlock * kBlock);
    const std::vector<char>& placeholder = placeholderBlock();
    bool ok = false;
    for (bool placeholderSeen = false; !placeholderSeen;) {
        char* buffer = sink.room(block);
        int32_t size = static_cast<int32_t>(block);
        if (ostrel_ICCM_readProfile(profile, buffer, &size, nullptr) != 0) {
            sink.none();
            break;
        }
        if (size <= 0) {
            sink.none();
            ok = true;
            break;
        }
        std::size_t given = std::min<std::size_t>(static_cast<std::size_t>(size), block);
        for (std::size_t at = 0; at + kBlock <= given; at += kBlock)
            if (std::equal(placeholder.begin(), placeholder.end(), buffer + at)) {
                placeholderSeen = true;
                given = at;
                break;
            }
        sink.take(given);
    }
    ostrel_ICCM_closeProfile(profile, nullptr, nullptr);
    return ok;
}

} // namespace

bool OstrelSession::MakeProfileDB(const PropertyList& pairs, ProfileDB* db)
{
    ProfileKeyMap profiles;
    for (const auto& pair : pairs) {
        const std::string::size_type dot = pair.first.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == pair.first.size() || pair.first[0] != '%')
            continue;
        profiles[pair.first.substr(1, dot - 1)].emplace(pair.first.substr(dot + 1), pair.second);
    }
    if (!db)
        return true;
    for (const auto& profile : profiles) {
        const auto type = profile.second.find("TYPE");
        (*db)[type != profile.second.end() ? type->second : "unknown"].emplace(profile.first, profile.second);
    }
    return true;
}

ostrel_e_color_icc_type OstrelSession::LookupICCColorType(const std::string& name)
{
    static std::map<std::string, ostrel_e_color_icc_type> types;
    {
        Poco::Mutex::ScopedLock lock(OstrelSessionLookupICCColorType::mutex);
        if (types.empty())
            types = {{"RGBSOURCE", ostrel_icc_rgbsource}, {"SIMULATION", ostrel_icc_simulation},
                     {"OUTPUT", ostrel_icc_output},       {"NAMEDCOLOR", ostrel_icc_namedcolor},
                     {"DEVICELINK", ostrel_icc_devicelink}, {"EMULATION", ostrel_icc_emulation}};
    }
    const auto it = types.find(name);
    return it == types.end() ? ostrel_icc_none : it->second;
}

bool OstrelSession::RetrieveLocalizedProfileDescription(OstrelSessionHandle* iccm, const std::string& profileId,
                                                        const std::string& language, std::string* description)
{
    if (!m_server || !iccm)
        return false;
    const std::string wanted = language.empty() ? "en_US" : language;
    char** languages = nullptr;
    char** descriptions = nullptr;
    int32_t count = 0;
    bool found = false;
    if (ostrel_ICCM_getProfileDescriptions(iccm, withPercent(profileId).c_str(), &languages, &descriptions, &count,
                                           nullptr) == 0 &&
        languages && descriptions)
        for (int32_t i = 0; i < count && !found; ++i)
            if (languages[i] && wanted == languages[i]) {
                found = true;
                if (description)
                    *description = descriptions[i] ? descriptions[i] : "";
            }
    if (languages && count)
        freeStringList(languages, count);
    if (descriptions && count)
        freeStringList(descriptions, count);
    return found;
}

bool OstrelSession::RetrieveLocalizedProfileDescription(const std::string& device, const std::string& resource,
                                                        const std::string& access, const std::string& profileId,
                                                        const std::string& language, std::string* description)
{
    OstrelSessionHandle color{};
    if (!m_server || !OpenCOLRSession(m_server, device, resource, access, &color))
        return false;
    const bool ok = RetrieveLocalizedProfileDescription(&color, profileId, language, description);
    ostrel_COLR_closeSession(&color, nullptr);
    return ok;
}

bool OstrelSession::OpenICCProfile(OstrelSessionHandle* iccm, const std::string& profileId,
                                   ostrel_ICCProfileHandle* profile)
{
    if (!iccm || !profile || profileId.empty())
        return false;
    return ostrel_ICCM_openProfile(iccm, profileId.c_str(), ostrel_icc_open_read, profile, nullptr) == 0;
}

bool OstrelSession::CloseICCProfile(ostrel_ICCProfileHandle profile)
{
    if (!profile)
        return false;
    ostrel_ICCM_closeProfile(profile, nullptr, nullptr);
    return true;
}

bool OstrelSession::UploadProfile(OstrelSessionHandle* iccm, const std::string& profileId, std::ostream& out,
                                 std::size_t blockSize)
{
    StreamSink sink(out);
    return readProfileBlocks(iccm, profileId, blockSize, sink);
}

bool OstrelSession::UploadProfile(OstrelSessionHandle* iccm, const std::string& profileId, std::string& out,
                                 std::size_t blockSize)
{
    StringSink sink(out);
    return readProfileBlocks(iccm, profileId, blockSize, sink);
}

bool OstrelSession::DownloadProfile(OstrelSessionHandle* iccm, const std::string& colorType, const std::string& name,
                                    const std::string& description, std::istream& in, std::string* profileId)
{
    // A stream that cannot be read at all would make an empty profile.
    if (!iccm || !in.good())
        return false;
    const ostrel_e_color_icc_type type = LookupICCColorType(colorType);
    if (type == ostrel_icc_none)
        return false;
    const std::string marked = withBOM(description);
    Poco::Logger& log = Ombrix::AppLogger();
    ostrel_ICCProfileHandle profile = nullptr;
    if (ostrel_ICCM_createProfile(iccm, type, marked.c_str(), name.c_str(), &profile, nullptr) != 0) {
        log.warning("Open failed to create profile: " + name + " (" + marked + ")");
        return false;
    }
    // A profile whose data did not all arrive is not a created profile.
    bool complete = true;
    std::vector<char> buffer(kBlock);
    while (complete && in.good()) {
        in.read(buffer.data(), static_cast<std::streamsize>(kBlock));
        if (in.bad()) {
            complete = false;
            break;
        }
        const int32_t count = static_cast<int32_t>(in.gcount());
        if (count <= 0)
            continue;
        int32_t written = 0;
        if (ostrel_ICCM_writeProfile(profile, buffer.data(), count, &written, nullptr) != 0 || written != count)
            complete = false;
    }
    if (complete)
        log.debug("Finished profile: " + name + " (" + marked + ")");
    else
        log.warning("Failed to write profile: " + name + " (" + marked + ")");
    char* created = nullptr;
    const bool closed = ostrel_ICCM_closeProfile(profile, &created, nullptr) == 0 && created;
    std::string id = created ? created : "";
    if (created)
        ostrel_free(created);
    if (closed && !complete) {
        // Take back what the server made of the partial data.
        ostrel_ICCM_deleteProfile(iccm, withPercent(id).c_str(), nullptr);
        return false;
    }
    if (!closed)
        return false;
    if (profileId)
        *profileId = !id.empty() && id[0] == '%' ? id.substr(1) : id;
    return true;
}

bool OstrelSession::DeleteProfile(OstrelSessionHandle* iccm, const std::string& profileId)
{
    if (!iccm)
        return false;
    const std::string id = withPercent(profileId);
    if (ostrel_ICCM_deleteProfile(iccm, id.c_str(), nullptr) == 0)
        return true;
    Ombrix::AppLogger().warning("Failed to delete profile: " + id);
    return false;
}

bool OstrelSession::LookupProfileByDescription(OstrelSessionHandle* iccm, const std::string& description,
                                               std::string* profileId)
{
    if (!iccm)
        return false;
    const std::string bare = withoutBOM(description);
    return mapDescription(iccm, withBOM(description), profileId) || mapDescription(iccm, bare, profileId) ||
           mapDescription(iccm, "ICC:///" + bare, profileId);
}

bool OstrelSession::DeleteProfileByDescription(OstrelSessionHandle* iccm, const std::string& description,
                                               std::string* profileId)
{
    if (!iccm)
        return false;
    std::string id;
    if (!LookupProfileByDescription(iccm, description, &id)) {
        Ombrix::AppLogger().warning("DeleteProfileByDescription: failed to map profile description: " + description);
        return false;
    }
    if (!id.empty() && profileId)
        *profileId = id;
    return DeleteProfile(iccm, id);
}

} // namespace kvt_common
