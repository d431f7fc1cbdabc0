// Every entry of a sync package is read through here, within how far one
// entry may expand (PackageEntrySizeLimit, and PackageEntryRatioLimit against
// its packed size), so that no package can take the program's memory or put
// an oversized file on the server. The manifest and the media list, which the
// apply holds in memory, may take twice the size limit once parsed.
#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/Types.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace velmar_medialist {
class ScannedAttributes;
}

namespace velmar_package {

struct EntryLimits {
    Poco::UInt64 size;  // bytes an entry may expand to
    Poco::UInt64 ratio; // times its packed size, once past kRatioFloor
};

constexpr Poco::UInt64 kDefaultSizeLimit = Poco::UInt64(32) << 20;
constexpr Poco::UInt64 kDefaultRatioLimit = 100;
// Small, very regular entries stay welcome whatever their ratio.
constexpr Poco::UInt64 kRatioFloor = Poco::UInt64(1) << 20;

// The running program's settings; a missing, zero or unreadable one gives its default.
EntryLimits CurrentLimits();

// An entry past its limits; the message names the entry and the limit.
class EntryTooLarge : public Poco::DataFormatException
{
public:
    explicit EntryTooLarge(const std::string& message) : Poco::DataFormatException(message) {}
    const char* name() const noexcept override { return "Package entry too large"; }
    const char* className() const noexcept override { return typeid(*this).name(); }
    Poco::Exception* clone() const override { return new EntryTooLarge(*this); }
    void rethrow() const override { throw *this; }
};

// Why the entry's own header already puts it past the limits; empty when it
// does not (the bytes are still counted as they unpack).
std::string HeaderProblem(const Poco::Zip::ZipLocalFileHeader& header, const EntryLimits& limits = CurrentLimits());

class EntryBuffer;

// The bytes of one entry as they unpack. Past the limits, or at once when
// the entry's header already says so, the stream is bad and tooLarge() holds;
// no byte past the limits is ever delivered. A damaged entry makes it bad too.
class EntryStream : public std::istream
{
public:
    EntryStream(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header,
                const EntryLimits& limits = CurrentLimits());
    ~EntryStream() override;
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    bool tooLarge() const;
    // Why the entry is refused; empty while it is not.
    const std::string& problem() const;

private:
    std::unique_ptr<EntryBuffer> m_buffer;
};

// The whole entry in memory. Throws EntryTooLarge past the limits, and what
// the zip stream throws on opening it; whole, when given, says whether the
// entry read to its end without a fault.
std::string ReadEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header, bool* whole = nullptr,
                      const EntryLimits& limits = CurrentLimits());

// A manifest's text parsed into its tree. The text and the tree together may
// take twice the size limit, and so may each JSON text the tree holds (the
// apply parses them in their turn): past it, EntryTooLarge, before the tree
// grows further. The text is released. Throws the parser's exception on bad JSON.
Poco::Dynamic::Var ParseManifest(std::string& text, const std::string& entryName,
                                 const EntryLimits& limits = CurrentLimits());

// What the count of the last manifest parsed learnt of a JSON text inside
// it, so that a handler asking only that need not parse it again: whether it
// parsed whole with an array at its top. Unknown for a text the count did not
// parse (a short one, or none it saw).
enum class CountedShape { Unknown, Array, Other };
CountedShape CountedShapeOf(const std::string& text);

// A media list's text (held more than once while the apply reads it) and the
// media entries the apply makes of it may take twice the size limit together;
// past it, EntryTooLarge. Text that does not parse is left to the apply's own
// reading.
void CheckMediaList(const std::string& text, const std::string& entryName,
                    const EntryLimits& limits = CurrentLimits());

// The same count, one media-list element at a time, for a reading that makes
// the media entries as it goes: the text's copies are counted at once, each
// element before its entry is made.
class MediaListCount
{
public:
    MediaListCount(const std::string& text, const std::string& entryName,
                   const EntryLimits& limits = CurrentLimits());
    // Throws EntryTooLarge once past the limit.
    void operator()(const velmar_medialist::ScannedAttributes& attributes);

private:
    void add(Poco::UInt64 bytes);

    Poco::UInt64 m_limit;
    Poco::UInt64 m_used = 0;
    std::string m_entryName;
};

// The package's directory as the zip reader would keep it, counted before
// it does: past the size limit, EntryTooLarge. Leaves the stream at its start.
void CheckDirectory(std::istream& package, const EntryLimits& limits = CurrentLimits());

} // namespace velmar_package
