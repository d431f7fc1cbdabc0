// ICC profiles against a simulated server: the profile database, localized
// descriptions, copying profile data both ways, lookup and deletion.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <sstream>
#include <stdexcept>

using kvt_common::OstrelSession;
using namespace session_test;

namespace {

const std::string kBOM = "\xEF\xBB\xBF";

class Capture : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

// Captures the root logger's lines for the object's life.
struct LogLines {
    Poco::AutoPtr<Capture> capture = new Capture;
    Poco::AutoPtr<Poco::Channel> previous;
    LogLines() : previous(Poco::Logger::root().getChannel()) { Poco::Logger::root().setChannel(capture); }
    ~LogLines() { Poco::Logger::root().setChannel(previous); }
    const std::vector<std::string>& lines() const { return capture->lines; }
};

// Gives the first bytes of its text and then fails hard.
class FailingBuffer : public std::streambuf
{
public:
    explicit FailingBuffer(std::string head) : m_head(std::move(head)) {}

protected:
    int_type underflow() override
    {
        if (m_served)
            throw std::runtime_error("read error");
        m_served = true;
        setg(&m_head[0], &m_head[0], &m_head[0] + m_head.size());
        return traits_type::to_int_type(m_head[0]);
    }

private:
    std::string m_head;
    bool m_served = false;
};

// A session with an ICCM handle of its own, released at the end.
struct Iccm {
    Poco::SharedPtr<OstrelSession> session;
    OstrelSessionHandle storage{};
    OstrelSessionHandle* handle = nullptr;
    explicit Iccm(const std::string& address) : session(connectTo(address))
    {
        handle = session->AcquireColorICCMHandle(&storage);
        EXPECT_TRUE(handle);
    }
    ~Iccm() { session->ReleaseColorICCMHandle(handle); }
};

std::string upload(OstrelSessionHandle* h, const std::string& id, bool* ok, std::size_t block = 8192)
{
    std::ostringstream out;
    *ok = OstrelSession::UploadProfile(h, id, out, block);
    return out.str();
}

} // namespace

TEST(ICCProfiles, ProfileDatabaseAndColorTypes)
{
    const OstrelSession::PropertyList pairs = {
        {"%P.TYPE", "OUTPUT"}, {"%P.DESC", "Press"},  {"%P.DESC", "later"}, {"Q.TYPE", "OUTPUT"},
        {"%R", "x"},           {"%S.", "no name"},    {".DESC", "no key"},  {"%U.DESC", "untyped"}};
    OstrelSession::ProfileDB db;
    db["OUTPUT"]["P"] = {{"DESC", "earlier"}};
    ASSERT_TRUE(OstrelSession::MakeProfileDB(pairs, &db));
    EXPECT_EQ(2u, db.size());
    EXPECT_EQ("earlier", db["OUTPUT"]["P"]["DESC"]); // a profile key already filed keeps its properties
    ASSERT_EQ(1u, db["unknown"].size());
    EXPECT_EQ("untyped", db["unknown"]["U"]["DESC"]);
    OstrelSession::ProfileDB fresh;
    OstrelSession::MakeProfileDB(pairs, &fresh);
    const OstrelSession::ProfileProperties expected = {{"TYPE", "OUTPUT"}, {"DESC", "Press"}};
    EXPECT_EQ(expected, fresh["OUTPUT"]["P"]);
    EXPECT_TRUE(OstrelSession::MakeProfileDB(pairs, nullptr));

    struct Case {
        const char* name;
        ostrel_e_color_icc_type type;
    } cases[] = {{"RGBSOURCE", ostrel_icc_rgbsource}, {"SIMULATION", ostrel_icc_simulation},
                 {"OUTPUT", ostrel_icc_output},       {"NAMEDCOLOR", ostrel_icc_namedcolor},
                 {"DEVICELINK", ostrel_icc_devicelink}, {"EMULATION", ostrel_icc_emulation},
                 {"Output", ostrel_icc_none},         {"", ostrel_icc_none}};
    for (const auto& c : cases)
        EXPECT_EQ(c.type, OstrelSession::LookupICCColorType(c.name)) << c.name;
}

TEST(ICCProfiles, ReadFromTheServer)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Iccm iccm(address);
        OstrelSessionHandle* h = iccm.handle;
        OstrelSession::PropertyList all;
        ASSERT_TRUE(iccm.session->RetrieveColorProperties(h, "ICC.ALL", &all));
        OstrelSession::ProfileDB db;
        OstrelSession::MakeProfileDB(all, &db);
        EXPECT_EQ(2u, db["OUTPUT"].size());
        EXPECT_EQ(1u, db["DEVICELINK"].count("5"));

        struct Case {
            const char* id;
        } cases[] = {{"%1"}, {"2"}, {"%5"}};
        // Larger blocks give the same bytes in fewer reads; a block size
        // that is no multiple of 8 KB is taken down to one.
        for (const std::size_t block : {std::size_t(8192), std::size_t(3 * 8192 + 5), std::size_t(1) << 20}) {
            for (const auto& c : cases) {
                std::string bytes;
                const std::string file = std::string("icc/") + (c.id[0] == '%' ? c.id + 1 : c.id) + ".icc";
                ASSERT_TRUE(server(address).readBytes(file, bytes)) << file;
                const std::size_t readsBefore = journal(address, "ostrel_ICCM_readProfile").size();
                bool ok = false;
                EXPECT_EQ(bytes, upload(h, c.id, &ok, block)) << c.id << " in blocks of " << block;
                EXPECT_TRUE(ok) << c.id;
                const std::size_t whole = block / 8192 * 8192;
                EXPECT_EQ((bytes.size() + whole - 1) / whole + 1,
                          journal(address, "ostrel_ICCM_readProfile").size() - readsBefore)
                    << c.id << " in blocks of " << block;
            }
        }
        // A profile whose data the server cannot hand out gives placeholder
        // blocks, also when the reads ask for more.
        server(address).remove("icc/4.icc");
        bool ok = true;
        EXPECT_EQ("", upload(h, "%4", &ok));
        EXPECT_FALSE(ok);
        ok = true;
        EXPECT_EQ("", upload(h, "%4", &ok, std::size_t(1) << 20));
        EXPECT_FALSE(ok);
        upload(h, "%99", &ok);
        EXPECT_FALSE(ok);
        upload(nullptr, "%1", &ok);
        EXPECT_FALSE(ok);

        std::string text = "unchanged";
        EXPECT_TRUE(iccm.session->RetrieveLocalizedProfileDescription(h, "4", "fr_FR", &text));
        EXPECT_EQ("RVB studio étendu", text);
        EXPECT_TRUE(iccm.session->RetrieveLocalizedProfileDescription(h, "%4", "", &text));
        EXPECT_EQ("Studio RGB Wide", text);
        EXPECT_FALSE(iccm.session->RetrieveLocalizedProfileDescription(h, "%4", "de_DE", &text));
        EXPECT_EQ("Studio RGB Wide", text);
        EXPECT_TRUE(iccm.session->RetrieveLocalizedProfileDescription(iccm.session->DeviceName(), "ICCM", "ADMIN",
                                                                      "%1", "de_DE", &text));
        EXPECT_EQ("Hausprofil gestrichen v3", text);
        EXPECT_FALSE(iccm.session->RetrieveLocalizedProfileDescription(nullptr, "%4", "", &text));

        std::string id = "unchanged";
        EXPECT_TRUE(OstrelSession::LookupProfileByDescription(h, "Studio RGB Wide", &id));
        EXPECT_EQ("%4", id);
        EXPECT_TRUE(OstrelSession::LookupProfileByDescription(h, kBOM + "Studio RGB Wide", &id));
        EXPECT_FALSE(OstrelSession::LookupProfileByDescription(h, "No Such Profile", &id));
        EXPECT_EQ("%4", id);
    }
    books.expectBalanced();
}

TEST(ICCProfiles, FullBlockReadsOnceMoreAndStops)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Iccm iccm(address);
        bool ok = false;
        EXPECT_EQ(8192u, upload(iccm.handle, "%2", &ok).size());
        EXPECT_TRUE(ok);
        EXPECT_EQ(2u, journal(address, "ostrel_ICCM_readProfile").size());
        setFaults(address, R"({"functions": {"ostrel_ICCM_readProfile": {"status": -101}}})");
        upload(iccm.handle, "%2", &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(2u, journal(address, "ostrel_ICCM_closeProfile").size());
    }
    books.expectBalanced();
}

TEST(ICCProfiles, StringCopyHasTheStreamsBytesAndReads)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Iccm iccm(address);
        OstrelSessionHandle* h = iccm.handle;
        server(address).remove("icc/4.icc"); // placeholder blocks only
        auto readCalls = [&] { return journal(address, "ostrel_ICCM_readProfile").size(); };
        // Room reserved for none, part, exactly one block and more of the copy.
        for (const std::size_t block : {std::size_t(8192), std::size_t(3 * 8192 + 5), std::size_t(1) << 20}) {
            for (const char* id : {"%1", "2", "%5", "%4", "%99"}) {
                for (const std::size_t reserved : {std::size_t(0), std::size_t(100), block / 8192 * 8192,
                                                   std::size_t(2) << 20}) {
                    bool streamOk = false;
                    std::size_t before = readCalls();
                    const std::string streamed = upload(h, id, &streamOk, block);
                    const std::size_t streamReads = readCalls() - before;
                    std::string copy = "kept:";
                    copy.reserve(reserved);
                    before = readCalls();
                    const bool ok = OstrelSession::UploadProfile(h, id, copy, block);
                    EXPECT_EQ(streamOk, ok) << id << " " << block << " " << reserved;
                    EXPECT_EQ("kept:" + streamed, copy) << id << " " << block << " " << reserved;
                    EXPECT_EQ(streamReads, readCalls() - before) << id << " " << block << " " << reserved;
                }
            }
        }
        setFaults(address, R"({"functions": {"ostrel_ICCM_readProfile": {"status": -101}}})");
        std::string copy;
        copy.reserve(1 << 20);
        EXPECT_FALSE(OstrelSession::UploadProfile(h, "%1", copy, 8192));
        EXPECT_EQ("", copy);
    }
    books.expectBalanced();
}

TEST(ICCProfiles, CreatedOnlyWhenAllDataArrived)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Iccm iccm(address);
        OstrelSessionHandle* h = iccm.handle;
        std::string data;
        ASSERT_TRUE(server(address).readBytes("icc/1.icc", data));

        std::string id = "unchanged";
        std::istringstream in(data);
        ASSERT_TRUE(OstrelSession::DownloadProfile(h, "OUTPUT", "Copy", "Copy of v3", in, &id));
        EXPECT_FALSE(id.empty());
        EXPECT_NE('%', id[0]);
        std::string text;
        EXPECT_TRUE(iccm.session->RetrieveLocalizedProfileDescription(h, id, "en_US", &text));
        EXPECT_EQ(kBOM + "Copy of v3", text);
        std::string found;
        EXPECT_TRUE(OstrelSession::LookupProfileByDescription(h, "Copy of v3", &found));
        EXPECT_EQ("%" + id, found);
        bool ok = false;
        EXPECT_EQ(data, upload(h, id, &ok));

        // A description that has the mark already does not get a second one.
        std::istringstream again(data);
        ASSERT_TRUE(OstrelSession::DownloadProfile(h, "OUTPUT", "Marked", kBOM + "Marked", again, &id));
        EXPECT_TRUE(iccm.session->RetrieveLocalizedProfileDescription(h, id, "en_US", &text));
        EXPECT_EQ(kBOM + "Marked", text);

        const std::size_t created = journal(address, "ostrel_ICCM_createProfile").size();
        std::istringstream typed(data);
        EXPECT_FALSE(OstrelSession::DownloadProfile(h, "Output", "Typed", "Typed", typed, &id));
        EXPECT_EQ(created, journal(address, "ostrel_ICCM_createProfile").size());

        // Failed writes and a failing stream leave no profile behind and hand back no id.
        LogLines log;
        const std::string before = id;
        setFaults(address, R"({"functions": {"ostrel_ICCM_writeProfile": {"status": -101}}})");
        std::istringstream refused(data);
        EXPECT_FALSE(OstrelSession::DownloadProfile(h, "OUTPUT", "Refused", "Refused", refused, &id));
        setFaults(address, "{}");
        FailingBuffer failing(data.substr(0, 4096));
        std::istream broken(&failing);
        EXPECT_FALSE(OstrelSession::DownloadProfile(h, "OUTPUT", "Broken", "Broken", broken, &id));
        EXPECT_EQ(before, id);
        EXPECT_FALSE(OstrelSession::LookupProfileByDescription(h, "Refused", nullptr));
        EXPECT_FALSE(OstrelSession::LookupProfileByDescription(h, "Broken", nullptr));
        setFaults(address, R"({"functions": {"ostrel_ICCM_createProfile": {"status": -101}}})");
        std::istringstream notCreated(data);
        EXPECT_FALSE(OstrelSession::DownloadProfile(h, "OUTPUT", "Nope", "Nope", notCreated, &id));
        setFaults(address, "{}");
        ASSERT_EQ(3u, log.lines().size());
        EXPECT_EQ("Failed to write profile: Refused (" + kBOM + "Refused)", log.lines()[0]);
        EXPECT_EQ("Failed to write profile: Broken (" + kBOM + "Broken)", log.lines()[1]);
        EXPECT_EQ("Open failed to create profile: Nope (" + kBOM + "Nope)", log.lines()[2]);
        std::istringstream none(data);
        EXPECT_FALSE(OstrelSession::DownloadProfile(nullptr, "OUTPUT", "X", "X", none, &id));
    }
    books.expectBalanced();
}

TEST(ICCProfiles, DeletedByIdOrDescription)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Iccm iccm(address);
        OstrelSessionHandle* h = iccm.handle;
        LogLines log;
        std::string id = "unchanged";
        EXPECT_FALSE(OstrelSession::DeleteProfileByDescription(h, "No Such Profile", &id));
        EXPECT_EQ("unchanged", id);
        EXPECT_TRUE(OstrelSession::DeleteProfileByDescription(h, "Coated to Uncoated Link", &id));
        EXPECT_EQ("%5", id);
        EXPECT_FALSE(OstrelSession::DeleteProfile(h, "5"));
        EXPECT_FALSE(OstrelSession::DeleteProfileByDescription(h, "Newsprint Simulation 45", &id)); // locked
        EXPECT_EQ("%3", id);
        EXPECT_FALSE(OstrelSession::DeleteProfile(nullptr, "%1"));
        const std::vector<std::string> expected = {
            "DeleteProfileByDescription: failed to map profile description: No Such Profile",
            "Failed to delete profile: %5", "Failed to delete profile: %3"};
        EXPECT_EQ(expected, log.lines());
    }
    books.expectBalanced();
}
