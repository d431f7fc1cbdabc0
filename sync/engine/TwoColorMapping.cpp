// Writing one spot-colour separation map of the package to the server.
#include "sync/engine/VelmarSync.h"

#include "platform/glimmet/GlimmetSpot.h"

#include <Poco/Exception.h>

namespace {

using kvt_common::OstrelSession;

// A setting of the separation: its own map first, the factory map second.
std::string separationSetting(const Poco::JSON::Object& source, const std::string& separation,
                              const std::string& setting)
{
    for (const char* part : {"SPOT.MULTICOLORMAP.SEPARATIONS.", "SPOT.MULTICOLORMAP.FACTORY."}) {
        std::string value;
        if (OstrelSession::GetValue<std::string>(source, part + separation + "." + setting, value) &&
            !value.empty())
            return value;
    }
    throw Poco::Exception("missing separation settings");
}

} // namespace

bool CVelmarSync::UpdateTwoColorMapping(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                        Poco::SharedPtr<kvt_common::OstrelSession> session,
                                        const std::string& itemPath, const std::string& separation,
                                        Poco::JSON::Object::Ptr profileLookup, Poco::JSON::Object::Ptr source,
                                        ReckoningMap* reckoning)
{
    if (!session)
        throw Poco::NullPointerException("UpdateTwoColorMapping: no session");
    ReckoningMap own;
    if (!reckoning)
        reckoning = &own;
    OstrelServerHandle* server = session->ServerHandle();
    if (!profileLookup)
        profileLookup = new Poco::JSON::Object;

    OstrelSessionHandle spot{};
    bool open = false;
    bool result = false;
    try {
        if (!server)
            throw Poco::Exception("invalid Ostrel session");
        if (!source)
            throw Poco::Exception("malformed manifest");
        open = OstrelSession::OpenCOLRSession(server, session->DeviceName(), "SPOT", "ADMIN", &spot, nullptr);
        if (!open)
            throw Poco::Exception("unable to create a spot color session");
        const std::string map = separationSetting(*source, separation, "MAP");
        // The mode is part of a complete separation but the framework takes it from the server.
        separationSetting(*source, separation, "MODE");
        const std::string name = separationSetting(*source, separation, "NAME");
        std::string profile = separationSetting(*source, separation, "PROFILE");
        if (!LookupProfileXFERID(&spot, profileLookup, profile, &profile))
            throw Poco::Exception("Setting uses an invalid profile");
        if (ostrel_SPOT_updateMultiColorMapping(&spot, separation.c_str(), name.c_str(), map.c_str(),
                                                profile.c_str(), nullptr) != 0)
            throw Poco::Exception("request to update multicolor map rejected");
        result = true;
    } catch (const Poco::Exception& e) {
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "UpdateTwoColorMapping", "failed", e.displayText());
    } catch (...) {
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "UpdateTwoColorMapping", "failed",
                        "processing exception");
    }
    if (open)
        OstrelSession::CloseCOLRSession(server, &spot);
    if (result)
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "UpdateTwoColorMapping", "success",
                        "color properties applied");
    return result;
}
