// The package's media entries and their pairing with equal server entries.
#include "sync/engine/MediaCatalogApply.h"
#include "sync/engine/PackageEntryReader.h"

#include <Poco/JSON/Handler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Zip/ZipStream.h>

#include <algorithm>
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

NameIndex indexByName(const MediaCollection& media)
{
    NameIndex byName;
    byName.reserve(media.size());
    for (std::size_t i = 0; i < media.size(); ++i)
        byName[nameKey(media[i].name)].push_back(i);
    return byName;
}

NameIndex indexByKey(const std::vector<std::string>& keys)
{
    NameIndex byName;
    byName.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        byName[keys[i]].push_back(i);
    return byName;
}

bool sameMedia(const MediaItem& a, const MediaItem& b)
{
    return Poco::icompare(a.name, b.name) == 0 && OstrelSession::SameMediaAttributes(a, b);
}

namespace {

// The whole package entry; false when it is missing or cannot be read.
// Past the package entry limits: velmar_package::EntryTooLarge.
bool readEntry(std::istream& package, Poco::Zip::ZipArchive& archive, const std::string& name, std::string* text)
{
    const auto header = archive.findHeader(name);
    if (header == archive.headerEnd())
        return false;
    try {
        bool whole = false;
        std::string bytes = CVelmarSync::ReadPackageEntry(package, header->second, &whole);
        if (!whole)
            return false;
        bytes.resize(std::strlen(bytes.c_str()));
        *text = std::move(bytes);
        return true;
    } catch (const velmar_package::EntryTooLarge&) {
        throw;
    } catch (...) {
        return false;
    }
}

// Whether a text parses as a JSON array, without building it.
class ArrayCheck : public Poco::JSON::Handler
{
public:
    static bool isArray(const std::string& text)
    {
        // The manifest's count may have parsed this very text already.
        const velmar_package::CountedShape counted = velmar_package::CountedShapeOf(text);
        if (counted != velmar_package::CountedShape::Unknown)
            return counted == velmar_package::CountedShape::Array;
        Poco::SharedPtr<ArrayCheck> check = new ArrayCheck;
        try {
            Poco::JSON::Parser parser(check);
            parser.parse(text);
        } catch (...) {
            return false;
        }
        return check->m_top == Top::Array;
    }

    void reset() override { m_top = Top::None; }
    void startObject() override { first(Top::Other); }
    void endObject() override {}
    void startArray() override { first(Top::Array); }
    void endArray() override {}
    void key(const std::string&) override {}
    void null() override { first(Top::Other); }
    void value(int) override { first(Top::Other); }
    void value(unsigned) override { first(Top::Other); }
    void value(Poco::Int64) override { first(Top::Other); }
    void value(Poco::UInt64) override { first(Top::Other); }
    void value(const std::string&) override { first(Top::Other); }
    void value(double) override { first(Top::Other); }
    void value(bool) override { first(Top::Other); }

private:
    enum class Top { None, Array, Other };
    void first(Top top)
    {
        if (m_top == Top::None)
            m_top = top;
    }
    Top m_top = Top::None;
};

} // namespace

PackageMedia readPackageMedia(Poco::JSON::Object::Ptr settings, const std::string& itemPath, std::istream& package,
                              Poco::Zip::ZipArchive& archive, std::string* text, MediaCollection* update,
                              std::string* problem)
{
    Poco::JSON::Array::Ptr entries;
    // Read in place: the description can be long, and Object::get copies it.
    static const Poco::Dynamic::Var none;
    const Poco::Dynamic::Var* found = &none;
    if (settings)
        for (const auto& member : *settings)
            if (member.first == "jsonedition") {
                found = &member.second;
                break;
            }
    const Poco::Dynamic::Var& edition = *found;
    const bool editionText = edition.type() == typeid(std::string) && !edition.extract<std::string>().empty();
    if (edition.type() == typeid(Poco::JSON::Array::Ptr)) {
        entries = edition.extract<Poco::JSON::Array::Ptr>();
        if (!entries)
            return PackageMedia::NoDescription;
    } else if (!editionText || !ArrayCheck::isArray(edition.extract<std::string>())) {
        return PackageMedia::NoDescription;
    }
    const std::string entryName = Poco::Path(itemPath, Poco::Path::PATH_UNIX).getBaseName();
    std::string listText;
    MediaCollection media;
    try {
        if (!readEntry(package, archive, entryName, &listText))
            return PackageMedia::NotInPackage;
        // The media list replaces the description, which is built only when
        // the list is empty. The list's entries are made as it is counted.
        if (listText.empty()) {
            if (!entries && !OstrelSession::ParseJSON<Poco::JSON::Array::Ptr>(edition, entries))
                return PackageMedia::NoDescription;
            if (!CVelmarSync::ConvertMediaCatalog(keyColumns(), entries, &media, nullptr, nullptr))
                return PackageMedia::NotConvertible;
        } else {
            velmar_package::MediaListCount count(listText, entryName);
            if (!CVelmarSync::ConvertMediaListText(keyColumns(), listText, &media, nullptr, nullptr, std::ref(count)))
                return PackageMedia::NotConvertible;
        }
    } catch (const velmar_package::EntryTooLarge& e) {
        if (problem)
            *problem = e.message();
        return PackageMedia::TooLarge;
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
