// Feeds a message stream to a digest engine. Large messages are read on a
// second thread while the digest takes the block before, so reading costs
// no time of its own.
#ifndef KVT_AGENT_WEBSERVICES_MESSAGEFEED_H
#define KVT_AGENT_WEBSERVICES_MESSAGEFEED_H

#include <Poco/DigestEngine.h>

#include <cstddef>
#include <istream>

namespace MessageFeed {

// Up to the end of the stream, in blocks of blockSize; a read error throws
// Poco::ReadFileException (it is not the end of the message).
void Feed(std::istream& in, Poco::DigestEngine& engine, std::size_t blockSize = 1 << 20);

}  // namespace MessageFeed

#endif
