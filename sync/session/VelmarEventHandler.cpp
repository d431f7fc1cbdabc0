#include "sync/session/VelmarEventHandler.h"

#include <Poco/AutoPtr.h>
#include <Poco/Format.h>

#include <array>

const DEVICEEVENT_ROW DEVICEEVENT_LUT[] = {
    {-1, "OSTREL_EVENT_DEVICE_UNKNOWN_EVENT"},
    {0, "OSTREL_EVENT_DEVICE_OK"},
    {1, "OSTREL_EVENT_DEVICE_POWER"},
    {2, "OSTREL_EVENT_DEVICE_DOOR"},
    {3, "OSTREL_EVENT_DEVICE_INPUT_TRAY_MISSING"},
    {4, "OSTREL_EVENT_DEVICE_INPUT_TRAY_LOW"},
    {5, "OSTREL_EVENT_DEVICE_INPUT_TRAY_EMPTY"},
    {6, "OSTREL_EVENT_DEVICE_OUTPUT_TRAY_MISSING"},
    {7, "OSTREL_EVENT_DEVICE_OUTPUT_TRAY_ALMOST_FULL"},
    {8, "OSTREL_EVENT_DEVICE_OUTPUT_TRAY_FULL"},
    {9, "OSTREL_EVENT_DEVICE_MARKER_SUPPLY_MISSING"},
    {10, "OSTREL_EVENT_DEVICE_MARKER_SUPPLY_LOW"},
    {11, "OSTREL_EVENT_DEVICE_MARKER_SUPPLY_EMPTY"},
    {12, "OSTREL_EVENT_DEVICE_BUSY"},
    {13, "OSTREL_EVENT_DEVICE_OFF"},
    {14, "OSTREL_EVENT_DEVICE_DISCONNECTED"},
    {15, "OSTREL_EVENT_DEVICE_OFFLINE"},
    {16, "OSTREL_EVENT_DEVICE_ONLINE"},
    {17, "OSTREL_EVENT_DEVICE_STANDBY"},
    {18, "OSTREL_EVENT_DEVICE_WARMUP"},
    {19, "OSTREL_EVENT_DEVICE_ATTENTION"},
    {20, "OSTREL_EVENT_DEVICE_LOAD_PAPER"},
    {21, "OSTREL_EVENT_DEVICE_LOAD_SPECIFIC_PAPER"},
    {22, "OSTREL_EVENT_DEVICE_LOAD_MANUAL_PAPER"},
    {23, "OSTREL_EVENT_DEVICE_FUSER_OIL"},
    {24, "OSTREL_EVENT_DEVICE_NO_TONER"},
    {25, "OSTREL_EVENT_DEVICE_LOW_TONER"},
    {26, "OSTREL_EVENT_DEVICE_WASTE_TONER_FULL"},
    {27, "OSTREL_EVENT_DEVICE_WASTE_TONER_ALMOST_FULL"},
    {28, "OSTREL_EVENT_DEVICE_NO_SPECIFIC_TONER"},
    {29, "OSTREL_EVENT_DEVICE_JAM"},
    {30, "OSTREL_EVENT_DEVICE_REMOVE_MANUAL"},
    {31, "OSTREL_EVENT_DEVICE_SERVICE_CABLE"},
    {32, "OSTREL_EVENT_DEVICE_SET_SIZE"},
    {33, "OSTREL_EVENT_DEVICE_CARD"},
    {34, "OSTREL_EVENT_DEVICE_KEY"},
    {35, "OSTREL_EVENT_DEVICE_FINISHER_ERROR"},
    {36, "OSTREL_EVENT_DEVICE_STAPLER_ERROR"},
    {37, "OSTREL_EVENT_DEVICE_UNKNOWN_ERROR"},
    {38, "OSTREL_EVENT_DEVICE_IDLE"},
    {39, "OSTREL_EVENT_DEVICE_PRINTING"},
    {40, "OSTREL_EVENT_DEVICE_SCANNING"},
    {41, "OSTREL_EVENT_DEVICE_PLEASE_REBOOT"},
    {42, "OSTREL_EVENT_DEVICE_CALL_FOR_SERVICE"},
    {43, "OSTREL_EVENT_DEVICE_ERROR_PLEASE_RESET"},
    {44, "OSTREL_EVENT_DEVICE_ERROR_PLEASE_WAIT"},
    {45, "OSTREL_EVENT_DEVICE_SET_DEVELOPER_UNIT"},
    {46, "OSTREL_EVENT_DEVICE_FINISHER_FULL"},
    {47, "OSTREL_EVENT_DEVICE_STAPLER_JAM"},
    {48, "OSTREL_EVENT_DEVICE_STAPLER_EMPTY"},
    {49, "OSTREL_EVENT_DEVICE_HOLE_PUNCH_FULL"},
    {50, "OSTREL_EVENT_DEVICE_TIME_FOR_PERIODIC_MAINTENANCE"},
    {51, "OSTREL_EVENT_DEVICE_STATUS_MESSAGE"},
    {52, "OSTREL_EVENT_DEVICE_ERROR_MESSAGE"},
    {53, "OSTREL_EVENT_DEVICE_NO_CYAN_TONER"},
    {54, "OSTREL_EVENT_DEVICE_NO_MAGENTA_TONER"},
    {55, "OSTREL_EVENT_DEVICE_NO_YELLOW_TONER"},
    {56, "OSTREL_EVENT_DEVICE_NO_BLACK_TONER"},
    {57, "OSTREL_EVENT_DEVICE_SCAN_CONFIG_ERROR"},
    {58, "OSTREL_EVENT_DEVICE_SCAN_OPERATION_ERROR"},
    {59, "OSTREL_EVENT_DEVICE_WARNING_MESSAGE"},
    {60, "OSTREL_EVENT_DEVICE_SCAN_ERROR"},
    {61, "OSTREL_EVENT_DEVICE_SCAN_ADF_JAM"},
    {62, "OSTREL_EVENT_DEVICE_SCAN_ADF_FEEDER_EMPTY"},
    {63, "OSTREL_EVENT_DEVICE_SCAN_GLASS_EMPTY"},
    {64, "OSTREL_EVENT_DEVICE_SCAN_NO_PAPER"},
    {65, "OSTREL_EVENT_DEVICE_SCAN_ADF_OPEN"},
    {66, "OSTREL_EVENT_DEVICE_SCAN_SUSPENDED"},
    {67, "OSTREL_EVENT_DEVICE_SCAN_RESUMED"},
    {68, "OSTREL_EVENT_DEVICE_SCAN_WARNING"},
    {69, "OSTREL_EVENT_DEVICE_SCAN_STATUS"},
    {70, "OSTREL_EVENT_DEVICE_SCAN_ENGINE_HDD_FULL"},
    {71, "OSTREL_EVENT_DEVICE_SCAN_VELMAR_HDD_FULL"},
    {72, "OSTREL_EVENT_DEVICE_WAIT_FOR_PRINT_RESUME"},
    {73, "OSTREL_EVENT_DEVICE_LCD_STATUS"},
    {74, "OSTREL_EVENT_DEVICE_SAMPLE_PRINT"},
    {75, "OSTREL_EVENT_DEVICE_LCD_ERROR_MESSAGE"},
    {76, "OSTREL_EVENT_DEVICE_DUP_STATUS_MESSAGE"},
    {77, "OSTREL_EVENT_DEVICE_DUP_ERROR_MESSAGE"},
    {78, "OSTREL_EVENT_DEVICE_DUP_WARNING_MESSAGE"},
    {79, "OSTREL_EVENT_DEVICE_PCAT_SYNC_FAIL"},
    {80, "OSTREL_EVENT_DEVICE_SCAN_ENGINE_HDD_FULL2"},
    {81, "OSTREL_EVENT_DEVICE_HARD_DISK_STATUS_FULL"},
    {82, "OSTREL_EVENT_DEVICE_HARD_DISK_STATUS_NORMAL"},
    {83, "OSTREL_EVENT_DEVICE_NO_CYAN_LUBRICANT"},
    {84, "OSTREL_EVENT_DEVICE_NO_MAGENTA_LUBRICANT"},
    {85, "OSTREL_EVENT_DEVICE_NO_YELLOW_LUBRICANT"},
    {86, "OSTREL_EVENT_DEVICE_NO_BLACK_LUBRICANT"},
    {95, "OSTREL_EVENT_DEVICE_MAX"},
};
const std::size_t DEVICEEVENT_LUT_SIZE = sizeof DEVICEEVENT_LUT / sizeof DEVICEEVENT_LUT[0];

namespace {

// Job event types by id; built on first use (thread-safe static).
const std::array<const char*, 10>& jobEventTypes()
{
    static const std::array<const char*, 10> types = {
        "OSTREL_JOBEVENTTYPE_INITIAL",       "OSTREL_JOBEVENTTYPE_NEW_JOB",
        "OSTREL_JOBEVENTTYPE_DELETED",       "OSTREL_JOBEVENTTYPE_CHANGED",
        "OSTREL_JOBEVENTTYPE_RIP_PROGRESS",  "OSTREL_JOBEVENTTYPE_PAGE_PRINTED",
        "OSTREL_JOBEVENTTYPE_COALESCED_CHANGE", "OSTREL_JOBEVENTTYPE_RIP_PROGRESS_RASTER",
        "OSTREL_JOBEVENTTYPE_REDIRECT_START", "OSTREL_JOBEVENTTYPE_REDIRECT_END"};
    return types;
}

const int32_t kJobChanged = 3;

} // namespace

VelmarEventHandler::EventNotification::EventNotification(Poco::SharedPtr<Poco::JSON::Object>& object)
    : m_object(object)
{
}

Poco::SharedPtr<Poco::JSON::Object> VelmarEventHandler::EventNotification::SeePackage() const
{
    return m_object;
}

VelmarEventHandler::VelmarEventHandler(Poco::SharedPtr<Poco::NotificationCenter> center) : m_center(center)
{
    for (std::size_t i = 0; i < DEVICEEVENT_LUT_SIZE; ++i)
        m_deviceEvents[DEVICEEVENT_LUT[i].id] = DEVICEEVENT_LUT[i].name;
}

void VelmarEventHandler::LP_Event(OstrelLpEvent*) {}
void VelmarEventHandler::ATTR_Event(OstrelScopeEvent*) {}
void VelmarEventHandler::ACCT_Event(OstrelAccountingEvent*) {}
void VelmarEventHandler::RESMAN_Event(OstrelResourceEvent*) {}
void VelmarEventHandler::PCAT_Event(OstrelPCATEvent*) {}
void VelmarEventHandler::SRVR_Event(OstrelServerEvent*) {}
void VelmarEventHandler::STATUS_Event(OstrelServerStatusInfoEvent*) {}
void VelmarEventHandler::COLR_Event(ostrel_OstrelExtendedColorEvent*) {}

std::string VelmarEventHandler::LookupDeviceEventID(int id) const
{
    auto it = m_deviceEvents.find(id);
    return it == m_deviceEvents.end() ? std::string() : it->second;
}

void VelmarEventHandler::post(const Poco::AutoPtr<EventNotification>& notification)
{
    m_center->postNotification(Poco::Notification::Ptr(notification));
}

void VelmarEventHandler::DEV_Event(OstrelDeviceEvent* event)
{
    if (!event || !m_center)
        return;
    Poco::SharedPtr<Poco::JSON::Object> object = new Poco::JSON::Object;
    Poco::AutoPtr<EventNotification> notification = new EventNotification(object);
    if (event->message)
        object->set("message", std::string(event->message));
    const std::string name = LookupDeviceEventID(event->eventId);
    object->set("eventType", std::string("DeviceEvent"));
    object->set("eventid", event->eventId);
    object->set("id_desc", name);
    post(notification);
}

void VelmarEventHandler::SERVERDOWN_Event()
{
    if (!m_center)
        return;
    Poco::SharedPtr<Poco::JSON::Object> object = new Poco::JSON::Object;
    Poco::AutoPtr<EventNotification> notification = new EventNotification(object);
    object->set("eventType", std::string("ServerDown"));
    post(notification);
}

void VelmarEventHandler::JOB_Event(OstrelJobEvent* event)
{
    if (!event || !m_center)
        return;
    const auto& types = jobEventTypes();
    static const std::string changedPrefix = "is ";
    const int32_t type = event->type;
    if (type < 0 || type >= static_cast<int32_t>(types.size()))
        return;
    Poco::SharedPtr<Poco::JSON::Object> object = new Poco::JSON::Object;
    Poco::AutoPtr<EventNotification> notification = new EventNotification(object);
    object->set("eventType", Poco::format("%s: %s", std::string(types[type]),
                                          std::string(event->job ? event->job : "")));
    if (event->bytes > 0)
        object->set("bytes", event->bytes);
    if (event->page > 0)
        object->set("pageno", event->page);
    if (type != kJobChanged) {
        post(notification);
        return;
    }
    const OstrelAttributes* changed = event->changed;
    if (!changed || changed->count <= 0 || !changed->names)
        return;
    // One object for every post: each carries the matching attributes seen so far.
    for (int32_t i = 0; i < changed->count; ++i) {
        const char* name = changed->names[i];
        if (!name)
            continue;
        const std::string attribute(name);
        if (attribute != "status" && attribute.compare(0, changedPrefix.size(), changedPrefix) != 0)
            continue;
        const char* value = changed->values ? changed->values[i] : nullptr;
        object->set(attribute, std::string(value ? value : ""));
        post(notification);
    }
}
