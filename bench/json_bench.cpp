// Parses and writes one generated JSON document of at least 20 MB with the
// own JSON library (JSONParser/Value) and with POCO JSON, alternating, checks
// that both read the same values, and prints median times and paired ratios.
// Usage: json_bench [rounds, default 5]
#include "common/JSONParser.h"
#include "common/Value.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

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

// Where the own value and POCO's differ, empty when they hold the same JSON.
std::string difference(const Value& own, const Poco::Dynamic::Var& poco, const std::string& at)
{
    const std::type_info& type = own.type();
    auto differs = [&at](const char* what) { return at + ": " + what; };
    if (type == typeid(void) || type == typeid(void*))
        return poco.isEmpty() ? std::string() : differs("null in own only");
    if (poco.isEmpty())
        return differs("null in POCO only");
    if (type == typeid(bool))
        return poco.type() == typeid(bool) && poco.extract<bool>() == own.to_b() ? std::string()
                                                                                  : differs("boolean");
    // JSON has one kind of number: a whole number may be read as either kind.
    const bool ownInteger = type == typeid(int) || type == typeid(long long);
    if (ownInteger || type == typeid(double))
    {
        if (!poco.isNumeric() || poco.isString() || poco.type() == typeid(bool))
            return differs("number in own only");
        bool same = false;
        if (ownInteger && poco.isInteger())
            same = poco.isSigned() ? poco.convert<Poco::Int64>() == own.to_l()
                                   : own.to_l() >= 0 &&
                                         poco.convert<Poco::UInt64>() == static_cast<Poco::UInt64>(own.to_l());
        else
            same = poco.convert<double>() == (ownInteger ? static_cast<double>(own.to_l()) : own.to_f());
        return same ? std::string() : differs("number");
    }
    if (type == typeid(std::string))
        return poco.isString() && poco.extract<std::string>() == own.to_s() ? std::string() : differs("text");
    if (type == typeid(std::vector<Value>))
    {
        if (poco.type() != typeid(Poco::JSON::Array::Ptr))
            return differs("array in own only");
        const Poco::JSON::Array::Ptr array = poco.extract<Poco::JSON::Array::Ptr>();
        const std::vector<Value> items = own.to_a();
        if (items.size() != array->size())
            return differs("array size");
        for (std::size_t n = 0; n < items.size(); ++n)
        {
            const std::string inner = difference(items[n], array->get(static_cast<unsigned>(n)),
                                                 at + "[" + std::to_string(n) + "]");
            if (!inner.empty())
                return inner;
        }
        return std::string();
    }
    if (type == typeid(std::map<std::string, Value>))
    {
        if (poco.type() != typeid(Poco::JSON::Object::Ptr))
            return differs("object in own only");
        const Poco::JSON::Object::Ptr object = poco.extract<Poco::JSON::Object::Ptr>();
        const std::map<std::string, Value> members = own.to_h();
        if (members.size() != object->size())
            return differs("member count");
        for (const auto& member : members)
        {
            if (!object->has(member.first))
                return differs(("member " + member.first + " in own only").c_str());
            const std::string inner = difference(member.second, object->get(member.first), at + "." + member.first);
            if (!inner.empty())
                return inner;
        }
        return std::string();
    }
    return differs("unknown own type");
}

struct Round
{
    double parse = 0;
    double write = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::size_t records = 0;
    const std::string document = makeDocument(20u * 1024u * 1024u, records);
    std::printf("document: %.1f MB, %zu records, %d alternating rounds, medians\n",
                document.size() / (1024.0 * 1024.0), records, rounds);

    std::vector<Round> own(rounds), poco(rounds);
    std::size_t ownBytes = 0, pocoBytes = 0;
    for (int round = 0; round < rounds; ++round)
    {
        Value ownValue;
        Poco::Dynamic::Var pocoValue;
        auto runOwn = [&] {
            std::istringstream input(document);
            Clock::time_point start = Clock::now();
            ownValue = Value::parse_json(input);
            own[round].parse = secondsSince(start);
            start = Clock::now();
            const std::string text = ownValue.to_json();
            own[round].write = secondsSince(start);
            ownBytes = text.size();
            // The written text must read back to the same text.
            std::istringstream again(text);
            if (Value::parse_json(again).to_json() != text)
            {
                std::fprintf(stderr, "check failed: own round trip differs\n");
                std::exit(EXIT_FAILURE);
            }
        };
        auto runPoco = [&] {
            Clock::time_point start = Clock::now();
            Poco::JSON::Parser parser;
            pocoValue = parser.parse(document);
            poco[round].parse = secondsSince(start);
            start = Clock::now();
            std::ostringstream stream;
            Poco::JSON::Stringifier::stringify(pocoValue, stream, 0, -1);
            pocoBytes = stream.str().size();
            poco[round].write = secondsSince(start);
        };
        if (round % 2 == 0)
        {
            runOwn();
            runPoco();
        }
        else
        {
            runPoco();
            runOwn();
        }
        // Both libraries must have read the same values, or the times mean nothing.
        const std::string differs = difference(ownValue, pocoValue, "document");
        if (!differs.empty())
        {
            std::fprintf(stderr, "check failed: own and POCO values differ at %s\n", differs.c_str());
            return EXIT_FAILURE;
        }
    }

    auto pick = [](const std::vector<Round>& list, double Round::*field) {
        std::vector<double> values;
        for (const Round& r : list)
            values.push_back(r.*field);
        return median(values);
    };
    std::vector<double> parseRatios, writeRatios, totalRatios;
    for (int round = 0; round < rounds; ++round)
    {
        parseRatios.push_back(own[round].parse / poco[round].parse);
        writeRatios.push_back(own[round].write / poco[round].write);
        totalRatios.push_back((own[round].parse + own[round].write) / (poco[round].parse + poco[round].write));
    }
    std::printf("%-8s %10s %10s %12s\n", "library", "parse s", "write s", "output MB");
    std::printf("%-8s %10.3f %10.3f %12.1f\n", "own", pick(own, &Round::parse), pick(own, &Round::write),
                ownBytes / (1024.0 * 1024.0));
    std::printf("%-8s %10.3f %10.3f %12.1f\n", "POCO", pick(poco, &Round::parse), pick(poco, &Round::write),
                pocoBytes / (1024.0 * 1024.0));
    std::printf("values: own and POCO agree on all %zu records\n", records);
    std::printf("paired ratio own/POCO (median): parse %.2f, write %.2f, total %.2f\n", median(parseRatios),
                median(writeRatios), median(totalRatios));
    return EXIT_SUCCESS;
}
