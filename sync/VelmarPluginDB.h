// The printer database: one SQLite table of known print servers, which also
// holds each server's saved sync session.
#pragma once

#include "sync/DataBaseSession.h"

#include <Poco/Data/AbstractBinding.h>
#include <Poco/Data/TypeHandler.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

class VelmarPrinterInformation
{
public:
    explicit VelmarPrinterInformation(const std::string& serial = "");
    VelmarPrinterInformation(const std::string& serial, const std::string& host, const std::string& id, int type,
                             const Poco::Timestamp& crashlogstamp);
    VelmarPrinterInformation(const VelmarPrinterInformation&) = default;
    VelmarPrinterInformation& operator=(const VelmarPrinterInformation&) = default;
    virtual ~VelmarPrinterInformation() = default;

    bool operator<(const VelmarPrinterInformation& other) const { return serial < other.serial; }

    std::string serial;
    std::string host;
    std::string ID;
    int type = 0;
    Poco::Timestamp crashlogstamp;
    std::string revjobpos;
    std::string curjobpos;
    std::string syncstate;
};

class VelmarPluginDB
{
public:
    struct Schema {
        int position;
        std::string name;
        std::string type;
        std::string constraint;
    };
    static const char* const kTable; // "VelmarPrinterInformation"
    static const std::vector<Schema> s_schema;
    static std::map<std::string, Schema> s_schemamap;
    static Poco::Mutex s_mutex;

    // Binds one column of a copy of a record.
    class CopySingleBinding : public Poco::Data::AbstractBinding
    {
    public:
        CopySingleBinding(const VelmarPrinterInformation& record, const std::string& name, Direction direction,
                          unsigned long column);
        std::size_t numOfColumnsHandled() const override { return 1; }
        std::size_t numOfRowsHandled() const override { return 1; }
        bool canBind() const override { return !m_bound; }
        void bind(std::size_t pos) override;
        void reset() override;

    private:
        VelmarPrinterInformation m_record;
        bool m_bound = false;
        unsigned long m_column;
    };

    VelmarPluginDB(const std::string& path, int retries);
    ~VelmarPluginDB();
    VelmarPluginDB(const VelmarPluginDB&) = delete;
    VelmarPluginDB& operator=(const VelmarPluginDB&) = delete;

    bool IsOpen() const;
    bool LookupBySerialNo(const std::string& serial, VelmarPrinterInformation& out);
    bool LookupByPrinterID(const std::string& id, VelmarPrinterInformation& out);
    // changed, when given, receives the number of rows the update changed.
    bool UpdateBySerialNo(const std::string& serial, VelmarPrinterInformation& record,
                          const std::list<std::string>& columns, std::size_t* changed = nullptr);
    bool Write(const VelmarPrinterInformation& record, const std::list<std::string>& columns);
    bool Read(std::vector<VelmarPrinterInformation>* out);
    bool Delete(const VelmarPrinterInformation& record);
    virtual bool createTable();

    static bool createDB(Poco::Data::Session* session);
    static bool updateDB(DataBaseSession& db, const VelmarPrinterInformation& record,
                         const std::list<std::string>& columns);
    static DataBaseSession DB(const std::string& path, bool write);
    static bool copyDB(DataBaseSession& destination, DataBaseSession& source, bool keep);
    static bool backupDB(const std::string& path, DataBaseSession& backup, bool keep);
    static bool restoreDB(const std::string& path, DataBaseSession& backup, bool keep);
    static bool GetFields(std::list<std::string>* out);
    static unsigned long GetColumnNumber(const std::string& name);
    static bool GetNames(const std::string& prefix, const std::list<std::string>& names, std::list<std::string>* out);
    static bool GetPositions(const std::string& prefix, const std::list<std::string>& names,
                             std::list<std::string>* out);
    static Poco::SharedPtr<Poco::Data::AbstractBinding> BindSingleColumn(VelmarPrinterInformation record,
                                                                         const std::string& name);

private:
    bool lookup(const std::string& column, const std::string& value, VelmarPrinterInformation& out,
                const char* failure);
    static void fillSchemaMap();

    Poco::Data::Session* m_session = nullptr;
};

namespace Poco {
namespace Data {

template <>
class TypeHandler<VelmarPrinterInformation>
{
public:
    static std::size_t size() { return 8; }
    // column 0: all eight columns from pos; 1 to 8: that column alone, at pos.
    static void bind(std::size_t pos, const VelmarPrinterInformation& obj, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir, unsigned long column = 0);
    static void prepare(std::size_t pos, const VelmarPrinterInformation& obj, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, VelmarPrinterInformation& obj, const VelmarPrinterInformation& defVal,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Data
} // namespace Poco
