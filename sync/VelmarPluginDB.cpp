#include "sync/VelmarPluginDB.h"
#include "sync/SyncLog.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Statement.h>
#include <Poco/Format.h>
#include <Poco/String.h>

using namespace Poco::Data::Keywords;

namespace {

void logFailure(const std::string& message, const Poco::Exception* e)
{
    Ombrix::AppLogger().error(message);
    if (e) {
        Ombrix::AppLogger().error(e->displayText());
    }
}

std::string join(const std::list<std::string>& items, const std::string& separator)
{
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : separator) + i;
    }
    return out;
}

std::list<std::string> allColumns()
{
    std::list<std::string> names;
    VelmarPluginDB::GetFields(&names);
    return names;
}

} // namespace

// ---- Record ----

VelmarPrinterInformation::VelmarPrinterInformation(const std::string& s) : serial(s), crashlogstamp(0) {}

VelmarPrinterInformation::VelmarPrinterInformation(const std::string& s, const std::string& h, const std::string& id,
                                                   int t, const Poco::Timestamp& stamp)
    : serial(s), host(h), ID(id), type(t), crashlogstamp(stamp)
{
}

// ---- Schema ----

const char* const VelmarPluginDB::kTable = "VelmarPrinterInformation";
const std::vector<VelmarPluginDB::Schema> VelmarPluginDB::s_schema = {
    {0, "serial", "VARCHAR(48)", "PRIMARY KEY"},
    {1, "host", "VARCHAR(63)", "UNIQUE NOT NULL"},
    {2, "ID", "VARCHAR(255)", "UNIQUE NOT NULL"},
    {3, "type", "INTEGER", ""},
    {4, "crashlogstamp", "UINT64", ""},
    {5, "revjobpos", "VARCHAR(255) DEFAULT ''", ""},
    {6, "syncstate", "VARCHAR(255) DEFAULT ''", ""},
    {7, "curjobpos", "VARCHAR(255) DEFAULT ''", ""},
};
std::map<std::string, VelmarPluginDB::Schema> VelmarPluginDB::s_schemamap;
Poco::Mutex VelmarPluginDB::s_mutex;

void VelmarPluginDB::fillSchemaMap()
{
    Poco::Mutex::ScopedLock lock(s_mutex);
    if (s_schemamap.empty()) {
        for (const auto& row : s_schema) {
            s_schemamap.emplace(row.name, row);
        }
    }
}

// ---- Bindings ----

VelmarPluginDB::CopySingleBinding::CopySingleBinding(const VelmarPrinterInformation& record, const std::string& name,
                                                     Direction direction, unsigned long column)
    : AbstractBinding(name, direction, 0), m_record(record), m_column(column)
{
}

void VelmarPluginDB::CopySingleBinding::bind(std::size_t pos)
{
    Poco::Data::TypeHandler<VelmarPrinterInformation>::bind(pos, m_record, getBinder(), getDirection(), m_column);
    m_bound = true;
}

void VelmarPluginDB::CopySingleBinding::reset()
{
    m_bound = false;
    Poco::Data::AbstractBinder::Ptr binder = getBinder();
    if (!binder) {
        throw Poco::NullPointerException("binder");
    }
    binder->reset();
}

namespace Poco {
namespace Data {

void TypeHandler<VelmarPrinterInformation>::bind(std::size_t pos, const VelmarPrinterInformation& obj,
                                                 AbstractBinder::Ptr binder, AbstractBinder::Direction dir,
                                                 unsigned long column)
{
    if (!binder) {
        throw Poco::NullPointerException("binder");
    }
    const Poco::UInt64 stamp = Poco::UInt64(obj.crashlogstamp.epochMicroseconds());
    auto want = [&](unsigned long n) { return column == 0 || column == n; };
    if (want(1)) TypeHandler<std::string>::bind(pos++, obj.serial, binder, dir);
    if (want(2)) TypeHandler<std::string>::bind(pos++, obj.host, binder, dir);
    if (want(3)) TypeHandler<std::string>::bind(pos++, obj.ID, binder, dir);
    if (want(4)) TypeHandler<int>::bind(pos++, obj.type, binder, dir);
    if (want(5)) TypeHandler<Poco::UInt64>::bind(pos++, stamp, binder, dir);
    if (want(6)) TypeHandler<std::string>::bind(pos++, obj.revjobpos, binder, dir);
    if (want(7)) TypeHandler<std::string>::bind(pos++, obj.syncstate, binder, dir);
    if (want(8)) TypeHandler<std::string>::bind(pos++, obj.curjobpos, binder, dir);
}

void TypeHandler<VelmarPrinterInformation>::prepare(std::size_t pos, const VelmarPrinterInformation& obj,
                                                    AbstractPreparator::Ptr preparator)
{
    const Poco::UInt64 stamp = Poco::UInt64(obj.crashlogstamp.epochMicroseconds());
    TypeHandler<std::string>::prepare(pos++, obj.serial, preparator);
    TypeHandler<std::string>::prepare(pos++, obj.host, preparator);
    TypeHandler<std::string>::prepare(pos++, obj.ID, preparator);
    TypeHandler<int>::prepare(pos++, obj.type, preparator);
    TypeHandler<Poco::UInt64>::prepare(pos++, stamp, preparator);
    TypeHandler<std::string>::prepare(pos++, obj.revjobpos, preparator);
    TypeHandler<std::string>::prepare(pos++, obj.syncstate, preparator);
    TypeHandler<std::string>::prepare(pos++, obj.curjobpos, preparator);
}

void TypeHandler<VelmarPrinterInformation>::extract(std::size_t pos, VelmarPrinterInformation& obj,
                                                    const VelmarPrinterInformation& defVal,
                                                    AbstractExtractor::Ptr extractor)
{
    Poco::UInt64 stamp = 0;
    const Poco::UInt64 defStamp = Poco::UInt64(defVal.crashlogstamp.epochMicroseconds());
    TypeHandler<std::string>::extract(pos++, obj.serial, defVal.serial, extractor);
    TypeHandler<std::string>::extract(pos++, obj.host, defVal.host, extractor);
    TypeHandler<std::string>::extract(pos++, obj.ID, defVal.ID, extractor);
    TypeHandler<int>::extract(pos++, obj.type, defVal.type, extractor);
    TypeHandler<Poco::UInt64>::extract(pos++, stamp, defStamp, extractor);
    obj.crashlogstamp = Poco::Timestamp(Poco::Timestamp::TimeVal(stamp));
    TypeHandler<std::string>::extract(pos++, obj.revjobpos, defVal.revjobpos, extractor);
    TypeHandler<std::string>::extract(pos++, obj.syncstate, defVal.syncstate, extractor);
    TypeHandler<std::string>::extract(pos++, obj.curjobpos, defVal.curjobpos, extractor);
}

} // namespace Data
} // namespace Poco

// ---- Database ----

VelmarPluginDB::VelmarPluginDB(const std::string& path, int retries)
{
    fillSchemaMap();
    m_session = DataBaseSession::openDatabase(path, retries);
    if (IsOpen()) {
        createDB(m_session);
    }
}

VelmarPluginDB::~VelmarPluginDB()
{
    delete m_session;
}

bool VelmarPluginDB::IsOpen() const
{
    try {
        return m_session && m_session->isConnected();
    } catch (...) {
        return false;
    }
}

bool VelmarPluginDB::createTable()
{
    return createDB(m_session);
}

bool VelmarPluginDB::createDB(Poco::Data::Session* session)
{
    try {
        DataBaseSession db(session, true);
        db.required();
        DataBaseSession::doNow(db, "PRAGMA foreign_keys=ON", false);
        auto crash = s_schemamap.find("crashlogstamp");
        if (crash == s_schemamap.end()) {
            throw Poco::Exception("invalid intrenal schema map");
        }
        auto definition = [](const Schema& s) { return Poco::format("%s %s %s", s.name, s.type, s.constraint); };
        for (std::size_t i = std::size_t(crash->second.position); i < s_schema.size(); ++i) {
            DataBaseSession::doNow(db, Poco::format("ALTER TABLE %s ADD %s", std::string(kTable), definition(s_schema[i])),
                                   false);
        }
        std::list<std::string> definitions;
        for (const auto& s : s_schema) {
            definitions.push_back(definition(s));
        }
        DataBaseSession::doNow(
            db, Poco::format("CREATE TABLE IF NOT EXISTS %s ( %s )", std::string(kTable), join(definitions, ", ")),
            false);
        return true;
    } catch (const Poco::Exception& e) {
        logFailure(Poco::format("Could not create %s table (Poco::Exception)", std::string(kTable)), &e);
    } catch (...) {
        logFailure(Poco::format("Could not create %s table (generic handler", std::string(kTable)), nullptr);
    }
    return false;
}

bool VelmarPluginDB::lookup(const std::string& column, const std::string& value, VelmarPrinterInformation& out,
                            const char* failure)
{
    std::vector<VelmarPrinterInformation> rows;
    try {
        DataBaseSession db(m_session, false);
        std::string key = value;
        db.required() << Poco::format("SELECT * FROM VelmarPrinterInformation WHERE VelmarPrinterInformation.%s = :id",
                                      column),
            into(rows), use(key), now;
    } catch (const Poco::Exception& e) {
        logFailure(failure, &e);
    } catch (...) {
        logFailure(failure, nullptr);
    }
    std::set<VelmarPrinterInformation> ordered(rows.begin(), rows.end());
    if (ordered.empty()) {
        return false;
    }
    out = *ordered.begin();
    return true;
}

bool VelmarPluginDB::LookupBySerialNo(const std::string& serial, VelmarPrinterInformation& out)
{
    return lookup("serial", serial, out, "Could not SELECT serial from 'VelmarPrinterInformation' table.");
}

bool VelmarPluginDB::LookupByPrinterID(const std::string& id, VelmarPrinterInformation& out)
{
    return lookup("ID", id, out, "Could not SELECT printer ID from 'VelmarPrinterInformation' table.");
}

bool VelmarPluginDB::UpdateBySerialNo(const std::string& serial, VelmarPrinterInformation& record,
                                      const std::list<std::string>& columns, std::size_t* changed)
{
    const char* failure = "Could not UPDATE 'VelmarPrinterInformation' table.";
    try {
        DataBaseSession db(m_session, true);
        const std::list<std::string> names = columns.empty() ? allColumns() : columns;
        std::list<std::string> sets;
        for (const auto& n : names) {
            sets.push_back(n + " = ?");
        }
        Poco::Data::Statement statement(db.required());
        statement << Poco::format("UPDATE VelmarPrinterInformation SET %s WHERE serial = :serial", join(sets, ", "));
        for (const auto& n : names) {
            Poco::SharedPtr<Poco::Data::AbstractBinding> binding = BindSingleColumn(record, n);
            if (!binding) {
                throw Poco::InvalidArgumentException("invalid column name", n);
            }
            statement.addBind(binding);
        }
        statement.addBind(bind(serial));
        std::size_t rows = statement.execute();
        if (changed) {
            *changed = rows;
        }
        return true;
    } catch (const Poco::Exception& e) {
        logFailure(failure, &e);
    } catch (...) {
        logFailure(failure, nullptr);
    }
    return false;
}

bool VelmarPluginDB::Write(const VelmarPrinterInformation& record, const std::list<std::string>& columns)
{
    try {
        DataBaseSession db(m_session, true);
        return updateDB(db, record, columns);
    } catch (...) {
        return false;
    }
}

bool VelmarPluginDB::updateDB(DataBaseSession& db, const VelmarPrinterInformation& record,
                              const std::list<std::string>& columns)
{
    const char* failure = "Could not INSERT OR REPLACE VelmarPrinterInformation into 'VelmarPrinterInformation' table.";
    try {
        const std::list<std::string> names = columns.empty() ? allColumns() : columns;
        std::list<std::string> placeholders;
        if (!GetNames(":", names, &placeholders)) {
            throw Poco::Exception("failed to create query column names list");
        }
        Poco::Data::Statement statement(db.required());
        statement << Poco::format("INSERT OR REPLACE INTO VelmarPrinterInformation (%s) VALUES(%s) ",
                                  join(names, ", "), join(placeholders, ", "));
        for (const auto& n : names) {
            statement.addBind(BindSingleColumn(record, n));
        }
        statement.execute();
        return true;
    } catch (const Poco::Exception& e) {
        logFailure(failure, &e);
    } catch (...) {
        logFailure(failure, nullptr);
    }
    return false;
}

bool VelmarPluginDB::Read(std::vector<VelmarPrinterInformation>* out)
{
    std::vector<VelmarPrinterInformation> local;
    std::vector<VelmarPrinterInformation>& rows = out ? *out : local;
    rows.clear();
    try {
        DataBaseSession db(m_session, false);
        db.required() << "SELECT * FROM VelmarPrinterInformation ", into(rows), now;
        return true;
    } catch (const Poco::Exception& e) {
        logFailure("Could not SELECT serialno from 'VelmarPrinterInformation' table.", &e);
    } catch (...) {
        logFailure("Could not SELECT serialno from 'VelmarPrinterInformation' table.", nullptr);
    }
    return false;
}

bool VelmarPluginDB::Delete(const VelmarPrinterInformation& record)
{
    try {
        DataBaseSession db(m_session, true);
        std::string serial = record.serial;
        db.required() << "DELETE FROM VelmarPrinterInformation WHERE serial = ?", use(serial), now;
        return true;
    } catch (const Poco::Exception& e) {
        logFailure("Could not DELETE serialno from 'VelmarPrinterInformation' table.", &e);
    } catch (...) {
        logFailure("Could not DELETE serialno from 'VelmarPrinterInformation' table.", nullptr);
    }
    return false;
}

DataBaseSession VelmarPluginDB::DB(const std::string& path, bool write)
{
    Poco::SharedPtr<Poco::Data::Session> session(
        DataBaseSession::openDatabase(path, DataBaseSession::kDB_RETRY_DEFAULT));
    if (session) {
        createDB(session.get());
    }
    return DataBaseSession(session, write);
}

bool VelmarPluginDB::copyDB(DataBaseSession& destination, DataBaseSession& source, bool keep)
{
    std::vector<VelmarPrinterInformation> rows;
    try {
        source.required() << "SELECT * FROM VelmarPrinterInformation", into(rows), now;
    } catch (...) {
        return false;
    }
    std::set<VelmarPrinterInformation> ordered(rows.begin(), rows.end());
    if (!keep) {
        DataBaseSession::doNow(destination, "DELETE FROM VelmarPrinterInformation", false);
    }
    for (const auto& r : ordered) {
        updateDB(destination, r, {});
    }
    return true;
}

bool VelmarPluginDB::backupDB(const std::string& path, DataBaseSession& backup, bool keep)
{
    DataBaseSession source = DB(path, false);
    return copyDB(backup, source, keep);
}

bool VelmarPluginDB::restoreDB(const std::string& path, DataBaseSession& backup, bool keep)
{
    DataBaseSession destination = DB(path, true);
    return copyDB(destination, backup, keep);
}

bool VelmarPluginDB::GetFields(std::list<std::string>* out)
{
    if (out) {
        for (const auto& s : s_schema) {
            out->push_back(s.name);
        }
    }
    return true;
}

unsigned long VelmarPluginDB::GetColumnNumber(const std::string& name)
{
    try {
        auto it = s_schemamap.find(name);
        if (it == s_schemamap.end()) {
            throw Poco::Exception(Poco::format("invalid column name: %s", name));
        }
        return unsigned(it->second.position + 1);
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("failed to lookup column number: %s", e.displayText()));
    }
    return 0;
}

namespace {

bool walkNames(const std::string& prefix, const std::list<std::string>& names, std::list<std::string>* out,
               bool positions, const char* failure)
{
    std::list<std::string> local;
    std::list<std::string>& target = out ? *out : local;
    try {
        Poco::Mutex::ScopedLock lock(VelmarPluginDB::s_mutex);
        for (const auto& n : names) {
            auto it = VelmarPluginDB::s_schemamap.find(n);
            if (it == VelmarPluginDB::s_schemamap.end()) {
                throw Poco::Exception(Poco::format("invalid column name: %s", n));
            }
            target.push_back(positions ? Poco::format("%s%?d", prefix, it->second.position + 1) : prefix + n);
        }
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("%s: %s", std::string(failure), e.displayText()));
    }
    return false;
}

} // namespace

bool VelmarPluginDB::GetNames(const std::string& prefix, const std::list<std::string>& names,
                              std::list<std::string>* out)
{
    return walkNames(prefix, names, out, false, "failed to create sql value list");
}

bool VelmarPluginDB::GetPositions(const std::string& prefix, const std::list<std::string>& names,
                                  std::list<std::string>* out)
{
    return walkNames(prefix, names, out, true, "failed to create column position list");
}

Poco::SharedPtr<Poco::Data::AbstractBinding> VelmarPluginDB::BindSingleColumn(VelmarPrinterInformation record,
                                                                              const std::string& name)
{
    unsigned long column = GetColumnNumber(name);
    if (column == 0) {
        return nullptr;
    }
    return new CopySingleBinding(record, name, Poco::Data::AbstractBinding::PD_IN, column);
}
