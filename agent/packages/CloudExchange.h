// The one exchange every cloud request of package processing follows: a
// request head as POCO writes it (no Host, no credentials), an optional JSON
// body with its Content-Length, and SendHTTPRequest of the cloud interface.
#ifndef KVT_AGENT_PACKAGES_CLOUDEXCHANGE_H
#define KVT_AGENT_PACKAGES_CLOUDEXCHANGE_H

#include "platform/quellisext/QuellisExt.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <ostream>
#include <string>

namespace CmdPackages {
namespace CloudExchange {

// Writes the head (Content-Length when a body is given) and runs the
// exchange; a result other than 0 throws Poco::Exception(failure).
void Send(QORQuellisExt::ICloudInterface& cloud, const std::string& method, const std::string& target,
          const std::string* body, std::ostream& responseHead, std::ostream& responseBody, const char* failure);

// The whole body as one JSON object; anything else throws Poco::Exception(failure).
Poco::JSON::Object::Ptr ParseReply(const std::string& body, const char* failure);

// True when the response head's status line holds a 2xx status.
bool IsSuccessStatus(const std::string& responseHead);

} // namespace CloudExchange
} // namespace CmdPackages

#endif
