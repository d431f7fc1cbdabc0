#include "common/ConfigHelpers.h"

#include "common/JSONSugar.h"
#include "common/StatusUpdate.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <algorithm>
#include <exception>

using Poco::Util::AbstractConfiguration;

namespace {

const char* const kReadContext = "exception when reading configuration properties";

std::string SubKey(const std::string& prefix, const std::string& name)
{
    return prefix.empty() ? name : prefix + "." + name;
}

bool HasKeysBelow(const AbstractConfiguration& config, const std::string& key)
{
    AbstractConfiguration::Keys below;
    config.keys(key, below);
    return !below.empty();
}

bool HoldsName(const kvt_common::CfgPropMap& map, const std::string& name)
{
    return map.count(name) != 0;
}

bool HoldsName(const kvt_common::CfgItemList& list, const std::string& name)
{
    return std::any_of(list.begin(), list.end(),
                       [&name](const kvt_common::CfgItem& item) { return item.first == name; });
}

} // namespace

bool Config::Convert(const AbstractConfiguration& config, std::string& out)
{
    try
    {
        std::string text;
        kvt_common::JSONStringConfiguration::Convert(config, text);
        out = text;
    }
    catch (...)
    {
        // The caller keeps its text; the conversion never fails towards it.
    }
    return true;
}

void Config::walk(const AbstractConfiguration& config, Poco::JSON::Object::Ptr object,
                  const std::string& prefix)
{
    AbstractConfiguration::Keys keys;
    config.keys(prefix, keys);
    for (const std::string& name : keys)
    {
        const std::string full = SubKey(prefix, name);
        if (!HasKeysBelow(config, full) && config.has(full))
        {
            object->set(name, config.getString(full, ""));
        }
        else
        {
            // A value beside sub-keys has no place in JSON: the sub-keys win.
            Poco::JSON::Object::Ptr child = new Poco::JSON::Object;
            walk(config, child, full);
            object->set(name, child);
        }
    }
}

namespace kvt_common {

JSONStringConfiguration::JSONStringConfiguration(const AbstractConfiguration& config)
{
    Convert(config, *this);
}

JSONStringConfiguration::~JSONStringConfiguration() = default;

bool JSONStringConfiguration::Convert(const AbstractConfiguration& config, std::string& out)
{
    // Members in name order, not in insertion order.
    Poco::JSON::Object::Ptr root = new Poco::JSON::Object;
    walk(config, root, "");
    std::string text = JSONSugar::condense(root);
    // condense hides its failures as ""; an object is never written that way.
    if (text.empty())
        throw Poco::DataFormatException("cannot write the configuration as JSON");
    out = text;
    return true;
}

void JSONStringConfiguration::walk(const AbstractConfiguration& config,
                                   Poco::JSON::Object::Ptr object, const std::string& prefix)
{
    Config::walk(config, object, prefix);
}

JSONObjectConfiguration::JSONObjectConfiguration(const std::string& text)
{
    Poco::JSON::Object::Ptr root;
    if (JSONSugar::ParseJSON(Poco::Dynamic::Var(text), root) && !root.isNull())
        walk(root, *this, "");
}

JSONObjectConfiguration::~JSONObjectConfiguration() = default;

void JSONObjectConfiguration::walk(Poco::JSON::Object::Ptr object, AbstractConfiguration& config,
                                   const std::string& prefix)
{
    for (const auto& member : *object)
    {
        const std::string full = SubKey(prefix, member.first);
        if (object->isObject(member.first))
            walk(object->getObject(member.first), config, full);
        else if (member.second.isEmpty())
            continue;  // JSON null adds nothing
        else
            config.setString(full, member.second.extract<std::string>());  // else BadCastException
    }
}

std::string FormatConfigItem(const std::string& name, int index)
{
    return index == 0 ? name : Poco::format("%s[%d]", name, index);
}

std::string FormatConfigItem(const std::string& section, const std::string& key, int index)
{
    return index == 0 ? Poco::format("%s.%s", section, key)
                      : Poco::format("%s.%s[%d]", section, key, index);
}

template <typename T>
bool ReadCfgTypes(const std::string& section, const std::string& key,
                  const std::string& defaultName, const AbstractConfiguration& config,
                  std::vector<T>* out)
{
    std::vector<T> scratch;
    std::vector<T>& list = out ? *out : scratch;
    try
    {
        for (int s = 0;; ++s)
        {
            const std::string sectionName = FormatConfigItem(section, s);
            if (!config.has(FormatConfigItem(sectionName, key, 0)))
                break;
            for (int n = 0;; ++n)
            {
                const std::string itemKey = FormatConfigItem(sectionName, key, n);
                if (!config.has(itemKey))
                    break;
                const std::string value = config.getString(itemKey, "");
                if (!value.empty())
                    ReadCfgTypes(value, defaultName, &list);
            }
            // The next section starts a set of its own.
            list.push_back(T());
        }
    }
    catch (const Poco::Exception& exc)
    {
        // A value that cannot be resolved (a reference loop): keep what was read.
        LoggingUtil::LogExceptionMsg(exc, kReadContext);
    }
    list.erase(std::remove_if(list.begin(), list.end(), [](const T& set) { return set.empty(); }),
               list.end());
    return true;
}

template <typename T>
bool ReadCfgTypes(const std::string& item, const std::string& defaultName, std::vector<T>* out)
{
    try
    {
        std::vector<T> scratch;
        std::vector<T>& list = out ? *out : scratch;

        const std::string::size_type colon = item.find(':');
        const CfgItem entry = colon == std::string::npos
                                  ? CfgItem(defaultName, item)
                                  : CfgItem(item.substr(0, colon), item.substr(colon + 1));

        // A repeated name starts the next set.
        if (list.empty() || HoldsName(list.back(), entry.first))
            list.push_back(T());
        ConfigTools::InsertCfgItem(entry, list.back());
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        LoggingUtil::LogExceptionMsg(exc, kReadContext);
    }
    catch (const std::exception& exc)
    {
        LoggingUtil::LogExceptionMsg(exc, kReadContext);
    }
    return false;
}

template bool ReadCfgTypes<CfgPropMap>(const std::string&, const std::string&, const std::string&,
                                       const AbstractConfiguration&, std::vector<CfgPropMap>*);
template bool ReadCfgTypes<CfgItemList>(const std::string&, const std::string&,
                                        const std::string&, const AbstractConfiguration&,
                                        std::vector<CfgItemList>*);
template bool ReadCfgTypes<CfgPropMap>(const std::string&, const std::string&,
                                       std::vector<CfgPropMap>*);
template bool ReadCfgTypes<CfgItemList>(const std::string&, const std::string&,
                                        std::vector<CfgItemList>*);

bool ReadCfgProps(const std::string& section, const std::string& key,
                  const std::string& defaultName, const AbstractConfiguration& config,
                  std::vector<CfgPropMap>* props)
{
    ReadCfgTypes(section, key, defaultName, config, props);
    return true;
}

bool ReadCfgItems(const std::string& section, const std::string& key,
                  const std::string& defaultName, const AbstractConfiguration& config,
                  std::vector<CfgItemList>* items)
{
    ReadCfgTypes(section, key, defaultName, config, items);
    return true;
}

namespace ConfigTools {

void InsertCfgItem(const CfgItem& item, CfgItemList& list)
{
    list.push_back(item);
}

void InsertCfgItem(const CfgItem& item, CfgPropMap& map)
{
    map.insert(item);
}

} // namespace ConfigTools

bool CopyCfgProps(const std::string& srcKey, const std::string& dstKey,
                  const AbstractConfiguration& src, AbstractConfiguration* dst)
{
    if (!dst)
        return true;

    int first = 0;
    while (dst->has(FormatConfigItem(dstKey, first)))
        ++first;

    for (int i = 0;; ++i)
    {
        const std::string srcEntry = FormatConfigItem(srcKey, i);
        if (!src.has(srcEntry))
            break;
        const std::string dstEntry = FormatConfigItem(dstKey, first + i);

        AbstractConfiguration::Keys keys;
        src.keys(srcEntry, keys);
        for (const std::string& name : keys)
        {
            const std::string srcBelow = SubKey(srcEntry, name);
            const std::string dstBelow = SubKey(dstEntry, name);
            if (!HasKeysBelow(src, srcBelow) && src.has(srcBelow))
                dst->setString(dstBelow, src.getString(srcBelow, ""));
            else
                CopyCfgProps(srcBelow, dstBelow, src, dst);
        }
    }
    return true;
}

bool RemoveCfgProps(const std::string& key, AbstractConfiguration& config)
{
    // One removal takes the key from every layer that can be written; a layer
    // that cannot keeps it whatever we try, so do not loop on it.
    if (config.has(key))
        config.remove(key);
    return true;
}

} // namespace kvt_common
