// The updater's progress as status lines: the context the patch steps hand to
// the updater wrapper with CVelmarSync::StatusMsgUpdater::StatusCallbackFn.
#pragma once

#include "platform/trovane/VelmarUpdatePortal.h"
#include "sync/engine/VelmarSync.h"

#include <cstdint>
#include <string>

class CVelmarSync::StatusMsgUpdater
{
public:
    StatusMsgUpdater(QORQuellisExt::ICloudInterface* iface, ReckoningMap* reckoning, const std::string& directive);
    virtual ~StatusMsgUpdater();
    StatusMsgUpdater(const StatusMsgUpdater&) = delete;
    StatusMsgUpdater& operator=(const StatusMsgUpdater&) = delete;

    // A VUProgressCallback; context is a StatusMsgUpdater. Sends
    // "[name] [stage] [number] <message>" with the state "progress" when it
    // differs from the line this context sent last. Never throws.
    static void StatusCallbackFn(const char* name, IVelmarUpdatePortal::Stage stage, int number,
                                 const char* message, void* context);

    const std::string& LastLine() const { return m_lastLine; }

    struct StageName
    {
        std::uint32_t stage;
        const char* name;
    };
    // Row i names stage i.
    static const StageName kStageNames[6];

private:
    QORQuellisExt::ICloudInterface* m_iface;
    ReckoningMap* m_reckoning;
    std::string m_directive;
    std::string m_lastLine;
};
