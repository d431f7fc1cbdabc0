// Parses and writes one generated JSON document of at least 20 MB with the
// own JSON library (JSONParser/Value) and with POCO JSON, and prints both
// times and their ratio.
#include "common/JSONParser.h"
#include "common/Value.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records of mixed members: integers, decimals, texts with escapes and
// non-ASCII text, booleans, null, arrays and nested objects.
std::string makeDocument(std::size_t minimumBytes, std::size_t& records)
{
    std::string text = "{\"generator\":\"json_bench\",\"records\":[";
    unsigned long long seed = 88172645463325252ULL;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    char buffer[512];
    records = 0;
    while (text.size() < minimumBytes)
    {
        if (records)
            text += ',';
        const unsigned long long r = next();
        const int length = std::snprintf(
            buffer, sizeof buffer,
            "{\"id\":%zu,\"serial\":%llu,\"price\":%.6f,\"ratio\":%.17g,\"active\":%s,"
            "\"name\":\"item \\\"%llu\\\" caf\\u00e9 \\ud83d\\ude00 \xC3\xA9\\n\","
            "\"path\":\"C:\\\\data\\\\%04llu.bin\",\"note\":null,"
            "\"tags\":[\"red\",\"green\",%llu,-%llu.5e-3],"
            "\"size\":{\"w\":%llu,\"h\":%llu,\"unit\":\"mm\",\"fine\":[true,false,null]}}",
            records, r >> 8, static_cast<double>(r % 100000) / 100.0,
            static_cast<double>(r) / 3.0e17, (r & 1) ? "true" : "false", r % 1000, r % 10000,
            r % 97, r % 89, r % 2000, r % 3000);
        text.append(buffer, static_cast<std::size_t>(length));
        ++records;
    }
    text += "]}";
    return text;
}

}  // namespace

int main()
{
    std::size_t records = 0;
    const std::string document = makeDocument(20u * 1024u * 1024u, records);
    std::printf("document: %.1f MB, %zu records\n", document.size() / (1024.0 * 1024.0), records);

    // Own library.
    std::istringstream ownInput(document);
    Clock::time_point start = Clock::now();
    const Value own = Value::parse_json(ownInput);
    const double ownParse = secondsSince(start);
    start = Clock::now();
    const std::string ownText = own.to_json();
    const double ownWrite = secondsSince(start);
    // The written text must read back to the same text.
    std::istringstream ownAgain(ownText);
    const bool ownRoundTrip = Value::parse_json(ownAgain).to_json() == ownText;

    // POCO JSON.
    start = Clock::now();
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var poco = parser.parse(document);
    const double pocoParse = secondsSince(start);
    start = Clock::now();
    std::ostringstream pocoStream;
    Poco::JSON::Stringifier::stringify(poco, pocoStream, 0, -1);
    const std::string pocoText = pocoStream.str();
    const double pocoWrite = secondsSince(start);
    const std::size_t pocoRecords =
        poco.extract<Poco::JSON::Object::Ptr>()->getArray("records")->size();

    if (!ownRoundTrip || pocoRecords != records)
    {
        std::fprintf(stderr, "check failed: own round trip %s, POCO records %zu of %zu\n",
                     ownRoundTrip ? "ok" : "differs", pocoRecords, records);
        return EXIT_FAILURE;
    }

    const double ownTotal = ownParse + ownWrite;
    const double pocoTotal = pocoParse + pocoWrite;
    std::printf("%-8s %10s %10s %10s %12s\n", "library", "parse s", "write s", "total s",
                "output MB");
    std::printf("%-8s %10.3f %10.3f %10.3f %12.1f\n", "own", ownParse, ownWrite, ownTotal,
                ownText.size() / (1024.0 * 1024.0));
    std::printf("%-8s %10.3f %10.3f %10.3f %12.1f\n", "POCO", pocoParse, pocoWrite, pocoTotal,
                pocoText.size() / (1024.0 * 1024.0));
    std::printf("ratio own/POCO: parse %.2f, write %.2f, total %.2f\n", ownParse / pocoParse,
                ownWrite / pocoWrite, ownTotal / pocoTotal);
    return EXIT_SUCCESS;
}
