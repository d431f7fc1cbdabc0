// Server texts to UTF-8 with ICU, and the IANA character-set numbers.
#pragma once

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

struct UConverter;

namespace Poco {
namespace XML {
class Element;
}
} // namespace Poco

namespace QORSTRINGCONVERT {

// What the program holds; converts through its implementation.
class UTF8Converter
{
public:
    UTF8Converter() = default;
    explicit UTF8Converter(const std::string& charset);
    virtual ~UTF8Converter() = default;
    UTF8Converter(const UTF8Converter&) = delete;
    UTF8Converter& operator=(const UTF8Converter&) = delete;

    // The UTF-8 form; empty without an implementation.
    virtual std::string Convert(const std::string& text);

private:
    Poco::SharedPtr<UTF8Converter> m_impl;
};

class ICUUTF8Converter : public UTF8Converter
{
public:
    ICUUTF8Converter(const std::string& charset, int initialSize, int retainedSize);
    ~ICUUTF8Converter() override;

    // The UTF-8 form; the input unchanged when it cannot be converted.
    std::string Convert(const std::string& text) override;

    // Current working sizes of the two buffers (units).
    std::size_t WideBufferSize() const { return m_wide.size(); }
    std::size_t ByteBufferSize() const { return m_bytes.size(); }

private:
    std::uint64_t m_initial;
    std::uint64_t m_retained;
    std::vector<char16_t> m_wide;
    std::vector<char> m_bytes;
    UConverter* m_source = nullptr;
    UConverter* m_utf8 = nullptr;
    Poco::FastMutex m_mutex;
};

// The process-wide table from MIBenum number to character-set name.
class MIBEnumSet
{
public:
    explicit MIBEnumSet(const std::string& path);
    explicit MIBEnumSet(std::istream& in);
    virtual ~MIBEnumSet() = default;

    static std::string LookupMimename(int number);
    static std::string LookupMimename(const std::string& number);
    static bool IsTableLoaded();
    static void UseDefaultLookupTable();
    static void PopulateLookupTable(std::istream& in);
    static void AddEntryToLookupTable(Poco::XML::Element* record);
    static std::string MakeDefaultLookupTable(const std::map<int32_t, std::string>& table);
    static std::string ListConverterNames();

    static std::map<int32_t, std::string> m_LUT;
    static Poco::FastMutex m_Mutex;
};

// One conversion without a kept converter; empty on failure.
std::string ConvertToUTF8(const std::string& text, const std::string& charset);

} // namespace QORSTRINGCONVERT
