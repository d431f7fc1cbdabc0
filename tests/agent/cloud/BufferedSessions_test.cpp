#include "agent/cloud/BufferedSessions.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A connected pair on 127.0.0.1: the client end over a pushback implementation.
struct SocketPair
{
    SocketPair() : listener(Poco::Net::SocketAddress("127.0.0.1", 0)), impl(new PlainPushbackImpl)
    {
        impl->duplicate();  // the test keeps its own reference
        client = Poco::Net::StreamSocket(impl);
        client.connect(listener.address());
        server = listener.acceptConnection();
    }
    ~SocketPair() { impl->release(); }

    void Pending(const std::string& bytes)
    {
        impl->Pushback().assign(bytes.data(), bytes.size());
    }
    std::string PendingBytes() const
    {
        return std::string(impl->Pushback().begin(), impl->Pushback().size());
    }

    Poco::Net::ServerSocket listener;
    PlainPushbackImpl* impl;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket server;
};

}  // namespace

TEST(BufferedSessions, PushbackBytesComeFirst)
{
    SocketPair pair;
    pair.server.sendBytes("xyz", 3);

    // Served from the buffer alone: the network bytes stay unread.
    pair.Pending("abcde");
    char buffer[16] = {};
    EXPECT_EQ(3, pair.client.receiveBytes(buffer, 3));
    EXPECT_EQ("abc", std::string(buffer, 3));
    EXPECT_EQ("de", pair.PendingBytes());

    // The rest of the buffer, then the socket for what is left of the length.
    pair.Pending("abcde");
    std::memset(buffer, 0, sizeof buffer);
    const int n = pair.client.receiveBytes(buffer, 8);
    ASSERT_GT(n, 5);
    EXPECT_EQ(std::string("abcdexyz").substr(0, static_cast<size_t>(n)), std::string(buffer, static_cast<size_t>(n)));
    EXPECT_EQ("", pair.PendingBytes());

    // Empty buffer: the base implementation's read.
    pair.server.sendBytes("12", 2);
    EXPECT_EQ(2, pair.client.receiveBytes(buffer, sizeof buffer));
    EXPECT_EQ("12", std::string(buffer, 2));
}

TEST(BufferedSessions, HolderWithoutPushbackSocket)
{
    ClientSessionInterface<Poco::SharedPtr<PlainBufferedSession>> empty{
        Poco::SharedPtr<PlainBufferedSession>()};
    EXPECT_FALSE(empty.XferBuffer());
    EXPECT_EQ(0u, empty.BufferSize());
    EXPECT_EQ(nullptr, empty.GetSession());

    // Nothing received and no socket bound: nothing to move.
    Poco::SharedPtr<PlainBufferedSession> session(new PlainBufferedSession(Poco::Net::StreamSocket()));
    ClientSessionInterface<Poco::SharedPtr<PlainBufferedSession>> holder(session);
    EXPECT_FALSE(holder.XferBuffer());
    EXPECT_EQ(0u, holder.BufferSize());
    EXPECT_EQ(session.get(), holder.GetSession());
}

TEST(BufferedSessions, SecureSocketNeedsASecureImplementation)
{
    EXPECT_THROW(BufferedSecureStreamSocket(new PlainPushbackImpl, Poco::AutoPtr<Poco::Net::Context>()),
                 Poco::InvalidArgumentException);
}
