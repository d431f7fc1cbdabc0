//
// StatusUpdate.h
//
// Status records (CmdPackages::StatusUpdate), the base class of
// every reporting class (CmdPackages::StatusUpdater) and the direct exception
// logging of the configuration readers (LoggingUtil::LogExceptionMsg).
//
// The status event is a Poco::BasicEvent<CmdPackages::StatusUpdate,
// Poco::FastMutex>; raising it runs every delegate synchronously on the
// raising thread.
//
// Formatting rule: a status text passes through Poco::format once.  The
// formatting reporting operations (Failed, Warning, Success, Information,
// Processing) format their format text with their values; finished texts
// (Incomplete, UpdateDirective, the exception texts) are never used as a
// format again.
//

#ifndef KVT_COMMON_STATUSUPDATE_H
#define KVT_COMMON_STATUSUPDATE_H

#include <cstdint>
#include <exception>
#include <string>

#include "Poco/Any.h"
#include "Poco/BasicEvent.h"
#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/Mutex.h"
#include "Poco/SharedPtr.h"
#include "Poco/Timestamp.h"

namespace CmdPackages {

class StatusUpdate
    /// One status record. A value type: copies share the packet object.
{
public:
    enum class eStatCat : std::int32_t
        /// The status categories; enumerators are named after their texts.
        /// Every enumerator is also reachable as StatusUpdate::<name>
        /// (e.g. StatusUpdate::failed) through the constants below, except
        /// "message", which would clash with the field of that name: write
        /// StatusUpdate::eStatCat::message (or StatusUpdate::msg).
    {
        heartbeat = 0,
        started = 1,
        complete = 2,
        incomplete = 3,
        orphan = 4,
        failed = 5,
        warning = 6,
        success = 7,
        information = 8,
        processing = 9,
        message = 10,
        errmessage = 11,
        terminated = 12,
        other = 13
    };

    static constexpr eStatCat heartbeat = eStatCat::heartbeat;
    static constexpr eStatCat started = eStatCat::started;
    static constexpr eStatCat complete = eStatCat::complete;
    static constexpr eStatCat incomplete = eStatCat::incomplete;
    static constexpr eStatCat orphan = eStatCat::orphan;
    static constexpr eStatCat failed = eStatCat::failed;
    static constexpr eStatCat warning = eStatCat::warning;
    static constexpr eStatCat success = eStatCat::success;
    static constexpr eStatCat information = eStatCat::information;
    static constexpr eStatCat processing = eStatCat::processing;
    static constexpr eStatCat msg = eStatCat::message;
    static constexpr eStatCat errmessage = eStatCat::errmessage;
    static constexpr eStatCat terminated = eStatCat::terminated;
    static constexpr eStatCat other = eStatCat::other;

    // Fields, in this order.
    eStatCat category;              /// the status category
    std::string text;               /// status text; only the three-text UpdateDirective fills it
    std::string message;            /// the message
    std::string directiveId;        /// directive identifier; empty unless a builder sets it
    Poco::Timestamp timestamp;      /// the moment the record was built
    Poco::JSON::Object::Ptr packet; /// optional JSON packet; null when absent

    StatusUpdate();
        /// Extra convenience: category other (13), empty texts, now, no packet.

    StatusUpdate(eStatCat category, const std::string& message);
        /// The category and message taken unchanged (not formatted); text and
        /// directiveId empty; timestamp now; packet null.

    static StatusUpdate Exception(const Poco::Exception& exc, const std::string& context);
        /// Category failed; message "%s\n\n    EXCEPTION: %s\n" filled with the
        /// context and exc.displayText(). The filled text is not formatted again.

    static StatusUpdate Exception(const std::string& context);
        /// Category failed; message is Poco::format(context) with three empty values.

    static StatusUpdate UpdateDirective(eStatCat category, const std::string& directiveId, const std::string& message);
        /// Category, identifier and message taken unchanged; empty text; now; no packet.

    static StatusUpdate UpdateDirective(eStatCat category, const std::string& directiveId, const char* message);
        /// Same as the std::string form (keeps a text literal from choosing the bool form).

    static StatusUpdate UpdateDirective(eStatCat category, const std::string& directiveId, bool flag);
        /// As above with an empty message; the flag does not change the record.

    static StatusUpdate UpdateDirective(const std::string& directiveId, const std::string& text, const std::string& message);
        /// Category other (13) with the three texts; now; no packet.

    static StatusUpdate Packet(Poco::JSON::Object::Ptr packet);
        /// Category other (13), empty texts, now, the given packet (shared).

    static std::string StatCatDesc(eStatCat category);
        /// The category's text ("heartbeat" ... "other"); an empty text (and
        /// Poco::Debugger::enter()) for a category outside 0..13.

    std::string FormattedMsg() const;
        /// FormattedJSON() when a packet is set; else "" for a category
        /// outside 0..13; else "%s: %s" of StatCatDesc(category) and message.

    std::string FormattedJSON() const;
        /// "" when packet is null, else the packet as compact JSON text;
        /// "" when writing fails.
};

typedef Poco::BasicEvent<StatusUpdate, Poco::FastMutex> StatusEventType;
    /// The status event type.

class StatusUpdater
    /// Base class of every reporting class of the agent.
{
public:
    typedef Poco::BasicEvent<StatusUpdate, Poco::FastMutex> Event;

    StatusUpdater();
        /// Creates an own event (ownEvent) and raises on it; nobody listens
        /// unless a caller subscribes through StatusEvent().

    explicit StatusUpdater(Poco::BasicEvent<StatusUpdate, Poco::FastMutex>& event);
        /// Raises on the given event, which must outlive the updater.

    virtual ~StatusUpdater();
        /// Releases ownEvent; a given event is not touched.

    virtual Poco::BasicEvent<StatusUpdate, Poco::FastMutex>& StatusEvent() const;
        /// targetEvent, or the process-wide dummy event when targetEvent is null.

    virtual void StatusHandler(const void* sender, StatusUpdate& update);
        /// Default listener: raises the received record again, unchanged, on
        /// this updater's StatusEvent() (non-copying Status). Subscribe with
        /// Poco::Delegate<StatusUpdater, StatusUpdate, true>.

    void Status(const StatusUpdate& update) const;
        /// Raises a copy of the record on StatusEvent() with a null sender.

    void Status(StatusUpdate& update) const;
        /// Raises the record itself on StatusEvent() with a null sender;
        /// delegates may change the caller's object.

    // Formatting reporting operations: message = Poco::format(format, v1, v2, v3).
    void Failed(const std::string& format, const Poco::Any& value1 = Poco::Any(), const Poco::Any& value2 = Poco::Any(), const Poco::Any& value3 = Poco::Any()) const;
        /// Category failed (5).
    void Warning(const std::string& format, const Poco::Any& value1 = Poco::Any(), const Poco::Any& value2 = Poco::Any(), const Poco::Any& value3 = Poco::Any()) const;
        /// Category warning (6).
    void Success(const std::string& format, const Poco::Any& value1 = Poco::Any(), const Poco::Any& value2 = Poco::Any(), const Poco::Any& value3 = Poco::Any()) const;
        /// Category success (7).
    void Information(const std::string& format, const Poco::Any& value1 = Poco::Any(), const Poco::Any& value2 = Poco::Any(), const Poco::Any& value3 = Poco::Any()) const;
        /// Category information (8).
    void Processing(const std::string& format, const Poco::Any& value1 = Poco::Any(), const Poco::Any& value2 = Poco::Any(), const Poco::Any& value3 = Poco::Any()) const;
        /// Category processing (9).

    void Incomplete(const std::string& message) const;
        /// Category incomplete (3); the message unchanged, not formatted.

    void Terminated(int exitCode) const;
        /// Category terminated (12); the exit code in decimal.

    void Exception(const Poco::Exception& exc, const std::string& context) const;
        /// Category failed (5); as StatusUpdate::Exception(exc, context).

    void Exception(const std::string& context) const;
        /// Category failed (5); as StatusUpdate::Exception(context).

protected:
    // Fields, in this order.
    Poco::SharedPtr<Poco::BasicEvent<StatusUpdate, Poco::FastMutex>> ownEvent;
        /// the updater's own event; null when built on a given event
    Poco::BasicEvent<StatusUpdate, Poco::FastMutex>* targetEvent;
        /// the event raised on: the given event, or ownEvent

private:
    void raise(StatusUpdate::eStatCat category, const std::string& format,
               const Poco::Any& value1, const Poco::Any& value2, const Poco::Any& value3) const;
};

} // namespace CmdPackages

struct CmdPackagesStatusUpdateStatCatDesc
    /// The process-wide category table: 14 rows, row i describing category i.
    /// Filled before main, read-only afterwards.
{
    struct Row
    {
        std::int32_t category;
        std::string text;
    };
    static const Row table[14];
};

struct CmdPackages_StatusUpdater_StatusEvent
    /// The process-wide dummy event (no delegates), built before main.
{
    static Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> dummy;
};

namespace LoggingUtil {

void LogExceptionMsg(const Poco::Exception& exc, const std::string& context);
    /// On the application's logger: with a non-zero exc.code(), one message
    /// of exc.message() at priority exc.code() (context unused); with code 0,
    /// "%s\n\n%s\n" of exc.displayText() and the context at error priority.

void LogExceptionMsg(const std::exception& exc, const std::string& context);
    /// "%s\n\n%s\n" of exc.what() and the context at error priority.

void LogExceptionMsg(const std::string& message);
    /// The message at error priority.

} // namespace LoggingUtil

#endif // KVT_COMMON_STATUSUPDATE_H
