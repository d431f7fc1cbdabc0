// Recursive-descent reader of one JSON value into a Value.
#pragma once

#include "common/Value.h"

#include <istream>
#include <string>

class JSONParser
{
public:
    // Deeper input is refused (null value) rather than exhausting the stack.
    static constexpr int s_maxNesting = 256;

    // Sets the stream to raise on bad, fail and end of file; throws at once
    // when the stream has already failed.
    explicit JSONParser(std::istream& in);
    // Puts the stream's previous exception mask back.
    ~JSONParser();

    JSONParser(const JSONParser&) = delete;
    JSONParser& operator=(const JSONParser&) = delete;

    // The next value, or the null value on any error.
    Value getToken();

    // The next value; syntax errors throw std::runtime_error, end of input
    // and stream errors the stream's exception.
    Value getValue();
    void skipWhitespace();
    Value getObject();
    Value getArray();
    Value getString();
    Value getTrue();
    Value getFalse();
    Value getNull();
    Value getNumber();
    // A run of decimal digits; beyond the signed 64-bit range an error, or,
    // with a count, further digits are skipped.
    unsigned long long getDigits(bool negative, int* count);
    int getHexDigit();
    unsigned int getUnicode();
    char peekChar();
    char getChar();

private:
    template <typename Container, typename ReadElement>
    Value readContainer(char open, char close, ReadElement readElement);
    std::string readString();
    void readLiteral(const char* word);
    void appendCodePoint(unsigned long codePoint, std::string& out);
    int peekOrEnd();
    [[noreturn]] void endOfInput(std::ios_base::iostate state);

    std::istream& m_in;
    std::ios_base::iostate m_savedMask;
    std::streambuf* m_buffer;
    int m_depth;
    std::string m_number;  // text of the number being read
};
