// One package command running as a child process with three pipes: its
// stream readers, the line protocol, the response tracking per workorder and
// the directive thread that answers packets of cloud-carrying workorders.
// Sources: CommandMonitor.cpp (packet exchange, directive thread),
// CommandMonitorTracking.cpp, CommandMonitorReaders.cpp,
// CommandMonitorLaunch.cpp and CommandMonitorShutdown.cpp.
#ifndef KVT_AGENT_MONITOR_COMMANDMONITOR_H
#define KVT_AGENT_MONITOR_COMMANDMONITOR_H

#include "agent/monitor/CommandImage.h"
#include "agent/monitor/CommandMonitorManager.h"
#include "agent/monitor/MonitorLog.h"
#include "agent/monitor/PackagePipes.h"
#include "common/BoundedLines.h"
#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"

#include <Poco/BasicEvent.h>
#include <Poco/Event.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/TimerTask.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <istream>
#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CommandMonitor : public CmdPackages::StatusUpdater
{
public:
    typedef CommandMonitorManager::CloudInterfacePtr CloudInterfacePtr;
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;
    typedef CmdPackages::StatusUpdate::eStatCat eStatCat;

    // One line of the process as the line protocol classified it. The status
    // part is a StatusUpdate, so it can be raised or returned as it is.
    struct Msg : public CmdPackages::StatusUpdate
    {
        std::string streamMode;
    };

    // Why a wait for a response ended without one.
    enum class WaitEnd
    {
        Answered,   // a message was handed out
        TimedOut,   // the workorder's deadline passed
        Untracked,  // the workorder has no record (never sent, ended or replaced)
        Finished,   // the readers have ended, or the monitor shuts down
        Refused     // the process wrote a line past the bound while it was waited for
    };

    class Impl;

    // The monitor's own thread for the packets of cloud-carrying workorders.
    class DirectiveProcessor : public Poco::Runnable
    {
    public:
        struct DirectiveInfo
        {
            CloudInterfacePtr cloud;
            Msg message;
        };

        explicit DirectiveProcessor(CommandMonitor& monitor);
        ~DirectiveProcessor() override;

        void run() override;
        bool GetDirective(DirectiveInfo* out);
        // Appends the entry and starts the thread when it does not run yet.
        void Queue(const DirectiveInfo& info);
        // Ends the loop and joins the thread; no entry is taken afterwards.
        void Stop();

    private:
        Poco::Mutex queueLock;
        Poco::Thread thread;
        CommandMonitor& monitor;
        Poco::Event queueEvent;
        Poco::Event stopEvent;
        std::list<DirectiveInfo> queue;
        bool started = false;
    };

    // Response tracking of one monitor.
    class Impl : public CmdPackages::StatusUpdater
    {
    public:
        struct CmdInfo
        {
            Poco::Timestamp lastResponse;
            std::list<Msg> queue;
            // Tells this record from an earlier or later one of the same workorder.
            Poco::UInt64 ticket = 0;
            CloudInterfacePtr cloud;
            // A line of the process was refused (too long) while this waited.
            bool refused = false;
        };

        // lines: the output the answers come on, read by a waiter itself
        // when no other thread reads it; none when answers come from a log file.
        Impl(CommandMonitor& monitor, eStatCat category, const std::string& logPath,
             PackagePipes::LineSource* lines);
        ~Impl() override;

        bool SendCmdMessage(const std::string& workorder, const std::string& line, std::ostream& target,
                            CloudInterfacePtr cloud);
        bool AddCmdResponse(const std::string& mode, const std::string& monitorWorkorder,
                            const std::string& monitorDirectiveId, eStatCat category, const std::string& line);
        bool EnableEventResponse(const std::string& workorder, CloudInterfacePtr cloud);
        // A line of at most limit bytes; a longer one is skipped.
        static kvt_common::BoundedLine ReadCmdResponse(Poco::Logger& logger, std::istream& stream, std::string* out,
                                                       std::size_t limit);
        void ReadLogFile();

        // refused: set when none is queued and the record's answers were refused.
        bool GetCmdResponse(const std::string& workorder, Msg* out, bool* refused = nullptr);
        Poco::Int64 GetNextBeat(const std::string& workorder, const Poco::Timespan& heartbeat);
        Poco::Int64 GetNextBeat(const Poco::Timespan& heartbeat);
        void SignalAllCommands();
        // A line was refused: every waited-for record ends with that.
        void RefuseAnswers();

        // The ticket of the workorder's record.
        bool GetCmdTicket(const std::string& workorder, Poco::UInt64* out);
        // Waits at most the time for an answer to the record with the ticket,
        // for its end or replacement, or for SignalAllCommands. When nobody
        // else reads the output, the waiter reads and delivers it itself, so
        // that no third thread takes part in an exchange.
        // seen: the count of SignalAllCommands calls before the caller looked.
        void WaitForAnswer(const std::string& workorder, Poco::UInt64 ticket, Poco::UInt64 seen,
                           long milliseconds);
        // The output's own reader takes its turn: not while waiters read, nor
        // shortly after them (they would only take it back). False once stopping.
        bool TakeReadingTurn(const std::atomic<bool>& stopping);
        void ReleaseReadingTurn(bool ended);
        // Has the output's own reader look at its stop flag now.
        void WakeReader();
        Poco::UInt64 Signals() const;
        bool DeleteCmdInformation(const std::string& workorder);
        bool LookupCmdInformation(const std::string& workorder, CmdInfo* out) const;
        bool GetLastResponseTime(const std::string& workorder, Poco::Timestamp* out) const;

        // Stops the directive thread before the tracking goes.
        void StopDirectiveThread();

    private:
        static Poco::Int64 MillisecondsLeft(const Poco::Timestamp& last, const Poco::Timespan& heartbeat);
        // Copies what take picks from the workorder's record, under the lock.
        template <typename T, typename Take>
        bool CopyTracked(const std::string& workorder, T* out, Take take) const;
        void TraceOutgoing(const std::string& line) const;
        // Wakes the waiters; under trackingLock. True when the one reading the
        // output must be made to look up from its wait (do so after the lock).
        bool NotifyWaiters();
        // One turn of a waiter at the output; under trackingLock, which it
        // leaves while it reads. False when the time ran out.
        bool ReadAsWaiter(std::unique_lock<Poco::Mutex>& lock,
                          const std::chrono::steady_clock::time_point& deadline);

        enum class Turn
        {
            None,
            Reader,  // the output's own reader thread
            Waiter
        };

        eStatCat category;
        std::string logPath;
        CommandMonitor& monitor;
        DirectiveProcessor directiveThread;
        mutable Poco::Mutex trackingLock;
        // Signalled under trackingLock when an answer is queued or the waits are to end.
        std::condition_variable_any answered;
        Poco::UInt64 nextTicket = 0;
        Poco::UInt64 signals = 0;
        std::map<std::string, CmdInfo> tracking;
        Poco::Timestamp lastResponse;
        Poco::SharedPtr<std::ifstream> logStream;
        Poco::Mutex writeLock;

        // Who reads the output; under trackingLock.
        PackagePipes::LineSource* lines;
        Turn turn = Turn::None;
        std::thread::id turnHolder;
        int waiting = 0;  // waiters that would read
        bool linesEnded = false;
        std::chrono::steady_clock::time_point lastWaiterLeft;
        std::condition_variable_any readerPark;
    };

    typedef Poco::SharedPtr<Impl> ImplPtr;

    // Reads one output stream of the process line by line on a pool thread.
    // shared: waiters may read the stream too, one at a time (see WaitForAnswer).
    class StreamReader : public Poco::Runnable
    {
    public:
        StreamReader(CommandMonitor& monitor, eStatCat category, PackagePipes::LineSource& lines,
                     const std::string& mode, bool shared);
        ~StreamReader() override;
        void run() override;
        void Stop();

    private:
        // Reads up to the end of the output, or until stopped.
        void ReadAll();

        Poco::Event stopEvent;
        std::atomic<bool> stopping{false};
        CommandMonitor& monitor;
        eStatCat category;
        PackagePipes::LineSource& lines;
        std::string mode;
        bool shared;
    };

    // Ends the process when closing its input takes longer than a second. One
    // timer thread serves the watchdogs of every monitor.
    class MonitorShutdownTask : public Poco::Util::TimerTask
    {
    public:
        explicit MonitorShutdownTask(CommandMonitor& monitor);
        void run() override;
        // Once this returns the task no longer touches the monitor.
        void Disarm();

    private:
        Poco::FastMutex lock;
        CommandMonitor* monitor;
    };

    // Launches the program through image when one is given (it must pass its
    // check), else opens command itself.
    CommandMonitor(StatusEventType& statusEvent, const TxtSubstitution& txt, const std::string& command,
                   const std::vector<std::string>& args, const std::string& directory,
                   const std::string& workorder, const std::string& directiveId, Poco::ThreadPool& pool,
                   CommandImage* image = nullptr);
    ~CommandMonitor() override;

    CommandMonitor(const CommandMonitor&) = delete;
    CommandMonitor& operator=(const CommandMonitor&) = delete;

    bool StartStreamReader(Poco::Runnable& reader);
    bool StreamReaderClosingNotification(StreamReader* reader);

    bool SendCmdMessage(CommandMonitorManager& manager, const std::string& workorder, const std::string& type,
                        const std::string& content, const std::string& packetId, CloudInterfacePtr cloud,
                        bool closeStdin);
    bool SendCmdResponse(const std::string& workorder, const std::string& line);
    bool EnableEventResponse(const std::string& workorder, CloudInterfacePtr cloud);
    void AddCmdResponse(const std::string& mode, eStatCat category, const std::string& line);

    bool GetCmdResponse(const std::string& workorder, Msg* out, WaitEnd* why = nullptr);
    bool EndCmdMessage(const std::string& workorder);

    int TerminateMonitor();
    void CloseCommunicationChannels();
    void TerminateProcess();

    // True while the shutdown event is not set.
    bool IsRunning() const;
    // The process identifier; 0 without a process.
    long ProcessId() const;
    const Poco::Timespan& Heartbeat() const { return heartbeat; }
    const std::string& StdinMode() const { return stdinMode; }
    // True when the process answers in JSON packets on its standard output.
    bool AnswersInPackets() const;
    // The text with the secret values of the launch table masked, for logs.
    std::string MaskSecrets(const std::string& text) const;
    Poco::Logger& Log() const { return log; }

private:
    ImplPtr GetImpl() const;
    // One line read from an output stream: logged, traced and added.
    void TakeOutputLine(const std::string& mode, eStatCat category, const std::string& line);
    // A line past the bound was dropped: said, and the answers waited for fail.
    void RefuseLine(const std::string& mode, std::size_t limit);
    // Sets the shutdown event; the flag lets the hot paths test it without a system call.
    void SignalShutdown();
    bool ProcessRunning() const;
    // Ends the readers: a bounded wait for the end of their streams, then the
    // streams are cut off (a descendant may still hold the pipes).
    void WaitForReaders();

    // The launch table, kept for the secret values that logs must not show.
    const TxtSubstitution secrets;
    // Looked up once: the lookup is costly where no application runs.
    Poco::Logger& log = MonitorLog::Logger();
    Poco::Pipe stdoutPipe;
    Poco::Pipe stderrPipe;
    Poco::Pipe stdinPipe;
    std::string workorder;
    std::string directiveId;
    Poco::Timespan heartbeat;
    Poco::ThreadPool& pool;
    std::string stdinMode;
    std::string stdoutMode;
    std::string logPath;
    ImplPtr impl;
    mutable Poco::Mutex monitorLock;
    Poco::Event readersClosed;
    PackagePipes::LineSource stdoutLines;
    PackagePipes::LineSource stderrLines;
    eStatCat stdoutCategory;
    std::set<StreamReader*> readers;
    Poco::Mutex stdinLock;
    Poco::PipeOutputStream stdinStream;
    mutable Poco::Mutex implLock;
    Poco::Event shutdownEvent;
    Poco::SharedPtr<ChildProcess> process;
    std::atomic<bool> shuttingDown{false};
};

#endif
