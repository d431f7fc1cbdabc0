// Macro table of the agent: tokens in curly braces, each with a value and a
// type; texts are expanded under a profile that selects the usable types.
#ifndef KVT_COMMON_TXTSUBSTITUTION_H
#define KVT_COMMON_TXTSUBSTITUTION_H

#include "common/StatusUpdate.h"

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/String.h>
#include <Poco/Types.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TxtSubstitution
{
public:
    struct DATA
    {
        std::string value;
        std::string type;
    };

    // Keys are one key whatever their ASCII letter case.
    struct KeyLess
    {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return Poco::icompare(a, b) < 0;
        }
    };

    typedef std::map<std::string, DATA, KeyLess> EntryMap;

    // Profiles (type masks) and translations used while expanding.
    class xlate
    {
    public:
        struct PROFILE
        {
            Poco::Int32 mask;
        };

        typedef bool (*Step)(const std::string& input, std::string* output);
        typedef std::pair<Step, Step> Translation;

        xlate();

        bool convert(const std::string& profile, const std::string& type,
                     const std::string& translation, std::string* text) const;

        bool IsProfile(const std::string& name) const;
        bool Admits(const std::string& profile, const std::string& type) const;

        static bool JSONToTxt(const std::string& input, std::string* output);
        static bool TxtToTxt(const std::string& input, std::string* output);
        static bool TxtToJSON(const std::string& input, std::string* output);

    private:
        std::map<std::string, PROFILE> profiles;
        std::map<std::string, Translation> translations;
    };

    struct ReleaseContext
    {
        static void release(TxtSubstitution* table) noexcept
        {
            delete table;
        }
    };

    typedef Poco::SharedPtr<TxtSubstitution, Poco::ReferenceCounter, ReleaseContext> ContextPtr;

    TxtSubstitution();
    explicit TxtSubstitution(Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex>& statusEvent);
    TxtSubstitution(const TxtSubstitution& other);
    TxtSubstitution(const TxtSubstitution& first, const TxtSubstitution& second);
    TxtSubstitution& operator=(const TxtSubstitution& other);
    virtual ~TxtSubstitution();

    void InitTable();

    bool UpdateSubstitutionTable(const std::string& key, const std::string& value, const std::string& type);
    bool UpdateSubstitutionTable(const std::string& key, const std::string& value);
    bool UpdateSubstitutionTable(const TxtSubstitution& other);
    bool DuplicateSubstitutionEntry(const std::string& sourceKey, const std::string& targetKey);

    ContextPtr CreateNewContext() const;

    bool ExpandString(const std::string& text, const std::string& profile, std::string* output,
                      std::set<std::string>* tokens = nullptr) const;
    bool QuoteString(const std::string& text, std::string* output) const;
    // The text with every value of a credential token ("{client-secret}",
    // passphrases, private keys, the client id) replaced by asterisks: for logs.
    std::string MaskSecrets(const std::string& text) const;
    bool ConvertArgs(const std::string& text, std::vector<std::string>* args) const;
    bool ExpandArgs(const std::vector<std::string>& args, std::set<std::string>* tokens,
                    std::vector<std::string>* output) const;
    bool EscapeArgs(const std::vector<std::string>& args, std::set<std::string>* tokens,
                    std::vector<std::string>* output) const;

    static const xlate s_translation;
    static CmdPackages::StatusUpdater s_nullupdater;

protected:
    const CmdPackages::StatusUpdater& Reporter() const;
    bool ExpandEach(const std::vector<std::string>& args, const std::string& profile,
                    std::set<std::string>* tokens, std::vector<std::string>* output) const;

    Poco::SharedPtr<CmdPackages::StatusUpdater> reporter;
    EntryMap entries;
};

#endif
