// Profile cross-references: translating package profile references into the
// server's, and rewriting profile-related data through such translations.
#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"

#include "platform/glimmet/GlimmetColor.h"

#include <Poco/Zip/ZipArchive.h>

using kvt_common::OstrelSession;
using velmar_profiles::SortedNames;
using velmar_profiles::WithPercent;
using velmar_profiles::WithoutPercent;

namespace {

bool hasPercent(const std::string& text)
{
    return !text.empty() && text[0] == '%';
}

// The member of a Value object as text; empty when it is missing.
std::string memberText(const std::map<std::string, Value>& object, const std::string& name)
{
    const auto it = object.find(name);
    return it == object.end() || !it->second.is_basic() ? std::string() : it->second.to_s();
}

} // namespace

bool CVelmarSync::XREFProfileID(Poco::JSON::Object::Ptr table, const std::string& reference, std::string* translated)
{
    if (!table)
        return false;
    const bool marked = hasPercent(reference);
    std::string found;
    if (!OstrelSession::GetValue<std::string>(*table, WithoutPercent(reference), found) || found.empty())
        return false;
    found = marked ? WithPercent(found) : WithoutPercent(found);
    if (translated)
        *translated = found;
    return true;
}

bool CVelmarSync::ApplyProfilesXREF(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                    Poco::SharedPtr<OstrelSession> session, std::istream& /*package*/,
                                    const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                    Lookups& /*lookups*/, Poco::JSON::Object::Ptr profileLookup,
                                    Poco::JSON::Object::Ptr /*mediaIdMap*/, Poco::Zip::ZipArchive& /*archive*/,
                                    ReckoningMap* reckoning)
{
    if (!session)
        throw Poco::NullPointerException();
    ReckoningMap own;
    if (!reckoning)
        reckoning = &own;
    const std::string operation = "ApplyProfilesXREF";
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    bool result = true;
    if (!iface) {
        result = false;
    } else if (!settings) {
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "failed", "malformed manifest");
        result = false;
    } else {
        for (const std::string& key : SortedNames(*settings)) {
            const std::string path = itemPath + "/" + key;
            const std::string description = OstrelSession::Extract<std::string>(settings->get(key));
            if (description.empty()) {
                StatusMsgUpdate(iface, directiveId, reckoning, path, operation, "failed", "missing description");
                result = false;
                continue;
            }
            std::string id;
            if (!OstrelSession::LookupProfileByDescription(color, description, &id))
                id.clear();
            if (profileLookup)
                profileLookup->set(key, WithoutPercent(id));
            StatusMsgUpdate(iface, directiveId, reckoning, path, operation, "success", "cross-reference updated");
        }
        if (!result)
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "failed",
                            "could not update all profile cross-references");
    }
    if (color)
        session->ReleaseColorICCMHandle(color);
    if (result)
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "success",
                        "profile cross-reference updated");
    return result;
}

bool CVelmarSync::CompareAttributes(Poco::SharedPtr<OstrelSession> session, const std::map<std::string, Value>& current,
                                    const std::map<std::string, Value>& wanted)
{
    for (const auto& member : wanted) {
        const auto found = current.find(member.first);
        if (found == current.end())
            return false;
        OstrelSession::OstrelAttrs currentTree, wantedTree;
        if (!OstrelSession::ConvertJSONATTRStoAttributes(found->second, &currentTree) ||
            !OstrelSession::ConvertJSONATTRStoAttributes(member.second, &wantedTree))
            return false;
        if (!CompareAttribute(session, currentTree, wantedTree))
            return false;
    }
    return true;
}

bool CVelmarSync::UpdateProfileAssociations(const std::map<std::string, Value>& associations,
                                            const TextMap& profileIds, const TextMap& keys,
                                            std::map<std::string, Value>* result)
{
    std::map<std::string, Value> own;
    if (!result)
        result = &own;
    for (const auto& entry : associations) {
        std::map<std::string, Value> copy = entry.second.to_h();
        for (const char* side : {"front", "back"}) {
            const auto id = profileIds.find(memberText(copy, side));
            if (copy.count(side) && id != profileIds.end() && !id->second.empty())
                copy[side] = Value(id->second.c_str());
        }
        if (copy.empty())
            continue;
        const auto renamed = keys.find(entry.first);
        (*result)[renamed != keys.end() ? renamed->second : entry.first] = Value(copy);
    }
    return !result->empty();
}

bool CVelmarSync::UpdateProfileLinks(Poco::SharedPtr<OstrelSession> session, const TextMap& profileIds,
                                     const std::map<std::string, Value>& properties,
                                     const std::map<std::string, Value>& links, const std::string& colorType)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    if (!session->ServerHandle() || !color) {
        if (color)
            session->ReleaseColorICCMHandle(color);
        return false;
    }
    // Source prefix -> target prefix; the first entry of a prefix wins.
    TextMap prefixes;
    const auto typeLinks = links.find(colorType);
    if (typeLinks != links.end()) {
        for (const auto& link : typeLinks->second.to_h()) {
            const auto id = profileIds.find(link.first);
            const std::string target = id != profileIds.end() ? id->second : link.first;
            prefixes.emplace("ICC." + colorType + "." + WithPercent(link.first),
                             "ICC." + colorType + "." + WithPercent(target));
        }
    }
    bool result = true;
    for (const auto& prefix : prefixes) {
        for (auto it = properties.lower_bound(prefix.first);
             it != properties.end() && it->first.compare(0, prefix.first.size(), prefix.first) == 0; ++it) {
            if (it->first.empty())
                continue;
            std::string value = it->second.is_basic() ? it->second.to_s() : std::string();
            const bool marked = hasPercent(value);
            value = WithoutPercent(value);
            const auto id = profileIds.find(value);
            if (id != profileIds.end())
                value = id->second;
            if (marked)
                value = WithPercent(value);
            const std::string key = prefix.second + it->first.substr(prefix.first.size());
            if (ostrel_COLR_setProperty(color, key.c_str(), value.c_str(), nullptr) != 0)
                result = false;
        }
    }
    session->ReleaseColorICCMHandle(color);
    return result;
}
