#include "common/JSONParser.h"

#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

const int kEnd = std::char_traits<char>::eof();

Value nullValue()
{
    return Value(Dynamic::Any(static_cast<void*>(nullptr)));
}

bool isDigit(int ch)
{
    return ch >= '0' && ch <= '9';
}

// Counts one level of nesting for the lifetime of an array or object.
class NestingGuard
{
public:
    explicit NestingGuard(int& depth) : m_depth(depth)
    {
        if (++m_depth > JSONParser::s_maxNesting)
        {
            --m_depth;
            throw std::runtime_error("nesting too deep");
        }
    }
    ~NestingGuard() { --m_depth; }

private:
    int& m_depth;
};

}  // namespace

JSONParser::JSONParser(std::istream& in)
    : m_in(in), m_savedMask(in.exceptions()), m_buffer(nullptr), m_depth(0)
{
    try
    {
        m_in.exceptions(std::ios_base::badbit | std::ios_base::failbit | std::ios_base::eofbit);
    }
    catch (...)
    {
        try
        {
            m_in.exceptions(m_savedMask);
        }
        catch (...)
        {
        }
        throw;
    }
    m_buffer = m_in.rdbuf();
}

JSONParser::~JSONParser()
{
    try
    {
        m_in.exceptions(m_savedMask);
    }
    catch (...)
    {
        // The mask is back in place; the stream keeps the state it was left in.
    }
}

Value JSONParser::getToken()
{
    try
    {
        return getValue();
    }
    catch (...)
    {
        return nullValue();
    }
}

Value JSONParser::getValue()
{
    skipWhitespace();
    switch (peekChar())
    {
    case '"': return getString();
    case '[': return getArray();
    case 'f': return getFalse();
    case 'n': return getNull();
    case 't': return getTrue();
    case '{': return getObject();
    default: return getNumber();
    }
}

void JSONParser::skipWhitespace()
{
    for (;;)
    {
        const int ch = peekOrEnd();
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\v' && ch != '\f' && ch != '\r')
            return;
        m_buffer->sbumpc();
    }
}

// Shared frame of arrays and objects: the opening character, elements
// separated by ",", the closing character; a trailing comma is an error.
template <typename Container, typename ReadElement>
Value JSONParser::readContainer(char open, char close, ReadElement readElement)
{
    if (peekChar() != open)
        throw std::runtime_error(std::string("expected '") + open + "'");
    getChar();
    NestingGuard guard(m_depth);
    skipWhitespace();
    Container items;
    if (peekChar() == close)
    {
        getChar();
        return Value(Dynamic::Any(std::move(items)));
    }
    for (;;)
    {
        readElement(items);
        skipWhitespace();
        const char separator = peekChar();
        if (separator == ',')
        {
            getChar();
            skipWhitespace();
            continue;
        }
        if (separator != close)
            throw std::runtime_error(std::string("expected ',' or '") + close + "'");
        getChar();
        return Value(Dynamic::Any(std::move(items)));
    }
}

Value JSONParser::getObject()
{
    return readContainer<std::map<std::string, Value>>(
        '{', '}', [this](std::map<std::string, Value>& members) {
            std::string name = readString();
            skipWhitespace();
            // A name without ":" is dropped; a later name replaces an earlier one.
            if (peekChar() == ':')
            {
                getChar();
                skipWhitespace();
                members[std::move(name)] = getValue();
            }
        });
}

Value JSONParser::getArray()
{
    return readContainer<std::vector<Value>>(
        '[', ']', [this](std::vector<Value>& elements) { elements.push_back(getValue()); });
}

Value JSONParser::getString()
{
    return Value(Dynamic::Any(readString()));
}

std::string JSONParser::readString()
{
    if (peekChar() != '"')
        throw std::runtime_error("expected '\"'");
    getChar();
    std::string text;
    for (;;)
    {
        const int ch = m_buffer->sbumpc();
        if (ch == kEnd)
        {
            endOfInput(std::ios_base::eofbit | std::ios_base::failbit);
        }
        else if (ch == '"')
        {
            return text;
        }
        else if (ch != '\\')
        {
            text += static_cast<char>(ch);
        }
        else
        {
            switch (getChar())
            {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case '/': text += '/'; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u':
            {
                unsigned long codePoint = getUnicode();
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF)
                {
                    if (getChar() != '\\' || getChar() != 'u')
                        throw std::runtime_error("high surrogate without a following \\u escape");
                    const unsigned int low = getUnicode();
                    if (low < 0xDC00 || low > 0xDFFF)
                        throw std::runtime_error("high surrogate without a low surrogate");
                    codePoint = ((codePoint & 0x3FF) * 0x400 + 0x10000) + (low & 0x3FF);
                }
                appendCodePoint(codePoint, text);
                break;
            }
            default:
                throw std::runtime_error("invalid escape in string");
            }
        }
    }
}

void JSONParser::appendCodePoint(unsigned long codePoint, std::string& out)
{
    if (codePoint < 0x80)
    {
        out += static_cast<char>(codePoint);
    }
    else if (codePoint < 0x800)
    {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    else if (codePoint < 0x10000)
    {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

void JSONParser::readLiteral(const char* word)
{
    for (const char* letter = word; *letter; ++letter)
    {
        if (getChar() != *letter)
            throw std::runtime_error(std::string("invalid literal, expected ") + word);
    }
}

Value JSONParser::getTrue()
{
    readLiteral("true");
    return Value(Dynamic::Any(true));
}

Value JSONParser::getFalse()
{
    readLiteral("false");
    return Value(Dynamic::Any(false));
}

Value JSONParser::getNull()
{
    readLiteral("null");
    return nullValue();
}

Value JSONParser::getNumber()
{
    m_number.clear();
    const bool negative = peekChar() == '-';
    if (negative)
        m_number += getChar();

    unsigned long long integer = 0;
    const char first = peekChar();
    if (first == '0')
        m_number += getChar();  // a leading 0 stands alone
    else if (first >= '1' && first <= '9')
        integer = getDigits(negative, nullptr);
    else
        throw std::runtime_error("invalid number");

    bool fraction = false;
    unsigned long long exponent = 0;
    bool negativeExponent = false;
    int next = peekOrEnd();
    if (next == '.')
    {
        m_number += getChar();
        int count = 0;
        fraction = getDigits(false, &count) != 0;
        next = peekOrEnd();
    }
    if (next == 'e' || next == 'E')
    {
        m_number += getChar();
        const char sign = peekChar();
        if (sign == '+' || sign == '-')
        {
            negativeExponent = sign == '-';
            m_number += getChar();
        }
        exponent = getDigits(negativeExponent, nullptr);
    }

    if (!fraction && exponent == 0)
        return Value(Dynamic::Any(negative ? static_cast<long long>(0ULL - integer)
                                           : static_cast<long long>(integer)));

    // Read from the text so that the double is correctly rounded.
    double number = 0.0;
    const auto result = std::from_chars(m_number.data(), m_number.data() + m_number.size(), number);
    if (result.ec == std::errc::result_out_of_range)
        number = negativeExponent ? 0.0 : HUGE_VAL;
    if (result.ec == std::errc::result_out_of_range && negative)
        number = -number;
    return Value(Dynamic::Any(number));
}

unsigned long long JSONParser::getDigits(bool negative, int* count)
{
    if (!isDigit(peekChar()))
        throw std::runtime_error("expected a digit");
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    unsigned long long value = 0;
    int taken = 0;
    bool full = false;
    for (int ch = peekOrEnd(); isDigit(ch); ch = peekOrEnd())
    {
        const unsigned int digit = static_cast<unsigned int>(ch - '0');
        if (!full)
        {
            if (taken < 18 || value <= (limit - digit) / 10)
            {
                value = value * 10 + digit;
                ++taken;
            }
            else if (!count)
            {
                throw std::runtime_error("number out of range");
            }
            else
            {
                full = true;
            }
        }
        m_number += static_cast<char>(m_buffer->sbumpc());
    }
    if (count)
        *count = taken;
    return value;
}

int JSONParser::getHexDigit()
{
    const char ch = peekChar();
    int digit;
    if (ch >= '0' && ch <= '9')
        digit = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
        digit = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
        digit = ch - 'a' + 10;
    else
        throw std::runtime_error("invalid hexadecimal digit in \\u escape");
    getChar();
    return digit;
}

unsigned int JSONParser::getUnicode()
{
    unsigned int unit = 0;
    for (int i = 0; i < 4; ++i)
        unit = (unit << 4) | static_cast<unsigned int>(getHexDigit());
    return unit;
}

int JSONParser::peekOrEnd()
{
    return m_buffer ? m_buffer->sgetc() : kEnd;
}

char JSONParser::peekChar()
{
    const int ch = peekOrEnd();
    if (ch == kEnd)
    {
        endOfInput(m_buffer ? std::ios_base::eofbit : std::ios_base::badbit);
    }
    return static_cast<char>(ch);
}

char JSONParser::getChar()
{
    const int ch = m_buffer ? m_buffer->sbumpc() : kEnd;
    if (ch == kEnd)
    {
        endOfInput(m_buffer ? std::ios_base::eofbit | std::ios_base::failbit
                            : std::ios_base::badbit);
    }
    return static_cast<char>(ch);
}

void JSONParser::endOfInput(std::ios_base::iostate state)
{
    // setstate raises the stream's own, vaguer exception; keep the state it
    // sets and raise one that says what happened.
    try
    {
        m_in.setstate(state);
    }
    catch (const std::ios_base::failure&)
    {
    }
    throw std::ios_base::failure(state & std::ios_base::badbit ? "no input stream"
                                                               : "unexpected end of input");
}
