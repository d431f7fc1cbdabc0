// ICC profiles (ostrel_ICCM_*).
#include "platform/glimmet/GlimmetICCM.h"
#include "platform/glimmet/ColourStore.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

using namespace glimmet;

namespace {

const std::size_t kBlock = 8192;
const std::size_t kMaxProfileBytes = 256u << 20;

// One profile handle: a snapshot being read, or a profile being created.
// A profile is read from a descriptor held on its file, straight into the
// caller's buffer, rather than copied whole into memory first.
struct ProfileJob {
    ProfileJob() = default;
    ProfileJob(const ProfileJob&) = delete;
    ProfileJob& operator=(const ProfileJob&) = delete;
    ~ProfileJob()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::shared_ptr<osim::Server> server;
    bool creating = false;
    std::string data; // a profile being created
    int fd = -1;
    std::size_t size = 0;
    std::size_t offset = 0;
    std::size_t placeholderBlocks = 0; // reading a profile without data
    bool placeholder = false;
    int type = 0;
    std::string description;
    std::string name;
    bool failed = false;
};

std::mutex g_jobsMutex;
std::map<void*, std::shared_ptr<ProfileJob>> g_jobs;

ostrel_e_color_status st(int status)
{
    return static_cast<ostrel_e_color_status>(status);
}

// The handle is a tracked block, so a profile never closed shows at unload.
ostrel_ICCProfileHandle addJob(const std::shared_ptr<ProfileJob>& job)
{
    void* block = osim::allocBlock(sizeof(std::uint64_t), "iccprofile", job->server);
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    g_jobs[block] = job;
    return static_cast<ostrel_ICCProfileHandle>(block);
}

std::shared_ptr<ProfileJob> jobOf(ostrel_ICCProfileHandle profile)
{
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    auto it = g_jobs.find(profile);
    return it == g_jobs.end() ? nullptr : it->second;
}

void endJob(ostrel_ICCProfileHandle profile)
{
    {
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        g_jobs.erase(profile);
    }
    osim::releaseBlock(profile, {"iccprofile"}, "ostrel_ICCM_closeProfile");
}

const std::string& placeholderBlock()
{
    static const std::string block = [] {
        std::string b;
        const char unit[] = {'\xFF', '\xCC', '\x33', '\x00', '\x00'};
        for (int i = 0; i < 1638; ++i) {
            b.append(unit, sizeof(unit));
        }
        b.append(2, '\0');
        return b;
    }();
    return block;
}

// A call on a colour session of the resource "ICCM".
template <class Body>
ostrel_e_color_status iccmCall(OstrelSessionHandle* handle, const char* function, Body body)
{
    return st(osim::onSession(handle, "COLR", function, [&](osim::SubSession& session, osim::Call& call) -> int {
        auto it = session.values.find("resource");
        return it != session.values.end() && it->second == "ICCM" ? body(session, call) : OSTREL_E_HANDLE;
    }));
}

// A call on an open profile handle; a failed call spoils a profile being created.
template <class Body>
ostrel_e_color_status jobCall(ostrel_ICCProfileHandle profile, const char* function, Body body)
{
    auto job = jobOf(profile);
    if (!job) {
        return st(OSTREL_E_HANDLE);
    }
    int status = osim::runCall(job->server, function, [&](osim::Call& call) { return body(*job, call); });
    job->failed = job->failed || status != 0;
    return st(status);
}

bool descriptionTaken(osim::Server& server, const std::string& description)
{
    Profile found;
    return profileByDescription(server, description, found);
}

bool looksLikeIcc(const std::string& data)
{
    return data.size() >= 128 && data.compare(36, 4, "acsp") == 0;
}

osim::Json newProfileDoc(osim::Server& server, const ProfileJob& job, int number)
{
    osim::Json doc = new Poco::JSON::Object;
    doc->set("id", "%" + std::to_string(number));
    doc->set("type", typeName(job.type));
    doc->set("description", job.description);
    doc->set("name", job.name.empty() ? job.description : job.name);
    osim::Json descriptions = new Poco::JSON::Object;
    descriptions->set("en_US", job.description);
    doc->set("descriptions", descriptions);
    doc->set("locked", false);
    osim::Json props = new Poco::JSON::Object;
    // A new profile takes its type's template settings.
    const std::string templ = std::string("ICC.") + typeName(job.type) + ".TEMPLATE";
    for (const auto& entry : collectProperties(server, templ)) {
        props->set(entry.first.substr(templ.size() + 1), entry.second);
    }
    std::string space = job.data.substr(16, 4);
    space.erase(space.find_last_not_of(' ') + 1);
    props->set("COLORSPACE", space);
    props->set("VERSION", std::to_string(static_cast<unsigned char>(job.data[8])) + "." +
                              std::to_string(static_cast<unsigned char>(job.data[9]) >> 4));
    props->set("DATETIME", Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::ISO8601_FORMAT));
    props->set("ORIGFILENAME", (job.name.empty() ? std::string("profile") : job.name) + ".icc");
    props->set("VISIBLE", "YES");
    props->set("UPLOADABLE", "YES");
    doc->set("properties", props);
    doc->set("size", static_cast<std::int64_t>(job.data.size()));
    return doc;
}

// Makes a created profile exist; its id, or 0 with the refusal in status.
int commitProfile(ProfileJob& job, int& status)
{
    osim::Server& server = *job.server;
    int number = 0;
    server.locked([&] {
        if (descriptionTaken(server, job.description)) {
            status = OSTREL_E_EXISTS;
            return;
        }
        number = takeProfileNumber(server);
        osim::Json doc = newProfileDoc(server, job, number);
        // A printer profile comes with measurement data of its own, which the
        // profile names under "MEAS" (the server keeps that reference).
        if (job.type == ostrel_icc_output) {
            server.update(kPropertiesDoc, [&](osim::Json& colour) {
                osim::Json props = colour->getObject("properties");
                if (!props) {
                    props = new Poco::JSON::Object;
                    colour->set("properties", props);
                }
                std::string name = "%M" + std::to_string(number);
                while (props->has("DATANAME.MEAS." + name + ".DESC")) {
                    name += "X";
                }
                for (const char* field : {"DESC", "COMMENTS", "RECPAPER", "PRODCODE", "DATE"}) {
                    props->set("DATANAME.MEAS." + name + "." + field, std::string());
                }
                doc->getObject("properties")->set("MEAS", name);
                return true;
            });
        }
        server.writeBytes(profileDataPath(number), job.data);
        server.write(profileDocPath(number), doc);
    });
    return number;
}

} // namespace

extern "C" {

ostrel_e_color_status ostrel_ICCM_openProfile(OstrelSessionHandle* handle, const char* profileId, int32_t mode,
                                              ostrel_ICCProfileHandle* profile, void* reserved)
{
    (void)reserved;
    return iccmCall(handle, "ostrel_ICCM_openProfile", [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("id", textArg(profileId)).arg("mode", static_cast<std::int64_t>(mode));
        if (!profile || textArg(profileId).empty() || mode != ostrel_icc_open_read) {
            return OSTREL_E_ARGUMENT;
        }
        *profile = nullptr;
        Profile found;
        if (!findProfile(*session.server, profileId, found)) {
            return OSTREL_E_NOT_FOUND;
        }
        auto job = std::make_shared<ProfileJob>();
        job->server = session.server;
        job->fd = session.server->openBytes(profileDataPath(found.number), job->size);
        if (job->fd < 0) {
            auto size = static_cast<std::size_t>(found.doc->optValue<std::int64_t>("size", 0));
            job->placeholder = true;
            job->placeholderBlocks = std::max<std::size_t>(1, (size + kBlock - 1) / kBlock);
        }
        *profile = addJob(job);
        return 0;
    });
}

ostrel_e_color_status ostrel_ICCM_readProfile(ostrel_ICCProfileHandle profile, void* buffer, int32_t* size,
                                              void* reserved)
{
    (void)reserved;
    return jobCall(profile, "ostrel_ICCM_readProfile", [&](ProfileJob& job, osim::Call& call) -> int {
        if (job.creating || !buffer || !size || *size <= 0) {
            return OSTREL_E_ARGUMENT;
        }
        std::size_t room = static_cast<std::size_t>(*size);
        std::size_t n = 0;
        if (job.placeholder) {
            if (job.placeholderBlocks > 0) {
                n = std::min(room, kBlock);
                std::memcpy(buffer, placeholderBlock().data(), n);
                --job.placeholderBlocks;
            }
        } else {
            const std::size_t want = std::min(room, job.size - job.offset);
            while (n < want) {
                const ssize_t got = ::pread(job.fd, static_cast<char*>(buffer) + n, want - n,
                                            static_cast<off_t>(job.offset + n));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    return OSTREL_E_FAIL;
                }
                n += static_cast<std::size_t>(got);
            }
            job.offset += n;
        }
        *size = static_cast<int32_t>(n);
        call.arg("bytes", static_cast<std::int64_t>(n));
        return 0;
    });
}

ostrel_e_color_status ostrel_ICCM_closeProfile(ostrel_ICCProfileHandle profile, char** profileId, void* reserved)
{
    (void)reserved;
    if (profileId) {
        *profileId = nullptr;
    }
    auto job = jobOf(profile);
    if (!job) {
        if (profile) {
            osim::releaseBlock(profile, {"iccprofile"}, "ostrel_ICCM_closeProfile"); // journalled as a bad release
        }
        return st(OSTREL_E_HANDLE);
    }
    endJob(profile);
    // With a fault the handle is gone all the same and nothing was created.
    return st(osim::runCall(job->server, "ostrel_ICCM_closeProfile", [&](osim::Call& call) -> int {
        if (!job->creating) {
            return 0;
        }
        call.arg("description", job->description).arg("bytes", static_cast<std::int64_t>(job->data.size()));
        if (job->failed) {
            return OSTREL_E_FAIL;
        }
        if (!looksLikeIcc(job->data)) {
            return OSTREL_E_ARGUMENT;
        }
        int status = 0;
        int number = commitProfile(*job, status);
        if (status != 0) {
            return status;
        }
        std::string id = "%" + std::to_string(number);
        call.arg("id", id);
        if (profileId) {
            *profileId = osim::allocText(id, job->server);
        }
        return 0;
    }));
}

ostrel_e_color_status ostrel_ICCM_createProfile(OstrelSessionHandle* handle, ostrel_e_color_icc_type type,
                                                const char* description, const char* name,
                                                ostrel_ICCProfileHandle* profile, void* reserved)
{
    (void)reserved;
    return iccmCall(handle, "ostrel_ICCM_createProfile", [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("type", static_cast<std::int64_t>(type))
            .arg("description", textArg(description))
            .arg("name", textArg(name));
        if (!profile || textArg(description).empty() || typeName(type)[0] == '\0') {
            return OSTREL_E_ARGUMENT;
        }
        *profile = nullptr;
        if (!mayWrite(session)) {
            return OSTREL_E_AUTH;
        }
        if (descriptionTaken(*session.server, description)) {
            return OSTREL_E_EXISTS;
        }
        auto job = std::make_shared<ProfileJob>();
        job->server = session.server;
        job->creating = true;
        job->type = type;
        job->description = description;
        job->name = textArg(name);
        *profile = addJob(job);
        return 0;
    });
}

ostrel_e_color_status ostrel_ICCM_writeProfile(ostrel_ICCProfileHandle profile, const void* buffer, int32_t count,
                                               int32_t* written, void* reserved)
{
    (void)reserved;
    if (written) {
        *written = 0;
    }
    return jobCall(profile, "ostrel_ICCM_writeProfile", [&](ProfileJob& job, osim::Call& call) -> int {
        call.arg("count", static_cast<std::int64_t>(count));
        if (!job.creating || count < 0 || (count > 0 && !buffer) ||
            job.data.size() + static_cast<std::size_t>(count) > kMaxProfileBytes) {
            return OSTREL_E_ARGUMENT;
        }
        job.data.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
        if (written) {
            *written = count;
        }
        return 0;
    });
}

ostrel_e_color_status ostrel_ICCM_deleteProfile(OstrelSessionHandle* handle, const char* profileId, void* reserved)
{
    (void)reserved;
    return iccmCall(handle, "ostrel_ICCM_deleteProfile", [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("id", textArg(profileId));
        if (!mayWrite(session)) {
            return OSTREL_E_AUTH;
        }
        osim::Server& server = *session.server;
        int status = 0;
        server.locked([&] {
            Profile found;
            if (!findProfile(server, textArg(profileId), found)) {
                status = OSTREL_E_NOT_FOUND;
            } else if (found.doc->optValue<bool>("locked", false)) {
                status = OSTREL_E_LOCKED;
            } else if (profileInUse(server, found.number)) {
                status = OSTREL_E_IN_USE;
            } else {
                server.remove(profileDocPath(found.number));
                server.remove(profileDataPath(found.number));
            }
        });
        return status;
    });
}

ostrel_e_color_status ostrel_ICCM_getProfileDescriptions(OstrelSessionHandle* handle, const char* profileId,
                                                         char*** languages, char*** descriptions, int32_t* count,
                                                         void* reserved)
{
    (void)reserved;
    return iccmCall(handle, "ostrel_ICCM_getProfileDescriptions", [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("id", textArg(profileId));
        if (!languages || !descriptions || !count) {
            return OSTREL_E_ARGUMENT;
        }
        *languages = nullptr;
        *descriptions = nullptr;
        *count = 0;
        Profile found;
        if (!findProfile(*session.server, textArg(profileId), found)) {
            return OSTREL_E_NOT_FOUND;
        }
        std::vector<std::string> langs, texts;
        if (osim::Json byLanguage = found.doc->getObject("descriptions")) {
            for (const auto& entry : *byLanguage) {
                langs.push_back(entry.first);
                texts.push_back(textOf(entry.second));
            }
        }
        int32_t n = 0;
        *languages = giveList(langs, &n, session.server);
        *descriptions = giveList(texts, count, session.server);
        return 0;
    });
}

ostrel_e_color_status ostrel_ICCM_mapDescriptionToProfile(OstrelSessionHandle* handle, const char* description,
                                                          char** profileId, void* reserved)
{
    (void)reserved;
    return iccmCall(handle, "ostrel_ICCM_mapDescriptionToProfile", [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("description", textArg(description));
        if (!profileId || !description) {
            return OSTREL_E_ARGUMENT;
        }
        *profileId = nullptr;
        Profile profile;
        if (*description && profileByDescription(*session.server, description, profile)) {
            call.arg("id", profile.id());
            *profileId = osim::allocText(profile.id(), session.server);
            return 0;
        }
        return OSTREL_E_NOT_FOUND;
    });
}

} // extern "C"
