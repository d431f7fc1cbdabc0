#include "sync/DataBaseSession.h"
#include "sync/SyncLog.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>

#include <cmath>

using namespace Poco::Data::Keywords;

DataBaseSession::DataBaseSession(const std::string& path, bool write, int retries)
    : m_holder(openDatabase(path, retries))
{
    m_session = m_holder.get();
    lock(write, 0);
}

DataBaseSession::DataBaseSession(Poco::SharedPtr<Poco::Data::Session> session, bool write)
    : m_holder(session), m_session(session.get())
{
    lock(write, 0);
}

DataBaseSession::DataBaseSession(Poco::Data::Session* session, bool write) : m_session(session)
{
    lock(write, 0);
}

DataBaseSession::DataBaseSession(Poco::Data::Session* session, bool write, int lockArgument) : m_session(session)
{
    lock(write, lockArgument);
}

DataBaseSession::DataBaseSession(DataBaseSession&& other) noexcept
    : m_holder(std::move(other.m_holder)), m_session(other.m_session), m_lock(other.m_lock)
{
    other.m_session = nullptr;
    other.m_lock = nullptr;
}

DataBaseSession::~DataBaseSession()
{
    try {
        if (m_lock) {
            m_lock->Release();
        }
        m_holder = nullptr;
    } catch (...) {
    }
}

void DataBaseSession::lock(bool write, int argument)
{
    m_lock = Create_IDataBaseLockingSession(write, argument);
    std::string why;
    if (!m_lock && Get_IDataBaseLockingError(why) == kLockHeld) {
        // Another process keeps the database: every operation of this session
        // fails as on a database that cannot be opened.
        Ombrix::AppLogger().error(Poco::format("Could not lock the database: %s", why));
        m_session = nullptr;
    }
}

Poco::Data::Session& DataBaseSession::required() const
{
    if (!m_session) {
        throw Poco::Data::SessionUnavailableException("no database session");
    }
    return *m_session;
}

Poco::Data::Session* DataBaseSession::openDatabase(const std::string& path, int retries)
{
    Poco::Data::Session* session = nullptr;
    try {
        // The connector retries for its whole login time-out; a file that can
        // never be opened is refused at once.
        Poco::Path file(path);
        file.makeAbsolute();
        if (!Poco::File(file.parent()).isDirectory() || (Poco::File(file).exists() && !Poco::File(file).isFile())) {
            throw Poco::OpenFileException("no database file can be made there", path);
        }
        session = new Poco::Data::Session("SQLite", path, 60);
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("Could not open SQL databse (%s)", e.displayText()));
        return nullptr;
    } catch (...) {
        Ombrix::AppLogger().error("Could not open SQL databse (generic handler)");
        return nullptr;
    }
    if (retries > 0) {
        try {
            session->setConnectionTimeout(10);
        } catch (const Poco::Exception& e) {
            Ombrix::AppLogger().error(Poco::format("Could not open SQL databse (%s)", e.displayText()));
        } catch (...) {
            Ombrix::AppLogger().error("Could not open SQL databse (generic handler)");
        }
    }
    return session;
}

bool DataBaseSession::doNow(DataBaseSession& db, const std::string& sql, bool logErrors)
{
    try {
        db.required() << sql, now;
        return true;
    } catch (const Poco::Exception& e) {
        if (logErrors) {
            Ombrix::AppLogger().error(Poco::format("Could not execute DB request (%s)", e.displayText()));
        }
    } catch (...) {
        Ombrix::AppLogger().error("Could not execute DB request (generic handler)");
    }
    return false;
}

int DataBaseSession::CurrentSize(DataBaseSession& db)
{
    try {
        int pages = 0, freePages = 0, pageSize = 0;
        Poco::Data::Session& s = db.required();
        s << "PRAGMA  page_count", into(pages), now;
        s << "PRAGMA  freelist_count", into(freePages), now;
        s << "PRAGMA  page_size", into(pageSize), now;
        return (pages - freePages) * pageSize;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("Could not get the current DB size");
        Ombrix::AppLogger().error(e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error("Could not get the current DB size");
    }
    return 0;
}

bool DataBaseSession::TableInformation(DataBaseSession& db, std::string table,
                                       std::map<std::string, TableColumnInfo>* out)
{
    std::map<std::string, TableColumnInfo> local;
    std::map<std::string, TableColumnInfo>& target = out ? *out : local;
    try {
        // A table name is an identifier: keep it one.
        for (char c : table) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
                return false;
            }
        }
        std::vector<Poco::Tuple<int, std::string, std::string, int, int>> rows;
        db.required() << Poco::format("PRAGMA table_info( %s )", table), into(rows), now;
        for (const auto& r : rows) {
            TableColumnInfo info;
            info.id = r.get<0>();
            info.name = r.get<1>();
            info.type = r.get<2>();
            info.notNull = r.get<3>() != 0;
            info.defaultValue = r.get<4>() != 0;
            target.emplace(info.name, info);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool DataBaseSession::BackupDatabase(DataBaseSession& db, const std::string& path)
{
    try {
        Poco::Data::Session temp("SQLite", "file::memory:", 60);
        DataBaseSession guard(&temp, true, 1);
        guard.required(); // no copy without the lock
        if (db.session()) {
            Poco::Data::SQLite::Utility::memoryToFile(path, *db.session());
        }
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("Could backup database to: %s", path));
        Ombrix::AppLogger().error(e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error(Poco::format("Could backup database to: %s", path));
    }
    return false;
}

bool DataBaseSession::Prune(DataBaseSession& db,
                            const std::vector<Poco::Tuple<std::string, std::string, std::string>>& tables,
                            double percentage)
{
    try {
        auto identifier = [](const std::string& name) {
            for (char c : name) {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
                    throw Poco::InvalidArgumentException("not an SQL identifier", name);
                }
            }
            return name;
        };
        std::string sql;
        std::map<std::string, std::string> idColumn;
        for (const auto& t : tables) {
            if (!sql.empty()) {
                sql += " UNION ";
            }
            sql += Poco::format("SELECT '%s' AS tablename, tbl.%s AS ID, tbl.%s AS ts FROM %s as tbl",
                                identifier(t.get<0>()), identifier(t.get<1>()), identifier(t.get<2>()),
                                identifier(t.get<0>()));
            idColumn.emplace(t.get<0>(), t.get<1>());
        }
        sql += " ORDER BY ts ASC;";
        std::vector<Poco::Tuple<std::string, int, double>> rows;
        db.required() << sql, into(rows), now;
        const double limit = std::ceil(double(rows.size()) * percentage / 100.0);
        if (limit > 0) {
            double deleted = 0;
            for (const auto& r : rows) {
                if (deleted >= limit) {
                    break;
                }
                int id = r.get<1>();
                db.required() << Poco::format("DELETE FROM %s WHERE %s = ?", r.get<0>(), idColumn[r.get<0>()]),
                    use(id), now;
                ++deleted;
            }
        }
        Ombrix::AppLogger().debug(Poco::format("Cache has been pruned by %?i records", int(limit)));
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("Could not prune records from 'HTTPFileInformationDB' table");
        Ombrix::AppLogger().error(e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error("Could not prune records from 'HTTPFileInformationDB' table");
    }
    return false;
}
