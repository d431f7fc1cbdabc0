#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/NamedMutex.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SimpleFileChannel.h>
#include <Poco/SplitterChannel.h>
#include <Poco/Timestamp.h>

#include <exception>
#include <string>

namespace kvt_common {

// Equips one framework logger with a pattern formatter, a splitter, the
// console and/or a pair of alternating log files, and writes start and end
// banners into the log file. The logger keeps its channel chain after this
// object is gone.
class ApplicationLogger
{
public:
    // Console only; no banner.
    ApplicationLogger(Poco::Logger& logger, const std::string& level);
    // Log file (when the path is not empty) plus console when asked; writes
    // the start banner into the file.
    ApplicationLogger(Poco::Logger& logger, const std::string& level,
                      const std::string& path, bool console);
    // Writes the end banner with the running time.
    virtual ~ApplicationLogger();

    ApplicationLogger(const ApplicationLogger&) = delete;
    ApplicationLogger& operator=(const ApplicationLogger&) = delete;

    void Init(Poco::Logger& logger, const std::string& level,
              const std::string& path, bool file, bool console);
    // One record into the log file only, whatever the logger's level.
    void Banner(const std::string& text);

    // "<temp>/<base>/<base>-N.log" with the first N in 1..10 usable for appending.
    static std::string DefaultLog(const std::string& appPath);

    static void LogExceptionMsg(const Poco::Exception& exc, const std::string& context);
    static void LogExceptionMsg(const std::exception& exc, const std::string& context);
    static void LogExceptionMsg(const std::string& message);

    // "" when there is no log file.
    std::string GetPrimaryLog() const;
    std::string GetSecondaryLog() const;

    static const std::string StartBanner;
    // Format with one %s: the running time.
    static const std::string EndBannerFormat;

    class ApplicationLock
    {
    public:
        explicit ApplicationLock(const std::string& name);
        virtual ~ApplicationLock();

        ApplicationLock(const ApplicationLock&) = delete;
        ApplicationLock& operator=(const ApplicationLock&) = delete;

        bool Lock();
        void Unlock();

    private:
        Poco::NamedMutex m_mutex;
        bool m_locked = false;
    };

private:
    Poco::Logger& m_logger;
    Poco::Timestamp m_start;
    Poco::AutoPtr<Poco::SplitterChannel> m_splitter;
    Poco::AutoPtr<Poco::PatternFormatter> m_formatter;
    Poco::AutoPtr<Poco::FormattingChannel> m_formatting;
    Poco::AutoPtr<Poco::ConsoleChannel> m_console;
    Poco::AutoPtr<Poco::SimpleFileChannel> m_file;
};

} // namespace kvt_common
