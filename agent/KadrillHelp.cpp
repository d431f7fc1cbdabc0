#include "agent/KadrillHelp.h"

#include <Poco/Format.h>
#include <Poco/RegularExpression.h>
#include <Poco/Util/OptionException.h>

#include <algorithm>

namespace KadrillHelp {

namespace {

// The framework's default width; the footer's layout is made for it.
const int kWidth = 78;
const int kIndent = 4;

std::size_t LongestWord(const std::string& text)
{
    std::size_t longest = 0;
    std::size_t current = 0;
    for (char ch : text)
    {
        current = (ch == ' ' || ch == '\n' || ch == '\t') ? 0 : current + 1;
        longest = std::max(longest, current);
    }
    return longest;
}

} // namespace

AcceptedValues::AcceptedValues(const std::string& pattern): m_pattern(pattern)
{
}

void AcceptedValues::validate(const Poco::Util::Option& option, const std::string& value)
{
    if (Poco::RegularExpression::match(value, m_pattern, Poco::RegularExpression::RE_ANCHORED))
        return;
    std::string listed;
    for (char ch : m_pattern)
    {
        if (ch == '|')
            listed += ", ";
        else if (ch != '(' && ch != ')')
            listed += ch;
    }
    throw Poco::Util::InvalidArgumentException(
        Poco::format("--%s=%s is not accepted (one of: %s)", option.fullName(), value, listed));
}

std::string OptionErrorReason(const Poco::Exception& exc)
{
    const std::string& what = exc.message();
    if (dynamic_cast<const Poco::Util::UnknownOptionException*>(&exc))
        return "unknown option " + what;
    if (dynamic_cast<const Poco::Util::AmbiguousOptionException*>(&exc))
        return "ambiguous option " + what + " (the start of more than one option)";
    if (dynamic_cast<const Poco::Util::MissingArgumentException*>(&exc))
        return "missing value: " + what;
    if (dynamic_cast<const Poco::Util::UnexpectedArgumentException*>(&exc))
        return "option takes no value: " + what;
    if (dynamic_cast<const Poco::Util::DuplicateOptionException*>(&exc))
        return "option given more than once: " + what;
    if (dynamic_cast<const Poco::Util::IncompatibleOptionsException*>(&exc))
        return "only one action option may be given, " + what + " is a second one";
    if (dynamic_cast<const Poco::Util::InvalidArgumentException*>(&exc))
        return what;
    return exc.displayText();
}

Formatter::Formatter(const Poco::Util::OptionSet& options):
    Poco::Util::HelpFormatter(options),
    m_options(options)
{
}

// The framework's order: usage, header, options, footer.
void Formatter::Write(std::ostream& out)
{
    setWidth(kWidth);
    out << "usage: " << getCommand();
    if (!getUsage().empty())
    {
        out << ' ';
        formatText(out, getUsage(), static_cast<int>(getCommand().length()) + 1);
    }
    out << '\n';
    if (!getHeader().empty())
    {
        formatText(out, getHeader(), 0);
        out << "\n\n";
    }
    for (const Poco::Util::Option& option : m_options)
    {
        formatOption(out, option, 0);
        out << '\n' << std::string(kIndent, ' ');
        setWidth(std::max(kWidth, kIndent + static_cast<int>(LongestWord(option.description()))));
        formatText(out, option.description(), kIndent, kIndent);
        out << '\n';
    }
    setWidth(kWidth);
    if (!getFooter().empty())
    {
        out << '\n';
        formatText(out, getFooter(), 0);
        out << '\n';
    }
}

} // namespace KadrillHelp
