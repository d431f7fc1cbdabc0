// Putting back what an apply removed from the server and did not get to
// replace (it was killed, the server went away, the replacement was refused):
// the saved session keeps each such item until it is back.
#include "sync/engine/VelmarSync.h"
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"

#include <Poco/Format.h>

namespace {

struct PutBackKind {
    const char* kind;
    const char* noun; // for the log
    CVelmarSync::PutBackHandler handler;
};

// One row per kind of item an apply removes before it replaces it.
const std::vector<PutBackKind>& putBackKinds()
{
    static const std::vector<PutBackKind> kinds = {
        {"colour", "color settings", &CVelmarSync::PutBackKeptColorSettings},
        {"preset", "preset", &CVelmarSync::PutBackPreset},
        {"printer", "logical printer", &CVelmarSync::PutBackPrinter},
        {"media", "media", &CVelmarSync::PutBackMedia},
    };
    return kinds;
}

} // namespace

bool CVelmarSync::PutBackRemoved(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                 VelmarSync::SaveSyncState& state)
{
    auto& log = Ombrix::AppLogger();
    bool all = true;
    for (const auto& kind : putBackKinds()) {
        Poco::JSON::Object::Ptr kept = state.Restores(kind.kind);
        std::vector<std::string> keys;
        kept->getNames(keys);
        for (const auto& key : keys) {
            bool back = false;
            try {
                back = (this->*kind.handler)(session, key, kept->get(key));
            } catch (const std::exception& e) {
                log.error(Poco::format("putting back %s \"%s\": %s", std::string(kind.noun), key,
                                       std::string(e.what())));
            }
            if (back) {
                log.information(Poco::format("put back %s \"%s\", removed by an apply that did not finish",
                                             std::string(kind.noun), key));
                state.DropRestore(kind.kind, key);
            } else {
                log.error(Poco::format("%s \"%s\" was removed by an apply that did not finish and could not be "
                                       "put back; the next run tries again",
                                       std::string(kind.noun), key));
                all = false;
            }
        }
    }
    return all;
}

bool CVelmarSync::KeepForRestore(const std::string& kind, const std::string& key, const Poco::Dynamic::Var& data)
{
    return !m_saveSyncState || m_saveSyncState->KeepForRestore(kind, key, data);
}

void CVelmarSync::DropRestore(const std::string& kind, const std::string& key)
{
    if (m_saveSyncState) {
        m_saveSyncState->DropRestore(kind, key);
    }
}
