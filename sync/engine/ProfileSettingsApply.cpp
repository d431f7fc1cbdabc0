// Applying profile settings and measurement data: each package profile's
// settings land on the server profile the profile apply matched or installed,
// and the calibration fields of its measurement data on the measurement data
// that server profile refers to.
#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/Mutex.h>
#include <Poco/Zip/ZipArchive.h>

#include <set>

using kvt_common::OstrelSession;
using velmar_profiles::SortedNames;
using velmar_profiles::WithPercent;

namespace ApplyProfilesSettingsSpace {

struct Row {
    const char* name;
    bool flag;
};

// Properties that describe a profile and are no settings.
const Row table[] = {{"COLORSPACE", true}, {"COPYRIGHT", true},    {"DATETIME", true},
                     {"DESC", true},       {"LOCKED", true},       {"ORIGFILENAME", true},
                     {"TYPE", true},       {"VERSION", true},      {"VISIBLE", true}};
// Measurement fields carried over; a true flag would send the field empty.
const Row caltable[] = {{"DESC", false}, {"COMMENTS", false}, {"RECPAPER", false}, {"PRODCODE", false}};

typedef std::map<std::string, bool, OstrelSession::insensitivecomp> NameTable;
NameTable lut;
NameTable callut;
Poco::Mutex mutex;

} // namespace ApplyProfilesSettingsSpace

namespace {

const std::string kOperation = "ApplyProfilesSettings";
const std::string kBOM = "\xEF\xBB\xBF";

void fillTables()
{
    using namespace ApplyProfilesSettingsSpace;
    Poco::Mutex::ScopedLock lock(mutex);
    if (!lut.empty())
        return;
    for (const Row& row : table)
        lut.emplace(row.name, row.flag);
    for (const Row& row : caltable)
        callut.emplace(row.name, row.flag);
}

// Carries the calibration fields of the package measurement data over to the
// measurement data of the server profile; reports nothing of its own. False
// when the package has fields to carry and they did not all arrive.
bool applyMeasurement(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                      Poco::SharedPtr<OstrelSession> session, const std::string& type, const std::string& percentKey,
                      const Poco::JSON::Object& properties, Poco::JSON::Object::Ptr profileLookup,
                      Poco::JSON::Object::Ptr colorProperties)
{
    std::string measurement, serverId, serverMeasurement;
    if (!OstrelSession::GetValue<std::string>(properties, "MEAS", measurement) || measurement.empty() ||
        !CVelmarSync::XREFProfileID(profileLookup, percentKey, &serverId) || !colorProperties)
        return true;
    measurement = WithPercent(measurement);
    const std::string packagePrefix = "DATANAME.MEAS." + measurement + ".";
    bool carried = false; // whether the package has a field to carry
    for (const auto& member : *colorProperties)
        carried = carried || (member.first.compare(0, packagePrefix.size(), packagePrefix) == 0 &&
                              ApplyProfilesSettingsSpace::callut.count(member.first.substr(packagePrefix.size())));
    if (!carried)
        return true;
    if (!session->RetrieveColorProperty(session->DeviceName(), "EDIT", "ADMIN",
                                        "ICC." + type + "." + serverId + ".MEAS", &serverMeasurement) ||
        serverMeasurement.empty())
        return false;
    Poco::JSON::Object::Ptr names = new Poco::JSON::Object;
    names->set(measurement.substr(1), serverMeasurement);
    const std::string serverPath = "DATANAME.MEAS." + serverMeasurement;
    std::set<std::string> fields;
    if (!session->RetrieveColorPropertyList(session->DeviceName(), "EDIT", "ADMIN", serverPath, &fields))
        return false;
    Poco::JSON::Object::Ptr calibration = new Poco::JSON::Object;
    for (const std::string& field : fields) {
        const auto row = ApplyProfilesSettingsSpace::callut.find(field);
        const std::string key = packagePrefix + field;
        std::string value;
        if (row == ApplyProfilesSettingsSpace::callut.end() ||
            !OstrelSession::GetValue<std::string>(*colorProperties, key, value))
            continue;
        if (row->second)
            value.clear();
        if (!value.empty() && value.compare(0, kBOM.size(), kBOM) != 0)
            value = kBOM + value;
        calibration->set(key, value);
    }
    return calibration->size() == 0 ||
           CVelmarSync::UpdateColorProperties(iface, directiveId, session, "/colorproperties", "DATANAME.MEAS",
                                              measurement, serverPath, names, nullptr, calibration, true, nullptr);
}

} // namespace

bool CVelmarSync::ApplyProfilesSettings(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                        Poco::SharedPtr<OstrelSession> session, std::istream& /*package*/,
                                        const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                        Lookups& lookups, Poco::JSON::Object::Ptr profileLookup,
                                        Poco::JSON::Object::Ptr /*mediaIdMap*/, Poco::Zip::ZipArchive& /*archive*/,
                                        ReckoningMap* reckoning)
{
    ReckoningMap own;
    if (!reckoning)
        reckoning = &own;
    auto report = [&](const std::string& path, const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, reckoning, path, kOperation, status, message);
    };
    if (!iface || !settings) {
        report(itemPath, "failed", "some profile settings not applied");
        return false;
    }
    if (!session)
        throw Poco::NullPointerException();
    fillTables();
    profileLookup = lookups["profilelookup"];
    if (!profileLookup) {
        report(itemPath, "failed", "profile lookup table unavailable");
        report(itemPath, "failed", "some profile settings not applied");
        return false;
    }
    Poco::JSON::Object::Ptr colorProperties = lookups["colorproperties"];
    bool result = true;
    for (const std::string& type : SortedNames(*settings)) {
        const std::string typePath = itemPath + "/" + type;
        Poco::JSON::Object::Ptr profiles = Extract<Poco::JSON::Object::Ptr>(settings->get(type));
        if (!profiles) {
            report(typePath, "failed", "Malformed manifest");
            result = false;
            continue;
        }
        bool typeDone = true;
        for (const std::string& key : SortedNames(*profiles)) {
            const std::string path = typePath + "/" + key;
            Poco::JSON::Object::Ptr properties;
            const Poco::Dynamic::Var value = profiles->get(key);
            if (value.isEmpty() || !OstrelSession::ParseJSON<Poco::JSON::Object::Ptr>(value, properties) ||
                !properties) {
                report(path, "failed", "Malformed manifest");
                typeDone = false;
                continue;
            }
            const std::string percentKey = WithPercent(key);
            const std::string groupKey = "ICC." + type;
            const std::string prefix = groupKey + "." + percentKey;
            const bool measured = applyMeasurement(iface, directiveId, session, type, percentKey, *properties,
                                                   profileLookup, colorProperties);
            if (!measured) {
                report(path, "failed", "can't update measurement data");
                typeDone = false;
            }

            Poco::JSON::Object::Ptr profileSettings = new Poco::JSON::Object;
            for (const std::string& name : SortedNames(*properties)) {
                const auto row = ApplyProfilesSettingsSpace::lut.find(name);
                if (row != ApplyProfilesSettingsSpace::lut.end() && row->second)
                    continue;
                profileSettings->set(prefix + "." + name, properties->get(name));
            }
            std::string visible;
            if (OstrelSession::GetValue<std::string>(*properties, "VISIBLE", visible) && visible == "NO") {
                report(path, "warning", "not updating settings for internal profile");
                continue;
            }
            ReckoningMap dropped;
            if (UpdateColorProperties(iface, directiveId, session, path, groupKey, percentKey, prefix, profileLookup,
                                      nullptr, profileSettings, true, &dropped)) {
                if (measured)
                    report(path, "success", "profile settings applied to Velmar");
            } else {
                report(path, "failed", "can't update all color profile properties");
                typeDone = false;
            }
        }
        report(typePath, typeDone ? "success" : "failed",
               typeDone ? "profile settings applied to Velmar" : "not all profile settings applied to Velmar");
        result = result && typeDone;
    }
    report(itemPath, result ? "success" : "failed",
           result ? "profile settings have been applied" : "some profile settings not applied");
    return result;
}
