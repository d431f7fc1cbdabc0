// Media-list XML documents as the engine parses them: bounded in size and
// without external entities, whoever wrote the document.
#pragma once

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Document.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace velmar_medialist {

// Far above a catalog of thousands of media with dozens of columns.
constexpr std::size_t kMaxDocumentBytes = std::size_t(256) << 20;

// Reads the rest of the stream (at most kMaxDocumentBytes, else
// Poco::DataFormatException) and parses it with whitespace filtering. bytes
// receives the count read. Parse errors throw.
Poco::AutoPtr<Poco::XML::Document> parse(std::istream& in, bool namespaces, std::size_t* bytes = nullptr);

// The attributes of one element as its attribute nodes would hold them:
// qualified names and values, in document order, DTD defaults last.
class ScannedAttributes
{
public:
    int count() const { return m_count; }
    const std::string& name(int i) const { return m_names[i]; }
    const char* value(int i) const { return m_values[i]; }

private:
    friend class Scanner;
    int m_count = 0;
    // Kept from one element to the next, so names rarely allocate.
    std::vector<std::string> m_names;
    std::vector<const char*> m_values;
};

// Reads like parse(in, true, bytes) without building a document: visit gets
// the attributes of each element whose qualified name is element, in
// document order; they are valid during the call only. Parse errors throw,
// possibly after some visits.
void scan(std::istream& in, const std::string& element, const std::function<void(const ScannedAttributes&)>& visit,
          std::size_t* bytes = nullptr);
// The same over a text already in memory, without copying it.
void scan(const std::string& text, const std::string& element,
          const std::function<void(const ScannedAttributes&)>& visit);

// Writes a document back as a media list (declaration, indented, "\n").
void write(Poco::XML::Document* doc, std::ostream& out);

} // namespace velmar_medialist
