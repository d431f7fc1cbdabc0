// Bounded reading of sync package entries.
#include "sync/engine/PackageEntryReader.h"

#include "sync/engine/MediaListDocument.h"

#include <Poco/Format.h>
#include <Poco/JSON/Handler.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/MemoryStream.h>
#include <Poco/Mutex.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/Application.h>
#include <Poco/Zip/ZipStream.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

namespace velmar_package {

namespace {

Poco::UInt64 setting(const char* key, Poco::UInt64 fallback)
{
    try {
        const std::string text = Poco::Util::Application::instance().config().getString(key, "");
        Poco::UInt64 value = 0;
        if (Poco::NumberParser::tryParseUnsigned64(text, value) && value > 0)
            return value;
    } catch (...) {
        // No running program (tests, benchmarks): the defaults.
    }
    return fallback;
}

std::string pastSize(const std::string& name, Poco::UInt64 limit)
{
    return Poco::format("package entry \"%s\" expands past %Lu bytes (PackageEntrySizeLimit)", name, limit);
}

// Why that many bytes unpacked from an entry of that packed size are past the
// limits; empty when they are not.
std::string pastLimits(const std::string& name, Poco::UInt64 packed, Poco::UInt64 expanded, const EntryLimits& limits)
{
    if (expanded > limits.size)
        return pastSize(name, limits.size);
    if (packed > 0 && limits.ratio > 0 && expanded > kRatioFloor && expanded / limits.ratio > packed)
        return Poco::format("package entry \"%s\" expands past %Lu times its packed size (PackageEntryRatioLimit)",
                            name, limits.ratio);
    return std::string();
}

std::string pastParsed(const std::string& name, Poco::UInt64 limit)
{
    return Poco::format("package entry \"%s\" parses into more than %Lu bytes (twice PackageEntrySizeLimit)",
                        name, limit);
}

// What a parsed tree takes on the heap, per node, rounded up from what
// POCO's JSON objects, arrays and values were seen to take.
constexpr Poco::UInt64 kObject = 1024;
constexpr Poco::UInt64 kArray = 160;
constexpr Poco::UInt64 kMember = 128;  // and the key's bytes
constexpr Poco::UInt64 kScalar = 64;
constexpr Poco::UInt64 kString = 96;   // and the text's bytes
// One media entry: its JSON object, the media item made of it, its node in
// the document the merge cuts entries from and the merge's own records; each
// attribute is held as a JSON member, in the item's attribute map and as a
// node.
constexpr Poco::UInt64 kMedium = 2048;
constexpr Poco::UInt64 kMediumAttribute = 384;
// The apply holds a media list's text up to three times while it reads it.
constexpr Poco::UInt64 kMediaListCopies = 3;
// One header record of the package's directory as the zip reader keeps it,
// and its names, extra fields and comments twice over.
constexpr Poco::UInt64 kRecord = 512;
constexpr Poco::UInt64 kMost = ~Poco::UInt64(0);

// What an entry and what it parses into may take together: twice its size limit.
Poco::UInt64 parsedLimit(const EntryLimits& limits)
{
    return limits.size > kMost / 2 ? kMost : 2 * limits.size;
}

// What an entry held in memory may take: twice the size limit for its own
// bytes and what they parse into together, and as much for each JSON text
// inside it, which the apply parses in its turn while the entry's tree lives.
class Budget
{
public:
    Budget(const EntryLimits& limits, const std::string& name)
        : m_limit(parsedLimit(limits)), m_problem(pastParsed(name, m_limit))
    {
    }
    Budget(Poco::UInt64 limit, const std::string& problem) : m_limit(limit), m_problem(problem) {}

    void add(Poco::UInt64 bytes)
    {
        m_used += bytes;
        check(m_used);
    }
    Poco::UInt64 limit() const { return m_limit; }
    void check(Poco::UInt64 bytes) const
    {
        if (bytes > m_limit)
            throw EntryTooLarge(m_problem);
    }

private:
    const Poco::UInt64 m_limit;
    const std::string m_problem;
    Poco::UInt64 m_used = 0;
};

// The shapes the count of the last manifest found, by the texts' size and
// hash: only the few texts long enough to be parsed for the count are kept.
// Two texts of one size and hash would at worst take each other's shape,
// which only decides whether a description is taken as a list.
struct Shapes {
    Poco::FastMutex mutex;
    std::vector<std::tuple<std::size_t, std::size_t, CountedShape>> known;
};

Shapes& shapes()
{
    static Shapes all;
    return all;
}

std::size_t hashOf(const std::string& text)
{
    return std::hash<std::string>()(text);
}

// Counts what a JSON text inside the manifest parses into, building nothing.
class NestedCount : public Poco::JSON::Handler
{
public:
    explicit NestedCount(const Budget& budget) : m_budget(budget) {}

    bool array() const { return m_array; }
    void reset() override
    {
        m_bytes = 0;
        m_array = false;
    }
    void startObject() override { add(kObject); }
    void endObject() override {}
    void startArray() override
    {
        m_array = m_array || m_bytes == 0;
        add(kArray);
    }
    void endArray() override {}
    void key(const std::string& k) override { add(kMember + k.size()); }
    void null() override { add(kScalar); }
    void value(int) override { add(kScalar); }
    void value(unsigned) override { add(kScalar); }
    void value(Poco::Int64) override { add(kScalar); }
    void value(Poco::UInt64) override { add(kScalar); }
    void value(const std::string& s) override { add(kString + s.size()); }
    void value(double) override { add(kScalar); }
    void value(bool) override { add(kScalar); }

private:
    void add(Poco::UInt64 bytes)
    {
        m_bytes += bytes;
        m_budget.check(m_bytes);
    }
    const Budget& m_budget;
    Poco::UInt64 m_bytes = 0;
    bool m_array = false; // the text's top is an array
};

// Builds the manifest's tree as the standard handler does, counting each node
// before it is made.
class ManifestHandler : public Poco::JSON::ParseHandler
{
public:
    explicit ManifestHandler(Budget& budget) : m_budget(budget) {}

    void startObject() override
    {
        m_budget.add(kObject);
        ParseHandler::startObject();
    }
    void startArray() override
    {
        m_budget.add(kArray);
        ParseHandler::startArray();
    }
    void key(const std::string& k) override
    {
        m_budget.add(kMember + k.size());
        ParseHandler::key(k);
    }
    void null() override
    {
        m_budget.add(kScalar);
        ParseHandler::null();
    }
    void value(int v) override { scalar(v); }
    void value(unsigned v) override { scalar(v); }
    void value(Poco::Int64 v) override { scalar(v); }
    void value(Poco::UInt64 v) override { scalar(v); }
    void value(double v) override { scalar(v); }
    void value(bool v) override { scalar(v); }
    void value(const std::string& s) override
    {
        m_budget.add(kString + s.size());
        countNested(s);
        ParseHandler::value(s);
    }

private:
    template <typename T>
    void scalar(T v)
    {
        m_budget.add(kScalar);
        ParseHandler::value(v);
    }

    // Item data, media descriptions and patch records are JSON texts that
    // the apply parses one at a time.
    void countNested(const std::string& s)
    {
        // Each node counted takes at least one byte of the text and adds at
        // most kObject and its own bytes: a text this short cannot parse past
        // the limit, and most (each medium's own text) are that short.
        if (s.size() <= m_budget.limit() / (kObject + 1))
            return;
        const auto first = std::find_if(s.begin(), s.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
        if (first == s.end() || (*first != '{' && *first != '['))
            return;
        CountedShape shape = CountedShape::Other;
        try {
            Poco::SharedPtr<NestedCount> count = new NestedCount(m_budget);
            Poco::JSON::Parser parser(count);
            parser.parse(s);
            if (count->array())
                shape = CountedShape::Array;
        } catch (const EntryTooLarge&) {
            throw;
        } catch (const Poco::Exception&) {
            // No JSON: the apply makes no tree of it either.
        }
        Poco::FastMutex::ScopedLock lock(shapes().mutex);
        shapes().known.emplace_back(s.size(), hashOf(s), shape);
    }

    Budget& m_budget;
};

} // namespace

EntryLimits CurrentLimits()
{
    return {setting("PackageEntrySizeLimit", kDefaultSizeLimit), setting("PackageEntryRatioLimit", kDefaultRatioLimit)};
}

// Unpacks the entry in blocks and counts them; the zip stream is made only for
// an entry whose header is within the limits.
class EntryBuffer : public std::streambuf
{
public:
    EntryBuffer(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header, const EntryLimits& limits)
        : m_name(header.getFileName()), m_limits(limits), m_packed(header.getCompressedSize())
    {
        if (!judge(header.getUncompressedSize()))
            return;
        package.clear();
        m_zip.reset(new Poco::Zip::ZipInputStream(package, header, true));
    }

    bool tooLarge() const { return !m_problem.empty(); }
    const std::string& problem() const { return m_problem; }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // Thrown out of here, the reading stream turns bad.
        if (tooLarge())
            throw EntryTooLarge(m_problem);
        if (!m_zip)
            return traits_type::eof();
        m_zip->read(m_block, sizeof m_block);
        const std::streamsize got = m_zip->gcount();
        if (got <= 0) {
            if (m_zip->bad())
                throw Poco::IOException("damaged package entry", m_name);
            return traits_type::eof();
        }
        if (!judge(m_expanded + static_cast<Poco::UInt64>(got)))
            throw EntryTooLarge(m_problem);
        m_expanded += static_cast<Poco::UInt64>(got);
        setg(m_block, m_block, m_block + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    // False (and the problem kept) when that many bytes are past the limits.
    bool judge(Poco::UInt64 expanded)
    {
        m_problem = pastLimits(m_name, m_packed, expanded, m_limits);
        return m_problem.empty();
    }

    const std::string m_name;
    const EntryLimits m_limits;
    const Poco::UInt64 m_packed;
    std::unique_ptr<Poco::Zip::ZipInputStream> m_zip;
    Poco::UInt64 m_expanded = 0;
    std::string m_problem;
    char m_block[65536];
};

std::string HeaderProblem(const Poco::Zip::ZipLocalFileHeader& header, const EntryLimits& limits)
{
    return pastLimits(header.getFileName(), header.getCompressedSize(), header.getUncompressedSize(), limits);
}

EntryStream::EntryStream(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header,
                         const EntryLimits& limits)
    : std::istream(nullptr), m_buffer(new EntryBuffer(package, header, limits))
{
    rdbuf(m_buffer.get());
    if (m_buffer->tooLarge())
        setstate(std::ios::badbit);
}

EntryStream::~EntryStream() = default;

bool EntryStream::tooLarge() const
{
    return m_buffer->tooLarge();
}

const std::string& EntryStream::problem() const
{
    return m_buffer->problem();
}

std::string ReadEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header, bool* whole,
                      const EntryLimits& limits)
{
    EntryStream in(package, header, limits);
    if (in.tooLarge())
        throw EntryTooLarge(in.problem());
    // One string sized from the header, which is only a hint: a damaged one
    // cannot ask for more than the limit.
    const std::size_t block = 64u << 10;
    std::string text;
    text.reserve(static_cast<std::size_t>(std::min(header.getUncompressedSize(), limits.size)));
    std::size_t used = 0;
    for (;;) {
        text.resize(used + block);
        in.read(&text[used], static_cast<std::streamsize>(block));
        used += static_cast<std::size_t>(in.gcount());
        if (!in)
            break;
    }
    if (in.tooLarge())
        throw EntryTooLarge(in.problem());
    text.resize(used);
    if (whole)
        *whole = !in.bad();
    return text;
}

Poco::Dynamic::Var ParseManifest(std::string& text, const std::string& entryName, const EntryLimits& limits)
{
    {
        Poco::FastMutex::ScopedLock lock(shapes().mutex);
        shapes().known.clear();
    }
    Budget budget(limits, entryName);
    budget.add(text.size());
    Poco::SharedPtr<ManifestHandler> handler = new ManifestHandler(budget);
    Poco::JSON::Parser parser(handler);
    Poco::Dynamic::Var tree = parser.parse(text);
    std::string().swap(text);
    return tree;
}

CountedShape CountedShapeOf(const std::string& text)
{
    Poco::FastMutex::ScopedLock lock(shapes().mutex);
    if (shapes().known.empty())
        return CountedShape::Unknown;
    const std::size_t hash = hashOf(text);
    for (const auto& known : shapes().known)
        if (std::get<0>(known) == text.size() && std::get<1>(known) == hash)
            return std::get<2>(known);
    return CountedShape::Unknown;
}

void CheckMediaList(const std::string& text, const std::string& entryName, const EntryLimits& limits)
{
    MediaListCount count(text, entryName, limits);
    Poco::MemoryInputStream in(text.data(), text.size());
    try {
        velmar_medialist::scan(in, "Media", std::ref(count));
    } catch (const EntryTooLarge&) {
        throw;
    } catch (...) {
        // Not a media list the apply can read: it says so itself.
    }
}

MediaListCount::MediaListCount(const std::string& text, const std::string& entryName, const EntryLimits& limits)
    : m_limit(parsedLimit(limits)), m_entryName(entryName)
{
    add(kMediaListCopies * text.size());
}

void MediaListCount::operator()(const velmar_medialist::ScannedAttributes& attributes)
{
    add(kMedium);
    for (int i = 0; i < attributes.count(); ++i)
        add(kMediumAttribute + 2 * (attributes.name(i).size() + std::char_traits<char>::length(attributes.value(i))));
}

void MediaListCount::add(Poco::UInt64 bytes)
{
    m_used += bytes;
    if (m_used > m_limit)
        throw EntryTooLarge(pastParsed(m_entryName, m_limit));
}

namespace {

unsigned le16(const char* at)
{
    return static_cast<unsigned char>(at[0]) | (static_cast<unsigned>(static_cast<unsigned char>(at[1])) << 8);
}

} // namespace

void CheckDirectory(std::istream& package, const EntryLimits& limits)
{
    // The zip reader keeps a record for every local and central header it
    // meets, and it meets them only where their signature stands: counting
    // the signatures bounds what it keeps, whatever the directory claims.
    Budget budget(limits.size, Poco::format("sync package's directory takes more than %Lu bytes "
                                            "(PackageEntrySizeLimit)",
                                            limits.size));
    const std::size_t block = 64u << 10;
    const std::size_t tail = 64; // past a signature: the fixed part of its header
    std::vector<char> buffer(block + tail);
    std::size_t held = 0;
    package.clear();
    package.seekg(0, std::ios::beg);
    for (bool end = false; !end;) {
        package.read(buffer.data() + held, static_cast<std::streamsize>(block));
        const std::size_t got = static_cast<std::size_t>(package.gcount());
        held += got;
        end = got == 0 || !package;
        // Every signature gets its header's fixed part in view, except at the end.
        const std::size_t upto = end ? held : (held > tail ? held - tail : 0);
        for (std::size_t at = 0; at < upto;) {
            const void* found = std::memchr(buffer.data() + at, 'P', upto - at);
            if (!found)
                break;
            at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
            const char* p = buffer.data() + at;
            ++at;
            if (held - (at - 1) < 4 || p[1] != 'K')
                continue;
            const std::size_t room = held - (at - 1);
            if (p[2] == 3 && p[3] == 4)
                budget.add(kRecord + (room >= 30 ? 2 * (le16(p + 26) + le16(p + 28)) : 0));
            else if (p[2] == 1 && p[3] == 2)
                budget.add(kRecord + (room >= 34 ? 2 * (le16(p + 28) + le16(p + 30) + le16(p + 32)) : 0));
        }
        std::memmove(buffer.data(), buffer.data() + upto, held - upto);
        held -= upto;
    }
    package.clear();
    package.seekg(0, std::ios::beg);
}

} // namespace velmar_package
