// MIBenum numbers to character-set names: built-in rows, or a registry XML file.
#include "sync/session/UTF8Converter.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>
#include <fstream>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/SAX/InputSource.h>

namespace QORSTRINGCONVERT {

std::map<int32_t, std::string> MIBEnumSet::m_LUT;
Poco::FastMutex MIBEnumSet::m_Mutex;

namespace {

struct Row {
    int n;
    const char* name;
};

const std::vector<Row>& builtInRows()
{
    static const std::vector<Row> rows{
#include "sync/session/MIBEnumTable.inc"
    };
    return rows;
}

bool parseNumber(const std::string& text, int& number)
{
    return Poco::NumberParser::tryParse(text, number, ',');
}

} // namespace

MIBEnumSet::MIBEnumSet(const std::string& path)
{
    if (!IsTableLoaded()) {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        PopulateLookupTable(in);
    }
    if (!IsTableLoaded())
        UseDefaultLookupTable();
}

MIBEnumSet::MIBEnumSet(std::istream& in)
{
    if (!IsTableLoaded())
        PopulateLookupTable(in);
    if (!IsTableLoaded())
        UseDefaultLookupTable();
}

std::string MIBEnumSet::LookupMimename(int number)
{
    if (!IsTableLoaded())
        UseDefaultLookupTable();
    Poco::FastMutex::ScopedLock lock(m_Mutex);
    auto it = m_LUT.find(number);
    return it == m_LUT.end() ? std::string() : it->second;
}

std::string MIBEnumSet::LookupMimename(const std::string& number)
{
    int n = 0;
    return parseNumber(number, n) ? LookupMimename(n) : std::string();
}

bool MIBEnumSet::IsTableLoaded()
{
    Poco::FastMutex::ScopedLock lock(m_Mutex);
    return !m_LUT.empty();
}

void MIBEnumSet::UseDefaultLookupTable()
{
    const auto& rows = builtInRows();
    Poco::FastMutex::ScopedLock lock(m_Mutex);
    for (const auto& row : rows)
        m_LUT.emplace(row.n, row.name);
}

void MIBEnumSet::PopulateLookupTable(std::istream& in)
{
    try {
        if (!in.good())
            return;
        Poco::XML::DOMParser parser;
        Poco::XML::InputSource source(in);
        Poco::AutoPtr<Poco::XML::Document> doc = parser.parse(&source);
        Poco::XML::NodeIterator it(doc, Poco::XML::NodeFilter::SHOW_ELEMENT);
        for (Poco::XML::Node* node = it.nextNode(); node; node = it.nextNode())
            if (node->nodeName() == "record")
                AddEntryToLookupTable(static_cast<Poco::XML::Element*>(node));
    } catch (...) {
        // A malformed file leaves what was read so far.
    }
}

void MIBEnumSet::AddEntryToLookupTable(Poco::XML::Element* record)
{
    if (!record)
        return;
    std::string name, value;
    for (Poco::XML::Node* child = record->firstChild(); child; child = child->nextSibling()) {
        if (!child->firstChild())
            continue;
        if (child->nodeName() == "name")
            name = child->firstChild()->nodeValue();
        else if (child->nodeName() == "value")
            value = child->firstChild()->nodeValue();
    }
    if (name.empty() || value.empty())
        return;
    int number = 0;
    if (!parseNumber(value, number))
        number = 0;
    Poco::FastMutex::ScopedLock lock(m_Mutex);
    m_LUT.emplace(number, name);
}

std::string MIBEnumSet::MakeDefaultLookupTable(const std::map<int32_t, std::string>& table)
{
    std::string out = "static struct{ int n; std::string name; } table[] =\n{\n";
    for (const auto& entry : table)
        out += Poco::format("\t{ %?i, \"%s\" },\n", entry.first, entry.second);
    return out + "};\n";
}

} // namespace QORSTRINGCONVERT
