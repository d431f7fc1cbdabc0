// Server files, sending a file as a job, reboot and restart.
#include "sync/session/OstrelSession.h"

#include "platform/tavik/TavikFiles.h"
#include "platform/tavik/TavikJobs.h"
#include "platform/tavik/TavikServer.h"

#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <vector>

namespace kvt_common {

namespace {
const int32_t kPart = 32767;

template <typename Fn>
bool withFileSession(OstrelServerHandle* server, Fn fn)
{
    if (!server)
        return false;
    OstrelSessionHandle ft{};
    if (FT_openSession(server, &ft, nullptr) != 0)
        return false;
    const bool ok = fn(&ft);
    FT_closeSession(&ft, nullptr);
    return ok;
}
} // namespace

bool OstrelSession::ReadFile(const std::string& path, std::ostream& out)
{
    return withFileSession(m_server, [&](OstrelSessionHandle* ft) { return ReadFile(ft, path, out); });
}

bool OstrelSession::WriteFile(const std::string& path, std::istream& in)
{
    return withFileSession(m_server, [&](OstrelSessionHandle* ft) { return WriteFile(ft, path, in); });
}

bool OstrelSession::ReadFile(OstrelSessionHandle* ft, const std::string& path, std::ostream& out)
{
    if (!ft || path.empty())
        return false;
    int32_t length = 0;
    if (FT_getFileLength(ft, path.c_str(), &length, nullptr) != 0 || length < 1)
        return false;
    std::vector<char> buffer(kPart);
    int32_t offset = 0;
    while (offset < length) {
        int32_t size = kPart;
        if (FT_read(ft, path.c_str(), buffer.data(), offset, &size, nullptr) != 0)
            break;
        // A server that answers with nothing before the end would loop for ever: a failure.
        if (size <= 0)
            break;
        out.write(buffer.data(), size);
        offset += size;
    }
    return offset >= length;
}

bool OstrelSession::WriteFile(OstrelSessionHandle* ft, const std::string& path, std::istream& in)
{
    std::string content;
    Poco::StreamCopier::copyToString(in, content, 8192);
    // A stream that failed on the way holds no whole file.
    if (!ft || path.empty() || in.bad())
        return false;
    const auto size = static_cast<int32_t>(content.size());
    int32_t exists = 0;
    if (FT_fileExists(ft, path.c_str(), &exists, nullptr) == 0 && exists) {
        // Written over in place, so the old file stays when the write fails (a server
        // going away between a delete and the write would lose it). Only a server that
        // kept a longer old file gets the delete and a second write.
        if (FT_write(ft, path.c_str(), content.data(), 0, size, nullptr) != 0)
            return false;
        int32_t length = -1;
        if (FT_getFileLength(ft, path.c_str(), &length, nullptr) == 0 && length == size)
            return true;
        FT_delete(ft, path.c_str(), nullptr);
    } else {
        Poco::Path p(path, Poco::Path::PATH_UNIX);
        if (p.depth() > 1) {
            std::string prefix = (p.isAbsolute() ? "/" : "") + p.directory(0);
            for (int i = 1; i < p.depth(); ++i) {
                prefix += "/" + p.directory(i);
                FT_mkdir(ft, prefix.c_str(), nullptr);
            }
        }
    }
    return FT_write(ft, path.c_str(), content.data(), 0, size, nullptr) == 0;
}

bool OstrelSession::DownloadFile(const std::string& path, const std::string& second, const std::string& destination,
                                 std::string* jobId)
{
    if (!m_server || destination.empty())
        return false;
    OstrelSessionHandle dl{};
    if (DL_openSession(m_server, destination.c_str(), path.c_str(), second.c_str(), &dl, nullptr) != 0)
        return false;
    std::vector<char> id(OSTREL_JOB_ID_SIZE + 1, '\0');
    const bool ok = DL_getJobID(&dl, id.data(), nullptr) == 0 && DL_writeFile(&dl, path.c_str(), nullptr) == 0;
    if (ok && jobId)
        *jobId = id.data();
    DL_closeSession(&dl, nullptr);
    return ok;
}

bool OstrelSession::RebootVelmar()
{
    return m_server && SERVER_reboot(m_server, nullptr) == 0;
}

bool OstrelSession::RestartVelmar()
{
    return m_server && SERVER_restart(m_server, nullptr) == 0;
}

} // namespace kvt_common
