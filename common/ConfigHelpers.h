#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// The whole configuration as one JSON text, one nested object per key level.
class Config
{
public:
    // Always true; out is left as it was when the conversion fails.
    static bool Convert(const Poco::Util::AbstractConfiguration& config, std::string& out);
    static void walk(const Poco::Util::AbstractConfiguration& config,
                     Poco::JSON::Object::Ptr object, const std::string& prefix);
};

namespace kvt_common {

// One property set: name to value, names unique.
using CfgPropMap = std::map<std::string, std::string>;
// The same items in the order read, names may repeat.
using CfgItemList = std::vector<std::pair<std::string, std::string>>;
using CfgItem = std::pair<std::string, std::string>;

// The configuration's JSON text as a string.
class JSONStringConfiguration : public std::string
{
public:
    explicit JSONStringConfiguration(const Poco::Util::AbstractConfiguration& config);
    virtual ~JSONStringConfiguration();

    // As Config::Convert and Config::walk, but conversion errors leave here.
    static bool Convert(const Poco::Util::AbstractConfiguration& config, std::string& out);
    static void walk(const Poco::Util::AbstractConfiguration& config,
                     Poco::JSON::Object::Ptr object, const std::string& prefix);
};

// A map configuration filled with the string members of a JSON text, under
// dotted keys. Reference counted: hold it in a Poco::AutoPtr.
class JSONObjectConfiguration : public Poco::Util::MapConfiguration
{
public:
    // Text that is not a JSON object leaves the configuration empty; a member
    // that is neither object, null nor string throws.
    explicit JSONObjectConfiguration(const std::string& text);

    static void walk(Poco::JSON::Object::Ptr object,
                     Poco::Util::AbstractConfiguration& config, const std::string& prefix);

protected:
    ~JSONObjectConfiguration() override;
};

// name, or "name[index]" for index >= 1.
std::string FormatConfigItem(const std::string& name, int index);
// "section.key", or "section.key[index]" for index >= 1.
std::string FormatConfigItem(const std::string& section, const std::string& key, int index);

// Reads the property list under section/key (section, section[1], ... each
// with key, key[1], ...). Items are "name:value"; without ":" the default
// name is used. Maps are appended to props (read and dropped when null).
bool ReadCfgProps(const std::string& section, const std::string& key,
                  const std::string& defaultName,
                  const Poco::Util::AbstractConfiguration& config,
                  std::vector<CfgPropMap>* props = nullptr);
// As ReadCfgProps, keeping every item in order.
bool ReadCfgItems(const std::string& section, const std::string& key,
                  const std::string& defaultName,
                  const Poco::Util::AbstractConfiguration& config,
                  std::vector<CfgItemList>* items = nullptr);

// Instantiated for CfgPropMap and CfgItemList.
template <typename T>
bool ReadCfgTypes(const std::string& section, const std::string& key,
                  const std::string& defaultName,
                  const Poco::Util::AbstractConfiguration& config, std::vector<T>* out);
// One item text into the last set of out; false after an exception.
template <typename T>
bool ReadCfgTypes(const std::string& item, const std::string& defaultName, std::vector<T>* out);

extern template bool ReadCfgTypes<CfgPropMap>(const std::string&, const std::string&,
    const std::string&, const Poco::Util::AbstractConfiguration&, std::vector<CfgPropMap>*);
extern template bool ReadCfgTypes<CfgItemList>(const std::string&, const std::string&,
    const std::string&, const Poco::Util::AbstractConfiguration&, std::vector<CfgItemList>*);
extern template bool ReadCfgTypes<CfgPropMap>(const std::string&, const std::string&,
    std::vector<CfgPropMap>*);
extern template bool ReadCfgTypes<CfgItemList>(const std::string&, const std::string&,
    std::vector<CfgItemList>*);

namespace ConfigTools {
// Appends the pair.
void InsertCfgItem(const CfgItem& item, CfgItemList& list);
// Inserts the pair unless the name is there already (the old value stays).
void InsertCfgItem(const CfgItem& item, CfgPropMap& map);
} // namespace ConfigTools

// Copies the keys below srcKey, srcKey[1], ... behind the first free index of
// dstKey in dst. Always true.
bool CopyCfgProps(const std::string& srcKey, const std::string& dstKey,
                  const Poco::Util::AbstractConfiguration& src,
                  Poco::Util::AbstractConfiguration* dst);
// Removes the key and the keys below it. Always true.
bool RemoveCfgProps(const std::string& key, Poco::Util::AbstractConfiguration& config);

} // namespace kvt_common
