// Looking at a server's paper catalog around the catalog apply handlers:
// its media by name, framework calls from the journal, and packages with a
// replaced media-list file.
#pragma once

#include "tests/sync/engine/ApplyTestSupport.h"

#include "platform/snedd/SneddStore.h"

#include <Poco/String.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipStream.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace catalog_test {

typedef kvt_common::OstrelSession::MediaCollection MediaCollection;

inline MediaCollection catalogOf(Poco::SharedPtr<kvt_common::OstrelSession> session)
{
    MediaCollection media;
    EXPECT_TRUE(CVelmarSync::LookupMediaCatalog({"DescriptiveName", "Dimension"}, session, &media, nullptr, nullptr));
    return media;
}

// The media of one name (in any case), in catalog order.
inline MediaCollection named(const MediaCollection& media, const std::string& name)
{
    MediaCollection out;
    for (const auto& item : media)
        if (Poco::icompare(item.name, name) == 0)
            out.push_back(item);
    return out;
}

// One attribute of each medium of the name, sorted.
inline std::vector<std::string> valuesOf(const MediaCollection& media, const std::string& name,
                                         const std::string& attribute)
{
    std::vector<std::string> out;
    for (const auto& item : named(media, name)) {
        const auto it = item.attributes.find(attribute);
        out.push_back(it == item.attributes.end() ? "<none>" : it->second);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::size_t calls(const std::string& address, const std::string& function)
{
    return session_test::journal(address, function).size();
}

// The media ids a function was called with.
inline std::vector<int> callMids(const std::string& address, const std::string& function)
{
    std::vector<int> mids;
    for (const auto& line : session_test::journal(address, function)) {
        Poco::JSON::Object::Ptr args = line->getObject("args");
        if (args && args->has("mid"))
            mids.push_back(args->getValue<int>("mid"));
    }
    return mids;
}

inline std::string entryPath(std::size_t index)
{
    return "/mediacatalogdesc/medialist/media" + std::to_string(index);
}

// The package of the run with some entries replaced (or added).
inline std::string repackage(apply_test::ApplyRun& run, const std::map<std::string, std::string>& replaced)
{
    std::stringstream out;
    Poco::Zip::Compress zip(out, true);
    std::map<std::string, std::string> entries = replaced;
    for (auto it = run.archive->headerBegin(); it != run.archive->headerEnd(); ++it) {
        if (entries.count(it->first))
            continue;
        run.package.clear();
        Poco::Zip::ZipInputStream in(run.package, it->second);
        std::string bytes;
        Poco::StreamCopier::copyToString(in, bytes);
        entries[it->first] = bytes;
    }
    // The manifest goes last, as the retrieval writes it.
    for (bool manifest : {false, true})
        for (const auto& e : entries)
            if ((e.first == "manifest") == manifest) {
                std::istringstream data(e.second);
                zip.addFile(data, Poco::DateTime(), Poco::Path(e.first, Poco::Path::PATH_UNIX));
            }
    zip.close();
    return out.str();
}

} // namespace catalog_test
