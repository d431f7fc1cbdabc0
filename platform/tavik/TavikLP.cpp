// Logical printers: printers.json {"nextId": n, "printers": [{"id", "name", "attributes": [...]}]}.
#include "platform/tavik/TavikLP.h"

#include "platform/ostrelsim/OstrelSimCall.h"
#include "platform/tavik/internal/SimLists.h"

using osim::Json;
using osim::JsonArray;

namespace {

const char* const kFamily = "LP";
const char* const kDoc = "printers.json";

bool isHidden(const Json& printer)
{
    return simfw::attributeValue(printer->getArray("attributes"), "LP hidden") == "yes";
}

bool isDefault(const JsonArray& attributes)
{
    return simfw::attributeValue(attributes, "LP default") == "yes";
}

bool seesHidden(const osim::SubSession& sub)
{
    return sub.values.count("hidden") != 0;
}

JsonArray printersOf(const Json& doc)
{
    return simfw::arrayMember(doc, "printers");
}

// The index of the named printer the sub-session can see, or -1.
int findPrinter(const JsonArray& printers, const std::string& name, bool withHidden)
{
    return simfw::findIn(printers, "name", name, [&](const Json& p) { return withHidden || !isHidden(p); });
}

} // namespace

extern "C" {

OstrelStatus LP_openSession(OstrelServerHandle* server, OstrelSessionHandle* lp, void*)
{
    return osim::openSession(server, lp, kFamily, "LP_openSession");
}

OstrelStatus LP_closeSession(OstrelSessionHandle* lp, void*)
{
    return osim::closeSession(lp, kFamily, "LP_closeSession");
}

OstrelStatus LP_enableHiddenLogicalPrinters(OstrelSessionHandle* lp, void*)
{
    return osim::onSession(lp, kFamily, "LP_enableHiddenLogicalPrinters", [&](osim::SubSession& sub, osim::Call&) {
        sub.values["hidden"] = "1";
        return 0;
    });
}

OstrelStatus LP_getLogicalPrinterNameList(OstrelSessionHandle* lp, char*** names, int32_t* count, void*)
{
    return osim::onSession(lp, kFamily, "LP_getLogicalPrinterNameList",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!names || !count) {
            return OSTREL_E_ARGUMENT;
        }
        JsonArray printers = printersOf(sub.server->read(kDoc));
        std::vector<std::string> list;
        for (std::size_t i = 0; i < printers->size(); ++i) {
            Json p = printers->getObject(unsigned(i));
            if (p && (seesHidden(sub) || !isHidden(p))) {
                list.push_back(p->optValue<std::string>("name", ""));
            }
        }
        *names = simfw::handOutNames(list, sub.server->encoding(), count, sub.server);
        call.arg("count", std::int64_t(list.size()));
        return 0;
    });
}

OstrelStatus LP_getLogicalPrinterAttributesList(OstrelSessionHandle* lp, OstrelAttributes*** lists, char*** names,
                                                int32_t* count, void*)
{
    return osim::onSession(lp, kFamily, "LP_getLogicalPrinterAttributesList",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!lists || !names || !count) {
            return OSTREL_E_ARGUMENT;
        }
        JsonArray printers = printersOf(sub.server->read(kDoc));
        std::vector<std::string> nameList;
        std::vector<JsonArray> attributeLists;
        for (std::size_t i = 0; i < printers->size(); ++i) {
            Json p = printers->getObject(unsigned(i));
            if (p && (seesHidden(sub) || !isHidden(p))) {
                nameList.push_back(p->optValue<std::string>("name", ""));
                attributeLists.push_back(p->getArray("attributes"));
            }
        }
        const std::string enc = sub.server->encoding();
        *lists = simfw::handOutArray(attributeLists, enc, sub.server);
        *names = simfw::handOutNames(nameList, enc, count, sub.server);
        call.arg("count", std::int64_t(nameList.size()));
        return 0;
    });
}

OstrelStatus LP_getAttributes(OstrelSessionHandle* lp, const char* name, OstrelAttributes** attributes, void*)
{
    return osim::onSession(lp, kFamily, "LP_getAttributes", [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!attributes || !name || !*name) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        const std::string utf8 = simfw::inText(enc, name);
        call.arg("name", utf8);
        JsonArray printers = printersOf(sub.server->read(kDoc));
        int at = findPrinter(printers, utf8, seesHidden(sub));
        if (at < 0) {
            return OSTREL_E_NOT_FOUND;
        }
        *attributes = simfw::handOut(printers->getObject(unsigned(at))->getArray("attributes"), enc, sub.server);
        return 0;
    });
}

OstrelStatus LP_create(OstrelSessionHandle* lp, const char* name, const OstrelAttributes* attributes, void*)
{
    return osim::onSession(lp, kFamily, "LP_create", [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!name || !*name || !simfw::wellFormed(attributes)) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        const std::string utf8 = simfw::inText(enc, name);
        JsonArray given = simfw::readIn(attributes, enc);
        call.arg("name", utf8).arg("attributes", std::int64_t(given->size()));
        int status = 0;
        sub.server->update(kDoc, [&](Json& doc) {
            JsonArray printers = printersOf(doc);
            if (findPrinter(printers, utf8, true) >= 0) {
                status = OSTREL_E_EXISTS;
                return false;
            }
            if (isDefault(given)) {
                for (std::size_t i = 0; i < printers->size(); ++i) {
                    Json p = printers->getObject(unsigned(i));
                    if (p && isDefault(p->getArray("attributes"))) {
                        status = OSTREL_E_EXISTS; // one default printer per server
                        return false;
                    }
                }
            }
            std::int64_t id = doc->optValue<std::int64_t>("nextId", 1);
            Json printer = new Poco::JSON::Object;
            printer->set("id", id);
            printer->set("name", utf8);
            printer->set("attributes", given);
            printers->add(printer);
            doc->set("printers", printers);
            doc->set("nextId", id + 1);
            return true;
        });
        return status;
    });
}

OstrelStatus LP_delete(OstrelSessionHandle* lp, const char* name, void*)
{
    return osim::onSession(lp, kFamily, "LP_delete", [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!name || !*name) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string utf8 = simfw::inText(sub.server->encoding(), name);
        call.arg("name", utf8);
        int status = 0;
        sub.server->update(kDoc, [&](Json& doc) {
            JsonArray printers = printersOf(doc);
            int at = findPrinter(printers, utf8, seesHidden(sub));
            if (at < 0) {
                status = OSTREL_E_NOT_FOUND;
                return false;
            }
            if (isDefault(printers->getObject(unsigned(at))->getArray("attributes"))) {
                status = OSTREL_E_LOCKED;
                return false;
            }
            printers->remove(unsigned(at));
            doc->set("printers", printers);
            return true;
        });
        return status;
    });
}

OstrelStatus LP_getEventsEx(OstrelSessionHandle* lp, OstrelLpEventCallback callback, void* user,
                            OstrelNotificationBlock* registration)
{
    return osim::registerEvents(lp, kFamily, "LP_getEventsEx", callback != nullptr, registration,
                                [=](const std::shared_ptr<osim::Server>& server, const Json& event) {
        std::string name = server->outText(event->optValue<std::string>("name", ""));
        OstrelLpEvent record{event->optValue<int32_t>("type", 0), &name[0]};
        callback(&record, user);
    });
}

} // extern "C"
