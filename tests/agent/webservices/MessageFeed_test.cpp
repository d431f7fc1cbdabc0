// A message fed to a digest block by block, the later blocks read on a second
// thread: the digest must be that of the whole message, whatever its length.
#include "agent/webservices/MessageFeed.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

namespace {

const std::size_t kBlock = 4096;

std::string Message(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return text;
}

std::string Whole(const std::string& message)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(message.data(), message.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Gives its text, then fails the read.
class FailingBuf : public std::streambuf
{
public:
    explicit FailingBuf(const std::string& text) : _text(text) { setg(&_text[0], &_text[0], &_text[0] + _text.size()); }

protected:
    int_type underflow() override { throw std::ios_base::failure("disk gone"); }

private:
    std::string _text;
};

TEST(MessageFeedTest, DigestIsThatOfTheWholeMessageAtEveryLength)
{
    // Around one block, and past the blocks in flight so the ring goes round.
    for (std::size_t size : {std::size_t(0), std::size_t(1), kBlock - 1, kBlock, kBlock + 1, 3 * kBlock,
                             10 * kBlock + 5})
    {
        const std::string message = Message(size);
        std::istringstream in(message);
        Poco::Crypto::DigestEngine engine("SHA256");
        MessageFeed::Feed(in, engine, kBlock);
        EXPECT_EQ(Whole(message), Poco::DigestEngine::digestToHex(engine.digest())) << size;
    }
}

TEST(MessageFeedTest, ReadErrorIsNotTheEndOfTheMessage)
{
    // In the first block, and after the reading thread has taken over.
    for (std::size_t size : {kBlock / 2, 5 * kBlock / 2})
    {
        FailingBuf buf(Message(size));
        std::istream in(&buf);
        Poco::Crypto::DigestEngine engine("SHA256");
        EXPECT_THROW(MessageFeed::Feed(in, engine, kBlock), Poco::ReadFileException) << size;
    }
}

}  // namespace
