// The package's media entries and their pairing with equal server entries.
#include "sync/engine/MediaCatalogApply.h"

#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Zip/ZipStream.h>

#include <cstring>

using kvt_common::OstrelSession;

namespace velmar_catalog {

const std::vector<std::string>& keyColumns()
{
    static const std::vector<std::string> columns{"DescriptiveName", "Dimension"};
    return columns;
}

std::string nameKey(const std::string& name)
{
    return Poco::toLower(name);
}

std::unordered_map<std::string, std::vector<std::size_t>> indexByName(const MediaCollection& media)
{
    std::unordered_map<std::string, std::vector<std::size_t>> byName;
    for (std::size_t i = 0; i < media.size(); ++i)
        byName[nameKey(media[i].name)].push_back(i);
    return byName;
}

bool sameMedia(const MediaItem& a, const MediaItem& b)
{
    MediaCollection result;
    OstrelSession::CompareMediaByName({a}, {b}, &result);
    return !result.empty() && (result[0].flags & OstrelSession::MEDIA_MATCHED) != 0;
}

namespace {

// The whole package entry; false when it is missing or cannot be read.
bool readEntry(std::istream& package, Poco::Zip::ZipArchive& archive, const std::string& name, std::string* text)
{
    const auto header = archive.findHeader(name);
    if (header == archive.headerEnd())
        return false;
    try {
        package.clear();
        Poco::Zip::ZipInputStream in(package, header->second);
        std::string bytes;
        char block[8192];
        while (in.read(block, sizeof block) || in.gcount() > 0)
            bytes.append(block, static_cast<std::size_t>(in.gcount()));
        if (in.bad())
            return false;
        text->assign(bytes.c_str(), std::strlen(bytes.c_str()));
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

PackageMedia readPackageMedia(Poco::JSON::Object::Ptr settings, const std::string& itemPath, std::istream& package,
                              Poco::Zip::ZipArchive& archive, std::string* text, MediaCollection* update)
{
    Poco::JSON::Array::Ptr entries;
    if (settings) {
        const Poco::Dynamic::Var edition = settings->has("jsonedition") ? settings->get("jsonedition")
                                                                        : Poco::Dynamic::Var();
        if (edition.type() == typeid(Poco::JSON::Array::Ptr))
            entries = edition.extract<Poco::JSON::Array::Ptr>();
        else if (edition.type() == typeid(std::string) && !edition.extract<std::string>().empty())
            OstrelSession::ParseJSON<Poco::JSON::Array::Ptr>(edition, entries);
    }
    if (!entries)
        return PackageMedia::NoDescription;
    std::string listText;
    if (!readEntry(package, archive, Poco::Path(itemPath, Poco::Path::PATH_UNIX).getBaseName(), &listText))
        return PackageMedia::NotInPackage;
    if (!listText.empty() && !CVelmarSync::ConvertMediaCatalog(listText, &entries))
        return PackageMedia::NotConvertible;
    MediaCollection media;
    try {
        if (!CVelmarSync::ConvertMediaCatalog(keyColumns(), entries, &media, nullptr, nullptr))
            return PackageMedia::NotConvertible;
    } catch (const Poco::Exception&) {
        return PackageMedia::NotConvertible;
    }
    if (text)
        *text = std::move(listText);
    if (update)
        *update = std::move(media);
    return PackageMedia::Read;
}

} // namespace velmar_catalog
