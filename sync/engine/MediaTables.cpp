// Id and name tables of media for the apply side: package media to server
// ids, and tray records moved to the server's ids.
#include "sync/engine/VelmarSync.h"

bool CVelmarSync::CheckKey::operator()(const std::pair<const std::string, Value>& entry) const
{
    return entry.first.compare(0, m_key.size(), m_key) == 0;
}

bool CVelmarSync::MakeMediaXREF(const std::map<std::string, Value>& entries, TextMap& nameToID, TextMap* out)
{
    TextMap dropped;
    TextMap& table = out ? *out : dropped;
    bool result = true;
    for (const auto& entry : entries) {
        const std::map<std::string, Value> object = entry.second.to_h();
        const auto name = object.find("name");
        // A name the table lacks is entered with an empty id.
        const std::string id = nameToID[name == object.end() ? std::string() : name->second.to_s()];
        if (!entry.first.empty() && !id.empty())
            table[entry.first] = id;
        else
            result = false;
    }
    return result;
}

bool CVelmarSync::UpdateTrayAssociations(const std::map<std::string, Value>& entries, const TextMap& idMap,
                                         std::map<std::string, Value>* out)
{
    std::map<std::string, Value> dropped;
    std::map<std::string, Value>& trays = out ? *out : dropped;
    for (const auto& entry : entries) {
        std::map<std::string, Value> copy = entry.second.to_h();
        const auto mid = copy.find("MID");
        if (mid != copy.end()) {
            const auto mapped = idMap.find(mid->second.to_s());
            if (mapped != idMap.end() && !mapped->second.empty())
                copy["MID"] = Value(mapped->second.c_str());
        }
        if (!copy.empty())
            trays[entry.first] = Value(copy);
    }
    return !trays.empty();
}
