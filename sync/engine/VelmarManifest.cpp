// Item paths, selection maps, manifest files and package entries.
#include "sync/engine/VelmarSync.h"
#include "sync/engine/PackageEntryReader.h"
#include "sync/engine/PackageWriter.h"
#include "sync/SyncLog.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>

#include <algorithm>
#include <sstream>

namespace {

Poco::JSON::Object::Ptr nodeObject(const Poco::Dynamic::Var& node)
{
    return CVelmarSync::Extract<Poco::JSON::Object::Ptr>(node);
}

void status(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, const std::string& line)
{
    iface->UpdateDirectiveStatus(directiveId, line, "");
}

} // namespace

std::string CVelmarSync::NormalisePath(const std::string& itemPath)
{
    Poco::StringTokenizer pieces(itemPath, "/",
                                 Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    std::string path;
    for (const auto& piece : pieces)
        path += "/" + piece;
    return path.empty() ? "/" : path;
}

std::string CVelmarSync::ChildPath(const std::string& parentPath, const std::string& name)
{
    if (!parentPath.empty() && parentPath.back() == '/')
        return parentPath + name;
    return parentPath + "/" + name;
}

bool CVelmarSync::LookupSetting(const SelectionMap& selection, const std::string& itemPath, bool defaultValue)
{
    auto it = selection.find(NormalisePath(itemPath));
    if (it == selection.end())
        return defaultValue;
    return it->second == "true";
}

bool CVelmarSync::PackageEntryName(const std::string& itemPath, std::string* name)
{
    if (name)
        name->clear();
    const size_t start = itemPath.find_first_not_of("/\\");
    if (start == std::string::npos)
        return false;
    const std::string entry = itemPath.substr(start);
    if (entry.find('\\') != std::string::npos)
        return false;
    // Every piece must name something inside the package's own folders.
    size_t from = 0;
    for (;;) {
        const size_t slash = entry.find('/', from);
        const std::string piece = entry.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    if (name)
        *name = entry;
    return true;
}

bool CVelmarSync::AddPackageEntry(Poco::Zip::Compress& package, const std::string& itemPath, std::istream& data)
{
    std::string name;
    if (!PackageEntryName(itemPath, &name))
        return false;
    // The whole name as a file name: the writer adds no folder entries then.
    Poco::Path path;
    path.setFileName(name);
    package.addFile(data, Poco::DateTime(), path, Poco::Zip::ZipCommon::CM_DEFLATE,
                    Poco::Zip::ZipCommon::CL_MAXIMUM);
    return true;
}

bool CVelmarSync::AddPackageFile(Poco::Zip::Compress& package, const std::string& itemPath, std::string data) const
{
    std::string name;
    if (!PackageEntryName(itemPath, &name))
        return false;
    if (m_packageWriter && &package == m_readersZip) {
        m_packageWriter->add(name, std::move(data));
        return true;
    }
    std::istringstream in(std::move(data));
    return AddPackageEntry(package, name, in);
}

std::string CVelmarSync::PackageFileBuffer(Poco::Zip::Compress& package) const
{
    return m_packageWriter && &package == m_readersZip ? m_packageWriter->buffer() : std::string();
}

bool CVelmarSync::WriteManifest(QORQuellisExt::ICloudInterface* iface, const std::string&, std::ostream& output,
                                const Poco::Dynamic::Var& manifest)
{
    if (!iface)
        return false;
    Poco::Zip::Compress zip(output, true, false);
    std::stringstream text;
    Poco::JSON::Stringifier::condense(manifest, text);
    zip.addFile(text, Poco::DateTime(), Poco::Path("manifest", Poco::Path::PATH_UNIX),
                Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_MAXIMUM);
    zip.close();
    output.flush();
    return true;
}

bool CVelmarSync::ReadManifest(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                               std::istream& input, Poco::Dynamic::Var* manifest)
{
    if (!iface)
        return false;
    input.clear();
    input.seekg(0, std::ios::end);
    std::streamoff size = input.fail() ? 0 : static_cast<std::streamoff>(input.tellg());
    if (size < 0)
        size = 0;
    status(iface, directiveId, Poco::format("Configuration size: %?i", static_cast<Poco::Int64>(size)));
    input.clear();
    input.seekg(0, std::ios::beg);
    if (input.fail()) {
        Ombrix::AppLogger().error("Readmanifest: Can't seek to start of file");
        return false;
    }
    status(iface, directiveId, "Readmanifest: Extracting manifest...");
    try {
        velmar_package::CheckDirectory(input);
        Poco::Zip::ZipArchive archive(input);
        auto entry = archive.findHeader("manifest");
        if (entry == archive.headerEnd()) {
            status(iface, directiveId, "Unable to extract manifest!");
            Ombrix::AppLogger().error("ReadManifest: Unable to extract manifest!");
            return false;
        }
        try {
            std::string text = ReadPackageEntry(input, entry->second);
            Poco::Dynamic::Var parsed = velmar_package::ParseManifest(text, "manifest");
            if (manifest)
                manifest->swap(parsed);
        } catch (const velmar_package::EntryTooLarge&) {
            throw;
        } catch (...) {
            // The caller decides by what the output holds.
        }
    } catch (const velmar_package::EntryTooLarge& e) {
        status(iface, directiveId, e.message());
        Ombrix::AppLogger().error("ReadManifest: " + e.message());
        return false;
    }
    return true;
}

std::string CVelmarSync::ReadPackageEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header,
                                          bool* whole)
{
    return velmar_package::ReadEntry(package, header, whole);
}

bool CVelmarSync::RetrieveTags(const Poco::Dynamic::Var& node, const std::string& itemPath, const std::string& tag,
                               TextMap* values)
{
    Poco::JSON::Object::Ptr object = nodeObject(node);
    if (!object) {
        Ombrix::AppLogger().error("RetrieveTags: Malformed manifest");
        throw Poco::NullPointerException();
    }
    for (const auto& member : *object) {
        if (member.first == "RSCS") {
            Poco::JSON::Object::Ptr children = nodeObject(member.second);
            if (!children)
                throw Poco::NullPointerException();
            for (const auto& child : *children)
                RetrieveTags(child.second, ChildPath(itemPath, child.first), tag, values);
        }
        if (member.first == tag && values)
            values->insert({itemPath, member.second.convert<std::string>()});
    }
    return true;
}

bool CVelmarSync::RetrieveNodeList(const Poco::Dynamic::Var& node, const std::string& itemPath,
                                   const std::string& text, TextMap* values)
{
    Poco::JSON::Object::Ptr object = nodeObject(node);
    if (!object) {
        Ombrix::AppLogger().error("RetrieveNodeList: Malformed manifest");
        throw Poco::NullPointerException();
    }
    for (const auto& member : *object) {
        if (member.first == "RSCS") {
            Poco::JSON::Object::Ptr children = nodeObject(member.second);
            if (!children)
                throw Poco::NullPointerException();
            for (const auto& child : *children)
                RetrieveNodeList(child.second, ChildPath(itemPath, child.first), text, values);
        }
        if (values)
            values->insert({itemPath, text});
    }
    return true;
}

namespace {

// What culling left of a node.
enum class Culled { Kept, Empty, Deselected };

Culled cullNode(Poco::Dynamic::Var& node, const std::string& itemPath, const CVelmarSync::SelectionMap& selection,
                bool defaultValue)
{
    try {
        Poco::JSON::Object::Ptr object = nodeObject(node);
        if (!object)
            return Culled::Empty;
        Poco::JSON::Object::Ptr children;
        if (object->has("RSCS")) {
            children = nodeObject(object->get("RSCS"));
            if (!children)
                return Culled::Empty;
        }
        Poco::JSON::Object::Ptr surviving = new Poco::JSON::Object;
        const bool selected = CVelmarSync::LookupSetting(selection, itemPath, defaultValue);
        bool childDeselected = false;
        Poco::JSON::Object::Ptr result = object;
        if (!selected)
            result = new Poco::JSON::Object;
        if (children) {
            std::vector<std::string> names;
            children->getNames(names);
            for (const auto& name : names) {
                Poco::Dynamic::Var child = children->get(name);
                const Culled culled = cullNode(child, CVelmarSync::ChildPath(itemPath, name), selection, selected);
                children->set(name, child);
                if (culled == Culled::Kept)
                    surviving->set(name, child);
                childDeselected = childDeselected || culled == Culled::Deselected;
            }
        }
        // A kept node loses the children that were culled; without survivors it
        // keeps none, so no emptied item is left behind to be applied.
        if (surviving->size() > 0) {
            result->set("RSCS", surviving);
        } else {
            result->remove("RSCS");
            // Every item of a node deselected: the node goes too, whatever tags
            // it carries, or its handler would run without items and empty the
            // server's section.
            if (childDeselected)
                result = new Poco::JSON::Object;
        }
        node = result;
        if (result->size() > 0)
            return Culled::Kept;
        return !selected || childDeselected ? Culled::Deselected : Culled::Empty;
    } catch (...) {
        return Culled::Empty;
    }
}

} // namespace

bool CVelmarSync::CullManifest(Poco::Dynamic::Var& node, const std::string& itemPath, const SelectionMap& selection,
                               bool defaultValue)
{
    return cullNode(node, itemPath, selection, defaultValue) == Culled::Kept;
}
