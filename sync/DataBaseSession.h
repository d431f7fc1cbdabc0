// One SQLite session of the sync program together with the database lock of
// the reporting library, held for the session's life.
#pragma once

#include "platform/brimlet/Brimlet.h"

#include <Poco/Data/Session.h>
#include <Poco/SharedPtr.h>
#include <Poco/Tuple.h>

#include <map>
#include <string>
#include <vector>

class DataBaseSession
{
public:
    static const int kDB_RETRY_DEFAULT = 100;

    struct TableColumnInfo {
        int id = 0;
        std::string name;
        std::string type;
        bool notNull = false;
        bool defaultValue = false;
    };

    DataBaseSession(const std::string& path, bool write, int retries);
    DataBaseSession(Poco::SharedPtr<Poco::Data::Session> session, bool write);
    DataBaseSession(Poco::Data::Session* session, bool write);
    DataBaseSession(Poco::Data::Session* session, bool write, int lockArgument);
    virtual ~DataBaseSession();

    DataBaseSession(DataBaseSession&& other) noexcept;
    DataBaseSession(const DataBaseSession&) = delete;
    DataBaseSession& operator=(const DataBaseSession&) = delete;
    DataBaseSession& operator=(DataBaseSession&&) = delete;

    // The session every operation uses; null when the database could not be opened.
    Poco::Data::Session* session() const { return m_session; }
    // Throws Poco::Data::SessionUnavailableException when there is none.
    Poco::Data::Session& required() const;

    // The caller owns the result; null on failure.
    static Poco::Data::Session* openDatabase(const std::string& path, int retries);
    static bool doNow(DataBaseSession& db, const std::string& sql, bool logErrors);
    static int CurrentSize(DataBaseSession& db);
    static bool TableInformation(DataBaseSession& db, std::string table,
                                 std::map<std::string, TableColumnInfo>* out);
    static bool BackupDatabase(DataBaseSession& db, const std::string& path);
    static bool Prune(DataBaseSession& db,
                      const std::vector<Poco::Tuple<std::string, std::string, std::string>>& tables,
                      double percentage);

private:
    void lock(bool write, int argument);

    Poco::SharedPtr<Poco::Data::Session> m_holder;
    Poco::Data::Session* m_session = nullptr;
    IDataBaseLockingSession* m_lock = nullptr;
};
