// A logging channel that keeps every message it gets.
#pragma once

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <vector>

namespace kvt_test {

class CaptureChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override { messages.push_back(msg); }
    std::vector<Poco::Message> messages;
};

}  // namespace kvt_test
