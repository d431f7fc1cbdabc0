#include "common/FlatObjectReader.h"

#include <cstring>

namespace kvt_common {

namespace {

class Cursor
{
public:
    explicit Cursor(const std::string& text) : _at(text.data()), _end(text.data() + text.size()) {}

    // JSON's white space only.
    void SkipSpace()
    {
        while (_at < _end && (*_at == ' ' || *_at == '\t' || *_at == '\n' || *_at == '\r'))
            ++_at;
    }

    bool AtEnd() const { return _at == _end; }

    bool Take(char c)
    {
        if (_at == _end || *_at != c)
            return false;
        ++_at;
        return true;
    }

    bool TakeWord(const char* word)
    {
        const std::size_t size = std::strlen(word);
        if (static_cast<std::size_t>(_end - _at) < size || std::memcmp(_at, word, size) != 0)
            return false;
        _at += size;
        return true;
    }

    // A text after its opening quote, up to the closing one; anything that
    // would need more than copying (escapes, control or non-ASCII bytes) declines.
    bool TakeText(std::string& out)
    {
        const char* begin = _at;
        while (_at < _end && *_at != '"')
        {
            const unsigned char c = static_cast<unsigned char>(*_at);
            if (c < 0x20 || c > 0x7e || c == '\\')
                return false;
            ++_at;
        }
        if (_at == _end)
            return false;
        out.assign(begin, _at);
        ++_at;
        return true;
    }

private:
    const char* _at;
    const char* _end;
};

bool TakeValue(Cursor& in, Poco::Dynamic::Var& value)
{
    if (in.Take('"'))
    {
        std::string text;
        if (!in.TakeText(text))
            return false;
        value = text;
        return true;
    }
    if (in.TakeWord("true"))
        value = true;
    else if (in.TakeWord("false"))
        value = false;
    else if (in.TakeWord("null"))
        value.empty();
    else
        return false;
    return true;
}

}  // namespace

bool ReadFlatObject(const std::string& text, Poco::JSON::Object::Ptr& out)
{
    Cursor in(text);
    in.SkipSpace();
    if (!in.Take('{'))
        return false;
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    in.SkipSpace();
    if (!in.Take('}'))
    {
        for (;;)
        {
            std::string key;
            Poco::Dynamic::Var value;
            in.SkipSpace();
            if (!in.Take('"') || !in.TakeText(key))
                return false;
            in.SkipSpace();
            if (!in.Take(':'))
                return false;
            in.SkipSpace();
            if (!TakeValue(in, value))
                return false;
            // As the parser's handler does: a repeated key keeps its last value.
            object->set(key, value);
            in.SkipSpace();
            if (in.Take('}'))
                break;
            if (!in.Take(','))
                return false;
        }
    }
    in.SkipSpace();
    if (!in.AtEnd())
        return false;
    out = object;
    return true;
}

}  // namespace kvt_common
