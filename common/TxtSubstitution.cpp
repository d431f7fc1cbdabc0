#include "common/TxtSubstitution.h"

#include "common/JSONSugar.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <algorithm>
#include <iterator>

namespace {

// A-z on purpose: the characters between 'Z' and 'a' are token characters too.
const char* const TOKEN_PATTERN = "({[a-zA-z0-9-_]+?})";
// Matched on the bytes: a token is ASCII, which never occurs inside a
// multi-byte UTF-8 sequence, and a text holding bytes that are not valid UTF-8
// keeps them instead of failing to expand.
const int TOKEN_OPTIONS = 0;

const Poco::Int32 MASK_ALL = 0xFF;

// Warnings name at most the first ten characters of a token.
std::string ShortToken(const std::string& token)
{
    if (token.size() <= 10)
        return token;
    return token.substr(0, 10) + "...";
}

std::string::size_type SkipBlanks(const std::string& text, std::string::size_type pos)
{
    pos = text.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? text.size() : pos;
}

} // namespace

const TxtSubstitution::xlate TxtSubstitution::s_translation;
CmdPackages::StatusUpdater TxtSubstitution::s_nullupdater;

// ---------------------------------------------------------------------------
// Profiles and translations

TxtSubstitution::xlate::xlate()
{
    profiles["all"] = PROFILE{MASK_ALL};
    profiles["pub"] = PROFILE{1};
    profiles["pri"] = PROFILE{2};
    profiles["esc"] = PROFILE{4};
    profiles["xlt"] = PROFILE{8};
    profiles["~all"] = PROFILE{~MASK_ALL};
    profiles["~pub"] = PROFILE{~Poco::Int32(1)};
    profiles["~pri"] = PROFILE{~Poco::Int32(2)};
    profiles["~esc"] = PROFILE{~Poco::Int32(4)};
    profiles["~xlt"] = PROFILE{~Poco::Int32(8)};
    profiles["def"] = PROFILE{MASK_ALL};
    profiles[""] = PROFILE{MASK_ALL};
    // The directive payload is typed by the command's stdin mode; it must stay
    // as usable as an untyped entry whatever that mode is.
    profiles["txt"] = PROFILE{MASK_ALL};
    profiles["json"] = PROFILE{MASK_ALL};

    translations["{jxt}"] = Translation(&JSONToTxt, &TxtToTxt);
    translations["{txt}"] = Translation(&TxtToTxt, nullptr);
    translations["{txj}"] = Translation(&TxtToTxt, &TxtToJSON);
    translations["{tx0}"] = Translation(nullptr, nullptr);
}

bool TxtSubstitution::xlate::IsProfile(const std::string& name) const
{
    return profiles.find(name) != profiles.end();
}

bool TxtSubstitution::xlate::Admits(const std::string& profile, const std::string& type) const
{
    auto p = profiles.find(profile);
    auto t = profiles.find(type);
    if (p == profiles.end() || t == profiles.end())
        return false;
    return (p->second.mask & t->second.mask) != 0;
}

bool TxtSubstitution::xlate::convert(const std::string& profile, const std::string& type,
                                     const std::string& translation, std::string* text) const
{
    if (!IsProfile(profile) || !IsProfile(type))
        return false;
    auto x = translations.find(translation);
    if (x == translations.end())
        return false;
    const Translation& steps = x->second;
    if (!steps.first && !steps.second)
        return true;
    if (!Admits(profile, type))
        return false;

    std::string scratch;
    std::string* target = text ? text : &scratch;
    if (steps.first && !steps.first(*target, target))
        return false;
    if (steps.second && !steps.second(*target, target))
        return false;
    return true;
}

bool TxtSubstitution::xlate::TxtToTxt(const std::string& input, std::string* output)
{
    if (output && output != &input)
        *output = input;
    return true;
}

bool TxtSubstitution::xlate::JSONToTxt(const std::string& input, std::string* output)
{
    if (!output)
        return true;
    try
    {
        std::string text = Poco::Dynamic::Var::parse(input).toString();
        *output = text;
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool TxtSubstitution::xlate::TxtToJSON(const std::string& input, std::string* output)
{
    if (!output)
        return true;
    try
    {
        std::string literal = kvt_common::JSONSugar::formatString(input);
        if (literal.size() < 2)
            return false;
        *output = literal.substr(1, literal.size() - 2);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Table

TxtSubstitution::TxtSubstitution()
{
    InitTable();
}

TxtSubstitution::TxtSubstitution(Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex>& statusEvent)
    : reporter(new CmdPackages::StatusUpdater(statusEvent))
{
    InitTable();
}

TxtSubstitution::TxtSubstitution(const TxtSubstitution& other)
    : reporter(other.reporter), entries(other.entries)
{
}

TxtSubstitution::TxtSubstitution(const TxtSubstitution& first, const TxtSubstitution& second)
    : reporter(first.reporter), entries(first.entries)
{
    // insert() keeps the first table's entry where both hold a key.
    for (const auto& entry : second.entries)
        entries.insert(entry);
}

TxtSubstitution& TxtSubstitution::operator=(const TxtSubstitution& other)
{
    reporter = other.reporter;
    entries = other.entries;
    return *this;
}

TxtSubstitution::~TxtSubstitution()
{
}

void TxtSubstitution::InitTable()
{
    UpdateSubstitutionTable("{q}", "\"", "esc");
    UpdateSubstitutionTable("{cr}", "\n", "esc");
    UpdateSubstitutionTable("{bs}", "\\", "esc");
    UpdateSubstitutionTable("{dbs}", "\\\\", "esc");
    UpdateSubstitutionTable("{lcb}", "{", "esc");
    UpdateSubstitutionTable("{rcb}", "}", "esc");
    UpdateSubstitutionTable("{sep}", "/", "esc");
    UpdateSubstitutionTable("{JxT}", "", "xlt");
    UpdateSubstitutionTable("{TxJ}", "", "xlt");
    UpdateSubstitutionTable("{TxT}", "", "xlt");
}

bool TxtSubstitution::UpdateSubstitutionTable(const std::string& key, const std::string& value,
                                              const std::string& type)
{
    auto it = entries.find(key);
    if (it == entries.end())
    {
        entries.emplace(key, DATA{value, type});
    }
    else
    {
        it->second.value = value;
        it->second.type = type;
    }
    return true;
}

bool TxtSubstitution::UpdateSubstitutionTable(const std::string& key, const std::string& value)
{
    auto it = entries.find(key);
    if (it == entries.end())
        entries.emplace(key, DATA{value, "pri"});
    else
        it->second.value = value;
    return true;
}

bool TxtSubstitution::UpdateSubstitutionTable(const TxtSubstitution& other)
{
    for (const auto& entry : other.entries)
        UpdateSubstitutionTable(entry.first, entry.second.value, entry.second.type);
    return true;
}

bool TxtSubstitution::DuplicateSubstitutionEntry(const std::string& sourceKey, const std::string& targetKey)
{
    auto source = entries.find(sourceKey);
    if (source == entries.end())
        return false;
    auto target = entries.find(targetKey);
    if (target == entries.end())
        entries.emplace(targetKey, source->second);
    else
        target->second.value = source->second.value;
    return true;
}

TxtSubstitution::ContextPtr TxtSubstitution::CreateNewContext() const
{
    return ContextPtr(new TxtSubstitution(*this));
}

const CmdPackages::StatusUpdater& TxtSubstitution::Reporter() const
{
    if (reporter.isNull())
        return s_nullupdater;
    return *reporter;
}

// ---------------------------------------------------------------------------
// Expansion

bool TxtSubstitution::ExpandString(const std::string& text, const std::string& profile, std::string* output,
                                   std::set<std::string>* tokens) const
{
    const CmdPackages::StatusUpdater& report = Reporter();
    try
    {
        // Compiled once: matching does not change the pattern, so threads share it.
        static const Poco::RegularExpression pattern(TOKEN_PATTERN, TOKEN_OPTIONS, true);
        const bool switches = s_translation.Admits(profile, "xlt");

        std::string result;
        std::string translation = "{txt}";
        bool complete = true;
        std::string::size_type pos = 0;
        Poco::RegularExpression::Match match;

        while (pos < text.size() && pattern.match(text, pos, match) > 0)
        {
            result.append(text, pos, match.offset - pos);
            const std::string token = text.substr(match.offset, match.length);
            pos = match.offset + match.length;

            auto entry = entries.find(token);
            if (entry == entries.end())
            {
                report.Warning("leaving undefined substitution token (%s)", ShortToken(token));
                complete = false;
                result += token;
            }
            else if (entry->second.value == token)
            {
                report.Processing("skipping identity substitution (%s)", token);
                result += token;
            }
            else if (switches && entry->second.type == "xlt")
            {
                translation = Poco::toLower(entry->first);
            }
            else
            {
                if (tokens)
                    tokens->insert(token);
                std::string value = entry->second.value;
                if (s_translation.convert(profile, entry->second.type, translation, &value))
                {
                    result += value;
                }
                else
                {
                    report.Warning("unable to convert substitution token (%s)", ShortToken(token));
                    complete = false;
                    result += token;
                }
            }
        }
        if (pos < text.size())
            result.append(text, pos, std::string::npos);

        if (output)
            *output = result;
        return complete;
    }
    catch (const Poco::Exception& exc)
    {
        report.Failed("exception when performing string substitution");
        report.Failed("substitution exception (%s)", exc.displayText());
    }
    catch (...)
    {
        report.Failed("exception when performing string substitution");
    }
    return false;
}

// Works on the bytes: every character it looks at is ASCII, which never occurs
// inside a multi-byte UTF-8 sequence, and bytes that are not valid UTF-8 pass
// through instead of being replaced.
bool TxtSubstitution::QuoteString(const std::string& text, std::string* output) const
{
    std::string result;
    result.reserve(text.size());
    for (std::string::size_type i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"' || (c == '\\' && i + 1 < text.size() && text[i + 1] == '"'))
            result += '\\';
        result += c;
    }
    if (output)
        *output = result;
    return true;
}

namespace {

bool IsSecretToken(const std::string& key)
{
    static const char* const marks[] = {"secret", "passphrase", "password", "privatekey", "client-id", "clientkey"};
    const std::string lower = Poco::toLower(key);
    return std::any_of(std::begin(marks), std::end(marks),
                       [&](const char* mark) { return lower.find(mark) != std::string::npos; });
}

}  // namespace

std::string TxtSubstitution::MaskSecrets(const std::string& text) const
{
    std::vector<std::string> secrets;
    for (const auto& entry : entries)
    {
        if (!entry.second.value.empty() && entry.second.value != entry.first && IsSecretToken(entry.first))
            secrets.push_back(entry.second.value);
    }
    // Longest first: a secret that holds another is masked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string result = text;
    for (const std::string& secret : secrets)
        Poco::replaceInPlace(result, secret, std::string("********"));
    return result;
}

// Shell-like split on the bytes (see QuoteString). A run of backslashes before
// a double quote gives half its backslashes; an odd one makes the quote literal.
bool TxtSubstitution::ConvertArgs(const std::string& text, std::vector<std::string>* args) const
{
    std::vector<std::string> local;
    std::vector<std::string>& list = args ? *args : local;

    std::string::size_type pos = SkipBlanks(text, 0);
    while (pos < text.size())
    {
        std::string arg;
        bool quoted = false;
        for (;;)
        {
            const std::string::size_type delim = text.find_first_of(quoted ? "\\\"" : " \t\\\"", pos);
            if (delim == std::string::npos)
            {
                arg.append(text, pos, std::string::npos);
                pos = text.size();
                break;
            }
            arg.append(text, pos, delim - pos);
            const char c = text[delim];
            if (c == '\\')
            {
                std::string::size_type runEnd = text.find_first_not_of('\\', delim);
                if (runEnd == std::string::npos)
                    runEnd = text.size();
                const std::string::size_type run = runEnd - delim;
                if (runEnd < text.size() && text[runEnd] == '"')
                {
                    arg.append(run / 2, '\\');
                    if (run % 2)
                        arg += '"';
                    else
                        quoted = !quoted;
                    pos = runEnd + 1;
                }
                else
                {
                    arg.append(run, '\\');
                    pos = runEnd;
                }
            }
            else if (c == '"')
            {
                quoted = !quoted;
                pos = delim + 1;
            }
            else
            {
                pos = delim;
                break;
            }
        }
        list.push_back(arg);
        pos = SkipBlanks(text, pos);
    }
    return true;
}

bool TxtSubstitution::ExpandEach(const std::vector<std::string>& args, const std::string& profile,
                                 std::set<std::string>* tokens, std::vector<std::string>* output) const
{
    std::vector<std::string> local;
    std::vector<std::string>& list = output ? *output : local;

    // Count what this call adds: the list may already hold items.
    std::vector<std::string>::size_type added = 0;
    for (const auto& arg : args)
    {
        std::string expanded;
        if (ExpandString(arg, profile, &expanded, tokens))
        {
            QuoteString(expanded, &expanded);
            list.push_back(expanded);
            ++added;
        }
    }
    return added == args.size();
}

bool TxtSubstitution::ExpandArgs(const std::vector<std::string>& args, std::set<std::string>* tokens,
                                 std::vector<std::string>* output) const
{
    return ExpandEach(args, "def", tokens, output);
}

bool TxtSubstitution::EscapeArgs(const std::vector<std::string>& args, std::set<std::string>* tokens,
                                 std::vector<std::string>* output) const
{
    return ExpandEach(args, "esc", tokens, output);
}
