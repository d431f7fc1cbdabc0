#include "sync/session/UTF8Converter.h"
#include "sync/session/OstrelSession.h"

#include <unicode/ucnv.h>
#include <unicode/uenum.h>

namespace QORSTRINGCONVERT {

namespace {
// ICU: zero and the negative warnings are success.
bool failed(UErrorCode status)
{
    return status > U_ZERO_ERROR;
}
} // namespace

UTF8Converter::UTF8Converter(const std::string& charset) : m_impl(new ICUUTF8Converter(charset, 1024, 1024)) {}

std::string UTF8Converter::Convert(const std::string& text)
{
    return m_impl ? m_impl->Convert(text) : std::string();
}

ICUUTF8Converter::ICUUTF8Converter(const std::string& charset, int initialSize, int retainedSize)
    : m_initial(static_cast<std::uint64_t>(initialSize)), m_retained(static_cast<std::uint64_t>(retainedSize)),
      m_wide(m_initial), m_bytes(m_initial)
{
    if (charset.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    m_source = ucnv_open(charset.c_str(), &status);
    if (failed(status) || !m_source) {
        if (m_source)
            ucnv_close(m_source);
        m_source = nullptr;
        return;
    }
    status = U_ZERO_ERROR;
    m_utf8 = ucnv_open("utf-8", &status);
    if (failed(status) || !m_utf8) {
        if (m_utf8)
            ucnv_close(m_utf8);
        m_utf8 = nullptr;
        ucnv_close(m_source);
        m_source = nullptr;
    }
}

ICUUTF8Converter::~ICUUTF8Converter()
{
    if (m_source)
        ucnv_close(m_source);
    if (m_utf8)
        ucnv_close(m_utf8);
}

std::string ICUUTF8Converter::Convert(const std::string& text)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    std::string result;
    if (!text.empty() && m_source && m_utf8) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t wide = ucnv_toUChars(m_source, reinterpret_cast<UChar*>(m_wide.data()),
                                     static_cast<int32_t>(m_wide.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && wide > 0) {
            status = U_ZERO_ERROR;
            m_wide.resize(static_cast<std::size_t>(wide));
            wide = ucnv_toUChars(m_source, reinterpret_cast<UChar*>(m_wide.data()),
                                 static_cast<int32_t>(m_wide.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
        }
        if (!failed(status)) {
            int32_t bytes = ucnv_fromUChars(m_utf8, m_bytes.data(), static_cast<int32_t>(m_bytes.size()),
                                            reinterpret_cast<const UChar*>(m_wide.data()), wide, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && bytes > 0) {
                status = U_ZERO_ERROR;
                m_bytes.resize(static_cast<std::size_t>(bytes));
                bytes = ucnv_fromUChars(m_utf8, m_bytes.data(), static_cast<int32_t>(m_bytes.size()),
                                        reinterpret_cast<const UChar*>(m_wide.data()), wide, &status);
            }
            if (!failed(status) && bytes > 0)
                result.assign(m_bytes.data(), static_cast<std::size_t>(bytes));
        }
    }
    // A buffer grown for a long text goes back to the working size.
    if (m_wide.size() > m_retained) {
        m_wide.resize(m_initial);
        m_wide.shrink_to_fit();
    }
    if (m_bytes.size() > m_retained) {
        m_bytes.resize(m_initial);
        m_bytes.shrink_to_fit();
    }
    return result.empty() ? text : result;
}

std::string ConvertToUTF8(const std::string& text, const std::string& charset)
{
    if (text.empty())
        return "";
    char small[128];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_convert("utf-8", charset.c_str(), small, sizeof(small), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        std::vector<char> big(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = ucnv_convert("utf-8", charset.c_str(), big.data(), length, text.data(),
                              static_cast<int32_t>(text.size()), &status);
        return failed(status) ? std::string() : std::string(big.data(), static_cast<std::size_t>(length));
    }
    return failed(status) ? std::string() : std::string(small, static_cast<std::size_t>(length));
}

std::string MIBEnumSet::ListConverterNames()
{
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    UEnumeration* names = ucnv_openAllNames(&status);
    if (!names || status != U_ZERO_ERROR) {
        if (names)
            uenum_close(names);
        return out;
    }
    for (;;) {
        const char* name = uenum_next(names, nullptr, &status);
        if (!name || status != U_ZERO_ERROR)
            break;
        out += std::string(name) + "\n";
        const uint16_t aliases = ucnv_countAliases(name, &status);
        if (status != U_ZERO_ERROR)
            break;
        if (aliases > 0) {
            std::vector<const char*> list(aliases);
            ucnv_getAliases(name, list.data(), &status);
            if (status != U_ZERO_ERROR)
                break;
            for (const char* alias : list)
                out += "    " + std::string(alias) + "\n";
        }
    }
    uenum_close(names);
    return out;
}

} // namespace QORSTRINGCONVERT

namespace LookupUTF8ConverterSpace {
Poco::FastMutex mutex;
std::map<std::string, Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter>> UTF8Map;
} // namespace LookupUTF8ConverterSpace

namespace kvt_common {

Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> OstrelSession::LookupUTF8Converter(const std::string& encoding)
{
    Poco::FastMutex::ScopedLock lock(LookupUTF8ConverterSpace::mutex);
    auto& cache = LookupUTF8ConverterSpace::UTF8Map;
    auto it = cache.find(encoding);
    if (it != cache.end())
        return it->second;
    std::string charset = QORSTRINGCONVERT::MIBEnumSet::LookupMimename(encoding);
    if (charset.empty())
        charset = encoding;
    Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> converter(new QORSTRINGCONVERT::UTF8Converter(charset));
    cache.emplace(encoding, converter);
    return converter;
}

} // namespace kvt_common
