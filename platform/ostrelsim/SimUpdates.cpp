// Installations that run by the clock, recorded on the server.
#include "platform/ostrelsim/SimUpdates.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/SHA2Engine.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <cmath>

namespace osim {
namespace updates {

namespace {

std::string timeText(double seconds)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(std::time_t(seconds)),
                                           Poco::DateTimeFormat::ISO8601_FORMAT);
}

Json catalogueEntry(const Json& doc, const std::string& id)
{
    JsonArray cat = doc->getArray("catalogue");
    for (std::size_t i = 0; cat && i < cat->size(); ++i) {
        Json e = cat->getObject(unsigned(i));
        if (e && e->optValue<std::string>("update_id", "") == id) {
            return e;
        }
    }
    return nullptr;
}

bool isInstalled(const Json& doc, const std::string& id)
{
    JsonArray inst = doc->getArray("installed");
    for (std::size_t i = 0; inst && i < inst->size(); ++i) {
        Json e = inst->getObject(unsigned(i));
        if (e && e->optValue<std::string>("update_id", "") == id) {
            return true;
        }
    }
    return false;
}

const char* typeName(int type)
{
    switch (type) {
    case 1: return "OS";
    case 2: return "VELMAR";
    case 3: return "UTILITY";
    default: return "PATCH_TYPE_UNKNOWN";
    }
}

} // namespace

double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void post(Json& doc, const std::string& message)
{
    JsonArray msgs = doc->getArray("messages");
    if (!msgs) {
        msgs = new Poco::JSON::Array;
        doc->set("messages", msgs);
    }
    std::int64_t seq = doc->optValue<std::int64_t>("nextSeq", 1);
    Json m = new Poco::JSON::Object;
    m->set("seq", seq);
    m->set("message", message);
    m->set("time", timeText(now()));
    msgs->add(m);
    doc->set("nextSeq", seq + 1);
    // Keep the newest 1000.
    while (msgs->size() > 1000) {
        msgs->remove(0);
    }
}

Json settle(Server& server)
{
    Json result;
    server.update("updates.json", [&](Json& doc) {
        result = doc;
        JsonArray work = doc->getArray("installations");
        if (!work || work->size() == 0) {
            return false;
        }
        const double t = now();
        bool changed = false;
        JsonArray left = new Poco::JSON::Array;
        double rebootAt = -1;
        for (std::size_t w = 0; w < work->size(); ++w) {
            Json inst = work->getObject(unsigned(w));
            if (!inst) {
                continue;
            }
            const std::string kind = inst->optValue<std::string>("kind", "patches");
            const double start = inst->optValue<double>("start", t);
            const double per = std::max(0.001, inst->optValue<double>("perItem", 3));
            JsonArray ids = inst->getArray("ids");
            const int count = kind == "support" ? 1 : int(ids ? ids->size() : 0);
            const int done = inst->optValue<int>("done", 0);
            const int nowDone = std::min(count, int(std::floor((t - start) / per)));
            for (int i = done; i < nowDone; ++i) {
                changed = true;
                if (kind == "support") {
                    doc->set("supported", true);
                    post(doc, "updater support installed");
                    continue;
                }
                const std::string id = ids->getElement<std::string>(unsigned(i));
                Json entry = catalogueEntry(doc, id);
                if (!entry || entry->optValue<bool>("failInstall", false)) {
                    post(doc, "installation of " + id + " ended without installing it");
                    continue;
                }
                if (!isInstalled(doc, id)) {
                    JsonArray inst2 = doc->getArray("installed");
                    if (!inst2) {
                        inst2 = new Poco::JSON::Array;
                        doc->set("installed", inst2);
                    }
                    Json h = new Poco::JSON::Object;
                    h->set("update_id", id);
                    h->set("type", std::string(typeName(entry->optValue<int>("type", 0))));
                    h->set("title", entry->optValue<std::string>("title", ""));
                    h->set("install_date", timeText(start + per * (i + 1)));
                    h->set("size", entry->optValue<std::string>("size", ""));
                    h->set("short_description", entry->optValue<std::string>("short_description", ""));
                    inst2->add(h);
                }
                post(doc, "installed " + id);
            }
            if (nowDone < count) {
                // Progress of the item being installed, in quarters.
                const int quarter = int(std::floor(std::fmod(t - start, per) / per * 4));
                const int mark = nowDone * 4 + quarter;
                if (mark != inst->optValue<int>("mark", -1)) {
                    inst->set("mark", mark);
                    const std::string what =
                        kind == "support" ? std::string("updater support") : ids->getElement<std::string>(unsigned(nowDone));
                    post(doc, "installing " + what + " (" + std::to_string(quarter * 25) + "%)");
                    changed = true;
                }
                inst->set("done", nowDone);
                left->add(inst);
            } else {
                post(doc, kind == "support" ? "updater support work complete" : "patch installation complete");
                rebootAt = std::max(rebootAt, start + per * count);
                changed = true;
            }
        }
        if (!changed) {
            return false;
        }
        doc->set("installations", left);
        const double reboot = doc->optValue<double>("rebootSeconds", 0);
        if (rebootAt > 0 && reboot > 0) {
            server.update("faults.json", [&](Json& faults) {
                Json c = faults->getObject("conditions");
                if (!c) {
                    c = new Poco::JSON::Object;
                    faults->set("conditions", c);
                }
                Json r = new Poco::JSON::Object;
                r->set("at", rebootAt);
                r->set("seconds", reboot);
                c->set("reboot", r);
                return true;
            });
        }
        result = doc;
        return true;
    });
    return result ? result : Json(new Poco::JSON::Object);
}

Work running(const Json& doc)
{
    Work work;
    JsonArray list = doc->getArray("installations");
    for (std::size_t w = 0; list && w < list->size(); ++w) {
        Json inst = list->getObject(unsigned(w));
        if (!inst) {
            continue;
        }
        std::vector<std::string> names;
        if (inst->optValue<std::string>("kind", "patches") == "support") {
            names.push_back("updater support");
        } else if (JsonArray ids = inst->getArray("ids")) {
            for (std::size_t i = std::size_t(inst->optValue<int>("done", 0)); i < ids->size(); ++i) {
                names.push_back(ids->getElement<std::string>(unsigned(i)));
            }
        }
        for (auto& n : names) {
            if (work.current.empty()) {
                work.current = n;
            } else {
                work.scheduled.push_back(n);
            }
        }
    }
    return work;
}

std::string sha256(const std::string& bytes)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes.data(), unsigned(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace updates
} // namespace osim
