// What the command line accepts and how a refusal is told: the value check of
// the options with a fixed list of values, the one-line reason of an option
// error, and the layout of the help.
#ifndef KVT_AGENT_KADRILLHELP_H
#define KVT_AGENT_KADRILLHELP_H

#include <Poco/Exception.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/Validator.h>

#include <ostream>
#include <string>

namespace KadrillHelp {

// The whole value must match the pattern "(a)|(b)|...", letter case included;
// a refusal names the option, the value and the values accepted.
class AcceptedValues : public Poco::Util::Validator
{
public:
    explicit AcceptedValues(const std::string& pattern);
    void validate(const Poco::Util::Option& option, const std::string& value) override;

private:
    std::string m_pattern;
};

// One line on what was wrong with the command line.
std::string OptionErrorReason(const Poco::Exception& exc);

// The framework's help with every option on its own line and its description
// on the lines below it. The framework's formatter loses a character of any
// word that does not fit its line, so a description gets a line wide enough
// for its longest word.
class Formatter : public Poco::Util::HelpFormatter
{
public:
    explicit Formatter(const Poco::Util::OptionSet& options);
    void Write(std::ostream& out);

private:
    const Poco::Util::OptionSet& m_options;
};

} // namespace KadrillHelp

#endif
