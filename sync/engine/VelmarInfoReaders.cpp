// Section readers of the server information and of the patch log.
#include "sync/engine/VelmarSync.h"
#include "sync/WorkFolder.h"
#include "sync/session/OstrelInformation.h"
#include "sync/session/OstrelUpdate.h"
#include "sync/updater/VUWrapper.h"

#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>

namespace {

using kvt_common::OstrelSession;
using kvt_common::OstrelUpdate;

// Removes the updater's work folder when the reader ends.
class WorkPath
{
public:
    WorkPath() : m_path(Ombrix::NewWorkPath("patchlog")) {}
    ~WorkPath()
    {
        try {
            Poco::File f(m_path);
            if (f.exists())
                f.remove(true);
        } catch (...) {
            // Nothing of the run depends on it.
        }
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Releases whatever the update sub-session handed out, and closes it.
struct UpdateLists {
    OstrelServerHandle* server = nullptr;
    OstrelSessionHandle handle{};
    bool open = false;
    OstrelUpdateHistoryItem* history = nullptr;
    int32_t historyCount = 0;
    OstrelUpdateItem* pending = nullptr;
    int32_t pendingCount = 0;
    ~UpdateLists()
    {
        if (history)
            UPDATE_freeHistoryList(history, historyCount);
        if (pending)
            UPDATE_freeUpdateList(pending, pendingCount);
        if (open)
            OstrelUpdate::CloseUpdateSession(server, &handle);
    }
};

std::string patchKey(int i)
{
    return Poco::format("patch%?i", i);
}

} // namespace

bool CVelmarSync::RetrieveVelmarInfo(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                     Poco::SharedPtr<kvt_common::OstrelSession> session, std::string itemPath,
                                     const SelectionMap& selection, Poco::Zip::Compress&,
                                     DescriptionMap* descriptions, ReckoningMap* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    ReckoningMap ownReckoning;
    ReckoningMap* rk = reckoning ? reckoning : &ownReckoning;
    const char* op = "RetrieveVelmarInfo";
    if (!session->ServerHandle()) {
        StatusMsgUpdate(iface, directiveId, rk, itemPath, op, "failed", "unable to retrieve Velmar information");
        return false;
    }
    Poco::JSON::Object information;
    kvt_common::OstrelInformation::GetVelmarInformation(session->ServerHandle(), &information);
    if (information.size() == 0) {
        StatusMsgUpdate(iface, directiveId, rk, itemPath, op, "failed", "unable to collect information");
        StatusMsgUpdate(iface, directiveId, rk, itemPath, op, "failed", "unable to retrieve Velmar information");
        return false;
    }
    const bool section = LookupSetting(selection, itemPath, LookupSetting(selection, "/", true));
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    for (const auto& member : information) {
        const std::string path = ChildPath(itemPath, member.first);
        if (!LookupSetting(selection, path, section))
            continue;
        if (descriptions)
            descriptions->insert({path, member.first});
        result->set(member.first, kvt_common::JSONSugar::condense(member.second));
    }
    if (data)
        *data = result;
    StatusMsgUpdate(iface, directiveId, rk, itemPath, op, "success", "velmar information retrieved");
    return true;
}

bool CVelmarSync::RetrievePatchLog(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                   Poco::SharedPtr<kvt_common::OstrelSession> session, std::string itemPath,
                                   const SelectionMap& selection, Poco::Zip::Compress&, DescriptionMap*,
                                   ReckoningMap* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    if (!iface || !session->ServerHandle())
        return false;
    ReckoningMap ownReckoning;
    ReckoningMap* rk = reckoning ? reckoning : &ownReckoning;
    const char* op = "RetrievePatchLog";
    auto report = [&](const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, rk, itemPath, op, status, message);
    };

    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    Poco::JSON::Array patchList;
    const bool section = LookupSetting(selection, itemPath, LookupSetting(selection, "/", true));
    if (!section) {
        if (data)
            *data = result;
        report("success", "patch log retrieved");
        return true;
    }
    WorkPath work;
    QORPrinterPluginLib::VUWrapper wrapper(m_config, m_server, work.path());
    if (!wrapper.GetAllPatches(&patchList)) {
        report("failed", "can't retrieve comprehensive patch list");
    } else {
        const std::string memberPath = ChildPath(itemPath, "allpatches");
        const bool taken = LookupSetting(selection, memberPath, section);
        Poco::JSON::Object::Ptr all = new Poco::JSON::Object;
        for (unsigned i = 0; i < patchList.size(); ++i) {
            Poco::JSON::Object::Ptr patch = Extract<Poco::JSON::Object::Ptr>(patchList.get(i));
            const std::string key = patchKey(static_cast<int>(i));
            if (patch && LookupSetting(selection, ChildPath(memberPath, key), taken))
                all->set(key, patch);
        }
        result->set("allpatches", all);
    }

    UpdateLists lists;
    lists.server = session->ServerHandle();
    lists.open = OstrelUpdate::OpenUpdateSession(lists.server, &lists.handle);
    if (!lists.open) {
        report("failed", "unable to open session");
        return false;
    }
    if (UPDATE_getHistoryList(&lists.handle, &lists.history, &lists.historyCount, nullptr) != 0) {
        report("warning", "unable to retrieve history list");
    } else {
        const std::string memberPath = ChildPath(itemPath, "patches");
        const bool taken = LookupSetting(selection, memberPath, section);
        Poco::JSON::Object::Ptr patches = new Poco::JSON::Object;
        for (int32_t i = 0; lists.history && i < lists.historyCount; ++i) {
            const std::string key = patchKey(i);
            std::string text;
            if (LookupSetting(selection, ChildPath(memberPath, key), taken) &&
                OstrelUpdate::ConvertHistoryItem(lists.history[i], &text) && !text.empty())
                patches->set(key, text);
        }
        result->set("patches", patches);
    }
    if (UPDATE_getUpdateList(&lists.handle, &lists.pending, &lists.pendingCount, nullptr) != 0) {
        report("warning", "unable to retrieve patch list");
    } else {
        const std::string memberPath = ChildPath(itemPath, "pending");
        const bool taken = LookupSetting(selection, memberPath, section);
        Poco::JSON::Object::Ptr pending = new Poco::JSON::Object;
        for (int32_t i = 0; lists.pending && i < lists.pendingCount; ++i) {
            const std::string key = patchKey(i);
            std::string text;
            if (LookupSetting(selection, ChildPath(memberPath, key), taken) &&
                OstrelUpdate::ConvertUpdateItem(&lists.pending[i], &text) && !text.empty())
                pending->set(key, text);
        }
        result->set("pending", pending);
    }
    if (data)
        *data = result;
    report("success", "patch log retrieved");
    return true;
}
