// A heartbeat for a directive: one status line repeated every minute on a
// thread of its own, until the object is destroyed.
#pragma once

#include "platform/quellisext/ICloudInterface.h"
#include "sync/Ombrix.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>

#include <string>

namespace VelmarSync {

using Ombrix::ReleaseCloudInterface;

class DirectiveUpdater : public Poco::Runnable
{
public:
    // The interface may be null (nothing is sent); the updater sends through
    // a clone of its own, so the caller's interface never crosses threads.
    DirectiveUpdater(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                     const std::string& status);
    ~DirectiveUpdater() override;
    DirectiveUpdater(const DirectiveUpdater&) = delete;
    DirectiveUpdater& operator=(const DirectiveUpdater&) = delete;

    void run() override;

    // Pause between two status lines.
    static const long kIntervalMs = 60000;

private:
    Poco::Event m_stop{Poco::Event::EVENT_MANUALRESET};
    Poco::Thread m_thread;
    std::string m_directiveId;
    std::string m_status;
    Poco::SharedPtr<QORQuellisExt::ICloudInterface, Poco::ReferenceCounter, ReleaseCloudInterface> m_iface;
    std::string m_spare;
};

} // namespace VelmarSync
