// Device, server-down and job events become JSON notifications; what each
// event posts, and what posts nothing.
#include "sync/session/VelmarEventHandler.h"

#include <Poco/JSON/Stringifier.h>
#include <Poco/NObserver.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Keeps each notification's object as it was when posted.
struct Recorder {
    explicit Recorder(Poco::SharedPtr<Poco::NotificationCenter> c) : center(c)
    {
        center->addObserver(Observer(*this, &Recorder::seen));
    }
    ~Recorder() { center->removeObserver(Observer(*this, &Recorder::seen)); }
    void seen(const Poco::AutoPtr<VelmarEventHandler::EventNotification>& n)
    {
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(*n->SeePackage(), text);
        posts.push_back(text.str());
    }
    typedef Poco::NObserver<Recorder, VelmarEventHandler::EventNotification> Observer;
    Poco::SharedPtr<Poco::NotificationCenter> center;
    std::vector<std::string> posts;
};

struct Handler {
    Poco::SharedPtr<Poco::NotificationCenter> center = new Poco::NotificationCenter;
    VelmarEventHandler handler{center};
    Recorder recorder{center};
};

// A changed-attribute list of parallel names and values.
struct Changed {
    explicit Changed(std::vector<std::string> n, std::vector<std::string> v) : names(std::move(n)), values(std::move(v))
    {
        for (std::size_t i = 0; i < names.size(); ++i) {
            namePtrs.push_back(&names[i][0]);
            valuePtrs.push_back(&values[i][0]);
        }
        list.names = namePtrs.data();
        list.values = valuePtrs.data();
        list.count = static_cast<int32_t>(names.size());
    }
    std::vector<std::string> names, values;
    std::vector<char*> namePtrs, valuePtrs;
    OstrelAttributes list{};
};

} // namespace

TEST(EventNotifications, JobEvents)
{
    std::string ab = "ab", job7 = "job7";
    Changed statusTitleIsPrinting({"status", "title", "is printing"}, {"printing", "T", "yes"});
    Changed capitalStatus({"Status"}, {"held"});
    Changed isolated({"isolated"}, {"1"});
    Changed empty({}, {});
    struct Case {
        const char* what;
        OstrelJobEvent event;
        std::vector<std::string> posts;
    } cases[] = {
        {"type 10", {10, &ab[0], 0, 0, nullptr}, {}},
        {"type -1", {-1, &ab[0], 0, 0, nullptr}, {}},
        {"new job, page only", {1, &ab[0], 0, 3, nullptr},
         {R"({"eventType":"OSTREL_JOBEVENTTYPE_NEW_JOB: ab","pageno":3})"}},
        {"no job text, bytes", {5, nullptr, 120, 0, nullptr},
         {R"({"bytes":120,"eventType":"OSTREL_JOBEVENTTYPE_PAGE_PRINTED: "})"}},
        {"last type", {9, &job7[0], -4, -1, nullptr}, {R"({"eventType":"OSTREL_JOBEVENTTYPE_REDIRECT_END: job7"})"}},
        // One object serves every post: the second carries both matching attributes.
        {"changed status and is-attribute", {3, &job7[0], 0, 0, &statusTitleIsPrinting.list},
         {R"({"eventType":"OSTREL_JOBEVENTTYPE_CHANGED: job7","status":"printing"})",
          R"({"eventType":"OSTREL_JOBEVENTTYPE_CHANGED: job7","is printing":"yes","status":"printing"})"}},
        {"changed Status (case)", {3, &job7[0], 0, 0, &capitalStatus.list}, {}},
        {"changed isolated (no blank)", {3, &job7[0], 0, 0, &isolated.list}, {}},
        {"changed, empty list", {3, &job7[0], 0, 0, &empty.list}, {}},
        {"changed, no list", {3, &job7[0], 0, 0, nullptr}, {}},
    };
    for (auto& c : cases) {
        Handler h;
        h.handler.JOB_Event(&c.event);
        EXPECT_EQ(c.posts, h.recorder.posts) << c.what;
    }
}

TEST(EventNotifications, DeviceAndServerDownEvents)
{
    std::string jam = "paper jam in tray 2";
    struct Case {
        OstrelDeviceEvent event;
        std::string post;
    } cases[] = {
        {{29, &jam[0], nullptr}, R"({"eventType":"DeviceEvent","eventid":29,"id_desc":"OSTREL_EVENT_DEVICE_JAM","message":"paper jam in tray 2"})"},
        {{95, nullptr, nullptr}, R"({"eventType":"DeviceEvent","eventid":95,"id_desc":"OSTREL_EVENT_DEVICE_MAX"})"},
        {{87, nullptr, nullptr}, R"({"eventType":"DeviceEvent","eventid":87,"id_desc":""})"},
        {{90, nullptr, nullptr}, R"({"eventType":"DeviceEvent","eventid":90,"id_desc":""})"},
        {{-1, nullptr, nullptr}, R"({"eventType":"DeviceEvent","eventid":-1,"id_desc":"OSTREL_EVENT_DEVICE_UNKNOWN_EVENT"})"},
    };
    for (auto& c : cases) {
        Handler h;
        h.handler.DEV_Event(&c.event);
        EXPECT_EQ(std::vector<std::string>{c.post}, h.recorder.posts);
    }
    Handler h;
    h.handler.SERVERDOWN_Event();
    EXPECT_EQ(std::vector<std::string>{R"({"eventType":"ServerDown"})"}, h.recorder.posts);
    // Null records and the families without notifications post nothing.
    Handler quiet;
    quiet.handler.DEV_Event(nullptr);
    quiet.handler.JOB_Event(nullptr);
    OstrelAccountingEvent acct{0, &jam[0], 4};
    quiet.handler.ACCT_Event(&acct);
    quiet.handler.STATUS_Event(nullptr);
    EXPECT_TRUE(quiet.recorder.posts.empty());
}

TEST(EventNotifications, HandlerWithoutCentrePostsNothing)
{
    VelmarEventHandler handler{Poco::SharedPtr<Poco::NotificationCenter>()};
    std::string text = "x";
    OstrelDeviceEvent device{29, &text[0], nullptr};
    OstrelJobEvent job{1, &text[0], 1, 1, nullptr};
    handler.DEV_Event(&device);
    handler.JOB_Event(&job);
    handler.SERVERDOWN_Event();
    EXPECT_EQ("OSTREL_EVENT_DEVICE_JAM", handler.LookupDeviceEventID(29));
}

TEST(EventNotifications, DeviceEventTable)
{
    ASSERT_EQ(89u, DEVICEEVENT_LUT_SIZE);
    for (std::size_t k = 0; k + 1 < DEVICEEVENT_LUT_SIZE; ++k)
        EXPECT_EQ(static_cast<int32_t>(k) - 1, DEVICEEVENT_LUT[k].id);
    EXPECT_EQ(95, DEVICEEVENT_LUT[88].id);
    for (std::size_t k = 0; k < DEVICEEVENT_LUT_SIZE; ++k)
        EXPECT_EQ(0u, std::string(DEVICEEVENT_LUT[k].name).rfind("OSTREL_EVENT_DEVICE_", 0)) << k;
    VelmarEventHandler handler{Poco::SharedPtr<Poco::NotificationCenter>()};
    const std::pair<int, const char*> telling[] = {{-1, "OSTREL_EVENT_DEVICE_UNKNOWN_EVENT"},
                                                   {0, "OSTREL_EVENT_DEVICE_OK"},
                                                   {71, "OSTREL_EVENT_DEVICE_SCAN_VELMAR_HDD_FULL"},
                                                   {86, "OSTREL_EVENT_DEVICE_NO_BLACK_LUBRICANT"},
                                                   {95, "OSTREL_EVENT_DEVICE_MAX"},
                                                   {87, ""}};
    for (const auto& t : telling)
        EXPECT_EQ(t.second, handler.LookupDeviceEventID(t.first)) << t.first;
}
