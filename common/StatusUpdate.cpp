//
// StatusUpdate.cpp
//
// Status updates and reporters.
//

#include "common/StatusUpdate.h"

#include <sstream>
#include <vector>

#include "Poco/Debugger.h"
#include "Poco/Format.h"
#include "Poco/JSON/Stringifier.h"
#include "Poco/Logger.h"
#include "Poco/Message.h"
#include "Poco/NumberFormatter.h"
#include "Poco/Util/Application.h"

// ---------------------------------------------------------------------------
// Process-wide objects, built before main and destroyed at exit.
// ---------------------------------------------------------------------------

const CmdPackagesStatusUpdateStatCatDesc::Row CmdPackagesStatusUpdateStatCatDesc::table[14] =
{
    { 0, "heartbeat" },
    { 1, "started" },
    { 2, "complete" },
    { 3, "incomplete" },
    { 4, "orphan" },
    { 5, "failed" },
    { 6, "warning" },
    { 7, "success" },
    { 8, "information" },
    { 9, "processing" },
    { 10, "message" },
    { 11, "errmessage" },
    { 12, "terminated" },
    { 13, "other" }
};

Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> CmdPackages_StatusUpdater_StatusEvent::dummy;

namespace CmdPackages {

namespace {

std::string formatWith(const std::string& format, const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3)
    // Poco::format of the format with the three values; never throws for a
    // mismatch (the framework renders it as "[ERRFMT]").
{
    // Without a '%' the format is its own result, whatever the values.
    if (format.find('%') == std::string::npos)
        return format;
    std::vector<Poco::Any> values;
    values.reserve(3);
    values.push_back(value1);
    values.push_back(value2);
    values.push_back(value3);
    std::string result;
    try
    {
        Poco::format(result, format, values);
    }
    catch (...)
    {
        // Poco::format itself catches bad casts; anything else leaves
        // whatever was produced so far.
    }
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// StatusUpdate
// ---------------------------------------------------------------------------

StatusUpdate::StatusUpdate():
    category(eStatCat::other)
{
}

StatusUpdate::StatusUpdate(eStatCat cat, const std::string& msg):
    category(cat),
    message(msg)
{
}

StatusUpdate StatusUpdate::Exception(const Poco::Exception& exc, const std::string& context)
{
    // Assembled directly: the filled text is the message and is never used as
    // a format, so a '%' in the context or the exception's text survives.
    std::string msg;
    msg.reserve(context.size() + 64);
    msg += context;
    msg += "\n\n    EXCEPTION: ";
    msg += exc.displayText();
    msg += "\n";
    return StatusUpdate(eStatCat::failed, msg);
}

StatusUpdate StatusUpdate::Exception(const std::string& context)
{
    return StatusUpdate(eStatCat::failed, formatWith(context, Poco::Any(), Poco::Any(), Poco::Any()));
}

StatusUpdate StatusUpdate::UpdateDirective(eStatCat cat, const std::string& id, const std::string& msg)
{
    StatusUpdate update(cat, msg);
    update.directiveId = id;
    return update;
}

StatusUpdate StatusUpdate::UpdateDirective(eStatCat cat, const std::string& id, const char* msg)
{
    return UpdateDirective(cat, id, std::string(msg ? msg : ""));
}

StatusUpdate StatusUpdate::UpdateDirective(eStatCat cat, const std::string& id, bool /*flag*/)
{
    return UpdateDirective(cat, id, std::string());
}

StatusUpdate StatusUpdate::UpdateDirective(const std::string& id, const std::string& txt, const std::string& msg)
{
    StatusUpdate update(eStatCat::other, msg);
    update.directiveId = id;
    update.text = txt;
    return update;
}

StatusUpdate StatusUpdate::Packet(Poco::JSON::Object::Ptr pkt)
{
    StatusUpdate update(eStatCat::other, std::string());
    update.packet = pkt;
    return update;
}

std::string StatusUpdate::StatCatDesc(eStatCat cat)
{
    const std::int32_t value = static_cast<std::int32_t>(cat);
    if (value >= 0 && value <= 13 && CmdPackagesStatusUpdateStatCatDesc::table[value].category == value)
    {
        return CmdPackagesStatusUpdateStatCatDesc::table[value].text;
    }
    Poco::Debugger::enter();
    return std::string();
}

std::string StatusUpdate::FormattedMsg() const
{
    if (!packet.isNull()) return FormattedJSON();
    const std::int32_t value = static_cast<std::int32_t>(category);
    if (value < 0 || value > 13) return std::string();
    std::string result = StatCatDesc(category);
    result += ": ";
    result += message;
    return result;
}

std::string StatusUpdate::FormattedJSON() const
{
    if (packet.isNull()) return std::string();
    try
    {
        std::ostringstream ostr;
        Poco::JSON::Stringifier::stringify(Poco::Dynamic::Var(packet), ostr, 0, -1);
        return ostr.str();
    }
    catch (...)
    {
        return std::string();
    }
}

// ---------------------------------------------------------------------------
// StatusUpdater
// ---------------------------------------------------------------------------

StatusUpdater::StatusUpdater():
    ownEvent(new Poco::BasicEvent<StatusUpdate, Poco::FastMutex>),
    targetEvent(nullptr)
{
    targetEvent = ownEvent.get();
}

StatusUpdater::StatusUpdater(Poco::BasicEvent<StatusUpdate, Poco::FastMutex>& event):
    ownEvent(),
    targetEvent(&event)
{
}

StatusUpdater::~StatusUpdater()
{
    // ownEvent is released by its shared pointer; a given event is untouched.
}

Poco::BasicEvent<StatusUpdate, Poco::FastMutex>& StatusUpdater::StatusEvent() const
{
    if (targetEvent) return *targetEvent;
    return CmdPackages_StatusUpdater_StatusEvent::dummy;
}

void StatusUpdater::StatusHandler(const void* /*sender*/, StatusUpdate& update)
{
    Status(update);
}

void StatusUpdater::Status(const StatusUpdate& update) const
{
    StatusUpdate copy(update);
    StatusEvent().notify(nullptr, copy);
}

void StatusUpdater::Status(StatusUpdate& update) const
{
    StatusEvent().notify(nullptr, update);
}

void StatusUpdater::raise(StatusUpdate::eStatCat cat, const std::string& format,
                          const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const
{
    StatusUpdate update(cat, formatWith(format, value1, value2, value3));
    Status(update);
}

void StatusUpdater::Failed(const std::string& format, const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const
{
    raise(StatusUpdate::eStatCat::failed, format, value1, value2, value3);
}

void StatusUpdater::Warning(const std::string& format, const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const
{
    raise(StatusUpdate::eStatCat::warning, format, value1, value2, value3);
}

void StatusUpdater::Success(const std::string& format, const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const
{
    raise(StatusUpdate::eStatCat::success, format, value1, value2, value3);
}

void StatusUpdater::Information(const std::string& format, const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const
{
    raise(StatusUpdate::eStatCat::information, format, value1, value2, value3);
}

void StatusUpdater::Processing(const std::string& format, const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const
{
    raise(StatusUpdate::eStatCat::processing, format, value1, value2, value3);
}

void StatusUpdater::Incomplete(const std::string& msg) const
{
    StatusUpdate update(StatusUpdate::eStatCat::incomplete, msg);
    Status(update);
}

void StatusUpdater::Terminated(int exitCode) const
{
    StatusUpdate update(StatusUpdate::eStatCat::terminated, Poco::NumberFormatter::format(exitCode));
    Status(update);
}

void StatusUpdater::Exception(const Poco::Exception& exc, const std::string& context) const
{
    StatusUpdate update = StatusUpdate::Exception(exc, context);
    Status(update);
}

void StatusUpdater::Exception(const std::string& context) const
{
    StatusUpdate update = StatusUpdate::Exception(context);
    Status(update);
}

} // namespace CmdPackages

// ---------------------------------------------------------------------------
// LoggingUtil
// ---------------------------------------------------------------------------

namespace LoggingUtil {

namespace {

Poco::Logger& applicationLogger()
    // The application's logger; the root logger when no application object
    // exists (so that a configuration reader never throws while logging).
{
    try
    {
        return Poco::Util::Application::instance().logger();
    }
    catch (Poco::NullPointerException&)
    {
        return Poco::Logger::root();
    }
}

std::string twoParagraphs(const std::string& first, const std::string& second)
    // "%s\n\n%s\n" filled with the two texts, without re-formatting them.
{
    std::string text;
    text.reserve(first.size() + second.size() + 3);
    text += first;
    text += "\n\n";
    text += second;
    text += "\n";
    return text;
}

} // namespace

void LogExceptionMsg(const Poco::Exception& exc, const std::string& context)
{
    Poco::Logger& logger = applicationLogger();
    if (exc.code() != 0)
    {
        Poco::Message msg(std::string(), exc.message(), static_cast<Poco::Message::Priority>(exc.code()));
        logger.log(msg);
    }
    else
    {
        logger.error(twoParagraphs(exc.displayText(), context));
    }
}

void LogExceptionMsg(const std::exception& exc, const std::string& context)
{
    applicationLogger().error(twoParagraphs(exc.what(), context));
}

void LogExceptionMsg(const std::string& message)
{
    applicationLogger().error(message);
}

} // namespace LoggingUtil
