// A message fed to a digest block by block, the later blocks read on a second
// thread: the digest must be that of the whole message, whatever its length.
#include "agent/webservices/MessageFeed.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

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

// A digest that takes its time over every block, so the reader fills the ring.
class SlowDigest : public Poco::DigestEngine
{
public:
    SlowDigest() : _inner("SHA256") {}
    std::size_t digestLength() const override { return _inner.digestLength(); }
    void reset() override { _inner.reset(); }
    const Digest& digest() override { return _inner.digest(); }

protected:
    void updateImpl(const void* data, std::size_t length) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        _inner.update(data, length);
    }

private:
    Poco::Crypto::DigestEngine _inner;
};

// Gives its text a little at a time and slowly, so the digest waits for it.
class SlowBuf : public std::streambuf
{
public:
    explicit SlowBuf(const std::string& text) : _text(text) {}

protected:
    int_type underflow() override
    {
        if (_at == _text.size())
            return traits_type::eof();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const std::size_t size = std::min<std::size_t>(512, _text.size() - _at);
        setg(&_text[_at], &_text[_at], &_text[_at] + size);
        _at += size;
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string _text;
    std::size_t _at = 0;
};

TEST(MessageFeedTest, DigestIsThatOfTheWholeMessageAtEveryLength)
{
    // Around one block, past the blocks in flight so the ring goes round, and
    // round it many times, so that each side waits for the other again and again.
    for (std::size_t size : {std::size_t(0), std::size_t(1), kBlock - 1, kBlock, kBlock + 1, 3 * kBlock,
                             10 * kBlock + 5, 300 * kBlock + 7})
    {
        const std::string message = Message(size);
        std::istringstream in(message);
        Poco::Crypto::DigestEngine engine("SHA256");
        MessageFeed::Feed(in, engine, kBlock);
        EXPECT_EQ(Whole(message), Poco::DigestEngine::digestToHex(engine.digest())) << size;
    }
}

TEST(MessageFeedTest, EitherSideMayBeTheSlowerOne)
{
    const std::string message = Message(40 * kBlock + 3);
    {
        SCOPED_TRACE("slow digest");
        std::istringstream in(message);
        SlowDigest engine;
        MessageFeed::Feed(in, engine, kBlock);
        EXPECT_EQ(Whole(message), Poco::DigestEngine::digestToHex(engine.digest()));
    }
    {
        SCOPED_TRACE("slow reader");
        SlowBuf buf(message);
        std::istream in(&buf);
        Poco::Crypto::DigestEngine engine("SHA256");
        MessageFeed::Feed(in, engine, kBlock);
        EXPECT_EQ(Whole(message), Poco::DigestEngine::digestToHex(engine.digest()));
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
