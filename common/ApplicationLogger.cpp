#include "common/ApplicationLogger.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/Timespan.h>
#include <Poco/Util/Application.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvt_common {

namespace {

// One time format at every level, so that lines of runs at different levels
// read and sort alike; milliseconds show what a long step's progress is.
const char* const kPattern = "%I> %Y-%m-%d %H:%M:%S.%i %t";

// A line goes out in one write, its text and its end together: the library's
// console channel writes them apart, two system calls for every line.
class LineConsoleChannel : public Poco::ConsoleChannel
{
public:
    void log(const Poco::Message& msg) override
    {
        std::string line;
        line.reserve(msg.getText().size() + 1);
        line.append(msg.getText()).push_back('\n');
        static Poco::FastMutex mutex;
        Poco::FastMutex::ScopedLock lock(mutex);
        std::clog.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::clog.flush();
    }
};

// Opens for appending without ever creating the file, nor through a link.
bool CanAppend(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A link counts as there, even when it leads nowhere.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void ThrowFolderError(const std::string& dir)
{
    // No error number as code: a non-zero code would become a log priority.
    throw Poco::CreateFileException("cannot create log folder " + dir, std::strerror(errno));
}

// The shared temporary directory is writable by everyone: a folder of our
// name is used only when it is a real directory of this user. A missing one
// is created owner-only.
bool UsableFolder(const std::string& dir)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
        if (errno != ENOENT)
            ThrowFolderError(dir);
        if (::mkdir(dir.c_str(), 0700) == 0)
        {
            ::chmod(dir.c_str(), 0700);  // whatever the umask
            return true;
        }
        if (errno != EEXIST)  // else someone made it meanwhile: look again
            ThrowFolderError(dir);
    }
    return false;
}

// The folder of our name, or a fresh private one beside it when that name is
// taken by a link or by another user.
std::string LogFolder(const std::string& base)
{
    Poco::Path temp(Poco::Path::temp());
    Poco::File(temp).createDirectories();

    // No trailing separator: lstat must see a link, not what it points to.
    const std::string named = Poco::Path(temp, base).toString();
    if (UsableFolder(named))
        return named;

    std::string pattern = Poco::Path(temp, base + "-XXXXXX").toString();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        ThrowFolderError(pattern);
    return std::string(buf.data());
}

// Log files are created owner-only (0600), as a log may hold what only this
// user should read, and never opened through a link: a link at a log path
// would carry the log into whatever it leads to. Two files alternate as the
// framework's simple file channel has them; the file in use is held by its
// descriptor.
class PrivateFileChannel : public Poco::SimpleFileChannel
{
public:
    explicit PrivateFileChannel(const std::string& path) : Poco::SimpleFileChannel(path) {}

    void setProperty(const std::string& name, const std::string& value) override
    {
        Poco::SimpleFileChannel::setProperty(name, value);
        if (name != PROP_ROTATION)
            return;
        // "<n>", "<n> K" or "<n> M", as the base reads it; anything else: never.
        std::istringstream text(value);
        Poco::UInt64 size = 0;
        std::string unit;
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_limit = text >> size ? size : 0;
        if (text >> unit)
            m_limit *= unit == "K" ? 1024 : unit == "M" ? 1024 * 1024 : 1;
    }

    void open() override
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        if (m_fd < 0)
            OpenCurrent();
    }

    void close() override
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        Close();
    }

    void log(const Poco::Message& msg) override
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        if (m_fd < 0)
            OpenCurrent();
        struct stat info;
        if (m_limit > 0 && ::fstat(m_fd, &info) == 0 && static_cast<Poco::UInt64>(info.st_size) >= m_limit)
            Rotate();
        const std::string line = msg.getText() + "\n";
        std::size_t written = 0;
        while (written < line.size())
        {
            const ssize_t n = ::write(m_fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw Poco::WriteFileException(m_current, std::strerror(errno));
            written += static_cast<std::size_t>(n);
        }
    }

protected:
    ~PrivateFileChannel() override { Close(); }

private:
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // The file written last, the primary one when neither is there.
    void OpenCurrent()
    {
        const std::string primary = getProperty(PROP_PATH);
        const std::string secondary = getProperty(PROP_SECONDARYPATH);
        struct stat p, s;
        const bool hasPrimary = ::lstat(primary.c_str(), &p) == 0;
        const bool hasSecondary = ::lstat(secondary.c_str(), &s) == 0;
        const bool primaryNewer = p.st_mtim.tv_sec > s.st_mtim.tv_sec ||
                                  (p.st_mtim.tv_sec == s.st_mtim.tv_sec && p.st_mtim.tv_nsec >= s.st_mtim.tv_nsec);
        const bool primaryIsCurrent = !hasSecondary || (hasPrimary && primaryNewer);
        Open(primaryIsCurrent ? primary : secondary, 0);
    }

    // Writing goes on in the other file, emptied first: made afresh.
    void Rotate()
    {
        const std::string next =
            m_current == getProperty(PROP_PATH) ? getProperty(PROP_SECONDARYPATH) : getProperty(PROP_PATH);
        Close();
        ::unlink(next.c_str());
        Open(next, O_EXCL);
    }

    void Open(const std::string& path, int flags)
    {
        m_current = path;
        m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
        if (m_fd < 0)
            throw Poco::OpenFileException(path, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    }

    Poco::FastMutex m_mutex;
    Poco::UInt64 m_limit = 0;
    std::string m_current;
    int m_fd = -1;
};

} // namespace

const std::string ApplicationLogger::StartBanner =
    "\n" + std::string(75, '-') + "\n" + std::string(21, '-') +
    " start of application processing " + std::string(21, '-') + "\n\n";

const std::string ApplicationLogger::EndBannerFormat =
    "\nRunning Time: %s\n\n" + std::string(22, '-') + " end of application processing " +
    std::string(22, '-') + "\n" + std::string(75, '-') + "\n\n";

ApplicationLogger::ApplicationLogger(Poco::Logger& logger, const std::string& level)
    : m_logger(logger)
{
    Init(logger, level, "", false, true);
}

ApplicationLogger::ApplicationLogger(Poco::Logger& logger, const std::string& level,
                                     const std::string& path, bool console)
    : m_logger(logger)
{
    // A log file that cannot be opened or written leaves the logger as it was:
    // a channel that fails on every line would fail again at the program's end.
    const Poco::Channel::Ptr channel = logger.getChannel();
    const int previousLevel = logger.getLevel();
    try
    {
        Init(logger, level, path, true, console);
        Banner(StartBanner);
    }
    catch (...)
    {
        logger.setChannel(channel);
        logger.setLevel(previousLevel);
        throw;
    }
}

ApplicationLogger::~ApplicationLogger()
{
    try
    {
        Poco::Timespan elapsed(m_start.elapsed());
        Banner(Poco::format(EndBannerFormat,
                            Poco::DateTimeFormatter::format(elapsed, "%dd %H:%M:%S.%i")));
    }
    catch (...)
    {
        // A log file that fails now must not end the program.
    }
    m_file.reset();
    m_console.reset();
    m_formatting.reset();
    m_formatter.reset();
    m_splitter.reset();
}

void ApplicationLogger::Init(Poco::Logger& logger, const std::string& level,
                             const std::string& path, bool file, bool console)
{
    m_splitter = new Poco::SplitterChannel;
    m_formatter = new Poco::PatternFormatter;
    m_formatting = new Poco::FormattingChannel(m_formatter, m_splitter);
    m_console = new LineConsoleChannel;

    if (console)
        m_splitter->addChannel(m_console);

    if (file && !path.empty())
    {
        Poco::Path filePath;
        filePath.tryParse(path);
        m_file = new PrivateFileChannel(filePath.toString());
    }
    if (m_file)
    {
        // The size limit follows the level the logger had before.
        m_file->setProperty("rotation",
                            logger.getLevel() >= Poco::Message::PRIO_DEBUG ? "25 M" : "10 M");
        m_splitter->addChannel(m_file);
    }

    logger.setChannel(m_formatting);
    logger.setLevel(level);
    if (logger.getLevel() == Poco::Message::PRIO_TRACE)
        logger.setLevel(Poco::Message::PRIO_DEBUG);

    m_formatter->setProperty("pattern", kPattern);
}

void ApplicationLogger::Banner(const std::string& text)
{
    if (!m_file)
        return;

    Poco::AutoPtr<Poco::FormattingChannel> channel =
        new Poco::FormattingChannel(m_formatter, m_file);
    Poco::Logger& banner =
        Poco::Logger::create("bannerlogging", channel, Poco::Message::PRIO_INFORMATION);
    try
    {
        banner.information(text);
    }
    catch (...)
    {
        // Keep the name free for the next banner.
        Poco::Logger::destroy("bannerlogging");
        throw;
    }
    Poco::Logger::destroy("bannerlogging");
}

std::string ApplicationLogger::DefaultLog(const std::string& appPath)
{
    const std::string base = Poco::Path(appPath).getBaseName();
    const Poco::Path folder = Poco::Path(LogFolder(base)).makeDirectory();

    std::string candidate;
    for (int number = 1; number <= 10; ++number)
    {
        std::string secondary =
            Poco::Path(folder, Poco::format("%s-%?d.log.0", base, number)).toString();
        if (Exists(secondary) && !CanAppend(secondary))
            continue;

        candidate = Poco::Path(folder, Poco::format("%s-%?d.log", base, number)).toString();
        if (!Exists(candidate) || CanAppend(candidate))
            return candidate;
    }
    return candidate;
}

void ApplicationLogger::LogExceptionMsg(const Poco::Exception& exc, const std::string& context)
{
    Poco::Logger& logger = Poco::Util::Application::instance().logger();
    if (exc.code() != 0)
        logger.log(Poco::Message("", exc.message(),
                                 static_cast<Poco::Message::Priority>(exc.code())));
    else
        logger.error(Poco::format("%s\n\n%s\n", exc.displayText(), context));
}

void ApplicationLogger::LogExceptionMsg(const std::exception& exc, const std::string& context)
{
    Poco::Util::Application::instance().logger().error(
        Poco::format("%s\n\n%s\n", std::string(exc.what()), context));
}

void ApplicationLogger::LogExceptionMsg(const std::string& message)
{
    Poco::Util::Application::instance().logger().error(message);
}

std::string ApplicationLogger::GetPrimaryLog() const
{
    return m_file ? m_file->getProperty(Poco::SimpleFileChannel::PROP_PATH) : std::string();
}

std::string ApplicationLogger::GetSecondaryLog() const
{
    return m_file ? m_file->getProperty(Poco::SimpleFileChannel::PROP_SECONDARYPATH)
                  : std::string();
}

ApplicationLogger::ApplicationLock::ApplicationLock(const std::string& name)
    : m_mutex(name)
{
}

ApplicationLogger::ApplicationLock::~ApplicationLock()
{
    if (m_locked)
    {
        try
        {
            m_mutex.unlock();
        }
        catch (...)
        {
        }
    }
}

bool ApplicationLogger::ApplicationLock::Lock()
{
    try
    {
        m_mutex.lock();
    }
    catch (Poco::Exception&)
    {
        return false;
    }
    m_locked = true;
    return true;
}

void ApplicationLogger::ApplicationLock::Unlock()
{
    if (!m_locked)
        return;
    m_locked = false;
    m_mutex.unlock();
}

} // namespace kvt_common
