// The updater's progress callback: one "progress" status line per change.
#include "sync/engine/UpdaterProgress.h"
#include "sync/ProgressLog.h"
#include "sync/SyncLog.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

const CVelmarSync::StatusMsgUpdater::StageName CVelmarSync::StatusMsgUpdater::kStageNames[6] = {
    {0, "downloading"}, {1, "installing"}, {2, "cancelling"},
    {3, "restarting"},  {4, "rebooting"},  {5, "stageuninitialized"}};

CVelmarSync::StatusMsgUpdater::StatusMsgUpdater(QORQuellisExt::ICloudInterface* iface, ReckoningMap* reckoning,
                                                const std::string& directive)
    : m_iface(iface), m_reckoning(reckoning), m_directive(directive)
{
}

CVelmarSync::StatusMsgUpdater::~StatusMsgUpdater() = default;

namespace {

// A failure that carries the updater's own message rather than an exception.
struct PlainMessage
{
    std::string text;
};

} // namespace

void CVelmarSync::StatusMsgUpdater::StatusCallbackFn(const char* name, IVelmarUpdatePortal::Stage stage, int number,
                                                     const char* message, void* context)
{
    try {
        std::string text = message ? message : "";
        auto* self = static_cast<StatusMsgUpdater*>(context);
        if (!self) {
            throw Poco::InvalidArgumentException("invalid data pointer");
        }
        if (text.empty()) {
            text = "progress ongoing";
        }
        if (!self->m_iface) {
            throw Poco::InvalidArgumentException("invalid interface pointer");
        }
        if (!self->m_reckoning) {
            throw PlainMessage{text};
        }
        const std::string who = name ? name : "";
        const std::uint32_t row = std::uint32_t(stage);
        if (row >= 6) {
            throw Poco::InvalidArgumentException("invalid patching operation");
        }
        if (kStageNames[row].stage != row) {
            throw Poco::IllegalStateException("invalid operation lookup table");
        }
        const std::string line =
            Poco::format("[%s] [%s] [%?d] <%s>", who, std::string(kStageNames[row].name), number, text);
        if (line != self->m_lastLine) {
            self->m_iface->UpdateDirectiveStatus(self->m_directive, line, "progress");
        }
        self->m_lastLine = line;
        Ombrix::Progress().Note(line);
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("VU Callback: %s (%?i)", e.displayText(), number));
    } catch (const PlainMessage& m) {
        Ombrix::AppLogger().error(Poco::format("VU Callback: %s (%?i)", m.text, number));
    } catch (...) {
        Ombrix::AppLogger().error(Poco::format("VU Callback: error (%?i)", number));
    }
}
