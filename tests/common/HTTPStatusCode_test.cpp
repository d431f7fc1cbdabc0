#include "common/HTTPStatusCode.h"

#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

// Every status a peer may send reads back as sent, with or without a long
// head after the start line; the ones POCO has no name for included.
TEST(HTTPStatusCode, ReadsEveryThreeDigitStatusAsSent)
{
    const int cases[] = {100, 200, 204, 401, 407, 511, 512, 522, 599};
    for (const int status : cases)
    {
        for (const bool manyFields : {false, true})
        {
            SCOPED_TRACE(std::to_string(status) + (manyFields ? " with many fields" : ""));
            std::string head = "HTTP/1.1 " + std::to_string(status) + " Some Reason\r\n";
            for (int field = 0; manyFields && field < 40; ++field)
                head += "X-Field-" + std::to_string(field) + ": " + std::string(100, 'v') + "\r\n";
            std::istringstream in(head + "\r\n");
            Poco::Net::HTTPResponse response;
            response.read(in);
            EXPECT_EQ(status, kvt_common::StatusCode(response));
        }
    }
}
