// Server files, kept under the server folder's "files/". The top-level
// directories are the server's volumes: they exist or not, nobody makes them.
#include "platform/tavik/TavikFiles.h"
#include "platform/tavik/TavikServerSide.h"
#include "platform/tavik/internal/SimLists.h"

#include <Poco/File.h>

#include <climits>
#include <fstream>

namespace {

const char* const kFamily = "FT";

// A server path as the relative path under the server folder ("files/a/b");
// "" for a path that is empty, the root or leaves the tree.
std::string localPath(const char* path)
{
    if (!path)
        return std::string();
    std::string rel = "files";
    int parts = 0;
    std::string p(path), part;
    p += '/';
    for (char c : p) {
        if (c != '/') {
            part += c;
            continue;
        }
        if (part.find("..") != std::string::npos) // never leaves the tree (nor reads as if it might)
            return std::string();
        if (!part.empty() && part != ".") {
            rel += "/" + part;
            ++parts;
        }
        part.clear();
    }
    return parts ? rel : std::string();
}

std::string parentOf(const std::string& rel)
{
    return rel.substr(0, rel.rfind('/'));
}

bool isFile(osim::Server& srv, const std::string& rel)
{
    Poco::File f(srv.path(rel));
    return f.exists() && f.isFile();
}

bool isDirectory(osim::Server& srv, const std::string& rel)
{
    Poco::File f(srv.path(rel));
    return f.exists() && f.isDirectory();
}

// Runs body(server, local path, call) for a path that stays inside the tree.
template <class Body>
OstrelStatus onFile(OstrelSessionHandle* session, const char* function, const char* path, Body&& body)
{
    return osim::onSession(session, kFamily, function, [&](osim::SubSession& sub, osim::Call& call) {
        call.arg("path", tavik::str(path));
        std::string rel = localPath(path);
        return rel.empty() ? int(OSTREL_E_ARGUMENT) : int(body(*sub.server, rel, call));
    });
}

} // namespace

extern "C" {

OstrelStatus FT_openSession(OstrelServerHandle* server, OstrelSessionHandle* session, void*)
{
    return osim::openSession(server, session, kFamily, "FT_openSession");
}

OstrelStatus FT_closeSession(OstrelSessionHandle* session, void*)
{
    return osim::closeSession(session, kFamily, "FT_closeSession");
}

OstrelStatus FT_getFileLength(OstrelSessionHandle* session, const char* path, int32_t* length, void*)
{
    return onFile(session, "FT_getFileLength", path, [&](osim::Server& srv, const std::string& rel, osim::Call& call) {
        if (!length)
            return int(OSTREL_E_ARGUMENT);
        if (!isFile(srv, rel))
            return int(OSTREL_E_NOT_FOUND);
        Poco::File::FileSize size = Poco::File(srv.path(rel)).getSize();
        if (size > static_cast<Poco::File::FileSize>(INT32_MAX))
            return int(OSTREL_E_FAIL);
        *length = static_cast<int32_t>(size);
        call.arg("length", static_cast<std::int64_t>(size));
        return 0;
    });
}

OstrelStatus FT_read(OstrelSessionHandle* session, const char* path, void* buffer, int32_t offset, int32_t* size,
                     void*)
{
    return onFile(session, "FT_read", path, [&](osim::Server& srv, const std::string& rel, osim::Call& call) {
        if (!buffer || !size || *size < 0 || offset < 0)
            return int(OSTREL_E_ARGUMENT);
        call.arg("offset", std::int64_t(offset)).arg("size", std::int64_t(*size));
        if (!isFile(srv, rel))
            return int(OSTREL_E_NOT_FOUND);
        // Files are replaced by rename, so an open stream reads one whole version.
        std::ifstream in(srv.path(rel), std::ios::binary);
        in.seekg(0, std::ios::end);
        std::streamoff end = in.tellg();
        std::streamoff count = offset >= end ? 0 : std::min<std::streamoff>(*size, end - offset);
        if (count > 0) {
            in.seekg(offset);
            in.read(static_cast<char*>(buffer), count);
            if (in.gcount() != count)
                return int(OSTREL_E_FAIL);
        }
        *size = static_cast<int32_t>(count);
        return 0;
    });
}

OstrelStatus FT_fileExists(OstrelSessionHandle* session, const char* path, int32_t* exists, void*)
{
    return onFile(session, "FT_fileExists", path, [&](osim::Server& srv, const std::string& rel, osim::Call& call) {
        if (!exists)
            return int(OSTREL_E_ARGUMENT);
        *exists = isFile(srv, rel) ? 1 : isDirectory(srv, rel) ? 2 : 0;
        call.arg("exists", std::int64_t(*exists));
        return 0;
    });
}

OstrelStatus FT_delete(OstrelSessionHandle* session, const char* path, void*)
{
    return onFile(session, "FT_delete", path, [&](osim::Server& srv, const std::string& rel, osim::Call&) {
        int status = 0;
        srv.locked([&] {
            if (isDirectory(srv, rel))
                status = OSTREL_E_ARGUMENT;
            else if (!isFile(srv, rel))
                status = OSTREL_E_NOT_FOUND;
            else
                status = srv.remove(rel) ? 0 : OSTREL_E_FAIL;
        });
        return status;
    });
}

OstrelStatus FT_mkdir(OstrelSessionHandle* session, const char* path, void*)
{
    return onFile(session, "FT_mkdir", path, [&](osim::Server& srv, const std::string& rel, osim::Call&) {
        if (rel.find('/', std::string("files/").size()) == std::string::npos) // a volume
            return int(OSTREL_E_ARGUMENT);
        int status = 0;
        srv.locked([&] {
            if (isFile(srv, rel) || isDirectory(srv, rel))
                status = OSTREL_E_EXISTS;
            else if (!isDirectory(srv, parentOf(rel)))
                status = OSTREL_E_NOT_FOUND;
            else
                Poco::File(srv.path(rel)).createDirectory();
        });
        return status;
    });
}

OstrelStatus FT_write(OstrelSessionHandle* session, const char* path, const void* data, int32_t offset,
                      int32_t size, void*)
{
    return onFile(session, "FT_write", path, [&](osim::Server& srv, const std::string& rel, osim::Call& call) {
        if (offset < 0 || size < 0 || (!data && size > 0))
            return int(OSTREL_E_ARGUMENT);
        call.arg("offset", std::int64_t(offset)).arg("size", std::int64_t(size));
        int status = 0;
        srv.locked([&] {
            if (isDirectory(srv, rel) || !isDirectory(srv, parentOf(rel))) {
                status = isDirectory(srv, rel) ? OSTREL_E_ARGUMENT : OSTREL_E_NOT_FOUND;
                return;
            }
            std::string bytes;
            if (offset > 0)
                srv.readBytes(rel, bytes);
            std::size_t end = std::size_t(offset) + std::size_t(size);
            if (bytes.size() < end)
                bytes.resize(end, '\0');
            if (size > 0)
                bytes.replace(std::size_t(offset), std::size_t(size), static_cast<const char*>(data), std::size_t(size));
            srv.writeBytes(rel, bytes);
        });
        return status;
    });
}

} // extern "C"
